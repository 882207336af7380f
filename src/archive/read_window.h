// Bytes of a file read ahead: entries that lie one after another, as they do
// in the usual archive, are served by one positioned read instead of one each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "archive/scratch_buffer.h"
#include "platform/file.h"

namespace morv {

class ReadWindow {
public:
    // Reads of `file`, none past `file_length` (the length the caller trusts).
    ReadWindow(const File& file, std::uint64_t file_length) : file_(file), file_length_(file_length) {}

    // The `length` bytes at `offset`, valid until the next call: from the
    // window where it holds them, else from a new window read from `offset`
    // up to `read_to` (or as far as the bytes asked for reach). Where that
    // read fails or comes back short, the bytes are read alone; where that
    // fails too, or they lie beyond `file_length`, the result is empty (the
    // caller reads otherwise, and reports the failure).
    std::span<const std::uint8_t> bytes_at(std::uint64_t offset, std::size_t length, std::uint64_t read_to = 0);

private:
    const File& file_;
    std::uint64_t file_length_;
    ScratchBuffer buffer_;
    std::uint64_t start_ = 0;  // the file offset of the window's first byte
    std::size_t held_ = 0;     // bytes of the window that were read
};

}  // namespace morv
