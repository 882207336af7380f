// The header text of a data file, made of its two header entries.
#pragma once

#include <string>

#include "archive/data_archive.h"
#include "errors/result.h"

namespace morv {

// "header.properties" and "shared-data/header.properties" joined in directory
// order, checked to be UTF-8. Needs exclusive use of `archive`.
// Errors: those of find_entries and read_entry, MissingFile,
// HeaderNotUtf8.
Result<std::string> read_header_text(DataArchive& archive);

}  // namespace morv
