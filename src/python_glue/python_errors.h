// Failures crossing the Python boundary, for every extension module built
// from the reading core.
#pragma once

#include <new>
#include <stdexcept>
#include <string_view>

#include "errors/reader_error.h"
#include "python_glue/python.h"

namespace morv::py {

// Raises the error as OSError with its message as the one argument; returns
// nullptr so callers can `return raise(error);`.
PyObject* raise(const ReaderError& error);

// A new exception type for a module's internal failures (a broken invariant,
// a failed environment), named `qualified_name`
// ("morv_data_reader.InternalFailure"): a direct subclass of BaseException,
// so that the interpreter survives it and `except Exception` does not take
// it for an error of the file. nullptr with an error set on failure.
PyObject* new_internal_failure_type(const char* qualified_name);

// Raises `type`, a module's internal-failure type, with `message`; returns
// nullptr. Where `type` is nullptr (it could not be made), the error that
// says why is left set.
PyObject* raise_internal_failure(PyObject* type, std::string_view message);

// Takes the pending Python exception (or a SystemError when none is set) and
// keeps only its type name and text.
PythonFailure capture_python_failure();

// "'<qualified type name of object>' object cannot be cast as '<required>'".
PyObject* type_refusal_text(PyObject* object, std::string_view required);

// Runs `body` (returning a new reference or nullptr with an exception set),
// turning C++ exceptions that escape the core into Python ones: exhausted
// memory into MemoryError, anything else into the internal failure, whose
// type `internal_failure()` gives (asked only then).
template <typename FailureType, typename Body>
PyObject* guard_native(FailureType&& internal_failure, Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::length_error&) {
        return PyErr_NoMemory();
    } catch (const std::exception& failure) {
        return raise_internal_failure(internal_failure(), failure.what());
    }
}

}  // namespace morv::py
