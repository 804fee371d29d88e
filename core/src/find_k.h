// Choice of k and of keep: the options the binding layer fills completely
// (the core has no defaults of its own) and the score maps the selections
// report. The options of the sequential per-component tests that the choice
// of k fills live in sequential.h.
//
// The module's pieces live in core/src/find_k/: cross-validated scoring of
// candidates (cv_scoring.h), the selection rules with BIC (rules.h), the
// keep-grid sweep of sparse PLS1 (keep_sweep.h), the checks every entry runs
// first (entry_checks.h), the optimal mode with its diagnostic (optimal.cpp)
// and the sequence mode (sequence.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "mat.h"
#include "sequential.h"
#include "signal_test.h"

namespace zarnet::find_k {

enum class Selector : std::uint8_t { R2Se = 0, R2Max = 1, Bic = 2 };

inline constexpr std::array<const char*, 3> kSelectorNames = {"r2_se", "r2_max", "bic"};

// A score per candidate (k, or keep in the keep sweep), iterated in ascending
// key order; NaN and infinite values are kept as they are.
using ScoreMap = std::map<std::uint64_t, double>;

// Mode "optimal": cross-validation or BIC, with an optional diagnostic.
struct FindKOptimalOptions {
  std::optional<std::uint64_t> seed;  // none: operating-system entropy
  std::uint64_t n_folds = 0;          // requested folds; not read by BIC
  std::uint64_t n_perm = 0;           // the diagnostic's raw_perm / split_exact permutations
  std::uint64_t n_splits = 0;         // the diagnostic's split_nb / split_exact splits
  bool force = false;                 // the diagnostic's split_nb runs even when its gate fires
  bool pre_standardized = false;      // handed to the diagnostic sequence only
  bool verbose = false;               // handed to the diagnostic sequence only
  Selector selector = Selector::R2Se;
  std::optional<signal_test::MethodTag> diagnostic;  // none: no diagnostic
};

// Mode "sequence": sequential per-component tests at level alpha.
struct FindKSequenceOptions {
  std::optional<std::uint64_t> seed;
  double alpha = 0.0;
  std::uint64_t n_perm = 0;    // raw_perm, split_exact and auto
  std::uint64_t n_splits = 0;  // split_nb, split_exact and auto
  bool force = false;          // split_nb runs even when its gate fires
  bool pre_standardized = false;
  bool verbose = false;
  signal_test::MethodTag test_method = signal_test::MethodTag::Auto;  // never score
};

// What the optimal mode returns (fields in the order of its public record).
struct FindKOptimalOutput {
  std::uint64_t k_star = 0;  // 0 when the full-data fit extracts no component (maps then empty)
  std::string selector;      // "r2_se", "r2_max" or "bic"
  std::optional<ScoreMap> cv_scores;     // r2_se and r2_max
  std::optional<ScoreMap> cv_scores_se;  // r2_se only
  std::optional<ScoreMap> bic_scores;    // bic only
  // Absent without a diagnostic; with one: empty when k_star = 0, else the
  // k_star p-values of the diagnostic sequence, component 1 first.
  std::optional<std::vector<double>> pvalues;
  std::optional<std::string> diagnostic;  // name of the method the diagnostic ran
  std::uint64_t seed = 0;                 // the resolved seed of the call
  double n_eff = 0.0;                     // effective sample size of the weights check
  std::optional<double> stable_rank;      // when the diagnostic consulted the split_nb gate
};

// What the sequence mode returns (fields in the order of its public record).
struct FindKSequenceOutput {
  std::uint64_t k_star = 0;     // last component rejected at alpha; 0 when none was
  std::vector<double> pvalues;  // k_max entries; NaN where no test ran (or a test gave NaN)
  std::string test_method;      // "raw_perm", "split_nb", "split_exact" or "e"
  double alpha = 0.0;           // the options' alpha, unchanged
  std::uint64_t seed = 0;       // the seed the sequence resolved
  double n_eff = 0.0;           // effective sample size of the weights check
  std::optional<double> stable_rank;  // when the sequence consulted the split_nb gate
};

// The keep-grid sweep of sparse PLS1.
struct FindKeepOptimalOptions {
  std::optional<std::uint64_t> seed;  // none: operating-system entropy
  std::uint64_t n_folds = 0;          // requested fold count
  bool verbose = false;               // one progress line on standard error
};

// What the keep sweep returns (fields in the order of its public record).
struct FindKeepOptimalOutput {
  std::uint64_t keep_star = 0;         // 0 when the dense one-component check fit finds no component
  std::uint64_t k = 0;                 // the k of the call
  ScoreMap cv_scores;                  // mean cross-validated R^2 per keep; empty when keep_star = 0
  ScoreMap cv_scores_se;               // its standard error; empty when keep_star = 0
  std::vector<std::uint64_t> keep_grid;  // the swept grid; empty when keep_star = 0
  std::uint64_t seed = 0;              // the resolved seed
  double n_eff = 0.0;                  // effective sample size of the weights check
};

// The keep grid for p columns: the powers of two 1, 2, 4, ... strictly below
// p, then p itself; [p] for p < 2.
std::vector<std::uint64_t> keep_grid(std::uint64_t p);

// Chooses keep for sparse PLS1 at a fixed k by cross-validated R^2 over
// keep_grid(p) and the one-standard-error rule (the sparsest adequate keep).
// X is n x p (any strides), y has n entries, weights (optional) n entries;
// nothing is written to them. Runs behind fit::run_entry.
//
// Errors, in order: the entry sequence (settings, pool); DimensionMismatch;
// InvalidArgument "k must be >= 1"; KExceedsMax (k, p); NonFiniteInput for
// X, then for y; the errors of fit::validate_weights_for_k; Internal "OS
// entropy unavailable: {}"; then (after the progress line, when verbose) the
// leave-one-out refusal of the fold count; then the engine's errors, the
// first in fold order and then keep order.
//
// With verbose, one line goes to standard error before the fold count is
// tested: "spls1_find_keep_optimal: sweeping keep grid [1, 2, 4, 8, 13] at
// fixed k=2".
Result<FindKeepOptimalOutput> spls1_find_keep_optimal(const MatView& x, VecView y, std::uint64_t k,
                                                      std::optional<VecView> weights,
                                                      const FindKeepOptimalOptions& opts);

// Choice of k for PLS1 (pls1_*) and sparse PLS1 (spls1_*, keep columns per
// component). X is n x p (any strides), y has n entries, weights (optional)
// n entries; nothing is written to them, and no work starts before the
// argument checks (steps 1 to 8 below) pass. Each runs its body behind
// fit::run_entry.
//
// Optimal: k by select_cv ("r2_se", "r2_max"; the one fold shuffle drawn
// from the root generator) or select_bic ("bic", no draw). With a diagnostic
// and k_star >= 1, the sequential tests run on components 1..k_star with
// alpha 0.05, every component tested, seeded by the next next_u64 of the root
// generator after the selection. With k_star = 0 no test runs: pvalues is
// empty, and a split_nb diagnostic still consults its gate for the method
// name and the stable rank.
//
// Sequence: the sequential tests with test_all off; k_star 0 when no
// component rejects. Refits are never strict.
//
// Errors, in order (the first failure is returned):
//   1. the entry sequence: ZARNET_NUM_THREADS, ZARNET_MEMORY_BUDGET, pool
//   2. spls1 forms: keep = 0 (InvalidArgument "keep must be >= 1 (keep=0
//      would produce an empty component)"), keep > p ("keep={} exceeds
//      n_features={}"); keep = p runs exactly as the pls1 form
//   3. rows of X != length of y: DimensionMismatch
//   4. k_max = 0: InvalidArgument "k_max must be >= 1"; k_max > p:
//      KExceedsMax (k_max, p)
//   5. optimal only, the diagnostic: auto ("diagnostic does not accept
//      'auto'"), score ("score has no sequential variant"), raw_perm with
//      n <= 5 ("diagnostic='raw_perm' uses 5-fold CV and needs n > 5 ...")
//   6. X, then y non-finite: NonFiniteInput. Placed here, just before the
//      weights, as in the other operations of the module; no other step of
//      the order moves
//   7. fit::validate_weights_for_k(weights, n, k_max)
//   8. sequence only, the method: score ("test_method='score' has no
//      sequential variant"); auto: check_split_exact_counts(true, n_perm,
//      n_splits), then force ("force applies to test_method='split_nb'
//      only, not 'auto'"). C++ callers get this refusal of score here; the
//      binding refuses score earlier
//   9. optimal: the seed (Internal "OS entropy unavailable: {}"), then the
//      selection's errors
//  10. the sequence's errors (sequential.h), the seed's among them
Result<FindKOptimalOutput> pls1_find_k_optimal(const MatView& x, VecView y, std::uint64_t k_max,
                                               std::optional<VecView> weights, const FindKOptimalOptions& opts);
Result<FindKOptimalOutput> spls1_find_k_optimal(const MatView& x, VecView y, std::uint64_t k_max,
                                                std::uint64_t keep, std::optional<VecView> weights,
                                                const FindKOptimalOptions& opts);
Result<FindKSequenceOutput> pls1_find_k_sequence(const MatView& x, VecView y, std::uint64_t k_max,
                                                 std::optional<VecView> weights, const FindKSequenceOptions& opts);
Result<FindKSequenceOutput> spls1_find_k_sequence(const MatView& x, VecView y, std::uint64_t k_max,
                                                  std::uint64_t keep, std::optional<VecView> weights,
                                                  const FindKSequenceOptions& opts);

// The bodies, on whatever thread the entry chose; keep none = dense PLS1.
Result<FindKOptimalOutput> find_k_optimal_impl(const MatView& x, VecView y, std::uint64_t k_max,
                                               std::optional<std::uint64_t> keep, std::optional<VecView> weights,
                                               const FindKOptimalOptions& opts);
Result<FindKSequenceOutput> find_k_sequence_impl(const MatView& x, VecView y, std::uint64_t k_max,
                                                 std::optional<std::uint64_t> keep, std::optional<VecView> weights,
                                                 const FindKSequenceOptions& opts);

}  // namespace zarnet::find_k
