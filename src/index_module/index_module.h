// morv_tools' private extension module: what the companion package needs of
// a map file, from the same reading core as morv_data_reader.
#pragma once

#include "python_glue/python.h"

namespace morv::py {

// The body of PyInit__index.
PyObject* initialise_index_module();

}  // namespace morv::py
