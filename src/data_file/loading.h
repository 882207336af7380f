// Loading a data file: the open archive and its parsed header, made together.
#pragma once

#include <span>
#include <string>

#include "archive/data_archive.h"
#include "errors/result.h"
#include "header/tree.h"

namespace morv {

struct LoadedDataFile {
    DataArchive archive;
    HeaderTree tree;
};

// open_archive, read_header_text, parse_header, in that order; the first
// failure ends it (and closes the file).
Result<LoadedDataFile> load_data_file(const NativePath& path);

// The header tree of an open archive, from its header entries as a walk of
// the directory found them (see header_text_of). Errors: those of
// header_text_of and parse_header.
Result<HeaderTree> load_header(const DataArchive& archive, std::span<const EntryLocation> header_entries);

}  // namespace morv
