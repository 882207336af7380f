// The central directory read in pieces of the reader's working-buffer size,
// for the benchmarks' bare walks, which step over its records by hand.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "archive/data_archive.h"

class DirectoryPieces {
public:
    explicit DirectoryPieces(const morv::DataArchive& archive)
        : archive_(archive), buffer_(morv::kWorkingBufferSize), next_(archive.directory.start) {}

    // Whether `count` bytes lie at current(), reading on as far as the
    // directory goes; a failed read ends the program.
    bool available(std::size_t count) {
        if (filled_ - begin_ >= count) return true;
        std::memmove(buffer_.data(), buffer_.data() + begin_, filled_ - begin_);
        filled_ -= begin_;
        begin_ = 0;
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - filled_, archive_.directory.end - next_));
        if (wanted > 0) {
            auto got = archive_.source->read_at(next_, std::span(buffer_).subspan(filled_, wanted));
            if (!got) {
                std::fprintf(stderr, "directory read failed\n");
                std::exit(1);
            }
            filled_ += *got;
            next_ += *got;
        }
        return filled_ - begin_ >= count;
    }

    const std::uint8_t* current() const { return buffer_.data() + begin_; }
    void advance(std::size_t count) { begin_ += count; }

private:
    const morv::DataArchive& archive_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t next_;
    std::size_t begin_ = 0;
    std::size_t filled_ = 0;
};
