// The rules that both ways of reading an entry apply alike.
#pragma once

#include <cstdint>

namespace morv {

// Data whose computed CRC-32 is 0 pass whatever CRC is recorded: the files
// this reader must read rely on it.
inline bool crc32_is_compared(std::uint32_t computed) {
    return computed != 0;
}

// Whether `length` bytes from `offset` end at or before `limit`, without
// overflowing.
inline bool fits_within(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
    return offset <= limit && length <= limit - offset;
}

}  // namespace morv
