// Inflating a whole entry in one call, when its compressed bytes are in memory
// and its exact inflated size is known: the faster way of reading entries.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace morv {

// One decompressor state, kept for all the entries of a call. libdeflate where
// the build has it, zlib otherwise.
class WholeInflater {
public:
    WholeInflater();
    ~WholeInflater();
    WholeInflater(const WholeInflater&) = delete;
    WholeInflater& operator=(const WholeInflater&) = delete;

    // False when no decompressor state could be had.
    bool usable() const { return state_ != nullptr; }

    // True when `input` begins with a raw Deflate stream that inflates to
    // exactly `output.size()` bytes; bytes after the stream are ignored. Any
    // other outcome is false, with `output` left undefined: the caller then
    // reads the entry in chunks, which reports what went wrong.
    bool inflate_exact(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

    // The ZIP CRC-32 of `bytes`, by the fastest routine at hand; with
    // `running` the CRC-32 of the bytes before them, that of all together.
    static std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t running = 0);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace morv
