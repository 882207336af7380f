#include "channels/whole_entry_decode.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>

#include "archive/chunked_entry_reader.h"
#include "archive/whole_entry_reader.h"
#include "channels/samples.h"

namespace morv {

namespace {

// The sample buffer is laid out before the entries are read, so a damaged
// entry further on can make the curves' spacing far larger than the curves.
// Huge pages then would fill whole 2 MiB pages for a few samples each; they
// are kept only while the samples written fill at least half of the span
// written across (give or take one huge page).
constexpr std::size_t kDensitySlack = kHugePageSize / sizeof(double);

bool dense(std::size_t spanned, std::size_t written) {
    return spanned / 2 <= written + kDensitySlack;
}

struct FreeBlock {
    void operator()(std::uint8_t* block) const { std::free(block); }
};

Result<WholeEntryChannel> step_aside() {
    return WholeEntryChannel();
}

}  // namespace

Result<WholeEntryChannel> read_and_decode_whole_entries(const DataArchive& archive,
                                                        std::span<const EntryLocation> entries,
                                                        const ChannelConversion& conversion) {
    // The sizes are taken on trust to lay out the samples, so a record whose
    // compressed bytes cannot even be in the file is left to read_entry_in_chunks
    // to report, before a few hundred bytes can set gigabytes aside.
    auto file_length = archive.file.length();
    if (!file_length) return step_aside();
    std::size_t curve_length = 0;
    std::size_t largest = 0;
    std::size_t recorded_samples = 0;
    for (const EntryLocation& entry : entries) {
        if (entry.compressed_size > *file_length) return step_aside();
        if (!can_inflate_to_recorded_size(entry) || entry.uncompressed_size > kLargestWholeEntry) return step_aside();
        const std::size_t size = static_cast<std::size_t>(entry.uncompressed_size);
        largest = std::max(largest, size);
        curve_length = std::max(curve_length, sample_count(size));
        recorded_samples += sample_count(size);
    }
    const std::optional<std::size_t> padded = padded_capacity(entries.size(), curve_length);
    if (!padded) return step_aside();
    const std::size_t capacity = *padded;

    WholeEntryReader reader(archive, entries);
    if (!reader.usable()) return step_aside();
    // One entry at a time: small enough to stay in the cache for decoding.
    std::unique_ptr<std::uint8_t, FreeBlock> content(static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(largest, 1))));
    if (!content) return step_aside();
    bool huge_pages = dense(capacity, recorded_samples);
    std::optional<SampleBuffer> samples;
    try {
        samples.emplace(capacity, huge_pages);
    } catch (const std::bad_alloc&) {
        return step_aside();
    }

    std::size_t written = 0;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const EntryLocation& entry = entries[k];
        const std::span<std::uint8_t> output(content.get(), static_cast<std::size_t>(entry.uncompressed_size));
        double* curve = samples->data() + k * curve_length;
        if (reader.read(entry, output)) {
            written += convert_curve(output, conversion.data_type, conversion.scaling, curve);
        } else {
            auto chunked = read_entry_in_chunks(archive, entry);
            if (!chunked) return std::move(chunked).error();
            // read_entry_in_chunks checks that the size is the recorded one.
            if (chunked->size() != output.size()) return step_aside();
            written += convert_curve(*chunked, conversion.data_type, conversion.scaling, curve);
        }
        if (huge_pages && !dense((k + 1) * curve_length, written)) {
            samples->use_small_pages_from((k + 1) * curve_length);
            huge_pages = false;
        }
    }

    // Every entry has its recorded size now, so the curve length holds, and
    // the fill can go where the samples end.
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const std::size_t count = sample_count(static_cast<std::size_t>(entries[k].uncompressed_size));
        if (count < curve_length) fill_curve(samples->data() + k * curve_length, count, curve_length);
    }
    samples->set_size_unchecked(capacity);
    return WholeEntryChannel(DecodedChannel{std::move(*samples), curve_length});
}

}  // namespace morv
