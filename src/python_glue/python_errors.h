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

// The qualified name of the internal-failure exception of the module that
// links these helpers ("morv_data_reader.InternalFailure"); each module
// defines it. Every extension module gets a copy of this library, and with
// it a class of its own.
extern const char* const kInternalFailureName;

// Raises the module's internal-failure exception (a direct subclass of
// BaseException, created on first use and kept for the process) with
// `message`; returns nullptr.
PyObject* raise_internal_failure(std::string_view message);

// Takes the pending Python exception (or a SystemError when none is set) and
// keeps only its type name and text.
PythonFailure capture_python_failure();

// "'<qualified type name of object>' object cannot be cast as '<required>'".
PyObject* type_refusal_text(PyObject* object, std::string_view required);

// Runs `body` (returning a new reference or nullptr with an exception set),
// turning C++ exceptions that escape the core into Python ones: exhausted
// memory into MemoryError, anything else into the internal failure.
template <typename Body>
PyObject* guard_native(Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::length_error&) {
        return PyErr_NoMemory();
    } catch (const std::exception& failure) {
        return raise_internal_failure(failure.what());
    }
}

}  // namespace morv::py
