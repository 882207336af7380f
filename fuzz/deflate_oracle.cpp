#include "deflate_oracle.h"

#include <libdeflate.h>
#include <zlib.h>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "archive/data_archive.h"
#include "archive/entry_reader.h"
#include "archive/inflate.h"
#include "archive/records.h"
#include "fuzz_checks.h"
#include "memory_file.h"
#include "split_mix.h"

namespace morv::fuzz {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Room for what a damaged stream makes: whatever needs more is refused by
// both decoders alike at this size, which is all that is compared.
constexpr std::size_t kLargestOutput = std::size_t{1} << 20;
constexpr int kDamagedCopies = 4;

void damage_once(Bytes& stream, SplitMix& random) {
    switch (random.below(4)) {
        case 0:
            if (!stream.empty())
                stream[random.below(stream.size())] ^= static_cast<std::uint8_t>(1u << random.below(8));
            break;
        case 1:
            stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(random.below(stream.size() + 1)),
                          static_cast<std::uint8_t>(random.next()));
            break;
        case 2: {
            const std::size_t at = random.below(stream.size());
            const std::size_t count = std::min(stream.size() - at, 1 + random.below(4));
            stream.erase(stream.begin() + static_cast<std::ptrdiff_t>(at),
                         stream.begin() + static_cast<std::ptrdiff_t>(at + count));
            break;
        }
        default: {
            // Two pieces of one length trade places; a piece that would overlap
            // the other is shortened.
            if (stream.size() < 2) break;
            std::size_t first = random.below(stream.size() - 1);
            std::size_t second = first + 1 + random.below(stream.size() - first - 1);
            const std::size_t length = std::min({1 + random.below(64), second - first, stream.size() - second});
            std::swap_ranges(stream.begin() + static_cast<std::ptrdiff_t>(first),
                             stream.begin() + static_cast<std::ptrdiff_t>(first + length),
                             stream.begin() + static_cast<std::ptrdiff_t>(second));
            break;
        }
    }
}

struct Inflated {
    bool ended = false;    // the stream ended within the room given
    bool refused = false;  // the decoder found the stream invalid
    Bytes bytes;
};

// zlib's raw inflate in one call with `room` bytes of output.
Inflated zlib_inflate(std::span<const std::uint8_t> stream, std::size_t room) {
    Inflated result;
    result.bytes.resize(room);
    z_stream z{};
    MORV_FUZZ_CHECK(inflateInit2(&z, -MAX_WBITS) == Z_OK);
    std::uint8_t no_room = 0;
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = room == 0 ? &no_room : result.bytes.data();
    z.avail_out = static_cast<uInt>(room);
    const int status = inflate(&z, Z_FINISH);
    result.ended = status == Z_STREAM_END;
    result.refused = status != Z_STREAM_END && status != Z_OK && status != Z_BUF_ERROR;
    result.bytes.resize(room - z.avail_out);
    inflateEnd(&z);
    return result;
}

// libdeflate with `room` bytes of output, the size left open.
Inflated libdeflate_inflate(std::span<const std::uint8_t> stream, std::size_t room) {
    static libdeflate_decompressor* const decompressor = libdeflate_alloc_decompressor();
    MORV_FUZZ_CHECK(decompressor != nullptr);
    Inflated result;
    result.bytes.resize(room);
    std::size_t made = 0;
    // Pointers for empty buffers, which may have none.
    const std::uint8_t no_input = 0;
    std::uint8_t no_room = 0;
    result.ended =
        libdeflate_deflate_decompress(decompressor, stream.empty() ? &no_input : stream.data(), stream.size(),
                                      room == 0 ? &no_room : result.bytes.data(), room, &made) == LIBDEFLATE_SUCCESS;
    result.bytes.resize(result.ended ? made : 0);
    return result;
}

// The fast path's inflater for exactly `size` bytes against zlib's.
void check_exact_size(WholeInflater& inflater, std::span<const std::uint8_t> stream, std::size_t size) {
    Bytes fast(size);
    const bool fast_accepts = inflater.inflate_exact(stream, fast);
    const Inflated reference = zlib_inflate(stream, size);
    const bool zlib_accepts = reference.ended && reference.bytes.size() == size;
    MORV_FUZZ_CHECK(fast_accepts == zlib_accepts);
    if (fast_accepts) MORV_FUZZ_CHECK(fast == reference.bytes);
}

void put16(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(Bytes& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// A ZIP archive of one deflated entry holding `stream`, recorded as `size`
// bytes with the CRC-32 `crc`.
Bytes one_entry_archive(std::span<const std::uint8_t> stream, std::uint32_t size, std::uint32_t crc) {
    constexpr std::string_view kName = "entry.dat";
    constexpr std::uint32_t kDeflated = 8;
    constexpr std::uint32_t kVersion = 20;
    Bytes out;
    put32(out, zip::kLocalHeaderSignature);
    for (std::uint32_t field : {kVersion, 0u, kDeflated, 0u, 0u}) put16(out, field);
    for (std::uint32_t field : {crc, static_cast<std::uint32_t>(stream.size()), size}) put32(out, field);
    put16(out, kName.size());
    put16(out, 0);
    out.insert(out.end(), kName.begin(), kName.end());
    out.insert(out.end(), stream.begin(), stream.end());
    const auto directory_offset = static_cast<std::uint32_t>(out.size());
    put32(out, zip::kDirectoryRecordSignature);
    for (std::uint32_t field : {kVersion, kVersion, 0u, kDeflated, 0u, 0u}) put16(out, field);
    for (std::uint32_t field : {crc, static_cast<std::uint32_t>(stream.size()), size}) put32(out, field);
    for (std::uint32_t field : {static_cast<std::uint32_t>(kName.size()), 0u, 0u, 0u, 0u}) put16(out, field);
    put32(out, 0);  // external attributes
    put32(out, 0);  // local header offset
    out.insert(out.end(), kName.begin(), kName.end());
    const auto directory_size = static_cast<std::uint32_t>(out.size()) - directory_offset;
    put32(out, zip::kEndOfDirectorySignature);
    for (std::uint32_t field : {0u, 0u, 1u, 1u}) put16(out, field);
    put32(out, directory_size);
    put32(out, directory_offset);
    put16(out, 0);
    return out;
}

// Whether an entry holding `stream`, recorded as `size` bytes with the CRC-32
// `crc`, is to be read, by zlib alone: the stream must make exactly `size`
// bytes, with that CRC-32 (or one of 0), and then end or run out of input
// without making more or going wrong. One byte of room beyond the recorded
// size shows whether it makes more.
bool zlib_reads_entry(std::span<const std::uint8_t> stream, std::size_t size, std::uint32_t crc) {
    const Inflated reference = zlib_inflate(stream, size + 1);
    if (reference.refused || reference.bytes.size() != size) return false;
    const std::uint32_t made_crc = WholeInflater::crc32(reference.bytes);
    return made_crc == 0 || made_crc == crc;
}

// The stream as the one entry of an archive recording the first `size` bytes
// of `made` (what one decoder made of it), with their CRC-32. The whole-entry
// reader accepts it exactly when zlib makes those bytes (or bytes whose
// CRC-32 is 0) and the stream ends there; read_entry_in_chunks, which gives
// the verdict when the whole-entry reader refuses, reads it exactly when
// zlib_reads_entry says so, and then the same bytes.
void check_as_entry(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> made, std::size_t size) {
    static MemoryFile file;
    const auto recorded = made.first(size);
    const std::uint32_t crc = WholeInflater::crc32(recorded);
    file.assign(one_entry_archive(stream, static_cast<std::uint32_t>(size), crc));
    auto archive = open_archive(file.path());
    MORV_FUZZ_CHECK(archive.ok());
    auto entries = find_entries(*archive, [](std::span<const std::uint8_t>) { return true; });
    MORV_FUZZ_CHECK(entries.ok() && entries->size() == 1);
    const EntryLocation& entry = entries->front();

    EntryReader reader(*archive);
    Bytes fast(size);
    const bool fast_accepts = reader.read_whole(entry, fast);
    const Inflated reference = zlib_inflate(stream, size);
    const std::uint32_t reference_crc = WholeInflater::crc32(reference.bytes);
    const bool zlib_accepts =
        reference.ended && reference.bytes.size() == size && (reference_crc == 0 || reference_crc == crc);
    MORV_FUZZ_CHECK(fast_accepts == zlib_accepts);
    if (fast_accepts) MORV_FUZZ_CHECK(fast == reference.bytes);

    auto streamed = read_entry_in_chunks(*archive, entry);
    MORV_FUZZ_CHECK(streamed.ok() == zlib_reads_entry(stream, size, crc));
    if (!streamed.ok()) return;
    MORV_FUZZ_CHECK(std::equal(streamed->begin(), streamed->end(), recorded.begin(), recorded.end()));
    if (fast_accepts) MORV_FUZZ_CHECK(*streamed == fast);
}

}  // namespace

void check_damaged_streams(std::span<const std::uint8_t> compressed, std::uint64_t recorded_size, std::uint64_t seed) {
    static WholeInflater inflater;
    MORV_FUZZ_CHECK(inflater.usable());
    SplitMix random(seed);
    for (int copy = 0; copy < kDamagedCopies; ++copy) {
        Bytes stream(compressed.begin(), compressed.end());
        const std::size_t damages = 1 + random.below(3);
        for (std::size_t k = 0; k < damages; ++k) damage_once(stream, random);

        const std::size_t room = static_cast<std::size_t>(
            std::min<std::uint64_t>(kLargestOutput, zip::largest_inflated_size(stream.size())));
        const Inflated by_zlib = zlib_inflate(stream, room);
        const Inflated by_libdeflate = libdeflate_inflate(stream, room);
        MORV_FUZZ_CHECK(by_zlib.ended == by_libdeflate.ended);
        if (by_zlib.ended) MORV_FUZZ_CHECK(by_zlib.bytes == by_libdeflate.bytes);

        std::vector<std::size_t> sizes{by_zlib.bytes.size()};
        if (recorded_size <= room) sizes.push_back(static_cast<std::size_t>(recorded_size));
        for (std::size_t size : sizes) check_exact_size(inflater, stream, size);
        check_as_entry(stream, by_zlib.bytes, by_zlib.bytes.size());
        // Recorded shorter than what the stream makes: it must be refused,
        // however the recorded part reads.
        if (!by_zlib.bytes.empty()) check_as_entry(stream, by_zlib.bytes, random.below(by_zlib.bytes.size()));
    }
}

}  // namespace morv::fuzz
