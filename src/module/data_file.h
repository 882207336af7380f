// The MorvDataFIle class.
#pragma once

#include "python_glue/python.h"

namespace morv::py {

// Creates the class from its PyType_Spec (once; later calls return the
// same type). Returns a new reference, or nullptr with an exception set.
PyObject* data_file_type();

}  // namespace morv::py
