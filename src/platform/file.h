// A read-only file handle that owns the operating system's handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "errors/result.h"

namespace morv {

// A path as the operating system takes it: UTF-16 on Windows (the wide API
// names every file there, unpaired surrogates included), bytes elsewhere.
#if defined(_WIN32)
using NativePath = std::wstring;
#else
using NativePath = std::string;
#endif

class File {
public:
    // Opens an existing file for reading only, sharing it with other readers
    // and writers. Failure: IoError::from_os with the system's error code
    // (errno, or GetLastError on Windows).
    static Result<File> open_read_only(const NativePath& path);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // The file's current length. Failure: the operating system's error.
    Result<std::uint64_t> length() const;

    // One positioned read (retried while interrupted); returns the number of
    // bytes read, 0 at the end of the file. Never moves a position that other
    // readers rely on, so several threads may read one File at once.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const;

private:
#if defined(_WIN32)
    using Handle = void*;  // a HANDLE
    static inline const Handle kNoHandle = reinterpret_cast<Handle>(static_cast<std::intptr_t>(-1));
#else
    using Handle = int;  // a descriptor
    static constexpr Handle kNoHandle = -1;
#endif
    explicit File(Handle handle) : handle_(handle) {}
    void close_handle() noexcept;

    Handle handle_ = kNoHandle;
};

}  // namespace morv
