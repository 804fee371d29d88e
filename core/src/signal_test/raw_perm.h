// The permutation test of the pooled cross-validated R²: pooling of the
// per-fold column contributions into one R² per response column, and the
// p-value of the observed column among the permuted ones. The run operation,
// run_raw_perm, is declared in methods.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cv_fold.h"
#include "error.h"
#include "resample.h"
#include "rng.h"
#include "routes.h"
#include "signal_test/methods.h"

namespace zarnet::signal_test {

// How the test computes its fold columns: Dual (k = 1, certified n-space
// kernel per fold, pending cells refitted), Primal (a full PLS1 refit per
// fold and column), Nspace (batched kernel PLS1 in n-space per fold, failed
// columns refitted) or GramP (PLS1 fits through the p x p Gram matrix of the
// fitted block).
using RawPermRoute = Route;

// What the route choice reads.
struct RawPermShape {
  std::uint64_t n = 0;
  std::uint64_t p = 0;
  std::uint64_t n_perm = 0;
  std::uint64_t k = 0;
  std::optional<std::uint64_t> keep;
  bool weighted = false;
  std::uint64_t n_folds = 0;
  std::uint64_t n_max_train = 0;  // largest training set over the folds
  std::uint64_t n_min_train = 0;  // smallest training set over the folds
};

// The route, once for all folds. Pure. c1 = n_perm + 1, c2 = 2 c1
// (saturating), comparisons strict and in doubles:
// 1. k = 1, no keep, unweighted, 1 <= n_max_train <= 4000 and
//    c1 p > (c1 + p) n_max_train: Dual.
// 2. No keep, k = 2, unweighted, 2 <= n_folds <= n, n_min_train >= 3,
//    1 <= n_max_train <= 4000 and c2 p > (p + c2) n_max_train: Nspace.
// 3. Otherwise gram_p_or_primal(n_max_train, p, n_perm, k, keep).
RawPermRoute raw_perm_route(const RawPermShape& s) noexcept;

// One fold's result: the fold failed as a whole, or one contribution per
// response column (column 0 observed, columns 1..n_perm permuted).
using FoldResult = Result<std::vector<Result<cv_fold::FoldContribution>>>;

struct PooledCvR2 {
  std::vector<double> r2;  // per column; NaN for a failed permuted column
  double statistic = 0.0;  // r2[0]
  double pvalue = 1.0;     // perm_pvalue(r2[0], r2[1..], NaN only)
};

// One prepared fold of a refitting route's run: the method's data, the fold
// and the response columns.
struct FoldRun {
  const MethodData& data;
  const cv_fold::CvFold& fold;
  const resample::Columns& columns;
};

// A refitting route's work on one prepared fold: its state formed once
// (Nspace: NspaceFold, GramP: the Gram block of the fitted block, both formed
// in parallel; Primal: nothing), then every column as one ordered parallel
// map: fold_column_nspace or raw_perm_unit; Primal maps groups of
// fit::fit_group_size columns through cv_fold_contributions (each contribution
// that of cv_fold_contribution). Contributions in column order.
using FoldColumns = std::vector<Result<cv_fold::FoldContribution>> (*)(const FoldRun&);

// The work of a route, chosen once per test by RefitRoutes::of: Nspace and
// GramP their own, every other route the primal one (a code outside Route
// panics).
FoldColumns fold_columns(RawPermRoute route);

// The result of fold `a`: prepare_cv_fold (its error is the fold's result),
// then columns_of on the prepared fold.
FoldResult pooled_cv_r2_columns(FoldColumns columns_of, const MethodData& data,
                                std::span<const std::vector<std::size_t>> folds, const resample::Columns& columns,
                                std::size_t a);

// The same with the route's work chosen here: Primal, Nspace or GramP (Dual
// is a broken invariant).
FoldResult pooled_cv_r2_columns(RawPermRoute route, const MethodData& data,
                                std::span<const std::vector<std::size_t>> folds, const resample::Columns& columns,
                                std::size_t a);

// The draws of the test, in order: one full shuffle of 0..n-1
// (rng::permutation), cut by linalg::fold_split into n_folds folds, then
// n_perm child seeds (one 64-bit draw each). Nothing else is drawn.
struct RawPermDraws {
  std::vector<std::vector<std::size_t>> folds;
  std::vector<std::uint64_t> seeds;
};
RawPermDraws raw_perm_draws(std::size_t n, std::size_t n_folds, std::size_t n_perm, rng::Rng& g);

// Every fold by pooled_cv_r2_columns on a refitting route, in batches of
// units_at_once(K, bytes per fold): the fold blocks, the route's extra
// (Nspace: the fold blocks at width n_max_train; GramP: 8 pad8(p) p), the
// row-scaled block when weighted (8 pad8(n_max_train) p), the fold's row
// indices (8 n) and, when weighted, its training weights and their roots
// (16 n_max_train), and min(T, n_cols) columns in flight (min(16 T,
// n_cols) on the primal route, whose units fit groups of columns), each
// pls1_fit_bytes(p, k) + 8 (3 n + (k + 1) n_max_train) (the column, its
// targets and a group's copy of the training targets, the fitted targets,
// the fit's scores and the predictions); then pool_cv_r2
// of the fold results.
Result<PooledCvR2> raw_perm_refit(RawPermRoute route, const MethodData& data,
                                  std::span<const std::vector<std::size_t>> folds, const resample::Columns& columns);

// The Dual route (k = 1, unweighted, no keep): every column of `columns`
// materialized once into an n x n_cols matrix, dual_route::
// pls1_cv_r2_columns over the folds (certified cells from K and K_te, the
// rest refitted by cv_fold_contribution), then pool_cv_r2 of its rows. Not
// charged to the memory budget: that n x n_cols matrix (8 n n_cols bytes).
Result<PooledCvR2> raw_perm_dual(const MethodData& data, std::span<const std::vector<std::size_t>> folds,
                                 const resample::Columns& columns);

// Pools the folds in fold order. Errors, in the order met: a fold failed as
// a whole (its error); an error of column 0 in any fold (unchanged). An error
// in a permuted column marks it failed; its other folds are dropped. Then
// R²_j = 1 - ΣSSE_j/ΣSST_j when ΣSST_j > 0, else 0 (ΣSST_j zero, negative or
// NaN). More than half of the n_perm permuted R² NaN gives
// PermNullDegenerate(F, n_perm); exactly half passes. The p-value counts
// permuted R² at or above the observed one, and NaN ones. Every fold must
// carry n_cols = n_perm + 1 >= 1 contributions (panics otherwise).
Result<PooledCvR2> pool_cv_r2(std::span<const FoldResult> folds, std::size_t n_cols);

}  // namespace zarnet::signal_test
