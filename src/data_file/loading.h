// Loading a data file: the open archive and its parsed header, made together.
#pragma once

#include "archive/data_archive.h"
#include "errors/result.h"
#include "header/tree.h"

namespace morv {

struct LoadedDataFile {
    DataArchive archive;
    HeaderTree tree;
};

// open_archive, read_header_text, parse_header, in that order; the first
// failure ends it (and closes the file). With `visit`, the walk that finds
// the header entries also does what it asks; the failures and their order
// stay the same.
Result<LoadedDataFile> load_data_file(const NativePath& path, DirectoryVisit* visit = nullptr);

// The same, of the archive whose bytes `source` serves.
Result<LoadedDataFile> load_data_file(std::shared_ptr<const ByteSource> source, DirectoryVisit* visit = nullptr);

}  // namespace morv
