/*
 * Supplies the read loops shared by all byte sources and the source that serves bytes fetched
 * beforehand. The loops call the virtual read_at until the buffer is full, so a source may answer
 * with short reads. FetchedBytes keeps its pieces sorted by offset and looks each read up among
 * them; a read that finds no piece fails and notes what was lacking for missing(). The mutex
 * covers only those notes, not the pieces, so adding pieces must not overlap with reads on other
 * threads.
 */
#include "archive/byte_source.h"

#include <algorithm>
#include <cstring>

namespace morv {

std::uint64_t ByteSource::held_until(std::uint64_t) const {
    return UINT64_MAX;
}

bool ByteSource::lacks(ByteRange) const {
    return false;
}

void ByteSource::expect(ByteRange) const {}

std::vector<ByteRange> merged_ranges(std::vector<ByteRange> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    std::vector<ByteRange> joined;
    for (const ByteRange& range : ranges) {
        if (range.start >= range.end) continue;
        // Sorting by start means only the last joined range can meet the next one. With `<=`,
        // ranges that merely touch join too: [0,3), [3,5) and [4,9) become [0,9).
        if (!joined.empty() && range.start <= joined.back().end) {
            joined.back().end = std::max(joined.back().end, range.end);
        } else {
            joined.push_back(range);
        }
    }
    return joined;
}

Result<std::size_t> ByteSource::read_fully_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    std::size_t filled = 0;
    while (filled < into.size()) {
        MORV_ASSIGN_OR_RETURN(const std::size_t got, read_at(offset + filled, into.subspan(filled)));
        // Zero bytes means the end of the source; without this exit the loop would never finish
        // there.
        if (got == 0) break;
        filled += got;
    }
    return filled;
}

Status ByteSource::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    MORV_ASSIGN_OR_RETURN(const std::size_t filled, read_fully_at(offset, into));
    if (filled < into.size()) return IoError::fixed("failed to fill whole buffer");
    return {};
}

void FetchedBytes::add(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (offset >= length_ || bytes.empty()) return;
    // Subtracting from the length instead of adding to the offset cannot overflow, and the
    // clipping keeps every piece's end within the length.
    if (bytes.size() > length_ - offset) bytes = bytes.first(static_cast<std::size_t>(length_ - offset));
    pieces_.push_back(Piece{offset, bytes});
    sort_pieces();
}

void FetchedBytes::keep(std::uint64_t offset, std::vector<std::uint8_t> bytes) {
    // The piece made below points into this vector's storage, which stays in place when kept_
    // grows.
    kept_.push_back(std::make_unique<std::vector<std::uint8_t>>(std::move(bytes)));
    add(offset, *kept_.back());
}

void FetchedBytes::sort_pieces() {
    std::sort(pieces_.begin(), pieces_.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
    reach_.resize(pieces_.size());
    std::uint64_t reach = 0;
    // A running maximum, so it never falls: pieces [0,100) and [10,20) give 100 and 100, which
    // lets piece_at know that a long early piece may still matter.
    for (std::size_t k = 0; k < pieces_.size(); ++k) reach_[k] = reach = std::max(reach, pieces_[k].end());
}

const FetchedBytes::Piece* FetchedBytes::piece_at(std::uint64_t offset) const {
    // Pieces may overlap, so any piece that starts at or before `offset` may
    // hold it; the search back ends where no earlier piece reaches past it,
    // at once where pieces do not overlap.
    auto after = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                                  [](std::uint64_t at, const Piece& piece) { return at < piece.offset; });
    const Piece* best = nullptr;
    for (auto k = static_cast<std::size_t>(after - pieces_.begin()); k > 0 && reach_[k - 1] > offset; --k) {
        const Piece& piece = pieces_[k - 1];
        if (piece.end() > offset && (best == nullptr || piece.end() > best->end())) best = &piece;
    }
    return best;
}

bool FetchedBytes::holds(ByteRange range) const {
    std::uint64_t at = range.start;
    const std::uint64_t end = std::min(range.end, length_);
    while (at < end) {
        const Piece* piece = piece_at(at);
        if (piece == nullptr) return false;
        // The piece found ends past `at`, so each round advances; an empty range, or one wholly
        // past the length, counts as held.
        at = piece->end();
    }
    return true;
}

Result<std::size_t> FetchedBytes::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    if (offset >= length_ || into.empty()) return std::size_t{0};
    const Piece* piece = piece_at(offset);
    if (piece == nullptr) {
        // The whole request up to the object's end is noted, even where a later piece holds part
        // of it.
        const std::uint64_t end = offset + std::min<std::uint64_t>(into.size(), length_ - offset);
        std::lock_guard lock(noted_);
        missed_.push_back(ByteRange{offset, end});
        for (const ByteRange& range : expected_) {
            // holds() takes no lock, so it can be called while noted_ is locked.
            if (!holds(range)) missed_.push_back(range);
        }
        return IoError::fixed("bytes not fetched");
    }
    // A read stops at the end of its piece even if another piece continues there; read_fully_at
    // fetches the rest with further reads.
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), piece->end() - offset));
    std::memcpy(into.data(), piece->bytes.data() + (offset - piece->offset), count);
    return count;
}

std::uint64_t FetchedBytes::held_until(std::uint64_t offset) const {
    const Piece* piece = piece_at(offset);
    return piece == nullptr ? offset : piece->end();
}

void FetchedBytes::expect(ByteRange range) const {
    range.end = std::min(range.end, length_);
    if (range.start >= range.end) return;
    std::lock_guard lock(noted_);
    expected_.push_back(range);
}

std::vector<ByteRange> FetchedBytes::missing() const {
    std::lock_guard lock(noted_);
    // Merges a copy, so the notes stay and keep adding up over later reads.
    return merged_ranges(missed_);
}

}  // namespace morv
