// The ZIP records this reader understands: their signatures, fixed lengths and
// saturated markers, and a cursor that reads little-endian fields in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace morv::zip {

inline constexpr std::uint32_t kEndOfDirectorySignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndOfDirectorySignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t kDirectoryRecordSignature = 0x02014b50;
inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;

// Fixed parts, before any variable-length name, extra field or comment.
inline constexpr std::size_t kEndOfDirectoryLength = 22;
inline constexpr std::size_t kZip64EndOfDirectoryLength = 56;
inline constexpr std::size_t kZip64LocatorLength = 20;
inline constexpr std::size_t kDirectoryRecordLength = 46;
inline constexpr std::size_t kLocalHeaderLength = 30;
// Only the CRC is taken from a data descriptor: an optional signature, then it.
inline constexpr std::size_t kDataDescriptorPrefixLength = 8;

// A 16- or 32-bit field holding all ones defers to the ZIP64 value.
inline constexpr std::uint16_t kSaturated16 = 0xFFFF;
inline constexpr std::uint32_t kSaturated32 = 0xFFFFFFFF;

inline constexpr std::uint16_t kZip64ExtraBlockId = 0x0001;
inline constexpr std::size_t kExtraBlockHeaderLength = 4;

inline constexpr std::uint16_t kDataDescriptorFlag = 1u << 3;

// The bytes at `bytes` read as a little-endian 16- or 32-bit value; there
// must be at least two or four.
inline std::uint16_t load_u16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}
inline std::uint32_t load_u32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}
inline std::uint32_t load_u32(std::span<const std::uint8_t> bytes) {
    return load_u32(bytes.data());
}

// Deflate cannot expand its input by more than about 1032 : 1 (a little more
// for tiny streams): the most bytes `compressed` bytes can inflate to.
inline constexpr std::uint64_t largest_inflated_size(std::uint64_t compressed) {
    constexpr std::uint64_t kLargestExpansion = 1032;
    constexpr std::uint64_t kExpansionSlack = 1024;
    if (compressed > (UINT64_MAX - kExpansionSlack) / kLargestExpansion) return UINT64_MAX;
    return compressed * kLargestExpansion + kExpansionSlack;
}

// The CRC-32 recorded in the first kDataDescriptorPrefixLength bytes of a data
// descriptor: its signature is optional, so the CRC comes first without it and
// second with it.
inline std::uint32_t data_descriptor_crc32(std::span<const std::uint8_t> prefix) {
    const bool signed_descriptor = load_u32(prefix) == kDataDescriptorSignature;
    return load_u32(prefix.subspan(signed_descriptor ? 4 : 0));
}

// Reads fields front to back in the order a record lays them out. Reading past
// the end yields zeros and marks the cursor exhausted instead of touching
// memory outside the span, so a record that was sized wrongly cannot overrun.
class LittleEndianCursor {
public:
    explicit LittleEndianCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
    std::uint64_t u64() { return take(8); }

    void skip(std::size_t count) {
        if (count > remaining()) {
            position_ = bytes_.size();
            return;
        }
        position_ += count;
    }

    // The next `count` bytes, handed out whole or not at all (empty and
    // exhausted when fewer remain).
    std::span<const std::uint8_t> bytes(std::size_t count) {
        if (count > remaining()) {
            skip(count);
            return {};
        }
        const auto view = bytes_.subspan(position_, count);
        position_ += count;
        return view;
    }

    std::size_t remaining() const { return bytes_.size() - position_; }

private:
    std::uint64_t take(std::size_t width) {
        if (width > remaining()) {
            skip(width);
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            value |= static_cast<std::uint64_t>(bytes_[position_ + i]) << (8 * i);
        }
        position_ += width;
        return value;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// What this reader takes from a local header: its signature, and how far its
// name and extra field push the data. Its sizes and CRC are never used (they
// may be placeholders when a data descriptor follows).
struct LocalHeader {
    std::uint32_t signature = 0;
    std::uint64_t name_and_extra_length = 0;
};

// `bytes` holds the header's kLocalHeaderLength fixed bytes.
inline LocalHeader read_local_header(std::span<const std::uint8_t> bytes) {
    LittleEndianCursor cursor(bytes);
    LocalHeader header;
    header.signature = cursor.u32();
    cursor.skip(2 + 2 + 2 + 2 + 2 + 4 + 4 + 4);  // versions, flags, method, time, date, CRC, sizes
    const std::uint64_t name_length = cursor.u16();
    header.name_and_extra_length = name_length + cursor.u16();
    return header;
}

}  // namespace morv::zip
