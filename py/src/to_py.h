// Binding values to host objects.
#pragma once

#include "python.h"

#include "ref.h"
#include "value.h"

namespace zarnet_py {

// Consumes `v` and gives a new host object, or null with a host error set.
// Owned vectors and row-major matrices become NumPy arrays over their own
// buffers (no copy); other matrices are copied once into row-major order;
// borrowed vectors are copied into NumPy-allocated arrays. A typed record
// becomes make_result(type_name, fields_dict), nested typed records first.
Ref to_py(zarnet_bind::Value&& v, PyObject* make_result);

}  // namespace zarnet_py
