/*
 * Checks the Python arguments that say which curves to read and where to put them, and turns them
 * into what the batch reader takes. OutputArray::take acquires the array's buffer first, then
 * tests element format, writability, shape and layout, and fills the slab last, so the slab
 * describes the array once take has returned true. curve_indices converts the request into
 * indices, with kNoCurve in place of -1. Both report failure through a Python exception that is
 * left set.
 */
#include "index_module/curve_request.h"

#include <bit>
#include <cstdint>
#include <string_view>

#include "python_glue/py_ref.h"

namespace morv::py {

namespace {

// A buffer's element format names a C double: "d", with or without a native
// byte-order or size prefix.
bool is_native_double(const char* format) {
    // In the buffer protocol a null format stands for unsigned bytes, "B", which then fails the
    // comparison below.
    std::string_view text = format == nullptr ? "B" : format;
    // On a little-endian machine "<d" loses its prefix and passes, while ">d" keeps it and is
    // refused.
    if (!text.empty() && (text.front() == '@' || text.front() == '=' ||
                          (text.front() == '<' && std::endian::native == std::endian::little) ||
                          (text.front() == '>' && std::endian::native == std::endian::big))) {
        text.remove_prefix(1);
    }
    return text == "d";
}

}  // namespace

OutputArray::~OutputArray() {
    if (held_) PyBuffer_Release(&view_);
}

bool OutputArray::take(PyObject* object, std::size_t curves) {
    if (PyObject_GetBuffer(object, &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "out must be an array of float64, not %T", object);
        return false;
    }
    // Set before the tests below, so that the destructor gives the buffer back after any of their
    // failures too.
    held_ = true;
    if (view_.itemsize != sizeof(double) || !is_native_double(view_.format)) {
        PyErr_Format(PyExc_TypeError, "out must be an array of float64 in native byte order, not of format '%s'",
                     view_.format == nullptr ? "B" : view_.format);
        return false;
    }
    if (view_.readonly) {
        PyErr_SetString(PyExc_ValueError, "out is read-only");
        return false;
    }
    if (view_.ndim != 2 || static_cast<std::size_t>(view_.shape[0]) != curves) {
        PyErr_Format(PyExc_ValueError, "out must have two dimensions, one row for each of the %zu curves asked for",
                     curves);
        return false;
    }
    const Py_ssize_t rows = view_.shape[0];
    const Py_ssize_t columns = view_.shape[1];
    const Py_ssize_t row_stride = view_.strides[0];
    const Py_ssize_t column_stride = view_.strides[1];
    const bool aligned = reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(double) == 0;
    // The row stride matters when there are at least two rows with samples in them. Rows of 100
    // samples need a stride of 800 bytes or more, in steps of 8; a reversed array (negative
    // stride) or a broadcast one (stride 0) is refused.
    const bool rows_apart = rows <= 1 || columns == 0 ||
                            (row_stride > 0 && row_stride % Py_ssize_t{sizeof(double)} == 0 &&
                             row_stride >= columns * Py_ssize_t{sizeof(double)});
    if (!aligned || (columns > 1 && column_stride != Py_ssize_t{sizeof(double)}) || !rows_apart) {
        PyErr_SetString(PyExc_ValueError,
                        "out must hold each row's samples next to each other and its rows apart, forwards "
                        "(a C-ordered array, or rows of one)");
        return false;
    }
    slab_.base = static_cast<double*>(view_.buf);
    // Counted in doubles, not bytes: 1600 bytes from row to row become 200.
    slab_.stride = rows <= 1 || columns == 0 ? 0 : static_cast<std::size_t>(row_stride) / sizeof(double);
    slab_.capacity = static_cast<std::size_t>(columns);
    return true;
}

std::optional<std::vector<std::size_t>> curve_indices(PyObject* object, std::size_t entries) {
    PyRef sequence = PyRef::steal(PySequence_Fast(object, "curves must be a sequence of ints"));
    if (!sequence) return std::nullopt;
    const Py_ssize_t count = PySequence_Size(sequence.get());
    if (count < 0) return std::nullopt;
    std::vector<std::size_t> indices;
    indices.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t k = 0; k < count; ++k) {
        // An owned reference, because converting the item may run its own __index__, which could
        // change the list that holds it.
        PyRef held = PyRef::steal(PySequence_GetItem(sequence.get(), k));
        if (!held) return std::nullopt;
        PyObject* item = held.get();
        const long long value = PyLong_AsLongLong(item);
        // -1 is a valid request as well as the error result, so the pending exception tells them
        // apart.
        if (value == -1 && PyErr_Occurred()) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "curves[%zd] must be an int, not %T", k, item);
            }
            return std::nullopt;
        }
        // With 5 entries, -1 and 0 to 4 pass; with none, -1 alone does.
        if (value < -1 || (value >= 0 && static_cast<unsigned long long>(value) >= entries)) {
            PyErr_Format(PyExc_ValueError, "curves[%zd] is %lld: the entries are 0 to %zd (and -1 for none)", k, value,
                         static_cast<Py_ssize_t>(entries) - 1);
            return std::nullopt;
        }
        indices.push_back(value == -1 ? kNoCurve : static_cast<std::size_t>(value));
    }
    return indices;
}

}  // namespace morv::py
