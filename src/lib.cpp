// The module's one exported symbol.
#include "module/module.h"

PyMODINIT_FUNC PyInit_morv_data_reader(void) {
    return morv::py::initialise_module();
}
