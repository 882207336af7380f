#include "archive/whole_inflate.h"

#include <zlib.h>
#include <limits>

#ifdef MORV_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace morv {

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

}  // namespace morv
