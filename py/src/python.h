// The interpreter's header, always seen through the stable interface of
// Python 3.11 so the module is one abi3 binary for every later interpreter.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
