// morv_tools._index: one map file opened once for the companion package, its
// curves read on several threads. Private to morv_tools, which shapes it.
#include "index_module/index_module.h"

#include <string>

#include "header/numbers.h"
#include "index_module/map_index.h"
#include "python_glue/python_errors.h"

namespace morv::py {

namespace {

// What the module keeps: its internal-failure type, made when the module is.
struct IndexModuleState {
    PyObject* internal_failure = nullptr;  // morv_tools.InternalFailure
};

IndexModuleState& state_of(PyObject* module) {
    return *static_cast<IndexModuleState*>(PyModule_GetState(module));
}

int add_types(PyObject* module) {
    state_of(module).internal_failure = new_internal_failure_type("morv_tools.InternalFailure");
    if (state_of(module).internal_failure == nullptr) return -1;
    // Which conversion this build's header floats take, for the build that
    // forces the fallback to check that it got it.
    const std::string converter(header_float_converter());
    if (PyModule_AddStringConstant(module, "header_float_converter", converter.c_str()) < 0) return -1;
    return add_map_index_type(module);
}

// Py_VISIT takes the visitor and its argument by these names.
int traverse(PyObject* module, visitproc visit, void* arg) {
    Py_VISIT(state_of(module).internal_failure);
    return 0;
}

int clear(PyObject* module) {
    Py_CLEAR(state_of(module).internal_failure);
    return 0;
}

void free_module(void* module) {
    clear(static_cast<PyObject*>(module));
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(add_types)},
    // Used in the interpreter that morv_data_reader serves, which refuses
    // all others.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "morv_tools._index",
    "A map file opened once, and its curves read on several threads: what morv_tools reads through.",
    sizeof(IndexModuleState),
    nullptr,
    slots,
    traverse,
    clear,
    free_module,
};

}  // namespace

PyObject* initialise_index_module() {
    return PyModuleDef_Init(&definition);
}

PyObject* internal_failure_of(PyTypeObject* type) {
    PyObject* module = PyType_GetModuleByDef(type, &definition);
    if (module == nullptr) return nullptr;
    return state_of(module).internal_failure;
}

}  // namespace morv::py
