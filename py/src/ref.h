// The one owner type for references to host objects.
//
// Every PyObject* this module keeps is held by a `Ref`, so that reference
// counts are balanced on every way out of a function, early returns and C++
// exceptions included. A `Ref` must be created, copied and destroyed only
// while the calling thread holds the interpreter lock (the module never
// releases it while a `Ref` is alive, see once.h).
#pragma once

#include "python.h"

#include <utility>

namespace zarnet_py {

class Ref {
 public:
  Ref() noexcept = default;

  // Takes over a new reference (the result of an API call that returns one);
  // null stays null, so `Ref::steal(PyXxx_New(...))` can be tested afterwards.
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  // Gives up ownership: the caller now holds the reference.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace zarnet_py
