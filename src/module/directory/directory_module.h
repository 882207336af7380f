#pragma once

#include "module/python.h"

namespace morv::py {

// The body of PyInit__directory: morv_tools' private directory walker.
PyObject* initialise_directory_module();

}  // namespace morv::py
