#include "module/module_state.h"

namespace morv::py {

namespace {

constinit ModuleState state;

}  // namespace

ModuleState& module_state() {
    return state;
}

}  // namespace morv::py
