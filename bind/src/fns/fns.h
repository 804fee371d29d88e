// The binding entries of the 21 public functions (two registry rows share an
// entry with another: plssvd_fit runs pls3::pls3_fit, plssvd_transform runs
// pls3::pls3_transform), and the helpers the entries share.
//
// Every entry takes the call's Inputs, reads its arguments in registry order,
// runs Inputs::finish, calls the core and returns (result value, warnings).
//
// The registry table (registry.cpp) names the functions declared here; each
// family has its own file (fns/pls1.cpp, fns/pls3.cpp, fns/find_k.cpp,
// fns/inference.cpp, fns/rotate.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bind_error.h"
#include "inputs.h"
#include "mat.h"
#include "registry.h"
#include "value.h"

namespace zarnet_bind::fns {

using registry::EntryOutput;

// The iteration settings of the sparse PLS3 fit that spls3_fit uses when it
// is not given them (their registry default is null); pls3_fit and
// pls3_confirmatory_test have no such parameters and always pass these.
inline constexpr std::uint64_t kPls3MaxIter = 100;
inline constexpr double kPls3Tol = 1e-8;

// (the result as a record value, [warning] or []).
EntryOutput with_warning(value::Record result, std::optional<value::Record> warning);

// A borrowed view of an optional vector argument (weights), none when absent.
std::optional<zarnet::VecView> view_of(const std::optional<value::VecF64>& v);

// The keyword settings that the PLS1 rows of the choice-of-k and inference
// families end with, read in that registry order: pre_standardized (bool),
// seed, verbose (bool), weights (optional vector).
struct Pls1Settings {
  bool pre_standardized = false;
  std::optional<std::uint64_t> seed;
  bool verbose = false;
  std::optional<value::VecF64> weights;
};
BindResult<Pls1Settings> pls1_settings(Inputs& in);

// The Y argument of the PLS3 functions: a 1-D Y is refused with a hint to the
// PLS1 functions; other refusals are "Y {problem}".
BindResult<value::MatF64> pls3_y(Inputs& in);

namespace pls1 {
BindResult<EntryOutput> preprocess(Inputs& in);
BindResult<EntryOutput> pls1_fit(Inputs& in);
BindResult<EntryOutput> pls1_predict(Inputs& in);
BindResult<EntryOutput> spls1_fit(Inputs& in);
}  // namespace pls1

namespace find_k {
BindResult<EntryOutput> pls1_find_k_optimal(Inputs& in);
BindResult<EntryOutput> pls1_find_k_sequence(Inputs& in);
BindResult<EntryOutput> spls1_find_keep_optimal(Inputs& in);
BindResult<EntryOutput> spls1_find_k_optimal(Inputs& in);
BindResult<EntryOutput> spls1_find_k_sequence(Inputs& in);

// What pls1_fit needs of a k mode: the selection record ("FindKOptimalResult"
// or "FindKSequenceResult"), the chosen k (>= 1) and zero or one "rerouted"
// warning.
struct Selection {
  value::Value record;
  std::uint64_t k = 0;
  std::vector<value::Record> warnings;
};

// The k modes of pls1_fit, run strict (a selected k of 0 fails with
// "optimal_no_component" or "sequence_no_rejection"). Failures in order:
// "k='{mode}' requires k_max" when k_max is none (whatever the mode), the
// names of find_k_args, its fields in reading order, "unknown k mode
// '{mode}'; use int, 'optimal', or 'sequence'", then the mode's own checks
// and the core. A none find_k_args counts as an empty record. Nothing is
// computed before the last argument check.
BindResult<Selection> select_k(const zarnet::MatView& X, zarnet::VecView y, std::optional<zarnet::VecView> weights,
                               std::string_view mode, std::optional<std::uint64_t> k_max,
                               const value::Record* find_k_args, bool pre_standardized,
                               std::optional<std::uint64_t> seed);

// Readers of find_k_args; each looks at the first field of a name only, and
// every refusal has code "invalid_args". (Its field names are checked by
// methods::validate_keys under the context "find_k_args".)
// Absent or null: none; text: a copy; else "find_k_args['{name}'] must be a
// string, got {}".
BindResult<std::optional<std::string>> fk_str(const value::Record& fields, std::string_view name);
// "alpha": absent or null: none; else the number, or
// "find_k_args['alpha'] {problem}".
BindResult<std::optional<double>> fk_f64(const value::Record& fields);
// "args": absent or null: nullptr; a record: that record (borrowed); else
// "find_k_args['args'] must be a record of named values, got {}".
BindResult<const value::Record*> fk_args(const value::Record& fields);
}  // namespace find_k

namespace pls3 {
BindResult<EntryOutput> pls3_fit(Inputs& in);  // also plssvd_fit
BindResult<EntryOutput> pls3_transform(Inputs& in);  // also plssvd_transform
BindResult<EntryOutput> spls3_fit(Inputs& in);
}  // namespace pls3

namespace inference {
BindResult<EntryOutput> pls1_confirmatory_test(Inputs& in);
BindResult<EntryOutput> split_nb_gate(Inputs& in);
BindResult<EntryOutput> pls1_perm_null(Inputs& in);
BindResult<EntryOutput> pls3_confirmatory_test(Inputs& in);
BindResult<EntryOutput> pls1_perm_alpha(Inputs& in);
BindResult<EntryOutput> pls1_rotation_stability(Inputs& in);
}  // namespace inference

namespace rotate {
BindResult<EntryOutput> rotate(Inputs& in);
}  // namespace rotate

}  // namespace zarnet_bind::fns
