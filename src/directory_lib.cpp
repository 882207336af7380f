// The one exported symbol of morv_tools._directory.
#include "module/directory/directory_module.h"

PyMODINIT_FUNC PyInit__directory(void) {
    return morv::py::initialise_directory_module();
}
