#include "data_file/header_text.h"

#include <string_view>
#include <vector>

#include "archive/entry_reader.h"

namespace morv {

namespace {

constexpr std::string_view kHeaderName = "header.properties";
constexpr std::string_view kSharedHeaderName = "shared-data/header.properties";
constexpr std::size_t kHeaderEntryCount = 2;

}  // namespace

bool is_header_entry(std::span<const std::uint8_t> raw_name) {
    const std::string_view name(reinterpret_cast<const char*>(raw_name.data()), raw_name.size());
    return name == kHeaderName || name == kSharedHeaderName;
}

Result<std::string> read_header_text(DataArchive& archive) {
    MORV_ASSIGN_OR_RETURN(const std::vector<EntryLocation> entries, find_entries(archive, is_header_entry));
    return header_text_of(archive, entries);
}

Result<std::string> header_text_of(const DataArchive& archive, std::span<const EntryLocation> entries) {
    // Every match is read before the count is judged, so a damaged header
    // entry is reported as such rather than as a missing one.
    std::string text;
    for (const EntryLocation& entry : entries) archive.source->expect(planned_extent(entry));
    for (const EntryLocation& entry : entries) {
        MORV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, read_entry(archive, entry));
        text.append(bytes.begin(), bytes.end());
    }
    // One count covers both names: either order passes, and so does one name twice.
    if (entries.size() != kHeaderEntryCount) return MissingFile{"shared-data header"};

    if (std::string detail = utf8_error_detail(text); !detail.empty()) {
        return HeaderNotUtf8{std::move(detail)};
    }
    return text;
}

}  // namespace morv
