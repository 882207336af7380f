// Bytes that morv_tools fetched from where a map is kept, as the arguments
// of MapIndex.of_fetched and MapIndex.read_fetched give them: a sequence of
// (offset, bytes-like) pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "archive/byte_source.h"
#include "python_glue/python.h"

namespace morv::py {

// The pieces' buffers, held for as long as this lives.
class HeldPieces {
public:
    HeldPieces() = default;
    HeldPieces(const HeldPieces&) = delete;
    HeldPieces& operator=(const HeldPieces&) = delete;
    ~HeldPieces();

    // Takes `object`, a sequence of (offset, bytes-like) pairs; raises
    // TypeError naming "fetched" and returns false where it is not one.
    bool take(PyObject* object);

    struct Piece {
        std::uint64_t offset;
        std::span<const std::uint8_t> bytes;
    };
    std::span<const Piece> pieces() const { return pieces_; }

private:
    std::vector<Py_buffer> views_;
    std::vector<Piece> pieces_;
};

// `ranges` as a list of (start, end) pairs; nullptr with an error set.
PyObject* range_list(std::span<const ByteRange> ranges);

}  // namespace morv::py
