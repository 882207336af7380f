#include "channels/channel_data.h"

#include <algorithm>
#include <limits>
#include <new>
#include <numeric>

#include "archive/entry_reader.h"
#include "channels/conversion.h"
#include "channels/curve_loop.h"
#include "channels/decoding.h"

namespace morv {

namespace {

// The samples are laid out before the entries are read, so a damaged entry
// further on can make the curves' spacing far larger than the curves. Huge
// pages then would fill whole 2 MiB pages for a few samples each; they are
// kept only while the samples written fill at least half of the span written
// across (give or take one huge page).
constexpr std::size_t kDensitySlack = kHugePageSize / sizeof(double);

bool dense(std::size_t spanned, std::size_t written) {
    return spanned / 2 <= written + kDensitySlack;
}

std::size_t recorded_samples(const EntryLocation& entry) {
    return sample_count(static_cast<std::size_t>(entry.uncompressed_size));
}

// Whether every recorded size can be believed enough to lay the samples out
// by it. Reading checks each one against its entry anyway.
bool recorded_sizes_are_plausible(const ByteSource& file, std::span<const EntryLocation> entries) {
    auto length = file.length();
    if (!length) return false;
    return std::all_of(entries.begin(), entries.end(),
                       [&](const EntryLocation& entry) { return recorded_size_is_plausible(entry, *length); });
}

// Reads every entry once, keeping nothing: the first one that fails is
// reported, in archive order, before memory is set aside for the samples.
// Once it passes, the recorded sizes are the true ones.
Status check_every_entry(const DataArchive& archive, std::span<const EntryLocation> entries,
                         std::span<const std::size_t> all, const ChannelConversion& conversion) {
    return read_curves_here(archive, entries, all, conversion, CurveSlab{}, FillTime::AfterAll);
}

// How the curves lie in the sample buffer, from the recorded sizes.
struct Layout {
    std::size_t curves = 0;
    std::size_t curve_length = 0;  // the most samples of any entry
    std::size_t samples = 0;       // of all entries together
};

Layout recorded_layout(std::span<const EntryLocation> entries) {
    Layout layout{entries.size()};
    for (const EntryLocation& entry : entries) {
        layout.curve_length = std::max(layout.curve_length, recorded_samples(entry));
        layout.samples += recorded_samples(entry);
    }
    return layout;
}

// Room for the curves; throws std::bad_alloc when the memory cannot be had or
// the count overflows. Huge pages are kept from the start of the block for
// as long as the samples the curves will hold are dense enough (the samples
// of a curve are its recorded size, which reading checks).
SampleBuffer allocate(const Layout& layout, std::span<const EntryLocation> entries) {
    if (layout.curve_length != 0 && layout.curves > std::numeric_limits<std::size_t>::max() / layout.curve_length) {
        throw std::bad_alloc();
    }
    const std::size_t capacity = layout.curves * layout.curve_length;
    SampleBuffer buffer(capacity, dense(capacity, layout.samples));
    buffer.set_size_unchecked(capacity);
    std::size_t written = 0;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        written += recorded_samples(entries[k]);
        if (!dense((k + 1) * layout.curve_length, written)) {
            buffer.use_small_pages_from((k + 1) * layout.curve_length);
            break;
        }
    }
    return buffer;
}

// The sample buffer laid out by the recorded sizes. Where those cannot be
// believed, or the memory they ask for cannot be had, every entry is read once
// first, so that a damaged one is reported rather than its claim set aside.
Result<SampleBuffer> lay_out(const DataArchive& archive, std::span<const EntryLocation> entries,
                             std::span<const std::size_t> all, const ChannelConversion& conversion,
                             const Layout& layout) {
    bool checked = false;
    if (!recorded_sizes_are_plausible(*archive.source, entries)) {
        MORV_TRY(check_every_entry(archive, entries, all, conversion));
        checked = true;
    }
    try {
        return allocate(layout, entries);
    } catch (const std::bad_alloc&) {
        if (checked) throw;
    }
    MORV_TRY(check_every_entry(archive, entries, all, conversion));
    return allocate(layout, entries);
}

}  // namespace

Result<std::vector<EntryLocation>> find_channel_entries(DataArchive& archive, std::string_view suffix) {
    const NameTest matches = [suffix](std::span<const std::uint8_t> raw_name) {
        return name_ends_with(raw_name, suffix);
    };
    return find_entries(archive, matches);
}

Result<ChannelData> read_channel_data(DataArchive& archive, const HeaderTree& tree, std::string_view name,
                                      std::uint8_t segment, std::string_view unit) {
    MORV_ASSIGN_OR_RETURN(const ChannelConversion conversion, resolve_conversion(tree, name, unit));
    MORV_ASSIGN_OR_RETURN(const std::vector<EntryLocation> entries,
                          find_channel_entries(archive, channel_data_suffix(segment, name)));

    // Every entry, in archive order, into its curve; the fill waits till all
    // are read, so that a damaged entry found late has not made it touch
    // memory first.
    std::vector<std::size_t> all(entries.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    const Layout layout = recorded_layout(entries);
    MORV_ASSIGN_OR_RETURN(SampleBuffer buffer, lay_out(archive, entries, all, conversion, layout));
    const CurveSlab slab{buffer.data(), layout.curve_length, layout.curve_length};
    MORV_TRY(read_curves_here(archive, entries, all, conversion, slab, FillTime::AfterAll));

    MORV_ASSIGN_OR_RETURN(const GridSize grid, grid_size(tree));
    return ChannelData{std::move(buffer), layout.curve_length, grid};
}

}  // namespace morv
