// NumPy's C interface, kept in this one file (see np.h). The interface table
// pointer is private to this translation unit.
#include "np.h"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include <cstring>
#include <exception>
#include <memory>

#include "base.h"
#include "host.h"
#include "once.h"

namespace zarnet_py::np {
namespace {

OnceCell<void> g_api;

constexpr const char* kBufferName = "zarnet.result_buffer";

PyArrayObject* as_arr(PyObject* o) { return reinterpret_cast<PyArrayObject*>(o); }

// Destructor of the owner object of a handed-over buffer. Runs from the
// interpreter's deallocation, which has no way to receive a C++ exception.
extern "C" void free_buffer(PyObject* capsule) noexcept {
  try {
    void* p = PyCapsule_GetPointer(capsule, kBufferName);
    delete static_cast<std::vector<double>*>(p);
  } catch (...) {
  }
}

// The owner object: a capsule holding the buffer. Null with a host error
// (and the buffer freed) on failure.
Ref make_owner(std::unique_ptr<std::vector<double>> buf) {
  Ref cap = Ref::steal(PyCapsule_New(buf.get(), kBufferName, free_buffer));
  if (cap) buf.release();
  return cap;
}

// A float64 array of the given shape over `buf`'s memory, owning it through
// a capsule base. `strides` in bytes.
Ref array_over(std::vector<double>&& values, int nd, npy_intp* dims, npy_intp* strides) {
  ensure();
  auto buf = std::make_unique<std::vector<double>>(std::move(values));  // moves, never copies
  if (buf->empty()) {
    // Nothing to hand over. The array still gets a non-null data pointer so
    // that NumPy keeps the given strides; it never reads or writes through it.
    static double no_elements[1] = {0.0};
    return Ref::steal(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_DOUBLE), nd, dims, strides,
                                           no_elements, NPY_ARRAY_CARRAY, nullptr));
  }
  void* data = buf->data();
  Ref owner = make_owner(std::move(buf));
  if (!owner) return {};
  Ref arr = Ref::steal(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_DOUBLE), nd, dims, strides,
                                            data, NPY_ARRAY_CARRAY, nullptr));
  if (!arr) return {};
  // Steals the owner reference, also when it fails.
  if (PyArray_SetBaseObject(as_arr(arr.get()), owner.release()) < 0) return {};
  return arr;
}

}  // namespace

void ensure() {
  g_api.get([]() -> void* {
    if (_import_array() < 0) {
      throw_if_out_of_memory();
      PyErr_Clear();
      zarnet::panic("NumPy's array interface is not available");
    }
    ZARNET_ASSERT(PyArray_API != nullptr, "NumPy's array interface is not available");
    return static_cast<void*>(PyArray_API);
  });
}

bool is_array(PyObject* obj) {
  ensure();
  return PyArray_Check(obj);
}

HostResult<Ref> private_view(PyObject* arr) {
  ensure();
  ZARNET_ASSERT(PyArray_Check(arr), "private_view of a non-array");
  // The base type (not the subclass) so that no __array_finalize__ runs.
  Ref view = Ref::steal(PyArray_View(as_arr(arr), nullptr, &PyArray_Type));
  if (!view) return host_error();
  PyArray_UpdateFlags(as_arr(view.get()), NPY_ARRAY_UPDATE_ALL);
  return view;
}

int ndim(PyObject* arr) {
  ensure();
  return PyArray_NDIM(as_arr(arr));
}

Dtype classify(PyObject* arr) {
  ensure();
  PyArray_Descr* descr = PyArray_DESCR(as_arr(arr));
  PyArray_Descr* f64 = PyArray_DescrFromType(NPY_DOUBLE);
  bool same = descr == f64 || PyArray_EquivTypes(descr, f64);
  Py_DECREF(f64);
  if (same) return Dtype::Float64;
  switch (descr->kind) {
    case 'b':
    case 'i':
    case 'u':
    case 'f':
      return Dtype::Convertible;
    default:
      return Dtype::Other;
  }
}

Ref float64_descr() {
  ensure();
  return Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_DOUBLE)));
}

HostResult<Ref> dtype_str(PyObject* arr) {
  ensure();
  Ref s = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(as_arr(arr)))));
  if (!s) return host_error();
  return s;
}

Layout layout(PyObject* arr) {
  ensure();
  PyArrayObject* a = as_arr(arr);
  Layout l;
  l.data = static_cast<const char*>(PyArray_DATA(a));
  l.ndim = PyArray_NDIM(a);
  ZARNET_ASSERT(l.ndim >= 0 && l.ndim <= 2, "array layout of more than 2 dimensions");
  for (int d = 0; d < l.ndim; ++d) {
    l.shape[d] = PyArray_DIM(a, d);
    l.strides[d] = PyArray_STRIDE(a, d);
  }
  l.c_contiguous = PyArray_IS_C_CONTIGUOUS(a);
  l.f_contiguous = PyArray_IS_F_CONTIGUOUS(a);
  l.aligned = PyArray_ISALIGNED(a);
  l.float64 = PyArray_TYPE(a) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(a);
  return l;
}

Ref vector_from_buffer(std::vector<double>&& buf) {
  npy_intp dims[1] = {static_cast<npy_intp>(buf.size())};
  npy_intp strides[1] = {static_cast<npy_intp>(sizeof(double))};
  return array_over(std::move(buf), 1, dims, strides);
}

Ref matrix_from_buffer(std::vector<double>&& buf, std::size_t rows, std::size_t cols) {
  std::size_t count = 0;
  ZARNET_ASSERT(rows <= static_cast<std::size_t>(NPY_MAX_INTP) && cols <= static_cast<std::size_t>(NPY_MAX_INTP) &&
                    !__builtin_mul_overflow(rows, cols, &count) && buf.size() == count,
                "matrix buffer does not match its shape");
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  bool empty = rows == 0 || cols == 0;
  npy_intp strides[2] = {empty ? 0 : static_cast<npy_intp>(cols * sizeof(double)),
                         empty ? 0 : static_cast<npy_intp>(sizeof(double))};
  return array_over(std::move(buf), 2, dims, strides);
}

Ref vector_copy(std::span<const double> values) {
  ensure();
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  Ref arr = Ref::steal(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
  if (!arr) return {};
  if (!values.empty()) std::memcpy(PyArray_DATA(as_arr(arr.get())), values.data(), values.size() * sizeof(double));
  return arr;
}

}  // namespace zarnet_py::np
