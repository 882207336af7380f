/*
 * Carries failures both ways across the Python boundary: core errors and internal failures become
 * pending exceptions, and a pending exception becomes plain strings that need no Python object.
 * The raising functions return nullptr on every path, so a caller can return their result
 * directly.
 */
#include "python_glue/python_errors.h"

#include <string>

#include "python_glue/py_ref.h"
#include "python_glue/text.h"

namespace morv::py {

namespace {

// Gives an empty string when the text has no UTF-8 form, such as one with a lone surrogate, and
// leaves that error pending for the caller.
std::string utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) return {};
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

PyObject* raise(const ReaderError& error) {
    const std::string message = error.message();
    // With "replace", a message holding malformed UTF-8 still raises the OSError, with U+FFFD in
    // place of the bad bytes, instead of a UnicodeDecodeError.
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) return nullptr;
    PyErr_SetObject(PyExc_IOError, text.get());
    return nullptr;
}

PyObject* new_internal_failure_type(const char* qualified_name) {
    return PyErr_NewException(qualified_name, PyExc_BaseException, nullptr);
}

PyObject* raise_internal_failure(PyObject* type, std::string_view message) {
    if (type == nullptr) return nullptr;
    PyRef text = PyRef::steal(new_text(message));
    if (!text) return nullptr;
    PyErr_SetObject(type, text.get());
    return nullptr;
}

PythonFailure capture_python_failure() {
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    if (!exception) {
        // Raising and fetching a substitute gives the code below an exception object to inspect.
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        exception = PyRef::steal(PyErr_GetRaisedException());
    }
    PythonFailure failure;
    PyRef type_name = PyRef::steal(PyType_GetQualName(Py_TYPE(exception.get())));
    if (type_name) {
        failure.type_name = utf8_of(type_name.get());
    }
    // Drops an error left by the type name lookup, so that the check after str() sees only
    // failures of the text.
    PyErr_Clear();
    PyRef text = PyRef::steal(PyObject_Str(exception.get()));
    if (text) {
        failure.text = utf8_of(text.get());
    }
    // Covers both an exception that __str__ raised and a text that utf8_of could not convert.
    if (!text || PyErr_Occurred()) {
        PyErr_Clear();
        failure.text = "<exception str() failed>";
    }
    return failure;
}

PyObject* type_refusal_text(PyObject* object, std::string_view required) {
    PyRef type_name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
    if (!type_name) return nullptr;
    std::string text = "'" + utf8_of(type_name.get()) + "' object cannot be cast as '" + std::string(required) + "'";
    return new_text(text);
}

}  // namespace morv::py
