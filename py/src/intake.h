// Reading host argument values into intake trees, and turning the trees into
// binding values.
//
// `call` reads every argument with `collect` first (this runs all the host
// code the intake needs: imports, type tests, __index__, items(), astype,
// dataclass fields), and only then converts the trees with `convert`, which
// runs no host code. Arrays are held as private views (np::private_view), so
// nothing the host does between the two passes can change the memory layout
// the conversion reads.
#pragma once

#include "python.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bind_error.h"
#include "host.h"
#include "ref.h"
#include "value.h"

namespace zarnet_py {

// The intake tree of one argument value. Owns its children, its texts and
// the references to its arrays; dropping it releases them (with the
// interpreter lock held).
struct Node {
  enum class Form { Value, Array1, Array2, Map, List };

  Form form = Form::Value;
  // Form::Value: None, Bool, I64, U64, F64, Str (owned), IntMap or IntVec.
  zarnet_bind::Value value;
  // Form::Array1 / Array2: a private view of an aligned float64 array of that
  // many dimensions (the given array, or its float64 copy).
  Ref array;
  // Form::Map: the class name of a dataclass instance; none for a mapping.
  std::optional<std::string> type_name;
  // Form::Map: field names, parallel to `children`.
  std::vector<std::string> names;
  // Form::Map and Form::List: the children in order.
  std::vector<Node> children;
};

inline constexpr int kMaxDepth = 32;

// Reads one host value (borrowed) found at `path`, `depth` containers deep.
// Refusals raise ZarnetException ("invalid_argument", "{path} {problem}");
// exceptions of host code run here pass through unchanged.
HostResult<Node> collect(PyObject* obj, const std::string& path, int depth);

// The kinds of value a scalar can be; nullopt when the object is no scalar.
HostResult<std::optional<zarnet_bind::Value>> scalar(PyObject* obj, const std::string& path);

// "the string \"...\"" for a str, else repr(obj), else "a value of type T".
// Never fails and leaves no host error behind.
std::string describe(PyObject* obj);

// __name__ of the object's type, "?" when that cannot be read.
std::string type_name(PyObject* obj);

// Raises ZarnetException "invalid_argument" with "{path} {problem}".
HostError bad(std::string_view path, std::string_view problem);

// The value of an intake tree. `row_major_ok` allows a row-major view of a
// row-major contiguous matrix (only for the top-level arguments X and X_new).
// Borrowed parts point into the arrays held by `node`, so the node must
// outlive the value. Runs no host code.
zarnet_bind::BindResult<zarnet_bind::Value> convert(const Node& node, bool row_major_ok);

}  // namespace zarnet_py
