// The run operations of the test methods, as the driver dispatches to them:
// one per method, two for split_exact (the no-refit route and the refitting
// ones), each with what it draws and what it returns.
// Every run receives the checked data (normalized weights, validated keep)
// and, when it draws, the root generator of the test, from which it draws
// exactly what its method prescribes (the driver draws the interval's seed
// from the same generator afterwards).
#pragma once

#include <cstdint>
#include <optional>

#include "error.h"
#include "mat.h"
#include "rng.h"
#include "routes.h"
#include "signal_test.h"

namespace zarnet::signal_test {

// The checked data of one test, shared by every method.
struct MethodData {
  MatView x;                       // n x p predictors
  VecView y;                       // n responses
  std::uint64_t k = 0;             // 1 <= k <= p
  std::optional<VecView> weights;  // normalized weights (sum n); absent when unweighted or all equal
  std::optional<std::uint64_t> keep;  // validated: 1 <= keep <= p
  bool pre_standardized = false;
};

// ---- raw_perm (its draws, routes, fold pass and pooling: raw_perm.h) ----

// The whole test: raw_perm_draws, raw_perm_route on the folds, the folds'
// columns (raw_perm_dual or raw_perm_refit) and pool_cv_r2; pvalue and
// statistic of the pooled R², no rho_hat. data.x has n rows,
// 2 <= n_folds < n, n_perm >= 1 (the driver's checks). n_cols =
// n_perm + 1 (saturating) is not capped: the buffers it sizes may fail to
// allocate (std::bad_alloc).
// Not charged to the memory budget: the n_perm child seeds and, on the Dual
// route, the n x n_cols response matrix.
Result<MethodResult> run_raw_perm(const MethodData& data, std::uint64_t n_perm, std::uint64_t n_folds, rng::Rng& g);

// ---- split_nb (the split correlations: split_nb.h) ----

// split_nb: B = n_splits >= 2 splits (B child seeds from g), the test-half
// correlations, nb_test, and rho_hat when unweighted. Fails only with the
// "too small" error of the split sizes.
Result<MethodResult> run_split_nb(const MethodData& data, std::uint64_t n_splits, rng::Rng& g);

// ---- split_exact (the route choice and the refitting routes: split_exact.h;
// the no-refit route: split_exact_nr.h) ----

// How the split_exact test computes its columns: NoRefit (k = 1 without
// keep, one kernel per split), Primal (a full PLS1 refit per split and
// column), Nspace (batched kernel PLS1 in n-space per split) or GramP (PLS1
// fits through the p x p Gram matrix of the training block).
using SplitExactRoute = Route;

// The split_exact test on a refitting route: n_splits splits by draw_splits
// (its "too small" error returned unchanged, nothing drawn), then n_perm
// child seeds from g; the z-bars over the splits; pvalue =
// perm_pvalue(observed, permuted), statistic = tanh(observed z-bar), no
// rho_hat. Exactly 2 (n_splits + n_perm) 32-bit words are drawn.
// Not charged to the memory budget: the child seeds (8 n_perm bytes), the z
// rows (8 n_splits (n_perm + 1) bytes) and the n-space chunk working sets.
Result<MethodResult> run_split_perm(SplitExactRoute route, const MethodData& data, std::uint64_t n_perm,
                                    std::uint64_t n_splits, rng::Rng& g);

// split_exact on the NoRefit route. Guards, in order, before any draw: k != 1, keep given, n <= 5
// (InvalidArgument, the last with the split methods' "too small" text).
// Then n_splits one_split(n, n_train) draws from g, then n_perm full shuffles
// of 0..n-1 from g; the outcome matrix of y (prescaled by a power of two)
// and its permutations; the z-bars; pvalue = perm_pvalue, statistic =
// tanh(observed z-bar), no rho_hat.
// Not charged to the memory budget, with n_cols = n_perm + 1:
//   the outcome matrix, 8 n n_cols bytes, built once and shared read-only;
//   one permutation at a time while it is built, 8 n bytes;
//   the per-split results: the certified-or-pending grid (16 n_splits n_cols
//   bytes) and the refilled r table (8 n_splits n_cols), both alive while
//   the pending cells are refilled; the r table then becomes the z table in
//   place; the pending column lists (8 bytes per pending cell) and the
//   n_cols z-bars.
// The kernel's own working memory per split (nr_split_bytes) and the pending
// refits (split_blocks_bytes + fits) are charged to the budget.
Result<MethodResult> run_split_perm_nr(const MethodData& data, std::uint64_t n_perm, std::uint64_t n_splits,
                                       rng::Rng& g);

// ---- score and e (score_e.h) ----

// Score test of data.x (n x p) against data.y (n). Reads x, y, weights
// (normalized, mean one, or none) and pre_standardized: X and y are then used
// as given (only the row weighting is applied); otherwise both are
// standardized with the weighted moments. k and keep are not read.
// Result: pvalue = the upper tail of the scaled chi-square at S, statistic S,
// no rho_hat. pvalue is 1 when S is 0 or not finite, when the eigenvalues sum
// to less than 1e-15 in magnitude or their squares to less than 1e-30
// (absolute thresholds: pre-standardized data on a tiny scale get p = 1), and
// when the eigendecomposition fails.
// Error (only when X is standardized here): NonFiniteInput when the
// standardized, row-weighted X holds a NaN or infinite entry (a column whose
// centring overflows). Shapes are the driver's to check (a mismatch panics).
// Memory: the standardized copy of X (8 n p bytes) and the Gram of the
// smaller side with the eigensolver's two working copies of it (24 min(n,
// p)^2 bytes in all); nothing is resampled, so the memory budget does not
// size them. std::bad_alloc when they cannot be allocated.
Result<MethodResult> run_score(const MethodData& data);

// e test of data.x (n x p) against data.y with data.k components (and
// data.keep for sparse PLS1; pre_standardized is not read: each split is
// standardized on its training half). Steps, in order:
//   1. split_sizes(n, k): its "too small" InvalidArgument before any draw
//   2. one split = resample::one_split(n, n_train, g), drawn straight from g
//      (one full shuffle of the n rows, no child seed)
//   3. prepare_split; a non-finite half is NonFiniteInput
//   4. the training response standardized with its (training-weighted)
//      moments, the test response with the same mean and scale; both times
//      the square roots of their half's weights
//   5. PLS1 fit on the training half (pre-standardized, not strict): its
//      errors unchanged
//   6. var_a = RSS_train / n_train and var_0 = the test half's own variance
//      about its mean, each floored at 1e-30 (NaN counts as below);
//      log e = Gaussian log likelihood of the test half under the fit (at
//      var_a) minus that under its own mean (at var_0).
// Result: statistic log e, pvalue min(1, 1 / max(e, 1)); a NaN or infinite
// log e gives pvalue 1. No rho_hat.
Result<MethodResult> run_e(const MethodData& data, rng::Rng& g);

}  // namespace zarnet::signal_test
