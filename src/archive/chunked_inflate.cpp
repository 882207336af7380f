#include "archive/chunked_inflate.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <zlib.h>

#include "archive/records.h"

namespace morv {

namespace {

constexpr std::size_t kInputChunkSize = 32 * 1024;
constexpr std::size_t kOutputChunkSize = 256 * 1024;

// A recorded size beyond what the compressed bytes can inflate to (or above a
// gigabyte, beyond which growing as needed costs little) is not worth
// reserving for up front.
constexpr std::uint64_t kLargestReservation = std::uint64_t{1} << 30;

// A raw-Deflate decompressor state. zlib keeps a pointer back to the z_stream,
// so the object never moves.
class InflateStream {
public:
    InflateStream() { initialised_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK; }
    ~InflateStream() {
        if (initialised_) inflateEnd(&stream_);
    }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    bool initialised() const { return initialised_; }
    z_stream& get() { return stream_; }

private:
    z_stream stream_{};
    bool initialised_ = false;
};

ReaderError corrupt_stream() {
    return IoError::stream("corrupt deflate stream");
}

std::size_t reservation_for(std::uint64_t expected_size, std::uint64_t compressed_size) {
    const std::uint64_t expandable = zip::largest_inflated_size(compressed_size);
    return static_cast<std::size_t>(std::min({expected_size, expandable, kLargestReservation}));
}

// The reservation only saves reallocations; without memory for it the output
// simply grows as it is produced.
void try_reserve(std::vector<std::uint8_t>& output, std::size_t bytes) {
    try {
        output.reserve(bytes);
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace

Result<std::vector<std::uint8_t>> inflate_in_chunks(const File& file, DataRange range,
                                                std::uint64_t expected_size, const OutputCheck& check) {
    InflateStream inflater;
    if (!inflater.initialised()) return corrupt_stream();
    z_stream& stream = inflater.get();

    std::vector<std::uint8_t> input(kInputChunkSize);
    std::uint64_t next_offset = range.offset;
    std::uint64_t input_left = range.length;
    bool input_ended = false;

    // `output` is grown ahead of `produced` by at most one window and cut back
    // at the end; bytes beyond `produced` are scratch.
    std::vector<std::uint8_t> output;
    try_reserve(output, reservation_for(expected_size, range.length));
    std::uint64_t produced = 0;
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    // Set once the recorded size is reached and the stream still has output
    // pending; from then on the output may grow past the recorded size, which
    // the check turns into an error right away.
    bool needs_room_past_expected = false;

    for (;;) {
        if (stream.avail_in == 0 && !input_ended) {
            const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(input_left, input.size()));
            std::size_t got = 0;
            if (wanted > 0) {
                MORV_ASSIGN_OR_RETURN(got, file.read_at(next_offset, std::span(input).first(wanted)));
            }
            if (got == 0) {
                input_ended = true;
            } else {
                stream.next_in = input.data();
                stream.avail_in = static_cast<uInt>(got);
                next_offset += got;
                input_left -= got;
            }
        }

        // Below the recorded size the window ends exactly there, so a correctly
        // recorded entry fills its reservation and never reallocates. At the
        // recorded size an empty window lets the stream report its end.
        std::size_t window = 0;
        if (produced < expected_size) {
            window = static_cast<std::size_t>(std::min<std::uint64_t>(kOutputChunkSize, expected_size - produced));
        } else if (needs_room_past_expected) {
            window = kOutputChunkSize;
        }
        if (output.size() < produced + window) output.resize(produced + window);
        std::uint8_t no_room = 0;
        stream.next_out = window > 0 ? output.data() + produced : &no_room;
        stream.avail_out = static_cast<uInt>(window);

        const uInt input_before = stream.avail_in;
        const int status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t made = window - stream.avail_out;
        const bool consumed = stream.avail_in != input_before;
        if (status != Z_OK && status != Z_BUF_ERROR && status != Z_STREAM_END) return corrupt_stream();

        if (made > 0) {
            crc = static_cast<std::uint32_t>(crc32_z(crc, output.data() + produced, made));
            produced += made;
            if (produced >= expected_size) MORV_TRY(check(produced, crc));
        }
        if (status == Z_STREAM_END) break;
        if (made == 0 && !consumed) {
            if (stream.avail_in > 0 && window == 0) {
                needs_room_past_expected = true;
                continue;
            }
            if (stream.avail_in == 0 && !input_ended) continue;
            break;  // the input is used up and yields nothing more
        }
    }

    MORV_TRY(check(produced, crc));
    output.resize(static_cast<std::size_t>(produced));
    return output;
}

}  // namespace morv
