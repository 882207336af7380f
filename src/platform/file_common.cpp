// What every system's File shares: moving the handle, and the reads made of
// read_at.
#include <utility>

#include "platform/file.h"

namespace morv {

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close_handle();
        handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
}

File::~File() {
    close_handle();
}

Result<std::size_t> File::read_fully_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    std::size_t filled = 0;
    while (filled < into.size()) {
        MORV_ASSIGN_OR_RETURN(const std::size_t got, read_at(offset + filled, into.subspan(filled)));
        if (got == 0) break;
        filled += got;
    }
    return filled;
}

Status File::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    MORV_ASSIGN_OR_RETURN(const std::size_t filled, read_fully_at(offset, into));
    if (filled < into.size()) return IoError::fixed("failed to fill whole buffer");
    return {};
}

}  // namespace morv
