// The work of one cross-validation fold for the permutation test on the
// pooled cross-validated R²: the fold's standardized blocks, prepared once,
// and the fold's contribution (SSE, SST) for one response column. Shared by
// raw_perm and the cross-validation dual route (whose pending cells are these
// primal refits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "gram_p.h"
#include "mat.h"

namespace zarnet::cv_fold {

// The working set of one fold; everything is owned. A GramPBlock built on
// the fitted block borrows it: such a fold must not move or be copied while
// the block lives.
struct CvFold {
  std::vector<std::size_t> train;  // rows of all other folds, in fold order
  std::vector<std::size_t> val;    // the fold's own rows, in fold order
  MatrixXd x_train;                // n_train x p, standardized (weighted moments when weighted)
  MatrixXd x_val;                  // n_val x p, standardized with the training moments
  std::optional<VectorXd> w_train;  // training weights at mean one; absent when unweighted or all within 1e-12 of 1
  std::optional<VectorXd> row_scale;     // sqrt of w_train, present with it
  std::optional<MatrixXd> x_train_scaled;  // x_train with row i times row_scale_i, present with it
  double fro = 0.0;  // Frobenius norm of the fitted block (x_train_scaled when weighted, else x_train)

  // The block the fits run on.
  const MatrixXd& fitted() const { return x_train_scaled ? *x_train_scaled : x_train; }
};

// One fold's share of a column's pooled R².
struct FoldContribution {
  double sse = 0.0;  // sum of squared validation errors, in row order
  double sst = 0.0;  // sum of squares of the validation targets about their mean, in row order
};

// Targets of one column on a fold: the training values standardized by
// standardize1_weighted with the fold's weights, their mean and scale, and the
// validation values standardized with that mean and scale.
struct CvTargets {
  VectorXd train;
  double mean = 0.0;
  double scale = 1.0;
  VectorXd val;
};

// (SSE, SST) of predictions against validation targets of equal length:
// SSE = sum (pred_i - val_i)^2, mean = (sum val_i) / n, SST = sum (val_i -
// mean)^2, every sum in index order. No rows give (0, 0).
FoldContribution fold_sse_sst(VecView pred, VecView val);

// Fold `a` of `folds` (0 <= a < folds.size(); row indices < x.rows).
// `weights`, when given, has x.rows entries (validated by the caller).
// Fails with NonFiniteInput when a standardized value of either block is not
// finite, which a finite x can still produce: a column whose training rows
// are tiny next to one huge validation value overflows on standardization.
Result<CvFold> prepare_cv_fold(const MatView& x, std::span<const std::vector<std::size_t>> folds,
                               std::optional<VecView> weights, std::size_t a);

// `column` has x.rows entries.
CvTargets cv_fold_targets(const CvFold& fold, VecView column);

// The contribution of `column` by a sequential primal refit on the fitted
// block. The error of check_fit_y_and_k (on the standardized training
// targets) is the column's result.
Result<FoldContribution> cv_fold_contribution(const CvFold& fold, VecView column, std::uint64_t k,
                                              std::optional<std::uint64_t> keep);

// cv_fold_contribution of every column of `columns` (x.rows x m): m results
// in column order, each that call's result with its bits. The fits of the
// columns that pass the checks advance together (fit::pls1_fit_prepared_cols)
// and their predictions come from one pass over x_val. Sequential; holds
// about m fits at once.
std::vector<Result<FoldContribution>> cv_fold_contributions(const CvFold& fold, const MatView& columns,
                                                            std::uint64_t k, std::optional<std::uint64_t> keep);

// The same contribution through `gram`, the Gram block of fold.fitted();
// a fit the block leaves unresolved is computed by cv_fold_contribution
// (the same bits).
Result<FoldContribution> raw_perm_unit(const gram_p::GramPBlock& gram, const CvFold& fold, VecView column,
                                       std::uint64_t k, std::optional<std::uint64_t> keep);

}  // namespace zarnet::cv_fold
