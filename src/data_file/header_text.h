// The header text of a data file, made of its two header entries.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "archive/data_archive.h"
#include "errors/result.h"

namespace morv {

// Whether an entry is one of the two header entries: its whole name is
// "header.properties" or "shared-data/header.properties", byte for byte.
bool is_header_entry(std::span<const std::uint8_t> raw_name);

// The header entries found (every entry is_header_entry accepts, in
// directory order) read and joined, checked to be exactly two and UTF-8.
// Errors: those of read_entry, MissingFile, HeaderNotUtf8.
Result<std::string> header_text_of(const DataArchive& archive, std::span<const EntryLocation> header_entries);

// header_text_of the header entries that one walk of the directory finds.
// Needs exclusive use of `archive`. Errors: those of find_entries, then of
// header_text_of.
Result<std::string> read_header_text(DataArchive& archive);

}  // namespace morv
