// The fast whole-entry inflater against zlib, on damaged copies of a real
// entry's compressed bytes: the two must accept and refuse the same streams
// and make the same bytes of those they accept.
#pragma once

#include <cstdint>
#include <span>

namespace morv::fuzz {

// Damages `compressed` in a few ways chosen by `seed` (bit flips, bytes
// inserted or deleted, two pieces swapped) and checks each damaged stream: on
// its own, for the recorded size and for the sizes that zlib and libdeflate
// make of it; and as the one entry of an archive whose recorded size and
// CRC-32 are those of what zlib made, or of a shorter part of it, read whole
// and with read_entry_in_chunks. A disagreement aborts.
void check_damaged_streams(std::span<const std::uint8_t> compressed, std::uint64_t recorded_size, std::uint64_t seed);

}  // namespace morv::fuzz
