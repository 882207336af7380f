// A path argument as the operating system takes it.
#pragma once

#include <optional>
#include <string>

#include "python_glue/arguments.h"
#include "python_glue/python.h"

namespace morv::py {

// The file-system path of `object` (a str, or what its __fspath__ gives) in
// the file-system encoding, exactly as given: not made absolute, not
// normalised. A bytes path, or an object without the path protocol, is
// refused with the argument error naming `parameter` (TypeError); a path
// holding a NUL byte with ValueError "embedded null byte", as the
// interpreter's own file functions refuse it. nullopt with the error raised.
std::optional<std::string> native_path(const char* parameter, PyObject* object);

// The arguments of a constructor whose one parameter is `location` (by
// position or keyword; `signature` names it in the binder's messages), bound
// and converted with native_path.
std::optional<std::string> location_argument(const Signature& signature, PyObject* args, PyObject* kwargs);

}  // namespace morv::py
