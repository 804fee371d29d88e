// Error plumbing for code that calls into the host interpreter.
//
// A failed host call leaves its exception in the interpreter's error
// indicator. Functions of this module that may fail that way return
// `HostResult<T>`: the value, or `HostError`, which only says "the indicator
// is set"; the exception itself stays where the interpreter put it until the
// entry function returns null to the interpreter.
#pragma once

#include <tl/expected.hpp>

namespace zarnet_py {

struct HostError {};

template <class T>
using HostResult = tl::expected<T, HostError>;

inline tl::unexpected<HostError> host_error() noexcept { return tl::unexpected<HostError>(HostError{}); }

}  // namespace zarnet_py
