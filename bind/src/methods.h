// Method texts and args records: the confirmatory test method with its
// settings, the varimax settings, the keep-sweep options, the scores choice of
// the PLS3 transform and the settings of the two modes of the choice of k.
// Every key of an args record is checked against the keys the chosen method
// accepts; every setting has a default. Every failure has code "invalid_args"
// and an empty detail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "bind_error.h"
#include "find_k.h"
#include "pls3.h"
#include "rotate.h"
#include "signal_test.h"
#include "value.h"

namespace zarnet_bind::methods {

using zarnet::signal_test::MethodTag;
using zarnet::signal_test::TestMethod;

// Exact, case-sensitive; else "unknown method: {}".
BindResult<MethodTag> parse_method(std::string_view text);

// Every field name of args (none passes) must be one of keys; else
// "{context} does not accept arg '{}'; allowed: ['a', 'b']".
BindResult<void> validate_keys(std::string_view context, const value::Record* args,
                               std::span<const std::string_view> keys);

// The first field of that name converted as a count (default when args is
// none, the field absent or null); else "args['{key}'] for {context} {problem}".
BindResult<std::uint64_t> arg_usize(const value::Record* args, std::string_view context, std::string_view key,
                                    std::uint64_t def);
// The same for a bool (Value::Bool only).
BindResult<bool> arg_bool(const value::Record* args, std::string_view context, std::string_view key, bool def);

// test_method and its settings: raw_perm {n_perm 1000, n_folds 5}, split_nb
// {n_splits 50, force false}, split_exact and auto {n_perm 1000, n_splits 50},
// score and e no settings. Context "test_method='{text}'".
BindResult<TestMethod> confirmatory_args(std::string_view test_method, const value::Record* args);

// Only "auto", "split_nb" and "split_exact"; else "test_method='{}' is not
// available for pls3_confirmatory_test; allowed: ['split_exact', 'split_nb', 'auto']".
BindResult<TestMethod> pls3_confirmatory_args(std::string_view test_method, const value::Record* args);

// Context "method='varimax'": max_iter 50, tol 1e-8, kaiser_normalize true.
BindResult<zarnet::rotate::VarimaxArgs> varimax_args(const value::Record* args);

// Context "method='keep_optimal'": n_folds 5.
BindResult<zarnet::find_k::FindKeepOptimalOptions> keep_optimal_opts(const value::Record* args,
                                                                     std::optional<std::uint64_t> seed, bool verbose);

// "x_scores", "y_scores", "both"; else
// "unknown which: {}; allowed: ['x_scores', 'y_scores', 'both']".
BindResult<zarnet::pls3::Which> which(std::string_view text);

// The per-key check of the optimal mode: when args holds a non-null field of
// that name, a diagnostic must be set ("args['{}'] requires diagnostic to be
// set") and be one of `accepted` ("args['{}'] only valid for {label}").
BindResult<void> check_diagnostic_key(const value::Record* args, std::optional<MethodTag> diagnostic,
                                      std::string_view key, std::span<const MethodTag> accepted,
                                      std::string_view label);

// The settings of mode "optimal", in the order they are checked: the selector
// ("r2_se", "r2_max", "bic"; else "unknown selector: {}"), the diagnostic
// (none or a method text), the keys n_folds / n_perm / n_splits / force under
// "method='optimal'", n_folds (5; refused with a non-null value under bic),
// the per-key diagnostic checks of n_perm, n_splits and force, then n_perm
// (1000), n_splits (50) and force (false, context "diagnostic='split_nb'").
BindResult<zarnet::find_k::FindKOptimalOptions> find_k_optimal_opts(std::string_view selector,
                                                                    std::optional<std::string_view> diagnostic,
                                                                    const value::Record* args,
                                                                    std::optional<std::uint64_t> seed,
                                                                    bool pre_standardized, bool verbose);

// The settings of mode "sequence": the method (score refused with
// "test_method='score' has no sequential variant"), its keys under
// "method='sequence'" (raw_perm n_perm; split_nb n_splits, force; split_exact
// and auto n_perm, n_splits; e none), alpha (0.05 when none; outside
// (0, 1), NaN and infinities included: "alpha must satisfy 0 < alpha < 1,
// got {}"), then n_perm
// (1000), n_splits (50) and force (false) under "test_method='{text}'".
BindResult<zarnet::find_k::FindKSequenceOptions> find_k_sequence_opts(std::string_view test_method,
                                                                      std::optional<double> alpha,
                                                                      const value::Record* args,
                                                                      std::optional<std::uint64_t> seed,
                                                                      bool pre_standardized, bool verbose);

// A pointer to the record inside an optional args value (nullptr for none).
inline const value::Record* ptr(const std::optional<value::Record>& r) { return r ? &*r : nullptr; }

}  // namespace zarnet_bind::methods
