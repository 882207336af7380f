// Loading a data file: the open archive and its parsed header, made together.
#pragma once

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
Result<LoadedDataFile> load_data_file(const std::string& path);

}  // namespace morv
