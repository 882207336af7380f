// Raw Deflate (RFC 1951, no wrapper): a whole stream held in memory inflated
// in one call, when its exact inflated size is known (the fast way of reading
// entries), or a stream in a range of a file inflated in chunks (the way that
// every failure is reported through).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "archive/byte_source.h"
#include "errors/result.h"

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

// The compressed bytes of one entry: `length` bytes from `offset`.
struct DataRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Judges the output so far from its length and CRC-32; a failure ends
// inflating with that error.
using OutputCheck = std::function<Status(std::uint64_t produced, std::uint32_t crc32)>;

// Inflates the stream stored in `range`, read in 32 KiB chunks with positioned
// reads, and returns what it produces, at most `expected_size` bytes. Input
// ends at the end of the range or of the file; bytes after the end of the
// stream are ignored. Inflating stops at the end of the stream or when it
// produces nothing more.
//
// `expected_size` is what the archive records. The output is sized for it
// (within what the compressed length can possibly expand to) and never holds
// more: `check` runs when the output reaches it, with exactly that many bytes,
// then each time the stream makes more (counted in pieces of 256 KiB, not
// kept), and once more at the end. So a stream that goes on past the recorded
// size is judged on all it makes up to the first piece beyond, and memory
// stays within the recorded size plus one piece.
//
// With InflatedBytes::Counted nothing is kept: the output is only counted and
// checked as it is made, in one piece of memory, and the result is empty.
//
// Errors: Io "corrupt deflate stream" for any decompressor failure, Io with the
// system's error for a failed read, or whatever `check` returns.
enum class InflatedBytes { Kept, Counted };
Result<std::vector<std::uint8_t>> inflate_in_chunks(const ByteSource& file, DataRange range,
                                                    std::uint64_t expected_size, const OutputCheck& check,
                                                    InflatedBytes kept = InflatedBytes::Kept);

}  // namespace morv
