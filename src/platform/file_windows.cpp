// File on Windows: CreateFileW, GetFileSizeEx, ReadFile at an offset.
#if defined(_WIN32)

#include "platform/windows_api.h"

#include <algorithm>
#include <limits>

#include "platform/file.h"
#include "platform/os_error.h"

namespace morv {

namespace {

constexpr std::uint64_t kLargestOffset = static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max());

// ReadFile takes a 32-bit count; a short read is answered by the caller.
constexpr std::size_t kLargestRead = std::size_t{1} << 30;

IoError last_error() {
    return platform::os_error(static_cast<int>(GetLastError()));
}

}  // namespace

Result<File> File::open_read_only(const NativePath& path) {
    // Sharing every access, as POSIX readers do: a file open here can still be
    // written, renamed or deleted by others. A directory fails to open
    // (access denied) without FILE_FLAG_BACKUP_SEMANTICS, as wanted.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    return File(handle);
}

void File::close_handle() noexcept {
    if (handle_ != kNoHandle) CloseHandle(handle_);
    handle_ = kNoHandle;
}

Result<std::uint64_t> File::length() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_, &size)) return last_error();
    return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    if (offset >= kLargestOffset || into.empty()) return std::size_t{0};
    const auto count = static_cast<DWORD>(std::min(into.size(), kLargestRead));
    // An offset in the OVERLAPPED structure makes this a positioned read on a
    // handle opened for synchronous reads; the handle's own position, which
    // it also moves, is never used.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(handle_, into.data(), count, &got, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
        return last_error();
    }
    return static_cast<std::size_t>(got);
}

}  // namespace morv

#endif
