#pragma once

#include "python_glue/python.h"

namespace morv::py {

// The body of PyInit_morv_data_reader: one module object per process, refused
// in any interpreter but the first that imports it.
PyObject* initialise_module();

}  // namespace morv::py
