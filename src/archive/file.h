// A read-only file handle that owns its descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "errors/result.h"

namespace morv {

class File {
public:
    // Opens an existing file for reading only. Failure: IoError::from_os(errno).
    static Result<File> open_read_only(const std::string& path);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // The file's current length. Failure: the operating system's error.
    Result<std::uint64_t> length() const;

    // One positioned read (retried while interrupted); returns the number of
    // bytes read, 0 at the end of the file. Never moves a shared position.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const;

    // Positioned reads until `into` is full or the file ends; returns the
    // number of bytes read, less than `into.size()` only at the end of the file.
    Result<std::size_t> read_fully_at(std::uint64_t offset, std::span<std::uint8_t> into) const;

    // read_fully_at, with the file ending first as
    // IoError::fixed("failed to fill whole buffer").
    Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> into) const;

private:
    explicit File(int descriptor) : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

}  // namespace morv
