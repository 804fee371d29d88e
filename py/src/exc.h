// The module's exception type `_zarnet.ZarnetException` and its one maker.
#pragma once

#include "python.h"

#include <string_view>

#include "host.h"
#include "ref.h"

namespace zarnet_py {

// The type object (borrowed; it lives until the process ends), created on
// first use. Panics with "Failed to initialize new exception type." when the
// interpreter refuses to create it.
PyObject* exception_type();

// A new ZarnetException instance: the message as its only argument, the code
// as its attribute `code`. Null with a host error when that fails.
Ref coded_exception(std::string_view code, std::string_view message);

// Raises coded_exception(code, message) (or the failure to make it).
HostError raise_coded(std::string_view code, std::string_view message);

// A host str from UTF-8 text; null with a host error when it is not UTF-8.
Ref str_from(std::string_view text);

}  // namespace zarnet_py
