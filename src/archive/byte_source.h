// Where an archive's bytes come from: an operating-system file, or bytes
// that the caller fetched beforehand (a block of memory, or pieces of an
// object kept elsewhere). Every reader of an archive reads through one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "errors/result.h"
#include "platform/file.h"

namespace morv {

// Bytes [start, end) of a source.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// `ranges` ascending, those that touch or overlap joined, empty ones left out.
std::vector<ByteRange> merged_ranges(std::vector<ByteRange> ranges);

// Positioned reads only, so that any number of threads may read one source
// at once.
class ByteSource {
public:
    virtual ~ByteSource() = default;

    // The source's length. Failure: that of the file underneath.
    virtual Result<std::uint64_t> length() const = 0;

    // One positioned read: the number of bytes read, 0 at the end of the
    // source; fewer than asked for only where the source ends or its next
    // bytes must be had by another read.
    virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const = 0;

    // Where the bytes that one read from `offset` on can serve end, at least
    // without asking for bytes that the source would have to fetch: a reader
    // that reads ahead goes no further.
    virtual std::uint64_t held_until(std::uint64_t offset) const;

    // Whether some byte of `range` is one the source would have to fetch.
    virtual bool lacks(ByteRange range) const;

    // Tells the source that `range` is about to be read, so that a source
    // that serves only fetched bytes asks for all of it at once instead of
    // one piece after another.
    virtual void expect(ByteRange range) const;

    // Positioned reads until `into` is full or the source ends; fewer bytes
    // than `into.size()` only at its end.
    Result<std::size_t> read_fully_at(std::uint64_t offset, std::span<std::uint8_t> into) const;

    // read_fully_at, with the source ending first as
    // IoError::fixed("failed to fill whole buffer").
    Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> into) const;
};

// An operating-system file, with its errors as they are.
class FileSource final : public ByteSource {
public:
    explicit FileSource(File file) : file_(std::move(file)) {}

    Result<std::uint64_t> length() const override { return file_.length(); }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override {
        return file_.read_at(offset, into);
    }

private:
    File file_;
};

// Pieces of an object of known length that the caller fetched, which must
// outlive the source unless handed over with keep(). A read of bytes within
// the length that no piece holds fails, and the bytes are noted as missing
// (with every expected range not yet held), so that the caller can fetch
// them and try again: what missing() lists after a failure is what it
// needs; after a success it may list bytes that a reader only looked ahead
// for.
class FetchedBytes final : public ByteSource {
public:
    explicit FetchedBytes(std::uint64_t length) : length_(length) {}

    // Adds `bytes`, which lie at `offset` in the object; bytes past the
    // object's length are left out.
    void add(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // add(), the source keeping `bytes` itself.
    void keep(std::uint64_t offset, std::vector<std::uint8_t> bytes);

    // Whether every byte of `range` is held.
    bool holds(ByteRange range) const;

    // The bytes reads missed since the source was made, ascending, merged.
    std::vector<ByteRange> missing() const;

    Result<std::uint64_t> length() const override { return length_; }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override;
    std::uint64_t held_until(std::uint64_t offset) const override;
    bool lacks(ByteRange range) const override { return !holds(range); }
    void expect(ByteRange range) const override;

private:
    struct Piece {
        std::uint64_t offset = 0;
        std::span<const std::uint8_t> bytes;
        std::uint64_t end() const { return offset + bytes.size(); }
    };
    // The piece holding `offset` that reaches furthest, or none.
    const Piece* piece_at(std::uint64_t offset) const;
    void sort_pieces();

    std::uint64_t length_;
    std::vector<Piece> pieces_;         // ascending by offset
    std::vector<std::uint64_t> reach_;  // of each piece, the furthest end of it and those before
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> kept_;
    mutable std::mutex noted_;  // guards what reads note
    mutable std::vector<ByteRange> expected_;
    mutable std::vector<ByteRange> missed_;
};

}  // namespace morv
