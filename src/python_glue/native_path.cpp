/*
 * Turns a Python path argument into the string the system opens, and back again. The object first
 * passes through the path protocol, must come out as a str, is encoded for the platform and is
 * then searched for NULs. Each refusal leaves a Python exception set and yields nullopt.
 */
#include "python_glue/native_path.h"

#include <memory>

#include "python_glue/arguments.h"
#include "python_glue/py_ref.h"

namespace morv::py {

namespace {

// The path's text in the form the file layer opens, or nullopt with the
// error raised.
std::optional<NativePath> encode_path(PyObject* path) {
#if defined(_WIN32)
    Py_ssize_t size = 0;
    // The interpreter allocates this buffer, so it must go back through PyMem_Free rather than
    // delete.
    const std::unique_ptr<wchar_t, decltype(&PyMem_Free)> wide(PyUnicode_AsWideCharString(path, &size), &PyMem_Free);
    if (!wide) return std::nullopt;
    return NativePath(wide.get(), static_cast<std::size_t>(size));
#else
    PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(path));
    if (!encoded) return std::nullopt;
    char* data = nullptr;
    Py_ssize_t size = 0;
    // Asking for the size makes this call accept embedded NULs, which leaves their refusal to
    // native_path.
    if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) != 0) return std::nullopt;
    return NativePath(data, static_cast<std::size_t>(size));
#endif
}

}  // namespace

std::optional<NativePath> native_path(const char* parameter, PyObject* object) {
    PyRef path = PyRef::steal(PyOS_FSPath(object));
    if (!path) {
        reraise_as_argument_error(parameter);
        return std::nullopt;
    }
    // PyOS_FSPath also lets bytes through, so they are refused here.
    if (!PyUnicode_Check(path.get())) {
        raise_argument_type_refusal(parameter, path.get(), "str");
        return std::nullopt;
    }
    std::optional<NativePath> native = encode_path(path.get());
    // The system takes a C string and would silently open the file named by
    // the part before the NUL.
    if (native && native->find(NativePath::value_type{0}) != NativePath::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return std::nullopt;
    }
    // When encoding failed, this is nullopt with the encoder's exception still pending.
    return native;
}

PyObject* path_text(const NativePath& path) {
#if defined(_WIN32)
    return PyUnicode_FromWideChar(path.data(), static_cast<Py_ssize_t>(path.size()));
#else
    return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
#endif
}

std::optional<NativePath> location_argument(const Signature& signature, PyObject* args, PyObject* kwargs) {
    PyObject* location = nullptr;
    // The binder writes one slot for each parameter, so the signature must declare exactly one;
    // the reference it yields is borrowed and not released here.
    if (!bind_tuple_arguments(signature, args, kwargs, &location)) return std::nullopt;
    return native_path("location", location);
}

}  // namespace morv::py
