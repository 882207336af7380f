// morv_tools._index.MapIndex: one map file opened once for morv_tools. Its
// header is parsed and its directory walked when it is made; it then answers
// what describing the file needs and reads any curves, on several threads and
// without the interpreter lock, into arrays the caller gives.
#pragma once

#include "python_glue/python.h"

namespace morv::py {

// Adds the MapIndex class to `module`; -1 with an exception set on failure.
int add_map_index_type(PyObject* module);

}  // namespace morv::py
