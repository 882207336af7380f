// An anonymous in-memory file with a path, so that fuzz inputs reach
// open_archive the way a data file on disk does, without touching the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace morv::fuzz {

class MemoryFile {
public:
    MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile();

    // Makes the file hold exactly `bytes`.
    void assign(std::span<const std::uint8_t> bytes);

    // A path that opens this file anew (read-only opens see the same bytes).
    const std::string& path() const { return path_; }

private:
    int descriptor_ = -1;
    std::string path_;
};

}  // namespace morv::fuzz
