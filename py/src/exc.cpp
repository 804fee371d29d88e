/*
 * Creates the module's exception type once, through a OnceCell, and builds instances of it that
 * carry the message as their argument and the code as the attribute `code`. coded_exception only
 * builds the instance. raise_coded sets it as the pending exception; if building it failed, the
 * error from that failure stays in the indicator instead. Both paths return HostError.
 */
#include "exc.h"

#include <string>

#include "base.h"
#include "once.h"

namespace zarnet_py {
namespace {
OnceCell<PyObject> g_exception_type;
}

PyObject* exception_type() {
  return g_exception_type.get([]() -> PyObject* {
    PyObject* t = PyErr_NewExceptionWithDoc("_zarnet.ZarnetException", nullptr, nullptr, nullptr);
    if (t == nullptr) {
      // The interpreter's own reason is appended; the panic text must start
      // with the fixed sentence.
      std::string why;
      PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
      // PyErr_Fetch hands over all three references and clears the indicator, so each one is
      // released here.
      PyErr_Fetch(&type, &value, &tb);
      Ref v = Ref::steal(value);
      Py_XDECREF(type);
      Py_XDECREF(tb);
      if (v) {
        Ref s = Ref::steal(PyObject_Str(v.get()));
        Py_ssize_t n = 0;
        const char* p = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
        if (p != nullptr) why.assign(p, static_cast<std::size_t>(n));
        // Turning the reason into text can fail as well; clearing drops that error so the panic
        // starts with an empty indicator.
        PyErr_Clear();
      }
      zarnet::panic("Failed to initialize new exception type." + (why.empty() ? std::string() : " " + why));
    }
    return t;  // kept for the life of the process
  });
}

Ref str_from(std::string_view text) {
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref coded_exception(std::string_view code, std::string_view message) {
  PyObject* type = exception_type();
  Ref msg = str_from(message);
  if (!msg) return {};
  Ref inst = Ref::steal(PyObject_CallFunctionObjArgs(type, msg.get(), nullptr));
  if (!inst) return {};
  Ref code_str = str_from(code);
  if (!code_str) return {};
  if (PyObject_SetAttrString(inst.get(), "code", code_str.get()) < 0) return {};
  return inst;
}

HostError raise_coded(std::string_view code, std::string_view message) {
  Ref inst = coded_exception(code, message);
  if (inst) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(inst.get())), inst.get());
  return HostError{};
}

}  // namespace zarnet_py
