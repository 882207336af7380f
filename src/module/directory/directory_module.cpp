// morv_tools._directory: what get_channel_data would find in a file, from one
// walk of its central directory. Private to morv_tools, which shapes it.
#include "module/directory/directory_module.h"

#include <string>
#include <vector>

#include "archive/data_archive.h"
#include "channels/data_entry_groups.h"
#include "module/py_ref.h"
#include "module/python_errors.h"

namespace morv::py {

namespace {

PyObject* group_tuple(const DataEntryGroup& group) {
    PyRef channel = PyRef::steal(PyUnicode_DecodeUTF8(group.channel.data(),
                                                      static_cast<Py_ssize_t>(group.channel.size()), "strict"));
    if (!channel) return nullptr;
    return Py_BuildValue("(BOKK)", group.segment, channel.get(),
                         static_cast<unsigned long long>(group.entries),
                         static_cast<unsigned long long>(group.largest_uncompressed_size));
}

PyObject* data_entries(PyObject* /*module*/, PyObject* location) {
    PyObject* encoded = nullptr;
    // Accepts str, bytes and path-like objects; refuses an embedded NUL.
    if (PyUnicode_FSConverter(location, &encoded) == 0) return nullptr;
    PyRef path_bytes = PyRef::steal(encoded);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(path_bytes.get(), &data, &size) != 0) return nullptr;
    const std::string path(data, static_cast<std::size_t>(size));

    return guard_native([&]() -> PyObject* {
        Result<DataArchive> archive = open_archive(path);
        if (!archive) return raise(archive.error());
        Result<std::vector<DataEntryGroup>> groups = list_data_entry_groups(*archive);
        if (!groups) return raise(groups.error());
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const DataEntryGroup& group : *groups) {
            PyRef item = PyRef::steal(group_tuple(group));
            if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
        }
        return list.release();
    });
}

PyMethodDef methods[] = {
    {"data_entries", data_entries, METH_O,
     "data_entries($module, location, /)\n--\n\n"
     "The channel data entries of the file, grouped: a list of (segment, channel,\n"
     "entries, largest recorded uncompressed size), ascending by segment, then\n"
     "channel. Walks the central directory once and inflates nothing."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    // No module state at all; the error conversion keeps one process-wide
    // exception type, so one interpreter only, like morv_data_reader.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "morv_tools._directory",
    "The central-directory walker behind morv_tools.describe.",
    0,
    methods,
    slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

PyObject* initialise_directory_module() {
    return PyModuleDef_Init(&definition);
}

}  // namespace morv::py
