// Python str objects made from the core's UTF-8 texts.
#pragma once

#include <string_view>

#include "python_glue/python.h"

namespace morv::py {

// A new str holding `text`, which must be UTF-8; nullptr with the exception
// set when it is not or memory runs out.
inline PyObject* new_text(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace morv::py
