// Confirmatory signal test of PLS1: does a k-component PLS1 fit of X carry
// signal about y? The contract of the module: the test method with its
// settings, the options the callers fill (the binding layer and the
// sequential tests supply every value; nothing here has a default of its own
// that the test relies on), the result, the split_nb gate and the driver.
//
// Pieces live in core/src/signal_test/:
//   methods.h       the run operation of every method, as the driver calls it
//   driver.cpp      the checks, method resolution, dispatch and interval
//   gate            the split_nb gate's stable rank
//   raw_perm        the permutation test of the pooled cross-validated R²
//   split_nb        the split correlations of split_nb
//   split_nb_nr     the same correlations by the no-refit kernel
//   split_exact     split_exact's route choice and its refitting routes
//   split_exact_nr  split_exact's no-refit route
//   no_refit        the k = 1 split kernel without a refit (both _nr routes)
//   split_refit     the exact refit of one split, every kernel's fallback
//   score_e         the score and e tests
// Shared with other modules, in modules of their own (names in this
// namespace): splits.h (random splits and their standardized halves),
// correlation.h (the guarded correlation and Fisher's z), stream.h (the
// column-block width of streamed passes), cv_fold.h (one cross-validation
// fold) and resample_stats.h (permutation p-value, z-bars, the split_nb
// statistic).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "error.h"
#include "mat.h"
#include "subsample.h"

namespace zarnet::signal_test {

// The methods in the order of their codes.
enum class MethodTag : std::uint8_t { RawPerm = 0, SplitNb = 1, SplitExact = 2, Score = 3, E = 4, Auto = 5 };

inline constexpr std::array<const char*, 6> kMethodNames = {"raw_perm", "split_nb", "split_exact",
                                                            "score",    "e",        "auto"};

inline const char* method_name(MethodTag t) noexcept { return kMethodNames[static_cast<std::size_t>(t)]; }

// A test method with its settings. Which settings a method carries:
//   raw_perm: n_perm, n_folds      split_nb: n_splits, force
//   split_exact: n_perm, n_splits  score, e: none
//   auto: n_perm, n_splits
// Settings a method does not carry stay 0 / false and are never read.
struct TestMethod {
  MethodTag tag = MethodTag::Auto;
  std::uint64_t n_perm = 0;
  std::uint64_t n_folds = 0;
  std::uint64_t n_splits = 0;
  bool force = false;

  static TestMethod raw_perm(std::uint64_t n_perm, std::uint64_t n_folds) {
    return {MethodTag::RawPerm, n_perm, n_folds, 0, false};
  }
  static TestMethod split_nb(std::uint64_t n_splits, bool force) {
    return {MethodTag::SplitNb, 0, 0, n_splits, force};
  }
  static TestMethod split_exact(std::uint64_t n_perm, std::uint64_t n_splits) {
    return {MethodTag::SplitExact, n_perm, 0, n_splits, false};
  }
  static TestMethod score() { return {MethodTag::Score, 0, 0, 0, false}; }
  static TestMethod e() { return {MethodTag::E, 0, 0, 0, false}; }
  static TestMethod auto_(std::uint64_t n_perm, std::uint64_t n_splits) {
    return {MethodTag::Auto, n_perm, 0, n_splits, false};
  }

  const char* name() const noexcept { return method_name(tag); }
  bool operator==(const TestMethod&) const = default;
};

// Options of the PLS1 confirmatory test, in field order.
struct ConfirmatoryTestOptions {
  std::optional<std::uint64_t> seed;  // none: operating-system entropy
  bool ci = false;                    // add the subsample confidence interval
  std::uint64_t n_boot = 0;           // interval setting, read only with ci
  double m_rate = 0.0;                // interval setting, read only with ci
  double level = 0.0;                 // interval setting, read only with ci
  double max_failure_rate = 0.0;      // interval setting, read only with ci
  std::optional<std::uint64_t> keep;  // sparse PLS1: columns kept per component
  TestMethod test_method;             // requested method with its settings
  double max_skip_rate = 0.0;         // interval setting, read only with ci
  bool pre_standardized = false;      // X and y are already standardized
  bool verbose = false;               // carried for the caller; not read by the test
};

// ---------------------------------------------------------------------------
// Data, options and results of the PLS1 confirmatory test.

// The data of one test, in the raw-data form (the only form the test takes).
// Every view is borrowed for the call and never written through.
struct ConfirmatoryInput {
  MatView x;                       // n x p predictors, any strides
  VecView y;                       // response; its length must be n
  std::uint64_t k = 0;             // components of the model under test
  std::optional<VecView> weights;  // observation weights, validated by the test
};

// What a method's run returns on success.
struct MethodResult {
  std::optional<double> rho_hat;  // split_nb's reliability estimate only
  double pvalue = 0.0;
  double statistic = 0.0;
};

// The result, fields in record order. Which optional fields are present, by
// the method that ran:
//   raw_perm     n_perm
//   split_nb     n_splits; rho_hat when unweighted and n_test >= 4;
//                stable_rank unless the method came in already resolved
//   split_exact  n_perm (1000 after a split_nb reroute), n_splits;
//                stable_rank when the gate decided
//   score, e     none
// ci is present exactly when the options ask for it.
struct ConfirmatoryTestOutput {
  double pvalue = 0.0;  // may be NaN (a NaN statistic)
  double statistic = 0.0;
  std::string test_method;  // name of the method that ran
  std::uint64_t k = 0;
  std::optional<std::uint64_t> n_perm;
  std::optional<std::uint64_t> n_splits;
  std::uint64_t seed = 0;  // the resolved seed
  double n_eff = 0.0;      // from the weight check; n when unweighted
  std::optional<double> rho_hat;
  std::optional<double> stable_rank;
  std::optional<subsample::ConfirmatoryCI> ci;
};

// ---------------------------------------------------------------------------
// The split_nb gate.

// resolve_split_nb's verdict: reroute = fires && !force.
struct SplitNbResolution {
  double stable_rank = 0.0;
  bool fires = false;
  bool reroute = false;
};

// The public gate's result, fields in record order.
struct SplitNbGateOutput {
  bool fires = false;
  double stable_rank = 0.0;
  double n_eff = 0.0;
};

// Stable rank ||Z||_F^2 / ||Z||_2^2 of the weighted column standardization Z
// of x (weights renormalized to mean one, rows not multiplied by their square
// roots, constant columns zero), then fires = n_eff < 25 || p < 5 ||
// !(stable_rank >= 3). A NaN stable rank fires; a NaN n_eff does not count as
// below 25. `weights` are normalized weights of length n (or none). For
// p < n, Z is formed; for p >= n only the n x n Gram matrix of Z is built,
// column block by column block. Never fails; draws nothing. Its memory lies
// outside the budget (standardized_stable_rank, signal_test/gate.h: about
// 24 n^2 bytes for p >= n).
SplitNbResolution resolve_split_nb(const MatView& x, std::optional<VecView> weights, bool force, double n_eff);

// The public gate: entry sequence (threads, memory, pool), then: x finite
// (NonFiniteInput), validate_and_normalize_weights (its errors unchanged),
// resolve_split_nb without force.
Result<SplitNbGateOutput> split_nb_gate(const MatView& x, std::optional<VecView> weights);

// auto: split_exact when n_eff < 250 or p < 5, or when small_k and p > 100 n;
// else the gate decides (split_exact when it fires) and its stable rank is
// reported. `method` is MethodTag::SplitExact or MethodTag::SplitNb.
struct AutoResolution {
  MethodTag method = MethodTag::SplitExact;
  std::optional<double> stable_rank;
};
AutoResolution resolve_auto(const MatView& x, std::optional<VecView> weights, bool small_k, double n_eff);

// The permutations a split_nb request runs with when its gate reroutes it
// to split_exact, whatever the request's own settings.
inline constexpr std::uint64_t kReroutedNPerm = 1000;

// The method a request runs with the gate's stable rank when the gate
// decided: auto by resolve_auto (split_exact with auto's n_perm and n_splits,
// split_nb with its n_splits); split_nb by resolve_split_nb, a reroute giving
// split_exact with n_perm kReroutedNPerm and the split_nb's n_splits
// (stable_rank always recorded); any other method as requested, without a
// stable rank. The one resolution of every test that resolves a request (the
// PLS1 and PLS3 tests and the sequential tests); small_k is handed to
// resolve_auto.
struct ResolvedMethod {
  TestMethod method;
  std::optional<double> stable_rank;
};
ResolvedMethod resolve_request(const MatView& x, std::optional<VecView> weights, bool small_k,
                               const TestMethod& requested, double n_eff);

// The PLS1 test's resolution: resolve_request with small_k = k == 1 without
// keep.
ResolvedMethod resolve_method(const MatView& x, std::optional<VecView> weights, std::uint64_t k,
                              std::optional<std::uint64_t> keep, const TestMethod& requested, double n_eff);

// The row rule of a raw_perm cross-validation: n_folds < n. With n_folds >= n
// the folds are leave-one-out (every validation fold a single row with zero
// spread), so the pooled CV R² is undefined.
inline constexpr bool folds_fit_rows(std::uint64_t n_folds, std::uint64_t n) noexcept { return n_folds < n; }

// The training rows of every split of n rows for a k-component model:
// min(max(floor(n/2), k + 2), n - 3) in saturating arithmetic (0 for n < 3).
// Defined for every n and k, so that a route may be chosen from the shapes
// before the split methods refuse an n below k + 5.
inline constexpr std::uint64_t split_train_size(std::uint64_t n, std::uint64_t k) noexcept {
  return std::min(std::max(n / 2, sat_add(k, 2)), sat_sub(n, 3));
}

// split_exact's p-value and statistic from the z-bars of the columns (column
// 0 observed, at least one column): p = perm_pvalue(zbar_0, the rest) (a
// non-finite zbar_0 gives 1), statistic = tanh(zbar_0) (NaN stays NaN), no
// rho_hat. Every split_exact route of PLS1 and PLS3 ends here.
MethodResult split_exact_from_zbars(std::span<const double> zbars);

// split_exact's count rules: n_splits < 2 gives InvalidArgument
// "n_splits must be ≥ 2, got {}"; then, when check_perm, n_perm = 0 gives
// "n_perm must be ≥ 1, got {}".
Result<void> check_split_exact_counts(bool check_perm, std::uint64_t n_perm, std::uint64_t n_splits);

// ---------------------------------------------------------------------------
// The test.

// Entry sequence (threads, memory, pool), then confirmatory_test_impl(input,
// options, false).
Result<ConfirmatoryTestOutput> pls1_confirmatory_test(const ConfirmatoryInput& input,
                                                      const ConfirmatoryTestOptions& options);

// The test's body. Checks, in order (the first failure is returned, nothing
// is computed before the last one):
//   1. y length != n: DimensionMismatch
//   2. X non-finite, then y non-finite: NonFiniteInput
//   3. the requested method's settings (InvalidArgument):
//      raw_perm  n_folds < 2, n_folds >= n, n_perm = 0
//      split_nb  n_splits < 2
//      split_exact, auto  check_split_exact_counts(true, ...)
//   4. k = 0: InvalidArgument "k must be >= 1"; k > p: KExceedsMax
//   5. fit::validate_weights_for_k (its errors unchanged)
//   6. keep: fit::validate_keep; then keep with ci: InvalidArgument
//   7. ci without keep: SubsampleOpts::validate, then resolve_ci_m
// Then, unless method_resolved: auto by resolve_auto, split_nb by the gate
// (a reroute runs split_exact with n_perm 1000 and the same n_splits). Then
// the seed is resolved, the method runs on the root generator, and with ci
// the interval runs on child_rng(next draw of the root generator). With
// method_resolved the method is run as given and stable_rank is absent; an
// unresolved auto then fails with Internal "test_method='auto' reached
// dispatch unresolved" after the seed.
Result<ConfirmatoryTestOutput> confirmatory_test_impl(const ConfirmatoryInput& input,
                                                      const ConfirmatoryTestOptions& options, bool method_resolved);

}  // namespace zarnet::signal_test
