// morv_tools' private extension module: what the companion package needs of
// a map file, from the same reading core as morv_data_reader.
#pragma once

#include "python_glue/python.h"

namespace morv::py {

// The body of PyInit__index.
PyObject* initialise_index_module();

// The internal-failure exception type of the module that defined `type` (a
// type of this module, or one derived from it); nullptr with an error set
// where it has none.
PyObject* internal_failure_of(PyTypeObject* type);

}  // namespace morv::py
