#pragma once

#include "header/tree.h"
#include "python_glue/python.h"

namespace morv::py {

// The node as nested dicts of str with str leaves (a new set of objects on
// every call). Walks the tree with an explicit stack, so any depth is safe.
// Returns nullptr with the Python exception set on failure.
PyObject* header_to_python(const HeaderNode& node);

}  // namespace morv::py
