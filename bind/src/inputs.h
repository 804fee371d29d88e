// Per-call argument access. The registry builds one `Inputs` from the
// completed argument record; the entry reads each argument by name, in the
// order of its registry parameters, through the typed getters, then calls
// `finish`, which refuses a non-null argument that no getter read.
//
// Every getter takes the first entry of its name, marks it used and moves its
// value out (leaving null behind, so a second read sees null); an absent name
// reads as null. A refusal is "{name} {problem}", code "invalid_argument".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bind_error.h"
#include "value.h"

namespace zarnet_bind::inputs {

class Inputs {
 public:
  using Entry = std::pair<std::string, value::Value>;

  // fn_name must outlive the Inputs (a registry name).
  Inputs(std::vector<Entry> entries, std::string_view fn_name);
  // The fields of an argument record, in order (its type name is dropped).
  Inputs(value::Record args, std::string_view fn_name);

  // Required getters: null or absent is refused.
  BindResult<value::MatF64> mat(std::string_view name);
  BindResult<value::VecF64> vec(std::string_view name);
  BindResult<bool> boolean(std::string_view name);  // Value::Bool only
  BindResult<std::uint64_t> usize(std::string_view name);
  BindResult<std::string> string(std::string_view name);  // Value::Str only; an owned copy

  // Optional getters: null or absent gives none.
  // I64 >= 0, U64, whole F64 in [0, 2^53], or a decimal text below 2^64.
  BindResult<std::optional<std::uint64_t>> seed(std::string_view name);
  BindResult<std::optional<value::Record>> opt_record(std::string_view name);
  BindResult<std::optional<std::string>> opt_string(std::string_view name);
  BindResult<std::optional<double>> opt_f64(std::string_view name);
  BindResult<std::optional<value::MatF64>> opt_mat(std::string_view name);
  BindResult<std::optional<value::VecF64>> opt_vec(std::string_view name);
  BindResult<std::optional<std::uint64_t>> opt_usize(std::string_view name);

  // The first entry of that name marked used and its value handed over
  // unconverted (null when absent).
  value::Value take_raw(std::string_view name);

  // Fails with "{fn}() does not use argument '{}' in this call" for the first
  // entry (in entry order) that no getter read and that is not null.
  BindResult<void> finish() const;

  std::string_view fn_name() const noexcept { return fn_name_; }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  bool used(std::size_t i) const noexcept { return used_[i]; }

 private:
  std::vector<Entry> entries_;
  std::vector<bool> used_;
  std::string_view fn_name_;
};

}  // namespace zarnet_bind::inputs

namespace zarnet_bind {
using inputs::Inputs;
}
