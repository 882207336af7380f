// The one exported symbol of morv_tools._index.
#include "index_module/index_module.h"

PyMODINIT_FUNC PyInit__index(void) {
    return morv::py::initialise_index_module();
}
