/*
 * Feeds one seeded run of random choices through two readers of the same archive and compares
 * them. A curve is an index into the entries, or kNoCurve for a row without one. Each round first
 * reads serially to fix the expected outcome, then hands the same curves, conversion and width to
 * read_curves, whose status, message and rows must match.
 */
#include "batch_check.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "archive/entry_reader.h"
#include "channels/batch_reader.h"
#include "channels/channel_data.h"
#include "channels/decoding.h"
#include "fuzz_checks.h"
#include "split_mix.h"

namespace morv::fuzz {

namespace {

constexpr int kSelections = 3;
constexpr std::size_t kWidestRow = 64;

// What reading `curves` one by one gives: the message of the first failing
// entry among them in archive order, or the rows.
struct Expected {
    // Empty on success; when set, `rows` is left empty.
    std::optional<std::string> failure;
    std::vector<double> rows;
};

Expected read_one_by_one(const DataArchive& archive, const std::vector<EntryLocation>& entries,
                         const std::vector<std::size_t>& curves, const ChannelConversion& conversion,
                         std::size_t width) {
    std::vector<std::size_t> asked;
    for (std::size_t curve : curves) {
        if (curve != kNoCurve) asked.push_back(curve);
    }
    // Sorting makes the lowest index fail first, whatever order was asked: curves {5, kNoCurve, 2,
    // 5} are read as 2, then 5.
    std::sort(asked.begin(), asked.end());
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    std::vector<std::optional<std::vector<std::uint8_t>>> contents(entries.size());
    for (std::size_t entry : asked) {
        auto content = read_entry_in_chunks(archive, entries[entry]);
        if (!content) return {content.error().message(), {}};
        contents[entry] = std::move(*content);
    }
    Expected expected;
    expected.rows.resize(curves.size() * width);
    for (std::size_t row = 0; row < curves.size(); ++row) {
        const std::span<double> into(expected.rows.data() + row * width, width);
        if (curves[row] == kNoCurve) {
            // Empty content holds no samples, so the whole row becomes fill.
            decode_curve({}, conversion, into);
        } else {
            // Engaged for every real curve, since the loop above read them all or returned.
            decode_curve(*contents[curves[row]], conversion, into);
        }
    }
    return expected;
}

}  // namespace

void check_batch_reads(LoadedDataFile& loaded, std::string_view channel, std::uint8_t segment, std::string_view unit,
                       std::uint64_t seed) {
    auto conversion = resolve_conversion(loaded.tree, channel, unit);
    if (!conversion) return;
    auto entries = find_channel_entries(loaded.archive, channel_data_suffix(segment, channel));
    if (!entries) return;
    SplitMix random(seed);
    for (int selection = 0; selection < kSelections; ++selection) {
        // With 3 entries this gives 0 to 7 curves, so empty selections and repeated entries both
        // occur.
        std::vector<std::size_t> curves(random.below(2 * entries->size() + 2));
        for (std::size_t& curve : curves) {
            // The empty test comes first so that no index is drawn from an empty range.
            curve = entries->empty() || random.below(8) == 0 ? kNoCurve : random.below(entries->size());
        }
        const std::size_t width = random.below(kWidestRow + 1);
        const unsigned threads = 1 + static_cast<unsigned>(random.below(3));
        const Expected expected = read_one_by_one(loaded.archive, *entries, curves, *conversion, width);

        std::vector<double> rows(curves.size() * width);
        const CurveSlab slab{rows.data(), width, width};
        const Status read = read_curves(loaded.archive, *entries, curves, *conversion, slab, threads);
        MORV_FUZZ_CHECK(read.ok() == !expected.failure);
        if (!read) {
            MORV_FUZZ_CHECK(read.error().message() == *expected.failure);
            continue;
        }
        // Comparing bytes lets equal NaN fill match, which == would reject, and tells 0.0 from
        // -0.0. No curves or zero width leaves nothing to compare.
        MORV_FUZZ_CHECK(rows.empty() ||
                        std::memcmp(rows.data(), expected.rows.data(), rows.size() * sizeof(double)) == 0);
    }
}

}  // namespace morv::fuzz
