/*
 * Reads host argument values into Node trees, then turns finished trees into binding Values in a
 * second pass. collect tests in this order: scalar, ndarray, dict, any other
 * collections.abc.Mapping, list or tuple, and dataclass instance. It recurses with depth + 1 and
 * extends the path text as it goes. All host calls happen in that pass. convert only walks the
 * tree and reads arrays through the private views stored in Array1 and Array2 nodes. Refusals go
 * through bad, which raises ZarnetException "invalid_argument" prefixed with the path; any other
 * host exception stays in the indicator and comes back as HostError.
 */
#include "intake.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "base.h"
#include "coerce.h"
#include "exc.h"
#include "np.h"
#include "once.h"

namespace zarnet_py {

using zarnet_bind::Value;

namespace {

// Filled once by mapping_type, which releases its reference into the cell, so the type is never
// decref'd.
OnceCell<PyObject> g_mapping_type;

// collections.abc.Mapping, fetched once and kept for the life of the process.
PyObject* mapping_type() {
  return g_mapping_type.get([]() -> PyObject* {
    Ref mod = Ref::steal(PyImport_ImportModule("collections.abc"));
    Ref m = mod ? Ref::steal(PyObject_GetAttrString(mod.get(), "Mapping")) : Ref();
    if (!m || !PyType_Check(m.get())) {
      // Running out of memory becomes std::bad_alloc before any panic; every other failure,
      // including a Mapping that is not a type, is treated as a broken invariant.
      throw_if_out_of_memory();
      PyErr_Clear();
      zarnet::panic("collections.abc.Mapping is not available as a type");
    }
    return m.release();
  });
}

// The UTF-8 text of a str; nullopt with the host's encoding error set.
std::optional<std::string> utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p == nullptr) return std::nullopt;
  return std::string(p, static_cast<std::size_t>(n));
}

Node value_node(Value v) {
  Node n;
  n.form = Node::Form::Value;
  n.value = std::move(v);
  return n;
}

HostError unsupported(PyObject* obj, std::string_view path) {
  return bad(path, "has unsupported type '" + type_name(obj) + "'");
}

HostError type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return HostError{};
}

// A host int (or an int subclass) as I64, or as U64 above the signed range.
HostResult<Value> integer(PyObject* obj, std::string_view path) {
  // -1 is a valid long, so only -1 together with a pending error means overflow: the int -1 comes
  // back as I64 -1. A value too large for long is retried as unsigned.
  long v = PyLong_AsLong(obj);
  if (!(v == -1 && PyErr_Occurred())) return Value::i64(static_cast<std::int64_t>(v));
  PyErr_Clear();
  unsigned long long u = PyLong_AsUnsignedLongLong(obj);
  // Negative values overflow the unsigned read too, so an int reaching the code below is outside
  // both ranges, for example 2**64 or -2**63 - 1.
  if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return Value::u64(static_cast<std::uint64_t>(u));
  PyErr_Clear();
  // The bit length first: the decimal form of a huge integer is slow to make
  // and may be refused by the interpreter's digit limit.
  std::string desc;
  Ref bits = Ref::steal(PyObject_CallMethod(obj, "bit_length", nullptr));
  if (bits) {
    unsigned long long b = PyLong_AsUnsignedLongLong(bits.get());
    if (b == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
    } else if (b > 128) {
      desc = "an integer of " + std::to_string(b) + " bits";
    }
  } else {
    PyErr_Clear();
  }
  if (desc.empty()) desc = describe(obj);
  return tl::unexpected(bad(path, "is outside the 64-bit integer range [-2^63, 2^64), got " + desc));
}

// isinstance(obj, numpy.<name>): 1, 0, or -1 with a host error.
int is_numpy_instance(PyObject* numpy, PyObject* obj, const char* name) {
  // The numpy attribute is fetched again on every test; a missing name gives -1 with the
  // AttributeError set.
  Ref t = Ref::steal(PyObject_GetAttrString(numpy, name));
  if (!t) return -1;
  return PyObject_IsInstance(obj, t.get());
}

HostResult<Node> array(PyObject* obj, const std::string& path) {
  // Everything below reads the private view, never `obj` itself: host code
  // run later in the intake can reshape or retype `obj` in place.
  auto view = np::private_view(obj);
  if (!view) return host_error();
  Ref arr = std::move(*view);
  int nd = np::ndim(arr.get());
  // A 0-D array is unwrapped with item() and read as a scalar, so numpy.array(3.0) becomes the
  // value F64 3.0; an item that is no scalar is refused as unsupported.
  if (nd == 0) {
    Ref item = Ref::steal(PyObject_CallMethod(arr.get(), "item", nullptr));
    if (!item) return host_error();
    auto s = scalar(item.get(), path);
    if (!s) return host_error();
    if (!*s) return tl::unexpected(unsupported(item.get(), path));
    return value_node(std::move(**s));
  }
  // A 3-D array is refused with "got 3-D"; only 1-D and 2-D reach the dtype check.
  if (nd > 2) return tl::unexpected(bad(path, "must be an array of at most 2 dimensions, got " + std::to_string(nd) + "-D"));
  switch (np::classify(arr.get())) {
    case np::Dtype::Float64:
      break;
    case np::Dtype::Convertible: {
      // Convertible dtypes are cast with astype(float64), and the result replaces the view held in
      // `arr`.
      Ref f64 = np::float64_descr();
      if (!f64) return host_error();
      Ref astype = Ref::steal(PyObject_GetAttrString(arr.get(), "astype"));
      if (!astype) return host_error();
      Ref conv = Ref::steal(PyObject_CallFunctionObjArgs(astype.get(), f64.get(), nullptr));
      if (!conv) return host_error();
      if (!np::is_array(conv.get())) return tl::unexpected(type_error("astype() returned a non-array " + type_name(conv.get())));
      // astype of a plain ndarray gives a new array that nobody else holds;
      // the check guards the float64 reads of the conversion pass.
      if (np::ndim(conv.get()) != nd || np::classify(conv.get()) != np::Dtype::Float64)
        return tl::unexpected(type_error("astype() did not return a float64 array of the same shape"));
      arr = std::move(conv);
      break;
    }
    case np::Dtype::Other: {
      // The refusal names the dtype by its str, which must itself be valid UTF-8.
      auto s = np::dtype_str(arr.get());
      if (!s) return host_error();
      auto text = utf8(s->get());
      if (!text) return host_error();
      return tl::unexpected(bad(path, "has unsupported array dtype " + *text));
    }
  }
  // Alignment is tested after any conversion, because convert asserts it and reads doubles
  // straight through pointers into this memory.
  if (!np::layout(arr.get()).aligned) return tl::unexpected(bad(path, "must be an aligned array, got a misaligned one"));
  Node n;
  n.form = nd == 1 ? Node::Form::Array1 : Node::Form::Array2;
  n.array = std::move(arr);
  return n;
}

HostResult<Node> mapping(PyObject* obj, const std::string& path, int depth) {
  Ref items = Ref::steal(PyMapping_Items(obj));
  if (!items) return host_error();
  // A private snapshot: items() may hand out a list that the mapping keeps
  // and that host code run below could change.
  Ref list = Ref::steal(PySequence_List(items.get()));
  if (!list) return host_error();
  Py_ssize_t n = PyList_Size(list.get());
  if (n < 0) return host_error();

  zarnet_bind::value::IntMap int_entries;
  Node named;
  named.form = Node::Form::Map;
  bool saw_int = false, saw_str = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Entry, key and value each hold their own reference while collect runs host code further
    // down.
    Ref entry = Ref::borrow(PyList_GetItem(list.get(), i));
    if (!entry) return host_error();
    if (!PyTuple_Check(entry.get()) || PyTuple_Size(entry.get()) != 2)
      return tl::unexpected(type_error("items() of a mapping must give (key, value) pairs, got " + type_name(entry.get())));
    Ref key = Ref::borrow(PyTuple_GetItem(entry.get(), 0));
    Ref val = Ref::borrow(PyTuple_GetItem(entry.get(), 1));
    if (!key || !val) return host_error();

    // Each key is classified with scalar, and the first key decides the kind of the map. For {1:
    // 2.0, 'a': 3}, the key 'a' arrives after saw_int is set and is refused. True is a Bool key
    // and 2**63 is a U64 key; both are refused.
    auto k = scalar(key.get(), path + " key");
    if (!k) return host_error();
    const Value* kv = *k ? &**k : nullptr;
    if (kv != nullptr && kv->if_i64() != nullptr && !saw_str) {
      saw_int = true;
      std::int64_t ik = *kv->if_i64();
      std::string vpath = path + "[" + std::to_string(ik) + "]";
      auto v = scalar(val.get(), vpath);
      if (!v) return host_error();
      double d = 0.0;
      // Integer values, U64 ones included, are read as doubles from the original object, so {1: 3}
      // stores the pair (1, 3.0). Float values reuse the F64 that scalar produced.
      if (*v && ((*v)->if_i64() != nullptr || (*v)->if_u64() != nullptr)) {
        d = PyFloat_AsDouble(val.get());
        if (d == -1.0 && PyErr_Occurred()) return host_error();
      } else if (*v && (*v)->if_f64() != nullptr) {
        d = *(*v)->if_f64();
      } else {
        // Strings, None and booleans are refused here as well, since none of them gives an integer
        // or F64 value.
        return tl::unexpected(bad(vpath, "must be a number, got " + describe(val.get())));
      }
      int_entries.emplace_back(ik, d);
    } else if (kv != nullptr && kv->if_str() != nullptr && !saw_int) {
      saw_str = true;
      std::string name(kv->if_str()->view());
      // String keys recurse one level deeper with a path such as "opts['alpha']"; names and
      // children stay parallel in key order.
      auto child = collect(val.get(), path + "['" + name + "']", depth + 1);
      if (!child) return host_error();
      named.names.push_back(std::move(name));
      named.children.push_back(std::move(*child));
    } else {
      return tl::unexpected(bad(path, "must have all string keys or all integer keys, got the key " + describe(key.get())));
    }
  }
  // An all-integer mapping collapses into one IntMap leaf, with pairs in items() order and no
  // duplicate check. An empty mapping sets neither flag and comes back as an empty Map node.
  if (saw_int) return value_node(Value::int_map(std::move(int_entries)));
  return named;
}

HostResult<Node> sequence(PyObject* obj, const std::string& path, int depth) {
  // Only lists and tuples reach this; children get paths such as "args[0]".
  Ref it = Ref::steal(PyObject_GetIter(obj));
  if (!it) return host_error();
  Node list;
  list.form = Node::Form::List;
  for (std::size_t i = 0;; ++i) {
    Ref item = Ref::steal(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) return host_error();
      break;
    }
    auto child = collect(item.get(), path + "[" + std::to_string(i) + "]", depth + 1);
    if (!child) return host_error();
    list.children.push_back(std::move(*child));
  }
  // Children that are all I64 leaves collapse into one IntVec: [1, 2] becomes IntVec {1, 2}. An
  // empty list does too, because all_i64 stays true. [1, 2.0] stays a List of two Value nodes.
  bool all_i64 = true;
  for (const Node& c : list.children)
    if (c.form != Node::Form::Value || c.value.if_i64() == nullptr) all_i64 = false;
  if (!all_i64) return list;
  zarnet_bind::value::IntVec ints;
  ints.reserve(list.children.size());
  for (const Node& c : list.children) ints.push_back(*c.value.if_i64());
  return value_node(Value::int_vec(std::move(ints)));
}

// A dataclass instance as a typed map; nullopt when `obj` is none.
HostResult<std::optional<Node>> dataclass(PyObject* obj, const std::string& path, int depth) {
  // dataclasses is imported on each call, so any object that reaches this test pays for the import
  // lookup.
  Ref dc = Ref::steal(PyImport_ImportModule("dataclasses"));
  if (!dc) return host_error();
  if (PyType_Check(obj)) return std::optional<Node>();  // a dataclass class object is no instance
  Ref is_dc = Ref::steal(PyObject_GetAttrString(dc.get(), "is_dataclass"));
  if (!is_dc) return host_error();
  Ref answer = Ref::steal(PyObject_CallFunctionObjArgs(is_dc.get(), obj, nullptr));
  if (!answer) return host_error();
  int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) return host_error();
  if (truth == 0) return std::optional<Node>();

  Ref fields_fn = Ref::steal(PyObject_GetAttrString(dc.get(), "fields"));
  if (!fields_fn) return host_error();
  Ref fields = Ref::steal(PyObject_CallFunctionObjArgs(fields_fn.get(), obj, nullptr));
  if (!fields) return host_error();
  Ref it = Ref::steal(PyObject_GetIter(fields.get()));
  if (!it) return host_error();
  Node map;
  map.form = Node::Form::Map;
  // The class name marks the map as a typed record; a plain mapping leaves type_name unset.
  map.type_name = type_name(obj);
  for (;;) {
    Ref field = Ref::steal(PyIter_Next(it.get()));
    if (!field) {
      if (PyErr_Occurred()) return host_error();
      break;
    }
    Ref fname = Ref::steal(PyObject_GetAttrString(field.get(), "name"));
    if (!fname) return host_error();
    if (!PyUnicode_Check(fname.get()))
      return tl::unexpected(type_error("dataclass field name must be str, not " + type_name(fname.get())));
    auto name = utf8(fname.get());
    if (!name) return host_error();
    // Each field is read by name from the instance and collected with a path such as "cfg.alpha",
    // in the order fields() returns.
    Ref val = Ref::steal(PyObject_GetAttr(obj, fname.get()));
    if (!val) return host_error();
    auto child = collect(val.get(), path + "." + *name, depth + 1);
    if (!child) return host_error();
    map.names.push_back(std::move(*name));
    map.children.push_back(std::move(*child));
  }
  return std::optional<Node>(std::move(map));
}

// The double at a byte offset into an aligned float64 array.
const double* at(const char* base, std::int64_t offset) {
  // The offset is in bytes and may be negative when an array has negative strides.
  return reinterpret_cast<const double*>(base + offset);
}

}  // namespace

std::string type_name(PyObject* obj) {
  // PyType_GetName returns a new reference; any failure is cleared and reported as "?".
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
  if (name) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(name.get(), &n)) return std::string(p, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  return "?";
}

std::string describe(PyObject* obj) {
  // A str is shown quoted after "the string". Other objects use repr(), and failing that their
  // type name, so describe never leaves an error set.
  if (PyUnicode_Check(obj)) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(obj, &n))
      return "the string " + zarnet_bind::coerce::quote(std::string_view(p, static_cast<std::size_t>(n)));
    PyErr_Clear();
  }
  Ref r = Ref::steal(PyObject_Repr(obj));
  if (r) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(r.get(), &n)) return std::string(p, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  return "a value of type " + type_name(obj);
}

HostError bad(std::string_view path, std::string_view problem) {
  std::string msg;
  msg.reserve(path.size() + 1 + problem.size());
  msg.append(path).append(" ").append(problem);
  // The message has the form "{path} {problem}", for example "X has unsupported type 'set'".
  return raise_coded("invalid_argument", msg);
}

HostResult<std::optional<Value>> scalar(PyObject* obj, const std::string& path) {
  using Opt = std::optional<Value>;
  // The exact bool type is tested before PyLong_Check because bool subclasses int, so True becomes
  // Bool and not I64 1.
  if (obj == Py_None) return Opt(Value::none());
  if (Py_TYPE(obj) == &PyBool_Type) return Opt(Value::boolean(obj == Py_True));
  if (PyLong_Check(obj)) {
    auto v = integer(obj, path);
    if (!v) return host_error();
    return Opt(std::move(*v));
  }
  if (PyFloat_Check(obj)) {
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) return host_error();
    return Opt(Value::f64(d));
  }
  if (PyUnicode_Check(obj)) {
    auto s = utf8(obj);
    if (!s) return host_error();
    return Opt(Value::str(std::move(*s)));
  }
  // numpy is imported only for objects that are none of the built-in scalars. numpy.bool_ is
  // tested before numpy.integer.
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return host_error();
  int r = is_numpy_instance(numpy.get(), obj, "bool_");
  if (r < 0) return host_error();
  if (r) {
    int t = PyObject_IsTrue(obj);
    if (t < 0) return host_error();
    return Opt(Value::boolean(t != 0));
  }
  r = is_numpy_instance(numpy.get(), obj, "integer");
  if (r < 0) return host_error();
  if (r) {
    // numpy integers are read through __index__, so they pass the same range checks as host ints.
    Ref index = Ref::steal(PyObject_CallMethod(obj, "__index__", nullptr));
    if (!index) return host_error();
    if (!PyLong_Check(index.get()))
      return tl::unexpected(type_error("__index__ returned non-int (type " + type_name(index.get()) + ")"));
    auto v = integer(index.get(), path);
    if (!v) return host_error();
    return Opt(std::move(*v));
  }
  r = is_numpy_instance(numpy.get(), obj, "floating");
  if (r < 0) return host_error();
  if (r) {
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) return host_error();
    return Opt(Value::f64(d));
  }
  // An empty optional means "not a scalar" with no error set; collect then tries the container
  // forms.
  return Opt();
}

HostResult<Node> collect(PyObject* obj, const std::string& path, int depth) {
  // The top level is depth 0 and each container adds one, so anything nested deeper than 32
  // containers is refused before it is read.
  if (depth > kMaxDepth) return tl::unexpected(bad(path, "is nested too deeply"));
  auto s = scalar(obj, path);
  if (!s) return host_error();
  if (*s) return value_node(std::move(**s));
  if (np::is_array(obj)) return array(obj, path);
  if (PyDict_Check(obj)) return mapping(obj, path, depth);
  int r = PyObject_IsInstance(obj, mapping_type());
  if (r < 0) {
    // A broken __instancecheck__ must not hide the value's real kind.
    PyErr_WriteUnraisable(obj);
    r = 0;
  }
  if (r) return mapping(obj, path, depth);
  // Iterables other than list and tuple, such as sets or generators, fall through to the dataclass
  // test and are then refused as unsupported.
  if (PyList_Check(obj) || PyTuple_Check(obj)) return sequence(obj, path, depth);
  auto dc = dataclass(obj, path, depth);
  if (!dc) return host_error();
  if (*dc) return std::move(**dc);
  return tl::unexpected(unsupported(obj, path));
}

zarnet_bind::BindResult<Value> convert(const Node& node, bool row_major_ok) {
  using zarnet_bind::MatF64;
  switch (node.form) {
    case Node::Form::Value:
      return Value(node.value);
    case Node::Form::Array1: {
      np::Layout l = np::layout(node.array.get());
      ZARNET_ASSERT(l.ndim == 1 && l.float64 && l.aligned, "intake array is not an aligned float64 vector");
      std::size_t n = static_cast<std::size_t>(l.shape[0]);
      // An empty vector is given an empty span, so the data pointer of a zero-length array is
      // never used.
      if (n == 0) return Value::vec_borrowed(std::span<const double>());
      // A 1-D array flagged as contiguous in either order has unit stride, so it is borrowed in
      // place and points into the node's array.
      if (l.c_contiguous || l.f_contiguous)
        return Value::vec_borrowed(std::span<const double>(at(l.data, 0), n));
      std::vector<double> out(n);
      // Strided vectors are copied; the byte stride can be negative, as with a[::-1].
      for (std::size_t k = 0; k < n; ++k) out[k] = *at(l.data, static_cast<std::int64_t>(k) * l.strides[0]);
      return Value::vec(std::move(out));
    }
    case Node::Form::Array2: {
      np::Layout l = np::layout(node.array.get());
      ZARNET_ASSERT(l.ndim == 2 && l.float64 && l.aligned, "intake array is not an aligned float64 matrix");
      auto m = static_cast<std::uint64_t>(l.shape[0]);
      auto p = static_cast<std::uint64_t>(l.shape[1]);
      const double* data = at(l.data, 0);
      // A C-contiguous matrix is viewed with row stride p only when row_major_ok: a 3x4 one gives
      // view(data, 3, 4, 4, 1). A Fortran-contiguous one is viewed with column stride m. The
      // remaining cases, C-contiguous without permission or empty, go through from_row_major.
      if (l.c_contiguous || l.f_contiguous || m * p == 0) {
        if (row_major_ok && l.c_contiguous)
          return Value::mat(MatF64::view(data, m, p, static_cast<std::int64_t>(p), 1));
        if (l.f_contiguous) return Value::mat(MatF64::view(data, m, p, 1, static_cast<std::int64_t>(m)));
        return Value::mat(MatF64::from_row_major(std::span<const double>(data, m * p), m, p));
      }
      // Strided (sliced, transposed-and-sliced, negative strides): one copy
      // into column-major order, following the strides element by element.
      // In tiles, so that large row-major sources are not read a whole
      // column at a time.
      constexpr std::uint64_t kTile = 64;
      // Tiles are 64x64 at most: a 100x100 source is copied as tiles of 64x64, 64x36, 36x64 and
      // 36x36, each into column-major slots i + j * m.
      std::vector<double> out(m * p);
      for (std::uint64_t j0 = 0; j0 < p; j0 += kTile)
        for (std::uint64_t i0 = 0; i0 < m; i0 += kTile) {
          std::uint64_t j1 = std::min(p, j0 + kTile), i1 = std::min(m, i0 + kTile);
          for (std::uint64_t j = j0; j < j1; ++j)
            for (std::uint64_t i = i0; i < i1; ++i)
              out[i + j * m] = *at(l.data, static_cast<std::int64_t>(i) * l.strides[0] +
                                               static_cast<std::int64_t>(j) * l.strides[1]);
        }
      return Value::mat(MatF64::col_major(m, p, std::move(out)));
    }
    case Node::Form::Map: {
      zarnet_bind::Record rec;
      // Children are converted with row_major_ok false, so nested matrices never get row-major
      // views; a failed conversion or push returns its BindError.
      rec.set_type_name(node.type_name);
      for (std::size_t i = 0; i < node.children.size(); ++i) {
        auto v = convert(node.children[i], false);
        if (!v) return tl::unexpected(std::move(v).error());
        auto pushed = rec.push(node.names[i], std::move(*v));
        if (!pushed) return tl::unexpected(std::move(pushed).error());
      }
      return Value::record(std::move(rec));
    }
    case Node::Form::List: {
      zarnet_bind::value::List items;
      items.reserve(node.children.size());
      for (const Node& c : node.children) {
        auto v = convert(c, false);
        if (!v) return tl::unexpected(std::move(v).error());
        items.push_back(std::move(*v));
      }
      return Value::list(std::move(items));
    }
  }
  // Each of the five forms returns inside the switch, so only a form value outside the enum
  // reaches this.
  zarnet::panic("unknown intake node form");
}

}  // namespace zarnet_py
