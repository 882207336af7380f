/*
 * Holds the caller's (offset, bytes) pairs without copying the bytes, and hands byte ranges back
 * to Python. HeldPieces::take fills two vectors side by side: views_ owns the buffer exports and
 * pieces_ has spans into the exported memory, so a piece is valid while its HeldPieces lives.
 * range_list goes the other way, for the ranges the caller is to fetch.
 */
#include "index_module/fetched_pieces.h"

#include "python_glue/py_ref.h"

namespace morv::py {

HeldPieces::~HeldPieces() {
    // A take that stopped halfway has recorded just the buffers it acquired, and those are
    // released here.
    for (Py_buffer& view : views_) PyBuffer_Release(&view);
}

bool HeldPieces::take(PyObject* object) {
    const Py_ssize_t count = PySequence_Check(object) ? PySequence_Size(object) : -1;
    if (count < 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "fetched must be a sequence of (offset, bytes) pairs, not %T", object);
        return false;
    }
    // With room made beforehand, the push_back calls cannot fail between acquiring a buffer and
    // recording it.
    views_.reserve(static_cast<std::size_t>(count));
    pieces_.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyRef item = PyRef::steal(PySequence_GetItem(object, k));
        if (!item) return false;
        PyObject* pair = item.get();
        if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) {
            PyErr_Format(PyExc_TypeError, "fetched[%zd] must be an (offset, bytes) pair, not %T", k, pair);
            return false;
        }
        const unsigned long long offset = PyLong_AsUnsignedLongLong(PyTuple_GetItem(pair, 0));
        // 2^64 - 1 is also the error result, so the pending exception decides.
        if (offset == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "fetched[%zd]: the offset must be an int of 0 or more", k);
            return false;
        }
        Py_buffer view{};
        if (PyObject_GetBuffer(PyTuple_GetItem(pair, 1), &view, PyBUF_SIMPLE) != 0) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "fetched[%zd]: the bytes must be bytes-like", k);
            return false;
        }
        views_.push_back(view);
        pieces_.push_back(
            Piece{offset, std::span(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len))});
    }
    return true;
}

PyObject* range_list(std::span<const ByteRange> ranges) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ranges.size())));
    if (!list) return nullptr;
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        PyObject* pair = Py_BuildValue("(KK)", static_cast<unsigned long long>(ranges[k].start),
                                       static_cast<unsigned long long>(ranges[k].end));
        if (pair == nullptr) return nullptr;
        // The list takes over the reference to the pair, so there is none to release here.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), pair);
    }
    return list.release();
}

}  // namespace morv::py
