// The permutation test of the pooled cross-validated R²: pooling of the
// per-fold column contributions into one R² per response column, and the
// p-value of the observed column among the permuted ones.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "signal_test/cv_fold.h"

namespace zarnet::signal_test {

// One fold's result: the fold failed as a whole, or one contribution per
// response column (column 0 observed, columns 1..n_perm permuted).
using FoldResult = Result<std::vector<Result<FoldContribution>>>;

struct PooledCvR2 {
  std::vector<double> r2;  // per column; NaN for a failed permuted column
  double statistic = 0.0;  // r2[0]
  double pvalue = 1.0;     // perm_pvalue(r2[0], r2[1..], NaN only)
};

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
