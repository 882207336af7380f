// File on POSIX systems: open(2), lseek(2) for the length, pread(2).
#if !defined(_WIN32)

// 64-bit offsets on 32-bit systems too, before any system header is read.
#if !defined(_FILE_OFFSET_BITS)
#define _FILE_OFFSET_BITS 64
#endif

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/file.h"
#include "platform/os_error.h"

namespace morv {

namespace {

static_assert(sizeof(off_t) >= 8, "files over 2 GiB need 64-bit offsets");

constexpr std::uint64_t kLargestOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Reads of more than this are split: some systems refuse a count above
// INT_MAX, and a short read is answered by the caller anyway.
constexpr std::size_t kLargestRead = std::size_t{1} << 30;

}  // namespace

Result<File> File::open_read_only(const NativePath& path) {
    // O_NONBLOCK keeps opening a FIFO from waiting for a writer; it changes
    // nothing for regular files, and a FIFO then fails cleanly at the first seek.
    int descriptor = -1;
    do {
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return platform::os_error(errno);
    return File(descriptor);
}

void File::close_handle() noexcept {
    // Retrying close after EINTR could close a descriptor reused meanwhile.
    if (handle_ != kNoHandle) ::close(handle_);
    handle_ = kNoHandle;
}

Result<std::uint64_t> File::length() const {
    const off_t end = ::lseek(handle_, 0, SEEK_END);
    if (end < 0) return platform::os_error(errno);
    return static_cast<std::uint64_t>(end);
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    // Offsets recorded in a damaged archive can lie beyond what the system can
    // address; nothing can be stored there, so they read as the end of the file.
    if (offset >= kLargestOffset || into.empty()) return std::size_t{0};
    std::size_t count = std::min(into.size(), kLargestRead);
    if (count > kLargestOffset - offset) count = static_cast<std::size_t>(kLargestOffset - offset);
    for (;;) {
        const ssize_t got = ::pread(handle_, into.data(), count, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return platform::os_error(errno);
    }
}

}  // namespace morv

#endif
