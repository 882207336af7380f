// morv_tools._directory: what get_channel_data would find in a file, from one
// walk of its central directory. Private to morv_tools, which shapes it.
#include "tools_module/tools_module.h"

#include <string>
#include <vector>

#include "archive/data_archive.h"
#include "channels/entry_index.h"
#include "channels/name_positions.h"
#include "python_glue/py_ref.h"
#include "python_glue/python_errors.h"
#include "tools_module/map_index.h"

namespace morv::py {

const char* const kInternalFailureName = "morv_tools.InternalFailure";

namespace {

// None where the curves keep the archive's order: the names give no
// placement, or one that agrees with it.
PyObject* placement_object(const EntryGroup& group, std::uint64_t curves) {
    const std::optional<std::vector<std::uint32_t>> placement = placement_by_names(group.name_positions, curves);
    if (!placement || keeps_archive_order(*placement)) Py_RETURN_NONE;
    // The new list's slots are empty until filled. An early return midway is still sound, as
    // releasing a list skips its empty slots.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(placement->size())));
    if (!list) return nullptr;
    for (std::size_t k = 0; k < placement->size(); ++k) {
        PyObject* position = PyLong_FromUnsignedLong((*placement)[k]);
        if (position == nullptr) return nullptr;
        // PyList_SetItem takes over the reference to position, so it is not released here.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), position);
    }
    return list.release();
}

PyObject* group_tuple(const EntryGroup& group, std::uint64_t curves) {
    PyRef channel = PyRef::steal(
        PyUnicode_DecodeUTF8(group.channel.data(), static_cast<Py_ssize_t>(group.channel.size()), "strict"));
    if (!channel) return nullptr;
    PyRef placement = PyRef::steal(placement_object(group, curves));
    // A missing placement comes back as a reference to None, so a null here means that an
    // exception is set.
    if (!placement) return nullptr;
    // B takes the segment as an unsigned char without an overflow check. K reads an unsigned long
    // long from the variable arguments, hence the casts. O adds a reference of its own, so channel
    // and placement still release theirs on return.
    return Py_BuildValue("(BOKKO)", group.segment, channel.get(), static_cast<unsigned long long>(group.entries.size()),
                         static_cast<unsigned long long>(group.largest_uncompressed_size), placement.get());
}

// Checks and converts both arguments first, then opens the archive, indexes its entries and turns
// each group into a tuple. Core errors become OSError through raise, and a Python failure at any
// step drops the partly built list.
PyObject* data_entries(PyObject* /*module*/, PyObject* const* arguments, Py_ssize_t count) {
    // The fastcall convention passes the arguments as a bare array with no count check by the
    // interpreter, so this must come before either element is read.
    if (count != 2) {
        PyErr_Format(PyExc_TypeError, "data_entries() takes 2 arguments (%zd given)", count);
        return nullptr;
    }
    const unsigned long long curves = PyLong_AsUnsignedLongLong(arguments[1]);
    // The all-ones value is both the error mark and a legal result: 18446744073709551615 is
    // accepted, while -1 gives the same bits with OverflowError set. Only the pending exception
    // tells them apart.
    if (curves == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    PyObject* encoded = nullptr;
    // Accepts str, bytes and path-like objects; refuses an embedded NUL.
    if (PyUnicode_FSConverter(arguments[0], &encoded) == 0) return nullptr;
    // The converter hands over a new bytes object. data points into its buffer, so path_bytes must
    // live until path has copied the text.
    PyRef path_bytes = PyRef::steal(encoded);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(path_bytes.get(), &data, &size) != 0) return nullptr;
    const std::string path(data, static_cast<std::size_t>(size));

    return guard_native([&]() -> PyObject* {
        Result<DataArchive> archive = open_archive(path);
        if (!archive) return raise(archive.error());
        Result<EntryIndex> index = index_data_entries(*archive);
        if (!index) return raise(index.error());
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const EntryGroup& group : index->groups()) {
            PyRef item = PyRef::steal(group_tuple(group, curves));
            // PyList_Append adds its own reference, and item drops the first one at the end of
            // each pass. The null test comes first because group_tuple may have failed.
            if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
        }
        return list.release();
    });
}

// data_entries takes three parameters where PyCFunction has two, so the flag must stay
// METH_FASTCALL for the interpreter to call it with its real signature. The docstring's first
// line, up to the "--", is read as the signature for introspection, and its "/" marks both
// parameters as positional only.
PyMethodDef methods[] = {
    {"data_entries", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(data_entries)), METH_FASTCALL,
     "data_entries($module, location, curves, /)\n--\n\n"
     "The channel data entries of the file, grouped: a list of (segment, channel,\n"
     "entries, largest recorded uncompressed size, placement), ascending by\n"
     "segment, then channel. placement is the grid position of each curve in\n"
     "archive order where the entry names place the curves of a map of `curves`\n"
     "positions in another order than the archive's, else None. Walks the\n"
     "central directory once and inflates nothing."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs when the module is executed, after the module object exists; a nonzero result with an
// exception set makes the import fail.
int add_types(PyObject* module) {
    return add_map_index_type(module);
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(add_types)},
    // No module state at all; the error conversion keeps one exception type
    // for the process, so one interpreter only, like morv_data_reader.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// The interpreter keeps pointers to this definition and its tables, so they need static storage.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "morv_tools._directory",
    "The central-directory walker behind morv_tools.describe.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returns the definition rather than a finished module: the import machinery then creates the
// module from it and runs the slots, add_types among them.
PyObject* initialise_tools_module() {
    return PyModuleDef_Init(&definition);
}

}  // namespace morv::py
