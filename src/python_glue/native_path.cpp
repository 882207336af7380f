#include "python_glue/native_path.h"

#include "python_glue/arguments.h"
#include "python_glue/py_ref.h"

namespace morv::py {

std::optional<std::string> native_path(const char* parameter, PyObject* object) {
    PyRef path = PyRef::steal(PyOS_FSPath(object));
    if (!path) {
        reraise_as_argument_error(parameter);
        return std::nullopt;
    }
    if (!PyUnicode_Check(path.get())) {
        raise_argument_type_refusal(parameter, path.get(), "str");
        return std::nullopt;
    }
    PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(path.get()));
    if (!encoded) return std::nullopt;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) != 0) return std::nullopt;
    std::string native(data, static_cast<std::size_t>(size));
    // open() takes a C string and would silently read the file named by the
    // part before the NUL.
    if (native.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return std::nullopt;
    }
    return native;
}

std::optional<std::string> location_argument(const Signature& signature, PyObject* args, PyObject* kwargs) {
    PyObject* location = nullptr;
    if (!bind_tuple_arguments(signature, args, kwargs, &location)) return std::nullopt;
    return native_path("location", location);
}

}  // namespace morv::py
