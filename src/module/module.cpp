/*
 * Creates the extension module once and hands out a new reference to that same object on every
 * later import. initialise_module first claims the process for the current interpreter, then
 * builds the module if the shared state holds none, so a refused interpreter never reaches the
 * stored objects.
 */
#include "module/module.h"

#include <cstdint>

#include "module/data_file.h"
#include "module/module_state.h"
#include "python_glue/py_ref.h"
#include "python_glue/python_errors.h"

namespace morv::py {

namespace {

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "morv_data_reader",
    "",
    0,  // no per-module state; a non-negative size makes a re-import call us again
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// On a failed exchange, compare_exchange_strong writes the stored owner into expected. With owner
// 0, a repeat import from interpreter 0 therefore passes through expected == id, while interpreter
// 1 gets the ImportError.
bool claim_interpreter() {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interpreter);
    if (id == -1 && PyErr_Occurred()) return false;
    std::int64_t expected = kNoInterpreter;
    if (module_state().owning_interpreter.compare_exchange_strong(expected, id) || expected == id) return true;
    PyErr_SetString(PyExc_ImportError,
                    "morv_data_reader does not support sub-interpreters: it can be imported "
                    "only in the interpreter that imported it first");
    return false;
}

PyObject* create_module() {
    PyRef module = PyRef::steal(PyModule_Create(&definition));
    if (!module) return nullptr;
    PyRef type = PyRef::steal(data_file_type());
    if (!type) return nullptr;
    PyRef name = PyRef::steal(PyUnicode_InternFromString("MorvDataFIle"));
    if (!name) return nullptr;
    // The one interned name serves as both the attribute key and the entry in __all__.
    if (PyObject_SetAttr(module.get(), name.get(), type.get()) != 0) return nullptr;
    PyRef names = PyRef::steal(PyList_New(0));
    if (!names || PyList_Append(names.get(), name.get()) != 0) return nullptr;
    if (PyModule_AddObjectRef(module.get(), "__all__", names.get()) != 0) return nullptr;
    return module.release();
}

}  // namespace

PyObject* initialise_module() {
    if (!claim_interpreter()) return nullptr;
    ModuleState& state = module_state();
    if (state.module == nullptr) {
        // A failed build leaves this null, so the next import tries again.
        state.module = create_module();
        if (state.module == nullptr) return nullptr;
    }
    return Py_NewRef(state.module);
}

}  // namespace morv::py
