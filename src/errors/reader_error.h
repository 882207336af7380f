// The reading core's one error type. Every fallible operation below the Python
// surface returns its result or one ReaderError; nothing inside throws for a
// bad file. (Exhausted memory still surfaces as std::bad_alloc, which the
// Python surface turns into MemoryError.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace morv {

// The two kinds of header node, printed by name in WrongVariant messages.
enum class NodeKind { Map, Value };

std::string_view node_kind_name(NodeKind kind);

// An I/O failure in one of three forms; each formats differently.
struct IoError {
    enum class Form {
        OperatingSystem,  // the system's code and its text: "<text> (os error N)"
        Fixed,            // a fixed text such as "failed to fill whole buffer"
        Stream,           // a stream reader's text: inflating, size or CRC checks
    };
    Form form = Form::Fixed;
    int os_code = 0;
    std::string text;

    // `code` is the system's own (errno, or GetLastError's on Windows);
    // `text` its words for it, which src/platform/ looks up.
    static IoError from_os(int code, std::string text);
    static IoError fixed(std::string text);
    static IoError stream(std::string text);
};

struct ArchiveError {
    enum class Kind {
        MissingEndOfCentralDirectory,       // "Missing end of central directory"
        MissingZip64EndOfCentralDirectory,  // "Missing zip64 end of central directory"
        BufferSizeTooSmall,                 // "Buffer size too small"
        InvalidSignature,                   // expected / found, 32-bit hex
        // These three keep their place among the archive failures, though
        // nothing raises them yet (entries report checksums and sizes as Io).
        InvalidChecksum,               // expected / found, 32-bit hex
        InvalidSize,                   // expected / found, decimal
        InvalidUtf8,                   // detail: the UTF-8 checker's text
        InvalidInput,                  // detail
        InvalidEndOfCentralDirectory,  // "Invalid end of central directory"
        Io,                            // io
        UnexpectedEof,                 // "Unexpected end of file"
    };
    Kind kind = Kind::UnexpectedEof;
    std::uint64_t expected = 0;
    std::uint64_t found = 0;
    std::string detail;
    IoError io;

    static ArchiveError of(Kind kind);
    static ArchiveError invalid_signature(std::uint32_t expected, std::uint32_t found);
    static ArchiveError from_io(IoError io);
};

struct PythonFailure {
    std::string type_name;  // qualified name of the exception's type
    std::string text;       // str() of the exception, or "<exception str() failed>"
};

struct InvalidHeaderLine {
    std::string line;
    std::string reason;  // always "missing '='"
};

struct WrongVariant {
    std::string expected;  // "map" or "Value"
    NodeKind got = NodeKind::Map;
};

struct HeaderNotUtf8 {
    std::string detail;
};

struct MissingKey {
    std::string key;
};

struct MissingFile {
    std::string file;
};

struct NoSuchChannel {
    std::string channel;
};

struct InvalidFloat {
    enum class Kind { Empty, Invalid };
    Kind kind = Kind::Invalid;
};

struct InvalidInteger {
    enum class Kind { Empty, InvalidDigit, PosOverflow };
    Kind kind = Kind::InvalidDigit;
};

class ReaderError {
public:
    using Variant = std::variant<IoError, ArchiveError, PythonFailure, InvalidHeaderLine, WrongVariant, HeaderNotUtf8,
                                 MissingKey, MissingFile, NoSuchChannel, InvalidFloat, InvalidInteger>;

    template <typename T>
        requires(!std::is_same_v<std::decay_t<T>, ReaderError> && std::is_constructible_v<Variant, T>)
    ReaderError(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design

    const Variant& value() const { return value_; }

    template <typename T>
    bool holds() const {
        return std::holds_alternative<T>(value_);
    }

    // The user-facing message, exactly as the module reports it.
    std::string message() const;

private:
    Variant value_;
};

// Shorthands for the errors that header lookups produce.
ReaderError wrong_variant_expected_map();    // "Expected vrariant map got (Value)"
ReaderError wrong_variant_expected_value();  // "Expected vrariant Value got (Map)"
ReaderError missing_key(std::string_view key);

// A conversion chain that never reaches the channel's base slot (a conversion
// naming itself, or a ring of them). No kind of error says that a header
// contradicts itself, so it is reported as invalid input: "Invalid input:
// conversion chain of unit '<unit>' does not reach the base calibration slot
// '<base>'".
ReaderError conversion_chain_without_end(std::string_view unit, std::string_view base_slot);

// The two verification templates, shared by the archive failures and the
// stream errors of entry reading: "Invalid checksum: expected 0x%08x, got
// 0x%08x" and "Invalid size: expected N, got M".
std::string invalid_checksum_text(std::uint32_t expected, std::uint32_t found);
std::string invalid_size_text(std::uint64_t expected, std::uint64_t found);

// The UTF-8 check shared by the header text and archive names: empty when
// `bytes` is valid UTF-8, else the checker's description ("invalid utf-8
// sequence of N bytes from index I" / "incomplete utf-8 byte sequence from
// index I").
std::string utf8_error_detail(std::string_view bytes);

}  // namespace morv
