#include "archive/inflate.h"

#include <zlib.h>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#ifdef MORV_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "archive/records.h"
#include "archive/scratch_buffer.h"

namespace morv {

// ---- a whole stream in one call --------------------------------------------

#ifdef MORV_HAVE_LIBDEFLATE

struct WholeInflater::State {
    libdeflate_decompressor* decompressor = nullptr;
};

WholeInflater::WholeInflater() {
    if (libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor()) {
        state_ = std::make_unique<State>(State{decompressor});
    }
}

WholeInflater::~WholeInflater() {
    if (state_) libdeflate_free_decompressor(state_->decompressor);
}

bool WholeInflater::inflate_exact(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
    // An empty span may have no address, on which the decompressor's pointer
    // arithmetic is undefined.
    const std::uint8_t no_input = 0;
    std::uint8_t no_room = 0;
    // With no room for the actual size to be reported, anything but exactly
    // output.size() bytes is a failure.
    return libdeflate_deflate_decompress(state_->decompressor, input.empty() ? &no_input : input.data(), input.size(),
                                         output.empty() ? &no_room : output.data(), output.size(),
                                         nullptr) == LIBDEFLATE_SUCCESS;
}

std::uint32_t WholeInflater::crc32(std::span<const std::uint8_t> bytes, std::uint32_t running) {
    // Given no address, libdeflate gives the initial value, not `running`.
    if (bytes.empty()) return running;
    return libdeflate_crc32(running, bytes.data(), bytes.size());
}

#else

// zlib keeps a pointer back to the z_stream, so the state lives on the heap
// and never moves.
struct WholeInflater::State {
    z_stream stream{};
};

WholeInflater::WholeInflater() {
    auto state = std::make_unique<State>();
    if (inflateInit2(&state->stream, -MAX_WBITS) == Z_OK) state_ = std::move(state);
}

WholeInflater::~WholeInflater() {
    if (state_) inflateEnd(&state_->stream);
}

bool WholeInflater::inflate_exact(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
    constexpr std::size_t kLargest = std::numeric_limits<uInt>::max();
    if (input.size() > kLargest || output.size() > kLargest) return false;
    z_stream& stream = state_->stream;
    if (inflateReset(&stream) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    // A stream that needs more room than `output` stops at Z_BUF_ERROR.
    std::uint8_t no_room = 0;
    stream.next_out = output.empty() ? &no_room : output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    return inflate(&stream, Z_FINISH) == Z_STREAM_END && stream.avail_out == 0;
}

std::uint32_t WholeInflater::crc32(std::span<const std::uint8_t> bytes, std::uint32_t running) {
    return static_cast<std::uint32_t>(crc32_z(running, bytes.data(), bytes.size()));
}

#endif

// ---- a stream of a file, in chunks -----------------------------------------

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
    } catch (const std::bad_alloc&) {}
}

}  // namespace

Result<std::vector<std::uint8_t>> inflate_in_chunks(const ByteSource& file, DataRange range,
                                                    std::uint64_t expected_size, const OutputCheck& check,
                                                    InflatedBytes kept) {
    InflateStream inflater;
    if (!inflater.initialised()) return corrupt_stream();
    z_stream& stream = inflater.get();

    std::vector<std::uint8_t> input(kInputChunkSize);
    std::uint64_t next_offset = range.offset;
    std::uint64_t input_left = range.length;
    bool input_ended = false;

    // Up to the recorded size the output goes into `output` (where it is
    // kept), grown ahead of `produced` by at most one piece and cut back at
    // the end. Whatever the stream makes beyond that size lands in `excess`
    // and is only counted: the check refuses it, and a stream that goes on
    // for gigabytes costs one piece of memory.
    const std::uint64_t kept_size = kept == InflatedBytes::Kept ? expected_size : 0;
    std::vector<std::uint8_t> output;
    try_reserve(output, reservation_for(kept_size, range.length));
    std::unique_ptr<std::uint8_t[]> excess;
    std::uint64_t produced = 0;
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));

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

        // Below the recorded size the piece ends exactly there, so a correctly
        // recorded entry fills its reservation and never reallocates, and the
        // first check sees exactly the recorded number of bytes.
        std::uint8_t* piece = nullptr;
        std::size_t room = kOutputChunkSize;
        if (produced < kept_size) {
            room = static_cast<std::size_t>(std::min<std::uint64_t>(kOutputChunkSize, kept_size - produced));
            if (output.size() < produced + room) output.resize(static_cast<std::size_t>(produced) + room);
            piece = output.data() + produced;
        } else {
            if (!excess) excess = uninitialized_bytes(kOutputChunkSize);
            piece = excess.get();
            // The first check must see exactly the recorded size.
            if (produced < expected_size) {
                room = static_cast<std::size_t>(std::min<std::uint64_t>(kOutputChunkSize, expected_size - produced));
            }
        }
        stream.next_out = piece;
        stream.avail_out = static_cast<uInt>(room);

        const uInt input_before = stream.avail_in;
        const int status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t made = room - stream.avail_out;
        const bool consumed = stream.avail_in != input_before;
        if (status != Z_OK && status != Z_BUF_ERROR && status != Z_STREAM_END) return corrupt_stream();

        if (made > 0) {
            crc = static_cast<std::uint32_t>(crc32_z(crc, piece, made));
            produced += made;
            if (produced >= expected_size) MORV_TRY(check(produced, crc));
        }
        if (status == Z_STREAM_END) break;
        if (made == 0 && !consumed) {
            if (stream.avail_in == 0 && !input_ended) continue;
            break;  // the input is used up and yields nothing more
        }
    }

    MORV_TRY(check(produced, crc));
    // The check has passed, so nothing went into `excess` that was to be kept.
    output.resize(static_cast<std::size_t>(std::min<std::uint64_t>(produced, kept_size)));
    return output;
}

}  // namespace morv
