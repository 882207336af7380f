// The one exported symbol of morv_tools._directory.
#include "tools_module/tools_module.h"

PyMODINIT_FUNC PyInit__directory(void) {
    return morv::py::initialise_tools_module();
}
