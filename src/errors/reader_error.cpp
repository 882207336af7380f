/*
 * Builds the reader's errors and turns each into its user-facing text. The factories fill plain
 * structs, which a ReaderError holds as one variant; no text is made until message() visits that
 * variant with MessageOf, which picks the wording by type and then by kind. The checksum and size
 * templates are separate functions, so a caller can also make those texts without an ArchiveError.
 * The UTF-8 check stands apart from the variant: it returns only a description, for the caller to
 * put into an error's `detail`.
 */
#include "errors/reader_error.h"

#include <cstdio>

namespace morv {

std::string_view node_kind_name(NodeKind kind) {
    return kind == NodeKind::Map ? "Map" : "Value";
}

IoError IoError::from_os(int code, std::string text) {
    return IoError{Form::OperatingSystem, code, std::move(text)};
}

IoError IoError::fixed(std::string text) {
    return IoError{Form::Fixed, 0, std::move(text)};
}

IoError IoError::stream(std::string text) {
    return IoError{Form::Stream, 0, std::move(text)};
}

// The other fields keep their defaults (zero numbers, empty texts), so a kind whose message uses
// them needs them set afterwards, as the factories below do.
ArchiveError ArchiveError::of(Kind kind) {
    ArchiveError error;
    error.kind = kind;
    return error;
}

ArchiveError ArchiveError::invalid_signature(std::uint32_t expected, std::uint32_t found) {
    ArchiveError error = of(Kind::InvalidSignature);
    error.expected = expected;
    error.found = found;
    return error;
}

ArchiveError ArchiveError::from_io(IoError io) {
    ArchiveError error = of(Kind::Io);
    error.io = std::move(io);
    return error;
}

// The first field is what the caller wanted, the second what the node turned out to be: a map was
// asked for and a Value was found.
ReaderError wrong_variant_expected_map() {
    return WrongVariant{"map", NodeKind::Value};
}

ReaderError wrong_variant_expected_value() {
    return WrongVariant{"Value", NodeKind::Map};
}

ReaderError missing_key(std::string_view key) {
    return MissingKey{std::string(key)};
}

ReaderError conversion_chain_without_end(std::string_view unit, std::string_view base_slot) {
    ArchiveError error = ArchiveError::of(ArchiveError::Kind::InvalidInput);
    error.detail = "conversion chain of unit '" + std::string(unit) + "' does not reach the base calibration slot '" +
                   std::string(base_slot) + "'";
    return error;
}

namespace {

// Pads to eight digits, so 255 gives "0x000000ff"; bits above the low 32 are dropped. The longest
// text is ten characters and the terminating null, which the buffer holds.
std::string hex8(std::uint64_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(static_cast<std::uint32_t>(value)));
    return text;
}

std::string io_message(const IoError& io) {
    // Only this form shows its number: code 2 with the text "No such file" gives "No such file (os
    // error 2)". The other two print their text alone.
    if (io.form == IoError::Form::OperatingSystem) return io.text + " (os error " + std::to_string(io.os_code) + ")";
    return io.text;
}

std::string archive_message(const ArchiveError& error) {
    using Kind = ArchiveError::Kind;
    switch (error.kind) {
        case Kind::MissingEndOfCentralDirectory:
            return "Missing end of central directory";
        case Kind::MissingZip64EndOfCentralDirectory:
            return "Missing zip64 end of central directory";
        case Kind::BufferSizeTooSmall:
            return "Buffer size too small";
        case Kind::InvalidSignature:
            return "Invalid signature: expected " + hex8(error.expected) + ", got " + hex8(error.found);
        case Kind::InvalidChecksum:
            return invalid_checksum_text(static_cast<std::uint32_t>(error.expected),
                                         static_cast<std::uint32_t>(error.found));
        case Kind::InvalidSize:
            return invalid_size_text(error.expected, error.found);
        case Kind::InvalidUtf8:
            return "Invalid UTF-8: " + error.detail;
        case Kind::InvalidInput:
            return "Invalid input: " + error.detail;
        case Kind::InvalidEndOfCentralDirectory:
            return "Invalid end of central directory";
        case Kind::Io:
            return io_message(error.io);
        case Kind::UnexpectedEof:
            return "Unexpected end of file";
    }
    // Reached only by a value outside the enumerators, since every case above returns.
    return "Unexpected end of file";
}

// One overload for each alternative of ReaderError::Variant. std::visit needs a match for all of
// them, so a new alternative without an overload here does not compile.
struct MessageOf {
    std::string operator()(const IoError& e) const { return io_message(e); }
    std::string operator()(const ArchiveError& e) const { return archive_message(e); }
    std::string operator()(const PythonFailure& e) const { return e.type_name + ": " + e.text; }
    std::string operator()(const InvalidHeaderLine& e) const {
        return "invalid header line " + e.line + " (" + e.reason + ")";
    }
    // "vrariant" is spelt as stored logs and callers match it: keep it so.
    std::string operator()(const WrongVariant& e) const {
        return "Expected vrariant " + e.expected + " got (" + std::string(node_kind_name(e.got)) + ")";
    }
    std::string operator()(const HeaderNotUtf8& e) const { return "Header is invalid utf8, " + e.detail + "."; }
    std::string operator()(const MissingKey& e) const {
        return "Expected header to have key " + e.key + " but it did not.";
    }
    std::string operator()(const MissingFile& e) const {
        return "Expected File " + e.file + ", but this file was not present in the archive.";
    }
    // The doubled "such" and the two blanks are as stored logs and callers
    // match them: keep them so.
    std::string operator()(const NoSuchChannel& e) const { return "No such such Channel:  " + e.channel; }
    std::string operator()(const InvalidFloat& e) const {
        return e.kind == InvalidFloat::Kind::Empty ? "cannot parse float from empty string" : "invalid float literal";
    }
    std::string operator()(const InvalidInteger& e) const {
        switch (e.kind) {
            case InvalidInteger::Kind::Empty:
                return "cannot parse integer from empty string";
            case InvalidInteger::Kind::InvalidDigit:
                return "invalid digit found in string";
            case InvalidInteger::Kind::PosOverflow:
                return "number too large to fit in target type";
        }
        return "invalid digit found in string";
    }
};

bool is_continuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return byte >= low && byte <= high;
}

// `length` counts the bytes that were well formed before the sequence broke, not the width its
// lead byte promised.
std::string invalid_sequence(std::size_t length, std::size_t index) {
    return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(index);
}

}  // namespace

std::string invalid_checksum_text(std::uint32_t expected, std::uint32_t found) {
    return "Invalid checksum: expected " + hex8(expected) + ", got " + hex8(found);
}

std::string invalid_size_text(std::uint64_t expected, std::uint64_t found) {
    return "Invalid size: expected " + std::to_string(expected) + ", got " + std::to_string(found);
}

std::string ReaderError::message() const {
    return std::visit(MessageOf{}, value_);
}

// Walks the text one sequence at a time and stops at the first fault, so the index reported is
// that of the earliest bad sequence's lead byte. Empty text passes.
std::string utf8_error_detail(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t index = 0;
    while (index < size) {
        const unsigned char lead = bytes[index];
        if (lead < 0x80) {
            ++index;
            continue;
        }
        // Valid range of the second byte for each lead; later bytes are 80..BF.
        std::size_t width = 0;
        unsigned char second_low = 0x80;
        unsigned char second_high = 0xBF;
        // C0 and C1 are left out because they could only encode ASCII in two bytes, an overlong
        // form.
        if (lead >= 0xC2 && lead <= 0xDF) {
            width = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            width = 3;
            // After E0 a second byte below A0 would be overlong (under U+0800); after ED one above
            // 9F would encode a surrogate, U+D800 to U+DFFF.
            if (lead == 0xE0) second_low = 0xA0;
            if (lead == 0xED) second_high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            width = 4;
            // After F0 a second byte below 90 would be overlong (under U+10000); after F4 one
            // above 8F would pass U+10FFFF, the last code point.
            if (lead == 0xF0) second_low = 0x90;
            if (lead == 0xF4) second_high = 0x8F;
        } else {
            // A stray continuation byte, C0, C1 or anything from F5 up cannot start a sequence.
            return invalid_sequence(1, index);
        }
        // Count the bytes of the maximal well-formed prefix of this sequence.
        std::size_t good = 1;
        while (good < width) {
            // This bounds check must come before the read below. Text ending in E2 82 is
            // incomplete, while E2 41 is invalid even at the end, because the bad byte is met
            // first.
            if (index + good >= size) {
                return "incomplete utf-8 byte sequence from index " + std::to_string(index);
            }
            const unsigned char next = bytes[index + good];
            // Only the second byte's range depends on the lead.
            const bool fits = good == 1 ? is_continuation(next, second_low, second_high) : is_continuation(next);
            if (!fits) {
                // For 41 E2 82 41 the lead is at index 1 and two bytes fit before the last 41
                // fails: "invalid utf-8 sequence of 2 bytes from index 1".
                return invalid_sequence(good, index);
            }
            ++good;
        }
        index += width;
    }
    return {};
}

}  // namespace morv
