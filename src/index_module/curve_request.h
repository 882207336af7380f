// The arguments of MapIndex.read_into that say which curves go where: the
// entries asked for and the array they are written into.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "channels/batch_reader.h"
#include "python_glue/python.h"

namespace morv::py {

// The caller's array, held for as long as the request lives (its buffer is
// exported, so the array cannot be resized or freed meanwhile).
class OutputArray {
public:
    OutputArray() = default;
    OutputArray(const OutputArray&) = delete;
    OutputArray& operator=(const OutputArray&) = delete;
    ~OutputArray();

    // Takes `object` as the destination of `curves` curves: a writable,
    // two-dimensional float64 array of `curves` rows, each row's samples one
    // after another (8 bytes apart), rows apart by a multiple of 8 bytes and
    // not overlapping. Raises TypeError or ValueError naming "out" and
    // returns false where it is not.
    bool take(PyObject* object, std::size_t curves);

    CurveSlab slab() const { return slab_; }

private:
    Py_buffer view_{};
    bool held_ = false;
    CurveSlab slab_;
};

// The entries asked for: archive-order indices below `entries`, or -1 (the
// curve is not recorded: its row is all NaN), from a sequence of ints.
// Raises TypeError or ValueError naming "curves" and returns nullopt where
// one is not.
std::optional<std::vector<std::size_t>> curve_indices(PyObject* object, std::size_t entries);

}  // namespace morv::py
