// The module's only window on NumPy's C interface. All NumPy headers and
// macros stay inside np.cpp; the rest of the module sees plain functions over
// PyObject*.
//
// Every function needs the interpreter lock. Functions marked "no host code"
// only read or build NumPy structures and never call back into Python code.
#pragma once

#include "python.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "host.h"
#include "ref.h"

namespace zarnet_py::np {

// Loads NumPy's interface table once per process (importing numpy); panics
// when it cannot be reached.
void ensure();

// Instance of ndarray or of a subclass of it (no host code).
bool is_array(PyObject* obj);

// A new plain ndarray over the same memory, with its own copy of the dtype,
// shape and strides of `arr` and freshly computed flags. Host code that
// later changes `arr` in place (its shape, strides or dtype) cannot change the
// view, and the view keeps `arr` (and so its memory) alive. No host code.
HostResult<Ref> private_view(PyObject* arr);

// Number of dimensions (no host code).
int ndim(PyObject* arr);

enum class Dtype {
  Float64,      // native-order float64 (used as it is)
  Convertible,  // bool, signed or unsigned integer, any other float: astype
  Other,        // complex, strings, objects, datetimes, structured ...
};
Dtype classify(PyObject* arr);

// NumPy's float64 descriptor (a new reference).
Ref float64_descr();

// str() of the array's dtype, e.g. "complex128"; may run host code.
HostResult<Ref> dtype_str(PyObject* arr);

// What the conversion pass reads from a private view of a 1-D or 2-D
// float64 array; strides in bytes (no host code).
struct Layout {
  const char* data = nullptr;
  int ndim = 0;
  std::int64_t shape[2] = {0, 0};
  std::int64_t strides[2] = {0, 0};
  bool c_contiguous = false;
  bool f_contiguous = false;
  bool aligned = false;
  bool float64 = false;
};
Layout layout(PyObject* arr);

// Hands an owned buffer to NumPy without copying it: a writeable float64
// array over the buffer, whose base object owns the buffer and frees it with
// the last array that uses it. A matrix buffer is row-major and must hold
// rows * cols values. Null with a host error on failure (the buffer is freed).
Ref vector_from_buffer(std::vector<double>&& buf);
Ref matrix_from_buffer(std::vector<double>&& buf, std::size_t rows, std::size_t cols);

// A new NumPy-allocated float64 vector holding a copy of `values`.
Ref vector_copy(std::span<const double> values);

}  // namespace zarnet_py::np
