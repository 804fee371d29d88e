// Error plumbing for code that calls into the host interpreter.
//
// A failed host call leaves its exception in the interpreter's error
// indicator. Functions of this module that may fail that way return
// `HostResult<T>`: the value, or `HostError`, which only says "the indicator
// is set"; the exception itself stays where the interpreter put it until the
// entry function returns null to the interpreter.
#pragma once

#include "python.h"

#include <new>

#include <tl/expected.hpp>

namespace zarnet_py {

struct HostError {};

template <class T>
using HostResult = tl::expected<T, HostError>;

inline tl::unexpected<HostError> host_error() noexcept { return tl::unexpected<HostError>(HostError{}); }

// For a host call whose failure is otherwise a broken invariant (a module of
// the interpreter that must import): when the interpreter ran out of memory,
// clears the indicator and throws std::bad_alloc, which the call's guard
// turns into MemoryError; otherwise returns and leaves the indicator as is.
inline void throw_if_out_of_memory() {
  if (PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_MemoryError)) {
    PyErr_Clear();
    throw std::bad_alloc();
  }
}

}  // namespace zarnet_py
