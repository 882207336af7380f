// The one exported symbol of morv_tools._index.
#include "tools_module/tools_module.h"

PyMODINIT_FUNC PyInit__index(void) {
    return morv::py::initialise_tools_module();
}
