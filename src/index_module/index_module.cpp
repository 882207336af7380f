// morv_tools._index: one map file opened once for the companion package, its
// curves read on several threads. Private to morv_tools, which shapes it.
#include "index_module/index_module.h"

#include <string>

#include "header/numbers.h"
#include "index_module/map_index.h"
#include "python_glue/python_errors.h"

namespace morv::py {

const char* const kInternalFailureName = "morv_tools.InternalFailure";

namespace {

int add_types(PyObject* module) {
    // Which conversion this build's header floats take, for the build that
    // forces the fallback to check that it got it.
    const std::string converter(header_float_converter());
    if (PyModule_AddStringConstant(module, "header_float_converter", converter.c_str()) < 0) return -1;
    return add_map_index_type(module);
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(add_types)},
    // No module state at all; the error conversion keeps one exception type
    // for the process, so one interpreter only, like morv_data_reader.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "morv_tools._index",
    "A map file opened once, and its curves read on several threads: what morv_tools reads through.",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyObject* initialise_index_module() {
    return PyModuleDef_Init(&definition);
}

}  // namespace morv::py
