#include "archive/file.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#include <cerrno>
#include <limits>

namespace morv {

namespace {

constexpr std::uint64_t kLargestOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

}  // namespace

Result<File> File::open_read_only(const std::string& path) {
    // O_NONBLOCK keeps opening a FIFO from waiting for a writer; it changes
    // nothing for regular files, and a FIFO then fails cleanly at the first seek.
    int descriptor = -1;
    do {
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return IoError::from_os(errno);
    return File(descriptor);
}

File::File(File&& other) noexcept : descriptor_(other.descriptor_) {
    other.descriptor_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = other.descriptor_;
        other.descriptor_ = -1;
    }
    return *this;
}

File::~File() {
    // Retrying close after EINTR could close a descriptor reused meanwhile.
    if (descriptor_ >= 0) ::close(descriptor_);
}

Result<std::uint64_t> File::length() const {
    const off_t end = ::lseek(descriptor_, 0, SEEK_END);
    if (end < 0) return IoError::from_os(errno);
    return static_cast<std::uint64_t>(end);
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    // Offsets recorded in a damaged archive can lie beyond what the system can
    // address; nothing can be stored there, so they read as the end of the file.
    if (offset >= kLargestOffset || into.empty()) return std::size_t{0};
    std::size_t count = into.size();
    if (count > kLargestOffset - offset) count = static_cast<std::size_t>(kLargestOffset - offset);
    for (;;) {
        const ssize_t got = ::pread(descriptor_, into.data(), count, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return IoError::from_os(errno);
    }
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
