// Arbitrary bytes as a data file: open it, walk the whole directory, read every
// entry (and try damaged copies of each one's compressed bytes on both
// inflaters), then load it as the constructor does and read every channel it
// names in every unit it offers.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/byte_source.h"
#include "archive/data_archive.h"
#include "archive/entry_reader.h"
#include "archive/records.h"
#include "batch_check.h"
#include "channels/catalogue.h"
#include "channels/channel_data.h"
#include "channels/decoding.h"
#include "channels/entry_index.h"
#include "data_file/loading.h"
#include "deflate_oracle.h"
#include "fuzz_checks.h"
#include "memory_file.h"

namespace {

// A few kilobytes can describe gigabytes of honest output (Deflate expands up
// to about 1032:1, and many directory records may share one entry's data).
// Producing it finds no fault, so an input stops being read past this.
constexpr std::uint64_t kOutputBudget = std::uint64_t{64} << 20;

bool same_entries(const std::vector<morv::EntryLocation>& a, const std::vector<morv::EntryLocation>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.uncompressed_size == y.uncompressed_size && x.compressed_size == y.compressed_size &&
               x.local_header_offset == y.local_header_offset && x.crc32 == y.crc32 &&
               x.has_data_descriptor == y.has_data_descriptor;
    });
}

// The compressed bytes of an entry that reads correctly, as the input holds them.
std::span<const std::uint8_t> compressed_bytes(std::span<const std::uint8_t> input, const morv::EntryLocation& entry) {
    const std::uint64_t header_end = entry.local_header_offset + morv::zip::kLocalHeaderLength;
    if (header_end > input.size()) return {};
    const auto header = morv::zip::read_local_header(input.subspan(entry.local_header_offset));
    const std::uint64_t start = header_end + header.name_and_extra_length;
    if (start > input.size() || entry.compressed_size > input.size() - start) return {};
    return input.subspan(start, entry.compressed_size);
}

std::uint64_t fingerprint(std::span<const std::uint8_t> bytes) {
    std::uint64_t hash = 0xcbf29ce484222325;
    for (std::uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3;
    return hash;
}

// Reads every entry; the largest content, or nullopt once over budget. The
// compressed bytes of each entry that reads correctly are damaged and tried
// on both inflaters.
std::optional<std::size_t> read_every_entry(std::span<const std::uint8_t> input, const morv::DataArchive& archive,
                                            const std::vector<morv::EntryLocation>& entries) {
    std::uint64_t produced = 0;
    std::size_t largest = 0;
    const std::uint64_t seed = fingerprint(input);
    morv::EntryReader reader(archive);
    for (const morv::EntryLocation& entry : entries) {
        auto content = morv::read_entry_in_chunks(archive, entry);
        // The reader everything else uses gives the chunked reader's verdict.
        auto read = reader.read(entry);
        MORV_FUZZ_CHECK(read.ok() == content.ok());
        if (!content) {
            MORV_FUZZ_CHECK(read.error().message() == content.error().message());
            continue;
        }
        MORV_FUZZ_CHECK(std::ranges::equal(*read, *content));
        // A verified entry has exactly the recorded size.
        MORV_FUZZ_CHECK(content->size() == entry.uncompressed_size);
        morv::fuzz::check_damaged_streams(compressed_bytes(input, entry), entry.uncompressed_size,
                                          seed + entry.local_header_offset);
        produced += content->size();
        largest = std::max(largest, content->size());
        if (produced > kOutputBudget) return std::nullopt;
    }
    return largest;
}

std::optional<std::string_view> base_unit(const morv::HeaderTree& tree, std::string_view lcd_key) {
    const morv::HeaderNode* node = &tree.root();
    for (std::string_view key : {std::string_view("lcd-info"), lcd_key, std::string_view("conversion-set"),
                                 std::string_view("conversions"), std::string_view("base")}) {
        auto child = morv::get_child(*node, key);
        if (!child) return std::nullopt;
        node = *child;
    }
    auto text = morv::as_value(*node);
    if (!text) return std::nullopt;
    return *text;
}

// One channel read the plain way: every entry read in chunks through
// read_entry_in_chunks and kept, then decoded. Reading whole entries must agree with
// it, value for value and failure for failure.
struct PlainRead {
    std::string failure;  // empty when the read succeeded
    std::size_t curve_length = 0;
    morv::SampleBuffer samples;
};

PlainRead read_plainly(morv::LoadedDataFile& loaded, std::string_view name, std::uint8_t segment,
                       std::string_view unit) {
    PlainRead read;
    auto conversion = morv::resolve_conversion(loaded.tree, name, unit);
    if (!conversion) return {conversion.error().message()};
    auto entries = morv::find_channel_entries(loaded.archive, morv::channel_data_suffix(segment, name));
    if (!entries) return {entries.error().message()};
    std::vector<std::vector<std::uint8_t>> contents;
    for (const morv::EntryLocation& entry : *entries) {
        auto content = morv::read_entry_in_chunks(loaded.archive, entry);
        if (!content) return {content.error().message()};
        read.curve_length = std::max(read.curve_length, morv::sample_count(content->size()));
        contents.push_back(std::move(*content));
    }
    read.samples = morv::SampleBuffer(contents.size() * read.curve_length, false);
    read.samples.set_size_unchecked(read.samples.capacity());
    for (std::size_t k = 0; k < contents.size(); ++k) {
        morv::decode_curve(contents[k], *conversion,
                           std::span<double>(read.samples.data() + k * read.curve_length, read.curve_length));
    }
    auto grid = morv::grid_size(loaded.tree);
    if (!grid) return {grid.error().message()};
    return read;
}

void read_channel_twice(morv::LoadedDataFile& loaded, std::string_view name, std::uint8_t segment,
                        std::string_view unit) {
    auto first = morv::read_channel_data(loaded.archive, loaded.tree, name, segment, unit);
    auto second = morv::read_channel_data(loaded.archive, loaded.tree, name, segment, unit);
    PlainRead plain = read_plainly(loaded, name, segment, unit);
    // Nothing of one call may change the next.
    MORV_FUZZ_CHECK(first.ok() == second.ok());
    MORV_FUZZ_CHECK(first.ok() == plain.failure.empty());
    if (!first) {
        MORV_FUZZ_CHECK(first.error().message() == second.error().message());
        MORV_FUZZ_CHECK(first.error().message() == plain.failure);
        return;
    }
    MORV_FUZZ_CHECK(first->curve_length == plain.curve_length);
    MORV_FUZZ_CHECK(first->samples.size() == plain.samples.size());
    MORV_FUZZ_CHECK(std::memcmp(first->samples.data(), plain.samples.data(), plain.samples.size() * sizeof(double)) ==
                    0);
    const morv::SampleBuffer& samples = first->samples;
    MORV_FUZZ_CHECK(samples.size() == samples.capacity());
    if (first->curve_length == 0) {
        MORV_FUZZ_CHECK(samples.size() == 0);
    } else {
        MORV_FUZZ_CHECK(samples.size() % first->curve_length == 0);
    }
    MORV_FUZZ_CHECK(second->samples.size() == samples.size());
    MORV_FUZZ_CHECK(std::memcmp(first->samples.data(), second->samples.data(), samples.size() * sizeof(double)) == 0);
}

// The index, loaded as MapIndex loads it, against get_channel_data's finder:
// the same verdict when loading, and for every (segment, channel) the finder
// is asked for, the same entries in the same order; where the channel reads,
// its longest entry is the longest curve's.
void check_index(const morv::NativePath& path, morv::LoadedDataFile& plain,
                 std::span<const morv::ChannelEntry> channels) {
    morv::DataEntryCandidates candidates;
    morv::DirectoryVisit visit = candidates.visit();
    auto loaded = morv::load_data_file(path, &visit);
    MORV_FUZZ_CHECK(loaded.ok());
    const morv::EntryIndex index(loaded->archive, std::move(candidates), loaded->tree);
    for (const morv::ChannelEntry& channel : channels) {
        for (std::uint8_t segment : {0, 1}) {
            auto found = morv::find_channel_entries(plain.archive, morv::channel_data_suffix(segment, channel.name));
            if (!found) continue;
            const morv::EntryGroup* group = index.find(segment, channel.name);
            std::vector<morv::EntryLocation> indexed;
            if (group != nullptr) {
                for (const std::uint32_t member : group->members) indexed.push_back(index.entries()[member]);
            }
            MORV_FUZZ_CHECK(same_entries(*found, indexed));
            if (group == nullptr || !group->catalogued) continue;
            MORV_FUZZ_CHECK(group->name_positions.size() == group->members.size());
            std::size_t longest = 0;
            bool every_entry_reads = true;
            for (const morv::EntryLocation& entry : indexed) {
                if (!morv::read_entry_in_chunks(plain.archive, entry)) {
                    every_entry_reads = false;
                    continue;
                }
                // No entry that reads is longer than the longest entry shown true.
                MORV_FUZZ_CHECK(entry.uncompressed_size <= group->longest_entry);
                longest = std::max<std::size_t>(longest, entry.uncompressed_size);
            }
            if (every_entry_reads) MORV_FUZZ_CHECK(group->longest_entry == longest);
        }
    }
}

// The same bytes served from memory, in pieces cut at places the input
// chooses, give the verdicts, entries and bytes that the file gives.
void check_fetched_bytes_agree(std::span<const std::uint8_t> input, const morv::Result<morv::DataArchive>& by_path) {
    auto source = std::make_shared<morv::FetchedBytes>(input.size());
    const std::uint64_t cuts = fingerprint(input);
    std::size_t at = 0;
    for (int piece = 0; piece < 3 && at < input.size(); ++piece) {
        const std::size_t length = piece == 2 ? input.size() - at : (cuts >> (piece * 20)) % (input.size() - at + 1);
        source->add(at, input.subspan(at, length));
        at += length;
    }
    source->add(at, input.subspan(at));
    const auto by_memory = morv::open_archive(std::shared_ptr<const morv::ByteSource>(source));
    MORV_FUZZ_CHECK(by_memory.ok() == by_path.ok());
    if (!by_path.ok()) {
        MORV_FUZZ_CHECK(by_memory.error().message() == by_path.error().message());
        return;
    }
    morv::DataArchive memory_archive = std::move(by_memory).value();
    morv::DataArchive path_archive{by_path->source, std::vector<std::uint8_t>(morv::kWorkingBufferSize),
                                   by_path->directory};
    const morv::NameTest everything = [](std::span<const std::uint8_t>) { return true; };
    auto from_memory = morv::find_entries(memory_archive, everything);
    auto from_path = morv::find_entries(path_archive, everything);
    MORV_FUZZ_CHECK(from_memory.ok() == from_path.ok());
    if (!from_path) {
        MORV_FUZZ_CHECK(from_memory.error().message() == from_path.error().message());
        return;
    }
    MORV_FUZZ_CHECK(same_entries(*from_memory, *from_path));
    std::size_t read = 0;
    for (const morv::EntryLocation& entry : *from_path) {
        if (++read > 64 || entry.uncompressed_size > kOutputBudget) break;
        auto memory_bytes = morv::read_entry(memory_archive, entry);
        auto path_bytes = morv::read_entry(path_archive, entry);
        MORV_FUZZ_CHECK(memory_bytes.ok() == path_bytes.ok());
        if (path_bytes) {
            MORV_FUZZ_CHECK(*memory_bytes == *path_bytes);
        } else {
            MORV_FUZZ_CHECK(memory_bytes.error().message() == path_bytes.error().message());
        }
    }
    MORV_FUZZ_CHECK(source->missing().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static morv::fuzz::MemoryFile file;
    file.assign({data, size});

    auto archive = morv::open_archive(file.path());
    check_fetched_bytes_agree({data, size}, archive);
    if (!archive) return 0;
    const morv::NameTest everything = [](std::span<const std::uint8_t>) { return true; };
    auto entries = morv::find_entries(*archive, everything);
    if (!entries) return 0;
    const std::optional<std::size_t> largest = read_every_entry({data, size}, *archive, *entries);
    // A walk leaves nothing behind that changes the next one.
    auto again = morv::find_entries(*archive, everything);
    MORV_FUZZ_CHECK(again.ok() && same_entries(*entries, *again));
    if (!largest || entries->size() * *largest > kOutputBudget) return 0;

    auto loaded = morv::load_data_file(file.path());
    if (!loaded) return 0;
    auto channels = morv::list_channel_entries(loaded->tree);
    if (!channels) return 0;
    check_index(file.path(), *loaded, *channels);
    for (const morv::ChannelEntry& channel : *channels) {
        std::vector<std::string_view> units;
        if (auto listed = morv::channel_units(loaded->tree, channel.name)) units = *listed;
        if (auto base = base_unit(loaded->tree, channel.lcd_key)) units.push_back(*base);
        for (std::string_view unit : units) {
            for (std::uint8_t segment : {0, 1}) {
                read_channel_twice(*loaded, channel.name, segment, unit);
                morv::fuzz::check_batch_reads(*loaded, channel.name, segment, unit,
                                              fingerprint({data, size}) + segment);
            }
        }
    }
    return 0;
}
