// Python objects whose state is one C++ value: made by the type's allocator,
// the value constructed in place, and destroyed before the memory goes.
#pragma once

#include <new>
#include <utility>

#include "python_glue/python.h"

namespace morv::py {

template <typename State>
struct NativeObject {
    PyObject_HEAD
    State state;
};

template <typename State>
State& native_state(PyObject* self) {
    return reinterpret_cast<NativeObject<State>*>(self)->state;
}

// A new instance of `type` holding State(arguments...); nullptr with the
// interpreter's error set when it cannot be allocated (the arguments are then
// left as they were).
template <typename State, typename... Arguments>
PyObject* new_native_object(PyTypeObject* type, Arguments&&... arguments) {
    auto allocate = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = allocate(type, 0);
    if (self == nullptr) return nullptr;
    new (&native_state<State>(self)) State{std::forward<Arguments>(arguments)...};
    return self;
}

// The Py_tp_dealloc of such a type: the state goes first, then the memory and
// the reference every instance of a heap type holds to it.
template <typename State>
void native_object_dealloc(PyObject* self) {
    native_state<State>(self).~State();
    PyTypeObject* type = Py_TYPE(self);
    auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_object(self);
    Py_DECREF(type);
}

}  // namespace morv::py
