// A path argument as the operating system takes it.
#pragma once

#include <optional>

#include "platform/file.h"
#include "python_glue/arguments.h"
#include "python_glue/python.h"

namespace morv::py {

// The file-system path of `object` (a str, or what its __fspath__ gives),
// exactly as given: not made absolute, not normalised. Elsewhere than on
// Windows, the bytes of the file-system encoding; on Windows the UTF-16 that
// the interpreter's wide-character conversion gives, unpaired surrogates
// passed through, for the wide API. A bytes path, or an object without the
// path protocol, is refused with the argument error naming `parameter`
// (TypeError); a path holding a NUL with ValueError "embedded null byte", as
// the interpreter's own file functions refuse it. nullopt with the error raised.
std::optional<NativePath> native_path(const char* parameter, PyObject* object);

// The str that native_path made `path` from: a new reference, or NULL with
// the error raised.
PyObject* path_text(const NativePath& path);

// The arguments of a constructor whose one parameter is `location` (by
// position or keyword; `signature` names it in the binder's messages), bound
// and converted with native_path.
std::optional<NativePath> location_argument(const Signature& signature, PyObject* args, PyObject* kwargs);

}  // namespace morv::py
