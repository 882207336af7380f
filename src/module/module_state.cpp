/*
 * Holds the process-wide state and creates the exception type in it on demand. A failed creation
 * stores nullptr, so the next call retries.
 */
#include "module/module_state.h"

#include "python_glue/python_errors.h"

namespace morv::py {

namespace {

constinit ModuleState state;

}  // namespace

ModuleState& module_state() {
    return state;
}

PyObject* internal_failure() {
    if (state.internal_failure == nullptr) {
        state.internal_failure = new_internal_failure_type("morv_data_reader.InternalFailure");
    }
    return state.internal_failure;
}

}  // namespace morv::py
