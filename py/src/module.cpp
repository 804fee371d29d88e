// The extension module `_zarnet`: module start-up, `call` and
// `registry_json`.
//
// No C++ exception may leave a function that the interpreter calls: each one
// ends in a catch-all that turns std::bad_alloc into MemoryError and anything
// else into SystemError. Inside `call`, a guard around the body turns a
// broken invariant into the module's own "internal" error instead.
#include "python.h"

#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base.h"
#include "exc.h"
#include "intake.h"
#include "registry.h"
#include "to_py.h"

namespace zarnet_py {
namespace {

using zarnet_bind::BindError;
using zarnet_bind::Record;
using zarnet_bind::Value;

// Raises the exception of a binding error: code, message and one attribute
// per detail field (converted like results). A failure while building the
// attributes is raised instead.
HostError raise_bind_error(BindError&& err, PyObject* make_result) {
  Ref inst = coded_exception(err.code(), err.message());
  if (!inst) return HostError{};
  for (auto& [name, val] : err.detail().fields_mut()) {
    Ref obj = to_py(std::move(val), make_result);
    if (!obj) return HostError{};
    Ref key = str_from(name);
    if (!key) return HostError{};
    if (PyObject_SetAttr(inst.get(), key.get(), obj.get()) < 0) return HostError{};
  }
  PyErr_SetObject(exception_type(), inst.get());
  return HostError{};
}

using Intake = std::vector<std::pair<std::string, Node>>;

// Reads every argument into its intake tree, in dictionary order.
HostResult<void> intake_pass(PyObject* arguments, Intake& out) {
  const Py_ssize_t size = PyDict_Size(arguments);
  out.reserve(static_cast<std::size_t>(size));
  Py_ssize_t pos = 0, seen = 0;
  PyObject *bkey = nullptr, *bval = nullptr;
  for (;;) {
    // Host code run by the intake may change the dictionary; reading on
    // would give entries twice or not at all.
    if (PyDict_Size(arguments) != size) zarnet::panic("dictionary changed size during iteration");
    if (!PyDict_Next(arguments, &pos, &bkey, &bval)) break;
    if (++seen > size) zarnet::panic("dictionary keys changed during iteration");
    // PyDict_Next lends its references; the intake below runs host code.
    Ref key = Ref::borrow(bkey);
    Ref val = Ref::borrow(bval);
    const char* text = nullptr;
    Py_ssize_t len = 0;
    if (PyUnicode_Check(key.get())) {
      text = PyUnicode_AsUTF8AndSize(key.get(), &len);
      if (text == nullptr) PyErr_Clear();
    }
    if (text == nullptr) return tl::unexpected(raise_coded("invalid_argument", "argument names must be strings, got " + describe(key.get())));
    std::string name(text, static_cast<std::size_t>(len));
    auto node = collect(val.get(), name, 0);
    if (!node) return host_error();
    out.emplace_back(std::move(name), std::move(*node));
  }
  return {};
}

// Steps of one call after argument binding: intake, conversion, the
// registry call, and the conversion of the outcome to host objects. The
// intake trees (and with them the array views that borrowed values point
// into) live until the outcome has been converted.
Ref call_body(std::string_view name, PyObject* arguments, PyObject* make_result) {
  Intake intake;
  if (!intake_pass(arguments, intake)) return {};

  Record record;
  for (const auto& [key, node] : intake) {
    auto v = convert(node, key == "X" || key == "X_new");
    if (!v) {
      raise_bind_error(std::move(v).error(), make_result);
      return {};
    }
    auto pushed = record.push(key, std::move(*v));
    if (!pushed) {
      raise_bind_error(std::move(pushed).error(), make_result);
      return {};
    }
  }

  auto out = zarnet_bind::registry::call(name, std::move(record));
  if (!out) {
    raise_bind_error(std::move(out).error(), make_result);
    return {};
  }
  Ref result = to_py(std::move(out->first), make_result);
  if (!result) return {};
  Ref warnings = Ref::steal(PyList_New(0));
  if (!warnings) return {};
  for (Record& w : out->second) {
    Ref obj = to_py(Value::record(std::move(w)), make_result);
    if (!obj || PyList_Append(warnings.get(), obj.get()) < 0) return {};
  }
  Ref pair = Ref::steal(PyTuple_New(2));
  if (!pair) return {};
  PyTuple_SetItem(pair.get(), 0, result.release());
  PyTuple_SetItem(pair.get(), 1, warnings.release());
  return pair;
}

// The panic guard of `call`.
Ref guarded_call(std::string_view name, PyObject* arguments, PyObject* make_result) {
  try {
    return call_body(name, arguments, make_result);
  } catch (const std::bad_alloc&) {
    PyErr_Clear();
    PyErr_NoMemory();
  } catch (...) {
    // The panic's own text is not shown: it may describe internals, and the
    // function name is what the caller can act on.
    PyErr_Clear();
    raise_coded("internal", "panic in the Python seam while running " + std::string(name));
  }
  return {};
}

constexpr const char* kParamNames[3] = {"name", "arguments", "make_result"};

// Binds (name, arguments, make_result) from positional and keyword
// arguments; false with a TypeError (or the encoding error of `name`).
bool bind_call_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* out[3]) {
  if (nargs > 3) {
    PyErr_Format(PyExc_TypeError, "call() takes at most 3 arguments (%zd given)", nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < 3; ++i) out[i] = i < nargs ? args[i] : nullptr;
  Py_ssize_t nkw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* kw = PyTuple_GetItem(kwnames, k);
    if (kw == nullptr) return false;
    int idx = -1;
    for (int i = 0; i < 3; ++i)
      if (PyUnicode_Check(kw) && PyUnicode_CompareWithASCIIString(kw, kParamNames[i]) == 0) idx = i;
    if (idx < 0) {
      PyErr_Format(PyExc_TypeError, "call() got an unexpected keyword argument '%S'", kw);
      return false;
    }
    if (idx < nargs) {
      PyErr_Format(PyExc_TypeError, "argument for call() given by name ('%s') and position (%d)", kParamNames[idx],
                   idx + 1);
      return false;
    }
    out[idx] = args[nargs + k];
  }
  for (int i = 0; i < 3; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "call() missing required argument '%s' (pos %d)", kParamNames[i], i + 1);
      return false;
    }
  }
  if (!PyUnicode_Check(out[0])) {
    PyErr_Format(PyExc_TypeError, "call() argument 'name' must be str, not %s", type_name(out[0]).c_str());
    return false;
  }
  if (!PyDict_Check(out[1])) {
    PyErr_Format(PyExc_TypeError, "call() argument 'arguments' must be dict, not %s", type_name(out[1]).c_str());
    return false;
  }
  return true;
}

void raise_system_error(const char* where) noexcept {
  PyErr_Clear();
  PyErr_Format(PyExc_SystemError, "unexpected C++ exception in _zarnet.%s", where);
}

extern "C" PyObject* zarnet_call(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) noexcept {
  try {
    PyObject* bound[3];
    if (!bind_call_args(args, nargs, kwnames, bound)) return nullptr;
    Py_ssize_t len = 0;
    const char* name = PyUnicode_AsUTF8AndSize(bound[0], &len);
    if (name == nullptr) return nullptr;
    // `bound` borrows from the caller's argument vector, which outlives this
    // call; `name` lives as long as the str object.
    Ref out = guarded_call(std::string_view(name, static_cast<std::size_t>(len)), bound[1], bound[2]);
    return out.release();
  } catch (const std::bad_alloc&) {
    PyErr_Clear();
    PyErr_NoMemory();
  } catch (...) {
    raise_system_error("call");
  }
  return nullptr;
}

extern "C" PyObject* zarnet_registry_json(PyObject* /*module*/, PyObject* /*unused*/) noexcept {
  try {
    std::string text = zarnet_bind::registry::registry_json();
    return str_from(text).release();
  } catch (const std::bad_alloc&) {
    PyErr_Clear();
    PyErr_NoMemory();
  } catch (const zarnet::Panic& p) {
    PyErr_Clear();
    PyErr_Format(PyExc_SystemError, "_zarnet.registry_json panicked: %s", p.what());
  } catch (...) {
    raise_system_error("registry_json");
  }
  return nullptr;
}

constexpr const char kCallDoc[] =
    "call(name, arguments, make_result)\n"
    "--\n"
    "\n"
    "Run the public function `name`. `arguments` is a dict of its parameters\n"
    "by name; `make_result(type_name, fields)` builds each result object.\n"
    "Returns `(result, warnings)`, `warnings` a list of dicts that each hold\n"
    "`kind` and `message`.\n"
    "\n"
    "`zarnet_bind::call` turns a panic under it into an `internal` error;\n"
    "the guard here does the same for a panic in the conversion on either\n"
    "side, which would otherwise surface as the interface's own panic error.";

constexpr const char kRegistryJsonDoc[] =
    "registry_json()\n"
    "--\n"
    "\n"
    "The function registry and the result types as JSON.";

PyMethodDef g_call_def = {
    "call",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&zarnet_call)),
    METH_FASTCALL | METH_KEYWORDS,
    kCallDoc,
};

PyMethodDef g_registry_json_def = {
    "registry_json",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&zarnet_registry_json)),
    METH_NOARGS,
    kRegistryJsonDoc,
};

// Appends `name` to the module's __all__ (created when missing), then sets
// the attribute.
HostResult<void> add_attribute(PyObject* module, const char* name, Ref value) {
  if (!value) return host_error();
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return host_error();
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return host_error();
  } else if (!PyList_Check(all.get())) {
    PyErr_Format(PyExc_TypeError, "__all__ of the module must be a list, not %s", type_name(all.get()).c_str());
    return host_error();
  }
  Ref name_str = Ref::steal(PyUnicode_FromString(name));
  if (!name_str || PyList_Append(all.get(), name_str.get()) < 0) return host_error();
  if (PyObject_SetAttrString(module, name, value.get()) < 0) return host_error();
  return {};
}

HostResult<void> exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "_zarnet can only be executed on a module, not %s", type_name(module).c_str());
    return host_error();
  }
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return host_error();
  if (!add_attribute(module, "ZarnetException", Ref::borrow(exception_type()))) return host_error();
  if (!add_attribute(module, "call", Ref::steal(PyCMethod_New(&g_call_def, module, modname.get(), nullptr))))
    return host_error();
  if (!add_attribute(module, "registry_json",
                     Ref::steal(PyCMethod_New(&g_registry_json_def, module, modname.get(), nullptr))))
    return host_error();
  return {};
}

extern "C" int zarnet_ext(PyObject* module) noexcept {
  try {
    return exec_module(module) ? 0 : -1;
  } catch (const std::bad_alloc&) {
    PyErr_Clear();
    PyErr_NoMemory();
  } catch (const zarnet::Panic& p) {
    PyErr_Clear();
    PyErr_Format(PyExc_SystemError, "_zarnet module execution panicked: %s", p.what());
  } catch (...) {
    raise_system_error("module execution");
  }
  return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&zarnet_ext)},
    {0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_zarnet",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace zarnet_py

PyMODINIT_FUNC PyInit__zarnet(void) { return PyModuleDef_Init(&zarnet_py::g_module_def); }
