/*
 * Turns binding values into host objects, consuming each value so that owned buffers can be handed
 * on without copying. `to_py` dispatches on the value's kind; vectors and matrices go through the
 * NumPy helpers, and records and lists call `to_py` again for every element. Any failure returns
 * null with a host error set, and the `Ref`s release whatever containers were already built.
 */
#include "to_py.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base.h"
#include "exc.h"
#include "np.h"

namespace zarnet_py {

using zarnet_bind::MatF64;
using zarnet_bind::Value;

namespace {

// Gives a NumPy matrix in row-major order, copying only when the value is not an owned row-major
// buffer. For example, in a 3 x 2 column-major source, element (2, 1) lands at out[2 * 2 + 1] =
// out[5].
Ref matrix(MatF64&& m) {
  std::uint64_t rows = m.rows(), cols = m.cols();
  std::uint64_t count = 0;
  // Checked here so that an oversized shape raises an error before the copy buffer is allocated.
  if (__builtin_mul_overflow(rows, cols, &count)) {
    raise_coded("internal", "result matrix: " + std::to_string(rows) + " x " + std::to_string(cols) +
                                " values overflow the size range");
    return {};
  }
  if (m.form() == MatF64::Form::RowMajor) {
    std::size_t len = m.buffer().size();
    // A length mismatch would fail the assertion in `matrix_from_buffer`, so it is raised as an
    // error here instead.
    if (len != count) {
      raise_coded("internal", "result matrix: the buffer holds " + std::to_string(len) + " values, " +
                                  (len < count ? "too few" : "too many") + " for " + std::to_string(rows) + " x " +
                                  std::to_string(cols));
      return {};
    }
    return np::matrix_from_buffer(std::move(m).take_buffer(), rows, cols);
  }
  // Column-major buffers and borrowed views: one copy into row-major order.
  zarnet::MatView src = m.as_mat();
  std::vector<double> out(count);
  // In tiles, so that neither the reads down the columns nor the writes
  // along the rows leave the cache for large matrices.
  constexpr std::size_t kTile = 64;
  // For 100 x 70 the tiles start at rows 0 and 64 and at columns 0 and 64; `min` trims the last
  // tile to rows 64..99 and columns 64..69.
  for (std::size_t i0 = 0; i0 < rows; i0 += kTile)
    for (std::size_t j0 = 0; j0 < cols; j0 += kTile) {
      std::size_t i1 = std::min<std::size_t>(rows, i0 + kTile), j1 = std::min<std::size_t>(cols, j0 + kTile);
      for (std::size_t i = i0; i < i1; ++i)
        for (std::size_t j = j0; j < j1; ++j) out[i * cols + j] = src(i, j);
    }
  m = MatF64();  // frees an owned column-major buffer before the array is made
  return np::matrix_from_buffer(std::move(out), rows, cols);
}

// Fields are converted in their order, so nested typed records are built before the outer one; an
// untyped record stays a plain dict.
Ref record(zarnet_bind::Record&& rec, PyObject* make_result) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  for (auto& [name, val] : rec.fields_mut()) {
    Ref obj = to_py(std::move(val), make_result);
    if (!obj) return {};
    Ref key = str_from(name);
    if (!key) return {};
    if (PyDict_SetItem(dict.get(), key.get(), obj.get()) < 0) return {};
  }
  if (!rec.type_name()) return dict;
  Ref tname = str_from(*rec.type_name());
  if (!tname) return {};
  // A failing call to `make_result` returns null with its error set, and `steal` keeps that null.
  return Ref::steal(PyObject_CallFunctionObjArgs(make_result, tname.get(), dict.get(), nullptr));
}

}  // namespace

Ref to_py(Value&& v, PyObject* make_result) {
  switch (v.kind()) {
    case Value::Kind::None:
      return Ref::borrow(Py_None);
    case Value::Kind::Bool:
      return Ref::borrow(*v.if_bool() ? Py_True : Py_False);
    case Value::Kind::I64:
      return Ref::steal(PyLong_FromLongLong(*v.if_i64()));
    case Value::Kind::U64:
      return Ref::steal(PyLong_FromUnsignedLongLong(*v.if_u64()));
    case Value::Kind::F64:
      return Ref::steal(PyFloat_FromDouble(*v.if_f64()));
    case Value::Kind::Str:
      return str_from(v.if_str()->view());
    case Value::Kind::Vec: {
      zarnet_bind::VecF64& vec = *v.if_vec();
      // A borrowed vector's memory is not owned, so it cannot become an array's base and is
      // copied.
      if (vec.is_borrowed()) return np::vector_copy(vec.view());
      return np::vector_from_buffer(std::move(vec).into_vector());
    }
    case Value::Kind::Mat:
      return matrix(std::move(*v.if_mat()));
    case Value::Kind::IntMap: {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return {};
      for (const auto& [key, val] : *v.if_int_map()) {
        Ref k = Ref::steal(PyLong_FromLongLong(key));
        Ref x = Ref::steal(PyFloat_FromDouble(val));
        if (!k || !x || PyDict_SetItem(dict.get(), k.get(), x.get()) < 0) return {};
      }
      return dict;
    }
    case Value::Kind::IntVec: {
      const auto& ints = *v.if_int_vec();
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ints.size())));
      if (!list) return {};
      for (std::size_t i = 0; i < ints.size(); ++i) {
        PyObject* x = PyLong_FromLongLong(ints[i]);
        // `PyList_SetItem` steals `x` even when it fails, so `x` needs no release on either path.
        if (x == nullptr || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), x) < 0) return {};
      }
      return list;
    }
    case Value::Kind::BoolVec: {
      const auto& bools = *v.if_bool_vec();
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(bools.size())));
      if (!list) return {};
      for (std::size_t i = 0; i < bools.size(); ++i) {
        PyObject* x = bools[i] ? Py_True : Py_False;
        // `PyList_SetItem` steals the reference, so the shared singletons get an extra one first.
        Py_INCREF(x);
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), x) < 0) return {};
      }
      return list;
    }
    case Value::Kind::Record:
      return record(std::move(*v.if_record()), make_result);
    case Value::Kind::List: {
      Ref list = Ref::steal(PyList_New(0));
      if (!list) return {};
      for (Value& item : *v.if_list()) {
        Ref obj = to_py(std::move(item), make_result);
        // Unlike `PyList_SetItem`, `PyList_Append` adds its own reference, so `obj` keeps and
        // releases its own.
        if (!obj || PyList_Append(list.get(), obj.get()) < 0) return {};
      }
      return list;
    }
  }
  // Reached only for a kind that no case above matches.
  zarnet::panic("unknown value kind");
}

}  // namespace zarnet_py
