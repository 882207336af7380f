// What the module keeps between calls. It is initialised in a single phase and
// refuses every interpreter but the first that imports it, so there is one
// state for the process, as there is one module object.
#pragma once

#include <atomic>
#include <cstdint>

#include "python_glue/python.h"

namespace morv::py {

inline constexpr std::int64_t kNoInterpreter = -1;

// Each object is made when first needed and kept for the life of the process.
struct ModuleState {
    std::atomic<std::int64_t> owning_interpreter{kNoInterpreter};
    PyObject* module = nullptr;
    PyTypeObject* data_file_type = nullptr;     // MorvDataFIle, made with the module
    PyObject* path_class = nullptr;             // pathlib.Path
    void** numpy_api = nullptr;                 // NumPy's C array API table, at the first array
    PyTypeObject* sample_owner_type = nullptr;  // the base object type of every result array
    PyObject* internal_failure = nullptr;       // morv_data_reader.InternalFailure, at its first use
};

// The one state, reached from here only.
ModuleState& module_state();

// The module's internal-failure exception type (new_internal_failure_type),
// made at its first use and kept for the process; nullptr with an error set
// where it cannot be made.
PyObject* internal_failure();

}  // namespace morv::py
