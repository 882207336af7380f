// Binding of positional and keyword arguments to named parameters, with the
// interpreter-style messages for missing, surplus, unknown and repeated ones.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "python_glue/python.h"

namespace morv::py {

struct Signature {
    const char* function_name;  // as shown in messages, e.g. "MorvDataFIle.__new__()"
    const char* const* parameters;
    std::size_t parameter_count;
};

// Every parameter is required and may come by position or keyword. On success
// fills `bound` with borrowed references in parameter order and returns true;
// otherwise raises TypeError and returns false.
bool bind_tuple_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** bound);
bool bind_fastcall_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                             PyObject** bound);

// Re-raises the pending exception as a failure of argument `parameter`: a
// TypeError becomes "argument '<parameter>': <its text>" (taking over its
// __cause__, not chained to it); anything else is left as it is.
void reraise_as_argument_error(const char* parameter);

// Raises TypeError "argument '<parameter>': '<type>' object cannot be cast as '<required>'".
void raise_argument_type_refusal(const char* parameter, PyObject* object, std::string_view required);

// The UTF-8 view of a str argument (valid while the object lives), or refuses
// any other type with the argument type refusal naming "str".
bool str_argument(const char* parameter, PyObject* object, std::string_view& text);

}  // namespace morv::py
