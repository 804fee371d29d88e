// The static registry of the 21 public functions, the dispatcher `call` and
// the JSON description of the registry and of the result types.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bind_error.h"
#include "inputs.h"
#include "value.h"

namespace zarnet_bind::registry {

// What a binding entry returns: the result value and its warning records (no
// warning or one "rerouted" record), in that order.
using EntryOutput = std::pair<value::Value, std::vector<value::Record>>;
using EntryFn = BindResult<EntryOutput> (*)(inputs::Inputs&);

enum class ParamKind : std::uint8_t { Mat, Vec, VecOrMat, Int, Seed, Float, Bool, Str, KOrMode, Args, Model, ModelOrMat };

// "mat", "vec", "vec_or_mat", "int", "seed", "float", "bool", "str",
// "k_or_mode", "args", "model", "model_or_mat".
const char* kind_word(ParamKind k) noexcept;

struct ParamDefault {
  enum class Tag : std::uint8_t { Required, Null, Bool, Int, Str };
  Tag tag = Tag::Required;
  bool b = false;
  std::int64_t i = 0;
  const char* s = nullptr;

  static constexpr ParamDefault required() { return {Tag::Required, false, 0, nullptr}; }
  static constexpr ParamDefault null() { return {Tag::Null, false, 0, nullptr}; }
  static constexpr ParamDefault boolean(bool v) { return {Tag::Bool, v, 0, nullptr}; }
  static constexpr ParamDefault integer(std::int64_t v) { return {Tag::Int, false, v, nullptr}; }
  static constexpr ParamDefault text(const char* v) { return {Tag::Str, false, 0, v}; }

  bool is_required() const noexcept { return tag == Tag::Required; }
  // The default as a value (None for Null; never called for Required).
  value::Value to_value() const;
};

struct ParamDescriptor {
  const char* name;
  ParamDefault default_value;
  ParamKind kind;
  bool keyword_only;
};

// The rows of parameters whose default an entry applies a second time:
// pls1_fit's find_k_args carries the selector of mode "optimal" and the
// test_method of mode "sequence", and fills an absent one from the row of the
// find-k functions, so that both ways of choosing k start from one default.
inline constexpr ParamDescriptor kSelectorParam = {"selector", ParamDefault::text("r2_se"), ParamKind::Str, true};
inline constexpr ParamDescriptor kSequenceTestMethodParam = {"test_method", ParamDefault::text("auto"),
                                                             ParamKind::Str, true};

struct FunctionDescriptor {
  const char* name;
  std::span<const ParamDescriptor> params;
  std::span<const char* const> result_types;
  EntryFn entry;
};

// The 21 rows in registry order.
std::span<const FunctionDescriptor> functions() noexcept;
// Exact, case-sensitive lookup; nullptr when unknown.
const FunctionDescriptor* find(std::string_view name) noexcept;

// Runs a public function: unknown function, unexpected and missing arguments
// are refused; null and absent arguments take their defaults; the entry runs
// under the panic guard (any exception other than std::bad_alloc becomes
// "panic in {name}: {text}", code "internal"; std::bad_alloc passes through,
// and std::length_error — a container asked for more elements than it can
// address — and the task runtime's failure to start a worker thread pass
// through as std::bad_alloc).
BindResult<EntryOutput> call(std::string_view name, value::Record arguments);

// Same dispatch with an explicit table (for tests of the dispatcher).
BindResult<EntryOutput> call_in(std::span<const FunctionDescriptor> table, std::string_view name,
                                value::Record arguments);

// The JSON description of every function and result type; same text at every
// call.
std::string registry_json();

// A JSON string literal, quotes included: \" \\ \n escaped, other characters
// below 0x20 as \u00xx, everything else copied as it is.
std::string json_str(std::string_view text);

}  // namespace zarnet_bind::registry
