/*
 * Serves byte ranges of a file from one buffered block, refilling it when the range asked for is
 * not wholly inside.
 */
#include "archive/read_window.h"

#include <algorithm>

#include "archive/entry_checks.h"

namespace morv {

std::span<const std::uint8_t> ReadWindow::bytes_at(std::uint64_t offset, std::size_t length, std::uint64_t read_to) {
    if (!fits_within(offset, length, file_length_)) return {};
    // Compared by subtraction, so that no sum can wrap: with start_ 100 and held_ 50, offset 120
    // and length 30 just fit.
    if (offset >= start_ && offset - start_ <= held_ && length <= held_ - (offset - start_)) {
        return std::span<const std::uint8_t>(buffer_.data() + (offset - start_), length);
    }
    // The block is about to be overwritten or replaced, so a failure below must leave no bytes on
    // offer.
    held_ = 0;
    const std::uint64_t end = std::min(std::max(offset + length, read_to), file_length_);
    const auto wanted = static_cast<std::size_t>(end - offset);
    std::uint8_t* const block = buffer_.room(wanted);
    if (block == nullptr) return {};
    auto got = file_.read_fully_at(offset, std::span<std::uint8_t>(block, wanted));
    if (!got || *got < length) {
        // Something past the bytes asked for may be what failed.
        if (!file_.read_exact_at(offset, std::span<std::uint8_t>(block, length))) return {};
        got = length;
    }
    start_ = offset;
    held_ = *got;
    return std::span<const std::uint8_t>(block, length);
}

}  // namespace morv
