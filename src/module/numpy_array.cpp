#include "module/numpy_array.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "module/module_state.h"
#include "python_glue/py_ref.h"
#include "python_glue/python_errors.h"

namespace morv::py {

namespace {

// NumPy's C array API is a table of function pointers published in a capsule;
// these are the slots of the functions used here, and the constants they take.
using npy_intp = Py_ssize_t;
struct ArrayDims {
    npy_intp* ptr;
    int len;
};
constexpr int kAbiVersionSlot = 0;
constexpr int kArrayTypeSlot = 2;
constexpr int kDescrFromTypeSlot = 45;
constexpr int kNewFromDescrSlot = 94;
constexpr int kNewshapeSlot = 135;
constexpr int kEndiannessSlot = 210;
constexpr int kFeatureVersionSlot = 211;
constexpr int kSetBaseObjectSlot = 282;
constexpr int kNpyDouble = 12;
constexpr int kNpyAnyOrder = -1;
constexpr int kNpyArrayWriteable = 0x0400;

// The table's layout is that of NumPy 2's ABI, and the functions used here
// are in every NumPy that has it; an older NumPy lacks both, a newer ABI may
// have moved the slots.
constexpr unsigned kAbiVersion = 0x02000000;
constexpr unsigned kFeatureVersion = 0x00000012;  // NumPy 2.0
constexpr int kLittleEndian = 1;
constexpr int kBigEndian = 2;

using VersionQuery = unsigned (*)();
using EndiannessQuery = int (*)();
using DescrFromType = PyObject* (*)(int);
using NewFromDescr = PyObject* (*)(PyTypeObject*, PyObject*, int, const npy_intp*, const npy_intp*, void*, int,
                                   PyObject*);
using SetBaseObject = int (*)(PyObject*, PyObject*);
using Newshape = PyObject* (*)(PyObject*, ArrayDims*, int);

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// Why the table cannot serve, as NumPy's own import checks it; empty when it can.
std::string table_mismatch(void** table) {
    const unsigned abi = reinterpret_cast<VersionQuery>(table[kAbiVersionSlot])();
    if (abi > kAbiVersion) {
        return "the running NumPy has ABI version " + hex(abi) + ", newer than the " + hex(kAbiVersion) +
               " this module reads";
    }
    const unsigned features = reinterpret_cast<VersionQuery>(table[kFeatureVersionSlot])();
    if (features < kFeatureVersion) {
        return "the running NumPy has C-API version " + hex(features) + ", older than the " + hex(kFeatureVersion) +
               " (NumPy 2.0) this module needs";
    }
    const int native = std::endian::native == std::endian::big ? kBigEndian : kLittleEndian;
    if (reinterpret_cast<EndiannessQuery>(table[kEndiannessSlot])() != native) {
        return "the running NumPy reports another byte order than this module's";
    }
    return {};
}

bool import_array_api() {
    if (module_state().numpy_api != nullptr) return true;
    PyRef module = PyRef::steal(PyImport_ImportModule("numpy._core._multiarray_umath"));
    PyRef capsule;
    if (module) capsule = PyRef::steal(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
    void* table = nullptr;
    if (capsule) {
        if (PyCapsule_CheckExact(capsule.get())) {
            table = PyCapsule_GetPointer(capsule.get(), nullptr);
        } else {
            PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        }
    }
    constexpr std::string_view kFailure = "Failed to access NumPy array API capsule: ";
    if (table == nullptr) {
        const PythonFailure failure = capture_python_failure();
        raise_internal_failure(internal_failure(), std::string(kFailure) + failure.type_name + ": " + failure.text);
        return false;
    }
    if (const std::string mismatch = table_mismatch(static_cast<void**>(table)); !mismatch.empty()) {
        raise_internal_failure(internal_failure(), std::string(kFailure) + mismatch);
        return false;
    }
    module.release();  // the table lives as long as NumPy's module: keep it loaded
    capsule.release();
    module_state().numpy_api = static_cast<void**>(table);
    return true;
}

template <typename Function>
Function api(int slot) {
    return reinterpret_cast<Function>(module_state().numpy_api[slot]);
}

// The private owner of one sample buffer; the base object of every result array.
struct SampleBufferOwner {
    PyObject_HEAD
    double* data;
    std::size_t length;
    std::size_t capacity;
    void (*free_block)(void*);
};

void owner_dealloc(PyObject* self) {
    auto* owner = reinterpret_cast<SampleBufferOwner*>(self);
    if (owner->free_block != nullptr) owner->free_block(owner->data);
    PyTypeObject* type = Py_TYPE(self);
    auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_object(self);
    Py_DECREF(type);
}

PyType_Slot owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)},
    {Py_tp_doc, const_cast<char*>("Owns the samples of an array returned by get_channel_data.")},
    {0, nullptr},
};

PyType_Spec owner_spec = {
    "morv_data_reader.SampleBufferOwner",
    sizeof(SampleBufferOwner),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    owner_slots,
};

// A new owner holding the buffer; the buffer is freed with the owner.
PyRef make_owner(SampleBuffer& samples) {
    PyTypeObject*& owner_type = module_state().sample_owner_type;
    if (owner_type == nullptr) {
        owner_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&owner_spec));
        if (owner_type == nullptr) return {};
    }
    auto allocate = reinterpret_cast<allocfunc>(PyType_GetSlot(owner_type, Py_tp_alloc));
    PyRef object = PyRef::steal(allocate(owner_type, 0));
    if (!object) return {};
    auto* owner = reinterpret_cast<SampleBufferOwner*>(object.get());
    owner->length = samples.size();
    owner->capacity = samples.capacity();
    owner->data = samples.release();
    owner->free_block = &SampleBuffer::free_block;
    return object;
}

PyObject* api_call_failed() {
    PyErr_Print();
    return raise_internal_failure(internal_failure(), "Python API call failed");
}

}  // namespace

PyObject* make_sample_array(SampleBuffer samples, GridSize grid, std::size_t curve_length) {
    if (!import_array_api()) return nullptr;
    if (samples.capacity() == 0) samples = SampleBuffer(1);  // NumPy needs a real data pointer

    PyRef owner = make_owner(samples);
    if (!owner) return api_call_failed();
    auto* buffer = reinterpret_cast<SampleBufferOwner*>(owner.get());

    const npy_intp length = static_cast<npy_intp>(buffer->length);
    const npy_intp stride = sizeof(double);
    PyObject* descriptor = api<DescrFromType>(kDescrFromTypeSlot)(kNpyDouble);
    if (descriptor == nullptr) return api_call_failed();
    auto* array_type = static_cast<PyTypeObject*>(module_state().numpy_api[kArrayTypeSlot]);
    PyRef flat = PyRef::steal(api<NewFromDescr>(kNewFromDescrSlot)(array_type, descriptor, 1, &length, &stride,
                                                                   buffer->data, kNpyArrayWriteable, nullptr));
    if (!flat) return api_call_failed();
    if (api<SetBaseObject>(kSetBaseObjectSlot)(flat.get(), owner.release()) != 0) return api_call_failed();

    // NumPy reads a negative dimension as "infer it", so a count beyond its
    // signed range must be refused here rather than cast.
    constexpr std::uint64_t kLargestDimension = PY_SSIZE_T_MAX;
    if (grid.ilength > kLargestDimension || grid.jlength > kLargestDimension) {
        const std::string text = "grid of " + std::to_string(grid.ilength) + " x " + std::to_string(grid.jlength) +
                                 " positions is too large for an array";
        PyErr_SetString(PyExc_ValueError, text.c_str());
        return raise(capture_python_failure());
    }
    npy_intp dimensions[3] = {static_cast<npy_intp>(grid.ilength), static_cast<npy_intp>(grid.jlength),
                              static_cast<npy_intp>(curve_length)};
    ArrayDims shape{dimensions, 3};
    PyObject* shaped = api<Newshape>(kNewshapeSlot)(flat.get(), &shape, kNpyAnyOrder);
    // The shape the grid asks for is the file's to get right: NumPy's refusal
    // is the reader's failure, raised as OSError like every other.
    if (shaped == nullptr) return raise(capture_python_failure());
    return shaped;
}

}  // namespace morv::py
