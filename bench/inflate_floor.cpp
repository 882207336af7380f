// The floor under get_channel_data: the matching entries' compressed bytes are
// read into memory once, and then each round times only what no reader can
// avoid, inflating them into fresh memory and decoding them into a fresh
// sample buffer, with zlib and (where the build has it) libdeflate. A round
// also times one bare walk of the central directory, the floor of opening.
//
//   inflate_floor PATH CHANNEL SEGMENT UNIT
//
// Prints one JSON line describing the entries, then one JSON line of seconds
// for every line read from standard input, so that a driver can interleave
// rounds with other contenders.
#include <zlib.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#ifdef MORV_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "archive/records.h"
#include "channels/channel_data.h"
#include "channels/conversion.h"
#include "channels/decoding.h"
#include "data_file/loading.h"
#include "directory_pieces.h"

namespace {

using Clock = std::chrono::steady_clock;

// Ends the process with status 1 and never returns, so callers use a result straight after its
// check, without an else branch.
[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "inflate_floor: %s\n", text.c_str());
    std::exit(1);
}

// Holds an offset rather than a pointer because the compressed bytes grow entry by entry, and a
// resize may move them.
struct CompressedEntry {
    std::size_t offset = 0;  // into the compressed bytes
    std::size_t length = 0;
    std::size_t size = 0;  // inflated
};

// What every round works from: `inflated_total` sizes the output buffer, and `curve_length`, the
// longest entry's sample count, sets the row width of the sample buffer.
struct Entries {
    std::vector<std::uint8_t> compressed;
    std::vector<CompressedEntry> entries;
    std::size_t inflated_total = 0;
    std::size_t curve_length = 0;
};

Entries load_entries(const morv::DataArchive& archive, const std::vector<morv::EntryLocation>& locations) {
    Entries loaded;
    for (const morv::EntryLocation& location : locations) {
        std::uint8_t header[morv::zip::kLocalHeaderLength];
        if (!archive.source->read_exact_at(location.local_header_offset, header)) fail("short local header");
        const morv::zip::LocalHeader local = morv::zip::read_local_header(header);
        if (local.signature != morv::zip::kLocalHeaderSignature) fail("bad local header");
        // The data starts after the local header's own name and extra field, whose lengths may
        // differ from those in the central directory. With ZIP's 30-byte header at 1000 and 40
        // bytes of name and extra field, it starts at 1070.
        const std::uint64_t data = location.local_header_offset + sizeof header + local.name_and_extra_length;
        // The offset is the size before the resize below, so entries lie end to end: lengths of
        // 100 and 50 give offsets 0 and 100 and a total of 150.
        CompressedEntry entry{loaded.compressed.size(), static_cast<std::size_t>(location.compressed_size),
                              static_cast<std::size_t>(location.uncompressed_size)};
        loaded.compressed.resize(entry.offset + entry.length);
        // The subspan runs to the end of the vector, which is exactly this entry's length because
        // the resize has just added it.
        if (!archive.source->read_exact_at(data, std::span(loaded.compressed).subspan(entry.offset))) {
            fail("short entry data");
        }
        loaded.inflated_total += entry.size;
        // Four bytes count as one sample and a remainder is dropped: 4003 bytes give 1000.
        loaded.curve_length = std::max(loaded.curve_length, entry.size / 4);
        loaded.entries.push_back(entry);
    }
    return loaded;
}

// zlib as the module's whole-entry reading uses it without libdeflate, one
// state reset per entry.
class ZlibInflater {
public:
    ZlibInflater() {
        // Negative window bits select raw Deflate, as ZIP entries hold it, with no zlib header or
        // trailer. The zeroed `stream_` makes zlib use its default allocator.
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) fail("inflateInit2");
    }
    ~ZlibInflater() { inflateEnd(&stream_); }
    bool operator()(const std::uint8_t* in, std::size_t in_length, std::uint8_t* out, std::size_t out_length) {
        // Keeps the allocated state and the window setting, so one inflater serves all entries and
        // rounds.
        inflateReset(&stream_);
        stream_.next_in = const_cast<std::uint8_t*>(in);
        stream_.avail_in = static_cast<uInt>(in_length);
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(out_length);
        // Both conditions are needed: a stream that yields 90 of 100 expected bytes ends properly
        // but leaves `avail_out` at 10, and one that holds more than 100 does not reach
        // Z_STREAM_END.
        return inflate(&stream_, Z_FINISH) == Z_STREAM_END && stream_.avail_out == 0;
    }

private:
    z_stream stream_{};
};

#ifdef MORV_HAVE_LIBDEFLATE
// Takes the same call as ZlibInflater, so floor_round can be instantiated with either.
class LibdeflateInflater {
public:
    LibdeflateInflater() : decompressor_(libdeflate_alloc_decompressor()) {
        if (decompressor_ == nullptr) fail("libdeflate_alloc_decompressor");
    }
    ~LibdeflateInflater() { libdeflate_free_decompressor(decompressor_); }
    bool operator()(const std::uint8_t* in, std::size_t in_length, std::uint8_t* out, std::size_t out_length) {
        // With a null last argument libdeflate reports success only if the output is filled
        // exactly, which matches the size check of ZlibInflater.
        return libdeflate_deflate_decompress(decompressor_, in, in_length, out, out_length, nullptr) ==
               LIBDEFLATE_SUCCESS;
    }

private:
    libdeflate_decompressor* decompressor_;
};
#endif

// Times are in seconds, and `total` includes `inflate`.
struct FloorTimes {
    double inflate = 0;
    double total = 0;
    double checksum = 0;  // keeps the work observable
};

template <typename Inflater>
FloorTimes floor_round(const Entries& loaded, Inflater& inflater, const morv::ChannelConversion& conversion) {
    const auto start = Clock::now();
    // Allocated inside the timed part, since fresh memory is part of the floor, but left
    // uninitialised so that no time goes into zeroing it.
    auto output = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(loaded.inflated_total, 1));
    std::size_t at = 0;
    for (const CompressedEntry& entry : loaded.entries) {
        if (!inflater(loaded.compressed.data() + entry.offset, entry.length, output.get() + at, entry.size)) {
            fail("an entry does not inflate to its recorded size");
        }
        at += entry.size;
    }
    const auto inflated = Clock::now();
    // One row per entry, each as wide as the longest curve: 3 entries and 1000 samples make 3000
    // values, with entry 2 starting at 2000.
    morv::SampleBuffer samples(loaded.entries.size() * loaded.curve_length);
    samples.set_size_unchecked(samples.capacity());
    // The second loop repeats the running offset of the first, so both must visit the entries in
    // the same order.
    at = 0;
    for (std::size_t k = 0; k < loaded.entries.size(); ++k) {
        const CompressedEntry& entry = loaded.entries[k];
        morv::decode_curve(std::span<const std::uint8_t>(output.get() + at, entry.size), conversion,
                           std::span<double>(samples.data() + k * loaded.curve_length, loaded.curve_length));
        at += entry.size;
    }
    // Taken before the function returns, so freeing the two buffers is not counted.
    const auto end = Clock::now();
    FloorTimes times;
    times.inflate = std::chrono::duration<double>(inflated - start).count();
    times.total = std::chrono::duration<double>(end - start).count();
    if (samples.size() > 0) times.checksum = samples.data()[samples.size() / 2];
    return times;
}

// Every directory record stepped over and its name compared with the suffix,
// reading the directory in pieces of the reader's working-buffer size.
double bare_walk(const morv::DataArchive& archive, const std::string& suffix, std::size_t& matches) {
    // Started before DirectoryPieces allocates its buffer, so that cost belongs to the walk.
    const auto start = Clock::now();
    DirectoryPieces pieces(archive);
    matches = 0;
    while (pieces.available(morv::zip::kDirectoryRecordLength)) {
        const std::uint8_t* fixed = pieces.current();
        // Little-endian, low byte first: 0x2C then 0x01 gives 300. The extra field and comment
        // lengths below need their parentheses because + binds tighter than << and |.
        const std::size_t name_length = fixed[28] | fixed[29] << 8;
        const std::size_t length = morv::zip::kDirectoryRecordLength + name_length + (fixed[30] | fixed[31] << 8) +
                                   (fixed[32] | fixed[33] << 8);
        if (!pieces.available(length)) fail("directory record cut short");
        // The call to available may have moved the buffered bytes, so `fixed` may no longer point
        // at this record and the name is found from current() again.
        const std::uint8_t* name = pieces.current() + morv::zip::kDirectoryRecordLength;
        // The length test must come first, or the subtraction would wrap for a name shorter than
        // the suffix.
        if (name_length >= suffix.size() &&
            std::memcmp(name + name_length - suffix.size(), suffix.data(), suffix.size()) == 0) {
            ++matches;
        }
        pieces.advance(length);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) fail("usage: inflate_floor PATH CHANNEL SEGMENT UNIT");
    auto loaded_file = morv::load_data_file(argv[1]);
    if (!loaded_file) fail(loaded_file.error().message());
    auto conversion = morv::resolve_conversion(loaded_file->tree, argv[2], argv[4]);
    if (!conversion) fail(conversion.error().message());
    const std::string suffix = morv::channel_data_suffix(static_cast<std::uint8_t>(std::stoi(argv[3])), argv[2]);
    // Holds `suffix` by reference, so the string must outlive the test. This is the same
    // comparison that bare_walk makes.
    const morv::NameTest matches = [&suffix](std::span<const std::uint8_t> name) {
        return name.size() >= suffix.size() &&
               std::memcmp(name.data() + name.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
    };
    auto locations = morv::find_entries(loaded_file->archive, matches);
    if (!locations) fail(locations.error().message());
    const Entries loaded = load_entries(loaded_file->archive, *locations);

#ifdef MORV_HAVE_LIBDEFLATE
    // The quotes belong to the value, so the line below prints either a JSON string or a bare
    // null.
    const char* fast_name = "\"libdeflate\"";
#else
    const char* fast_name = "null";
#endif
    std::printf("{\"entries\": %zu, \"compressed\": %zu, \"inflated\": %zu, \"curve_length\": %zu, \"fast\": %s}\n",
                loaded.entries.size(), loaded.compressed.size(), loaded.inflated_total, loaded.curve_length, fast_name);
    // Output to a pipe is buffered, so without the flush a driver waiting for this line could wait
    // forever.
    std::fflush(stdout);

    // Built once before the rounds, which keeps the setup of the decompressors out of the times.
    ZlibInflater zlib_inflater;
#ifdef MORV_HAVE_LIBDEFLATE
    LibdeflateInflater fast_inflater;
#endif
    std::string line;
    // Any line other than "core", even an empty one, runs a floor round; the end of input ends the
    // program.
    while (std::getline(std::cin, line)) {
        if (line == "core") {
            // The reader's own path below Python, for profiling.
            const auto start = Clock::now();
            auto data = morv::read_channel_data(loaded_file->archive, loaded_file->tree, argv[2],
                                                static_cast<std::uint8_t>(std::stoi(argv[3])), argv[4]);
            if (!data) fail(data.error().message());
            std::printf("{\"core\": %.6f}\n", std::chrono::duration<double>(Clock::now() - start).count());
            std::fflush(stdout);
            continue;
        }
        std::size_t walk_matches = 0;
        const double walk = bare_walk(loaded_file->archive, suffix, walk_matches);
        // Only the counts are compared, which shows that the walk stepped over the records
        // correctly.
        if (walk_matches != loaded.entries.size()) fail("the bare walk found other entries");
        const FloorTimes zlib_times = floor_round(loaded, zlib_inflater, *conversion);
        // The object stays open here so that the libdeflate times can be added before the closing
        // brace.
        std::printf("{\"walk\": %.6f, \"zlib_inflate\": %.6f, \"zlib\": %.6f", walk, zlib_times.inflate,
                    zlib_times.total);
#ifdef MORV_HAVE_LIBDEFLATE
        const FloorTimes fast_times = floor_round(loaded, fast_inflater, *conversion);
        // NaN differs from itself, so the second condition accepts two NaN checksums as equal; NaN
        // against 1.5 still fails.
        if (fast_times.checksum != zlib_times.checksum &&
            !(fast_times.checksum != fast_times.checksum && zlib_times.checksum != zlib_times.checksum)) {
            fail("the decompressors disagree");
        }
        std::printf(", \"fast_inflate\": %.6f, \"fast\": %.6f", fast_times.inflate, fast_times.total);
#endif
        std::printf("}\n");
        std::fflush(stdout);
    }
    return 0;
}
