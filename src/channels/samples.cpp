#include "channels/samples.h"

#include <algorithm>
#include <limits>
#include <new>

#include "archive/entry_reader.h"
#include "channels/conversion.h"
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
bool recorded_sizes_are_plausible(const File& file, std::span<const EntryLocation> entries) {
    auto length = file.length();
    if (!length) return false;
    return std::all_of(entries.begin(), entries.end(),
                       [&](const EntryLocation& entry) { return recorded_size_is_plausible(entry, *length); });
}

// Reads every entry once, keeping nothing: the first one that fails is
// reported, in archive order, before memory is set aside for the samples.
// Once it passes, the recorded sizes are the true ones.
Status check_every_entry(EntryReader& reader, std::span<const EntryLocation> entries) {
    for (std::size_t k = 0; k < entries.size(); ++k) MORV_TRY(reader.read(entries[k], entries.subspan(k + 1)));
    return {};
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
// the count overflows.
SampleBuffer allocate(const Layout& layout) {
    if (layout.curve_length != 0 && layout.curves > std::numeric_limits<std::size_t>::max() / layout.curve_length) {
        throw std::bad_alloc();
    }
    const std::size_t capacity = layout.curves * layout.curve_length;
    SampleBuffer buffer(capacity, dense(capacity, layout.samples));
    buffer.set_size_unchecked(capacity);
    return buffer;
}

// The sample buffer laid out by the recorded sizes. Where those cannot be
// believed, or the memory they ask for cannot be had, every entry is read once
// first, so that a damaged one is reported rather than its claim set aside.
Result<SampleBuffer> lay_out(EntryReader& reader, const File& file, std::span<const EntryLocation> entries,
                             const Layout& layout) {
    bool checked = false;
    if (!recorded_sizes_are_plausible(file, entries)) {
        MORV_TRY(check_every_entry(reader, entries));
        checked = true;
    }
    try {
        return allocate(layout);
    } catch (const std::bad_alloc&) {
        if (checked) throw;
    }
    MORV_TRY(check_every_entry(reader, entries));
    return allocate(layout);
}

// Each curve is decoded as its entry is read, while the bytes are still in the
// cache. Errors: those of reading, for the first entry that fails.
Status decode_entries(EntryReader& reader, std::span<const EntryLocation> entries, const ChannelConversion& conversion,
                      const Layout& layout, SampleBuffer& buffer) {
    bool huge_pages = dense(buffer.size(), layout.samples);
    std::size_t written = 0;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        MORV_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> content,
                              reader.read(entries[k], entries.subspan(k + 1)));
        const std::span<double> curve(buffer.data() + k * layout.curve_length, recorded_samples(entries[k]));
        written += decode_curve(content, conversion, curve);
        if (huge_pages && !dense((k + 1) * layout.curve_length, written)) {
            buffer.use_small_pages_from((k + 1) * layout.curve_length);
            huge_pages = false;
        }
    }
    // Every entry has been read, so every recorded size is its true size, and
    // the fill goes where each curve's samples end. It waits till now so that
    // a damaged entry found late has not made the fill touch memory first.
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const std::size_t count = recorded_samples(entries[k]);
        double* const fill = buffer.data() + k * layout.curve_length + count;
        decode_curve({}, conversion, std::span<double>(fill, layout.curve_length - count));
    }
    return {};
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

    const Layout layout = recorded_layout(entries);
    EntryReader reader(archive);
    MORV_ASSIGN_OR_RETURN(SampleBuffer buffer, lay_out(reader, archive.file, entries, layout));
    MORV_TRY(decode_entries(reader, entries, conversion, layout, buffer));

    MORV_ASSIGN_OR_RETURN(const GridSize grid, grid_size(tree));
    return ChannelData{std::move(buffer), layout.curve_length, grid};
}

}  // namespace morv
