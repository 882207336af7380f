// The operating system's errors, in its own words.
#pragma once

#include <string>

#include "errors/reader_error.h"

namespace morv::platform {

// The system's text for error `code` (errno on POSIX, GetLastError's code on
// Windows), without a trailing line break; UTF-8.
std::string os_error_text(int code);

// The I/O error for system error `code`, its text looked up now.
inline IoError os_error(int code) {
    return IoError::from_os(code, os_error_text(code));
}

}  // namespace morv::platform
