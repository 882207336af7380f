/*
 * Matches the arguments of a Python call to a signature's parameters and words the TypeErrors for
 * calls that don't fit. Both entry points drive one Binder in a fixed order: positional values,
 * then keywords, then the check for gaps, so the first problem met is the one reported. The
 * remaining functions serve the later conversion of single values, putting the parameter's name in
 * front of the error text.
 */
#include "python_glue/arguments.h"

#include <string>
#include <vector>

#include "python_glue/py_ref.h"
#include "python_glue/python_errors.h"

namespace morv::py {

namespace {

void raise_type_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
}

// Joins names as Python's own messages do: 'a' alone, 'a' and 'b' for two, 'a', 'b', and 'c' for
// three.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string text;
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (index > 0) {
            if (names.size() == 2) {
                text += " and ";
            } else {
                text += index + 1 == names.size() ? ", and " : ", ";
            }
        }
        text += "'";
        text += names[index];
        text += "'";
    }
    return text;
}

// The shared part of both calling conventions: positional values first, then
// (name, value) keyword pairs.
class Binder {
public:
    // The caller's array needs room for parameter_count pointers. Null marks a parameter as not
    // yet given, which both the duplicate check and complete() depend on, so the slots are cleared
    // first. Stored pointers are borrowed: the caller's arguments must outlive their use.
    Binder(const Signature& signature, PyObject** bound) : signature_(signature), bound_(bound) {
        for (std::size_t index = 0; index < signature.parameter_count; ++index) bound_[index] = nullptr;
    }

    bool positional(PyObject* const* values, Py_ssize_t count) {
        const auto accepted = static_cast<Py_ssize_t>(signature_.parameter_count);
        // Checked before any slot is written, since a surplus value would land past the end of
        // bound_. With two parameters and three values, the call is refused here.
        if (count > accepted) {
            raise_type_error(std::string(signature_.function_name) + " takes " + std::to_string(accepted) +
                             " positional arguments but " + std::to_string(count) + (count == 1 ? " was" : " were") +
                             " given");
            return false;
        }
        for (Py_ssize_t index = 0; index < count; ++index) bound_[index] = values[index];
        return true;
    }

    bool keyword(PyObject* name, PyObject* value) {
        for (std::size_t index = 0; index < signature_.parameter_count; ++index) {
            if (PyUnicode_Check(name) && PyUnicode_EqualToUTF8(name, signature_.parameters[index])) {
                // The slot may have been filled by position or by an earlier keyword; for
                // parameters (a, b), the call f(1, a=2) finds slot 0 taken.
                if (bound_[index] != nullptr) {
                    raise_type_error(std::string(signature_.function_name) + " got multiple values for argument '" +
                                     signature_.parameters[index] + "'");
                    return false;
                }
                bound_[index] = value;
                return true;
            }
        }
        // Built from the name object itself, as the interpreter does: a name
        // need not be encodable as UTF-8 (a lone surrogate) to be reported.
        PyRef message =
            PyRef::steal(PyUnicode_FromFormat(PyUnicode_Check(name) ? "%s got an unexpected keyword argument '%U'"
                                                                    : "%s got an unexpected keyword argument '%S'",
                                              signature_.function_name, name));
        // If the message could not be built, the exception from that attempt stays set instead.
        if (message) PyErr_SetObject(PyExc_TypeError, message.get());
        return false;
    }

    // Gathers every unfilled parameter before failing, so one error names them all in signature
    // order.
    bool complete() {
        std::vector<const char*> missing;
        for (std::size_t index = 0; index < signature_.parameter_count; ++index) {
            if (bound_[index] == nullptr) missing.push_back(signature_.parameters[index]);
        }
        if (missing.empty()) return true;
        raise_type_error(std::string(signature_.function_name) + " missing " + std::to_string(missing.size()) +
                         " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": " +
                         quoted_list(missing));
        return false;
    }

private:
    const Signature& signature_;
    PyObject** bound_;
};

}  // namespace

// For the tuple-and-dict convention; either container may be null, meaning no arguments of that
// kind. On false an exception is set and bound may be partly filled.
bool bind_tuple_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** bound) {
    Binder binder(signature, bound);
    const Py_ssize_t count = args != nullptr ? PyTuple_Size(args) : 0;
    if (count < 0) return false;
    std::vector<PyObject*> values(static_cast<std::size_t>(count));
    for (Py_ssize_t index = 0; index < count; ++index) {
        // PyTuple_GetItem lends its reference, so there is nothing to release on the early
        // returns.
        values[static_cast<std::size_t>(index)] = PyTuple_GetItem(args, index);
    }
    if (!binder.positional(values.data(), count)) return false;
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &name, &value)) {
            if (!binder.keyword(name, value)) return false;
        }
    }
    return binder.complete();
}

// For the vectorcall convention, where kwnames holds only the names and their values follow the
// positional ones in args.
bool bind_fastcall_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                             PyObject** bound) {
    Binder binder(signature, bound);
    // The raw count can carry a flag in its top bit, which PyVectorcall_NARGS masks off.
    const Py_ssize_t count = PyVectorcall_NARGS(static_cast<std::size_t>(nargsf));
    if (!binder.positional(args, count)) return false;
    if (kwnames != nullptr) {
        const Py_ssize_t keywords = PyTuple_Size(kwnames);
        for (Py_ssize_t index = 0; index < keywords; ++index) {
            // With two positional values and one keyword, the keyword's value is args[2].
            if (!binder.keyword(PyTuple_GetItem(kwnames, index), args[count + index])) return false;
        }
    }
    return binder.complete();
}

// Expects an exception to be set. Anything but a TypeError passes through unchanged; a TypeError
// is replaced by a plain one with the parameter's name in front, so "bad value" for path becomes
// "argument 'path': bad value".
void reraise_as_argument_error(const char* parameter) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    // Taking the exception clears the error indicator, so the calls below can run. If one of them
    // fails, its own exception is what the caller sees.
    PyRef reason = PyRef::steal(PyErr_GetRaisedException());
    PyRef reason_text = PyRef::steal(PyObject_Str(reason.get()));
    if (!reason_text) return;
    const char* text = PyUnicode_AsUTF8AndSize(reason_text.get(), nullptr);
    if (text == nullptr) return;
    const std::string message = std::string("argument '") + parameter + "': " + text;
    PyRef replacement = PyRef::steal(
        PyObject_CallFunction(PyExc_TypeError, "s#", message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!replacement) return;
    // The replacement is a new object, so an explicit cause has to be carried over by hand.
    if (PyObject* cause = PyException_GetCause(reason.get())) {
        PyException_SetCause(replacement.get(), cause);  // steals the new reference
    }
    PyErr_SetRaisedException(replacement.release());
}

// Sets the plain refusal first, then lets reraise_as_argument_error add the prefix, so both routes
// share one wording.
void raise_argument_type_refusal(const char* parameter, PyObject* object, std::string_view required) {
    PyRef text = PyRef::steal(type_refusal_text(object, required));
    if (!text) return;
    PyErr_SetObject(PyExc_TypeError, text.get());
    reraise_as_argument_error(parameter);
}

// Subclasses of str are accepted too. The view points into UTF-8 data cached inside the object, so
// it is valid only while that object lives. A string with a lone surrogate has no UTF-8 form and
// fails with the encoding error, without the parameter's name.
bool str_argument(const char* parameter, PyObject* object, std::string_view& text) {
    if (!PyUnicode_Check(object)) {
        raise_argument_type_refusal(parameter, object, "str");
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return false;
    text = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

}  // namespace morv::py
