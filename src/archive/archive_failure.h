// Failures of the file underneath, reported as failures of the archive reader.
#pragma once

#include <variant>

#include "errors/reader_error.h"

namespace morv {

// An Io error becomes Archive carrying it (same text); any other is unchanged.
inline ReaderError as_archive_failure(ReaderError error) {
    if (const auto* io = std::get_if<IoError>(&error.value())) return ArchiveError::from_io(*io);
    return error;
}

}  // namespace morv
