/*
 * Defines the Python class that loads a data file on construction and answers questions about it
 * from the loaded state. Attribute getters and methods go through run_member, which checks self,
 * takes a borrow and only then runs the body that converts arguments and builds the result. Bodies
 * that read just the location or the tree take a shared borrow; reading samples also uses the
 * archive and takes an exclusive one, so it cannot overlap the others on the same object. The type
 * object and the pathlib class are cached in the module state, and the type must exist there
 * before self checks can succeed.
 */
#include "module/data_file.h"

#include <new>
#include <string>
#include <string_view>

#include "channels/catalogue.h"
#include "channels/channel_data.h"
#include "data_file/loading.h"
#include "module/borrow.h"
#include "module/module_state.h"
#include "module/numpy_array.h"
#include "python_glue/arguments.h"
#include "python_glue/header_dict.h"
#include "python_glue/native_object.h"
#include "python_glue/native_path.h"
#include "python_glue/py_ref.h"
#include "python_glue/python_errors.h"
#include "python_glue/text.h"

namespace morv::py {

namespace {

// data_file_new supplies the first two fields, in this order; the counter starts at 0, so a new
// object is free to borrow.
struct DataFileState {
    NativePath location;  // the path as given
    LoadedDataFile loaded;
    BorrowCounter borrow{0};
};

using DataFileObject = NativeObject<DataFileState>;

// ---- results ---------------------------------------------------------------

template <typename Texts, typename TextOf>
PyObject* text_list(const Texts& items, TextOf text_of) {
    // No items gives an empty list, not None. Order and duplicates are kept as they come.
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& item : items) {
        PyRef text = PyRef::steal(new_text(text_of(item)));
        // PyList_Append takes its own reference, so `text` still drops its one at the end of each
        // round. On failure the partly filled list is freed by its PyRef and the exception stays
        // set.
        if (!text || PyList_Append(list.get(), text.get()) != 0) return nullptr;
    }
    return list.release();
}

// Returns a borrowed reference owned by the module state, so callers must not release it. A failed
// import or lookup leaves the cache null with an exception set, and the next call tries again.
PyObject* pathlib_path() {
    PyObject*& path_class = module_state().path_class;
    if (path_class == nullptr) {
        PyRef pathlib = PyRef::steal(PyImport_ImportModule("pathlib"));
        if (!pathlib) return nullptr;
        path_class = PyObject_GetAttrString(pathlib.get(), "Path");
    }
    return path_class;
}

// ---- the member frame ------------------------------------------------------

DataFileObject* checked_self(PyObject* self) {
    // The null test matters because PyObject_TypeCheck needs a real type. The cast at the end is
    // valid only once this check has passed.
    PyTypeObject* type = module_state().data_file_type;
    if (type == nullptr || !PyObject_TypeCheck(self, type)) {
        PyRef text = PyRef::steal(type_refusal_text(self, "MorvDataFIle"));
        if (text) PyErr_SetObject(PyExc_TypeError, text.get());
        return nullptr;
    }
    return reinterpret_cast<DataFileObject*>(self);
}

// Checks self, takes the borrow, runs `body` (which converts its arguments and
// does the work), and releases the borrow whatever happened.
template <typename Body>
PyObject* run_member(PyObject* self, BorrowKind kind, Body&& body) {
    DataFileObject* object = checked_self(self);
    if (object == nullptr) return nullptr;
    // Declared outside the guarded call, so the borrow lasts until the body's result has been
    // built. Borrow::take has already set the exception when it gives nothing.
    std::optional<Borrow> borrow = Borrow::take(object->state.borrow, kind);
    if (!borrow) return nullptr;
    return guard_native(internal_failure, [&] { return body(object->state); });
}

// ---- construction ----------------------------------------------------------

constexpr const char* kLocationParameter[] = {"location"};
// The last number is the length of the name array and must change with it.
constexpr Signature kConstructorSignature{"MorvDataFIle.__new__()", kLocationParameter, 1};

PyObject* data_file_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    std::optional<NativePath> path = location_argument(kConstructorSignature, args, kwargs);
    if (!path) return nullptr;
    return guard_native(internal_failure, [&]() -> PyObject* {
        // Loading comes before the object is made, so a failed load leaves no half-built instance.
        // `path` is moved only afterwards, since the load still reads it.
        Result<LoadedDataFile> loaded = load_data_file(*path);
        if (!loaded) return raise(loaded.error());
        return new_native_object<DataFileState>(type, std::move(*path), std::move(loaded).value());
    });
}

// ---- attributes ------------------------------------------------------------

PyObject* get_location(PyObject* self, void*) {
    return run_member(self, BorrowKind::Shared, [](DataFileState& state) -> PyObject* {
        PyObject* path = pathlib_path();
        if (path == nullptr) return nullptr;
        PyRef text = PyRef::steal(path_text(state.location));
        if (!text) return nullptr;
        // Builds a new Path on each access; the null ends the argument list.
        return PyObject_CallFunctionObjArgs(path, text.get(), nullptr);
    });
}

PyObject* get_header(PyObject* self, void*) {
    return run_member(self, BorrowKind::Shared,
                      [](DataFileState& state) { return header_to_python(state.loaded.tree.root()); });
}

// ---- methods ---------------------------------------------------------------

PyObject* get_channels(PyObject* self, PyObject*) {
    return run_member(self, BorrowKind::Shared, [](DataFileState& state) -> PyObject* {
        Result<std::vector<ChannelEntry>> entries = list_channel_entries(state.loaded.tree);
        if (!entries) return raise(entries.error());
        return text_list(*entries, [](const ChannelEntry& entry) { return entry.name; });
    });
}

constexpr const char* kUnitsParameters[] = {"channel_name"};
constexpr Signature kUnitsSignature{"MorvDataFIle.get_channel_units()", kUnitsParameters, 1};

PyObject* get_channel_units(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    // Checked before binding so that a wrong self is reported ahead of wrong arguments. run_member
    // repeats the check to get the typed object.
    if (checked_self(self) == nullptr) return nullptr;
    PyObject* channel_name = nullptr;
    if (!bind_fastcall_arguments(kUnitsSignature, args, nargsf, kwnames, &channel_name)) return nullptr;
    return run_member(self, BorrowKind::Shared, [&](DataFileState& state) -> PyObject* {
        std::string_view name;
        if (!str_argument("channel_name", channel_name, name)) return nullptr;
        Result<std::vector<std::string_view>> units = channel_units(state.loaded.tree, name);
        if (!units) return raise(units.error());
        return text_list(*units, [](std::string_view unit) { return unit; });
    });
}

constexpr const char* kDataParameters[] = {"name", "segment", "unit_type"};
// These 3 names fix the order and size of `bound` in get_channel_data: bound[1] is the segment.
constexpr Signature kDataSignature{"MorvDataFIle.get_channel_data()", kDataParameters, 3};

// The segment as 0..255: anything the interpreter converts to a C long.
std::optional<std::uint8_t> segment_argument(PyObject* object) {
    const long value = PyLong_AsLong(object);
    // -1 is also a legitimate converted value, so only a pending exception marks failure. A plain
    // -1 goes on to the range check.
    if (value == -1 && PyErr_Occurred()) {
        reraise_as_argument_error("segment");
        return std::nullopt;
    }
    // The unsigned cast lets one comparison reject both ends: -1 becomes the largest unsigned long
    // and fails, as does 256, while 0 and 255 pass.
    if (static_cast<unsigned long>(value) > 255) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

PyObject* get_channel_data(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    if (checked_self(self) == nullptr) return nullptr;
    PyObject* bound[3] = {nullptr, nullptr, nullptr};
    if (!bind_fastcall_arguments(kDataSignature, args, nargsf, kwnames, bound)) return nullptr;
    // Arguments are converted inside the borrow, so a busy object raises its borrow error before a
    // wrongly typed argument is noticed.
    return run_member(self, BorrowKind::Exclusive, [&](DataFileState& state) -> PyObject* {
        std::string_view name;
        if (!str_argument("name", bound[0], name)) return nullptr;
        std::optional<std::uint8_t> segment = segment_argument(bound[1]);
        if (!segment) return nullptr;
        std::string_view unit;
        if (!str_argument("unit_type", bound[2], unit)) return nullptr;

        Result<ChannelData> data = read_channel_data(state.loaded.archive, state.loaded.tree, name, *segment, unit);
        if (!data) return raise(data.error());
        return make_sample_array(std::move(data->samples), data->grid, data->curve_length);
    });
}

// ---- the type --------------------------------------------------------------

PyGetSetDef getters[] = {
    {"location", get_location, nullptr, nullptr, nullptr},
    {"header", get_header, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags tell the interpreter which signature to call, so they must match each function; the
// casts hide a mismatch from the compiler. The text up to the "--" line supplies the signature
// that Python introspection shows.
PyMethodDef methods[] = {
    {"get_channels", reinterpret_cast<PyCFunction>(get_channels), METH_NOARGS, "get_channels($self)\n--\n\n"},
    {"get_channel_units", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get_channel_units)),
     METH_FASTCALL | METH_KEYWORDS, "get_channel_units($self, channel_name)\n--\n\n"},
    {"get_channel_data", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get_channel_data)),
     METH_FASTCALL | METH_KEYWORDS, "get_channel_data($self, name, segment, unit_type)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("MorvDataFIle(location)\n--\n\nMain Class for reading Morv data files.")},
    {Py_tp_new, reinterpret_cast<void*>(data_file_new)},
    // Closes the file and frees the tree.
    {Py_tp_dealloc, reinterpret_cast<void*>(native_object_dealloc<DataFileState>)},
    {Py_tp_getset, getters},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// "builtins." and the capital I of "FIle" are the name callers know the class
// by and match on: keep them so.
PyType_Spec data_file_spec = {
    "builtins.MorvDataFIle", sizeof(DataFileObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots,
};

}  // namespace

// Creates the type on first use and gives the caller a new reference, while the module state keeps
// its own for checked_self. After a failure the cache stays null, so a later call can retry.
PyObject* data_file_type() {
    PyTypeObject*& type = module_state().data_file_type;
    if (type == nullptr) {
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&data_file_spec));
        if (type == nullptr) return nullptr;
    }
    return Py_NewRef(reinterpret_cast<PyObject*>(type));
}

}  // namespace morv::py
