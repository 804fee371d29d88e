/*
 * Turns one cross-validation fold into standardized training and validation blocks, standardizes a
 * response column on that fold, refits PLS1 on the fitted block and scores the validation
 * predictions as (SSE, SST). prepare_cv_fold runs first, and its CvFold is then only read by every
 * contribution call. cv_fold_contributions does the single-column steps for many columns, fitting
 * those that pass the checks together. raw_perm_unit tries the Gram block first and falls back to
 * the primal refit.
 */
#include "cv_fold.h"

#include <utility>

#include "fit.h"
#include "fit_cols.h"
#include "kernels/dense_mv.h"
#include "linalg.h"
#include "splits.h"
#include "standardize.h"

namespace zarnet::cv_fold {

namespace {

// Training targets as the fit sees them: times the row scale when weighted.
VectorXd fitted_targets(const CvFold& fold, const CvTargets& t) {
  // Unweighted folds fit the standardized targets as they are; weighted folds multiply row i by
  // row_scale_i so the targets match the rows of x_train_scaled.
  if (!fold.row_scale) return t.train;
  return fit::scale_col(as_view(t.train), as_view(*fold.row_scale));
}

}  // namespace

FoldContribution fold_sse_sst(VecView pred, VecView val) {
  const std::size_t m = val.size();
  // An empty validation fold contributes nothing, so it leaves the pooled sums unchanged.
  if (m == 0) return FoldContribution{0.0, 0.0};
  double sse = -0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double d = pred[i] - val[i];
    sse += d * d;
  }
  double sum = -0.0;
  for (std::size_t i = 0; i < m; ++i) sum += val[i];
  // Example: val = {1, 3}, pred = {1, 1} gives sse = 0 + 4 = 4, mean = 2 and sst = 1 + 1 = 2.
  const double mean = sum / static_cast<double>(m);
  double sst = -0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double d = val[i] - mean;
    sst += d * d;
  }
  return FoldContribution{sse, sst};
}

Result<CvFold> prepare_cv_fold(const MatView& x, std::span<const std::vector<std::size_t>> folds,
                               std::optional<VecView> weights, std::size_t a) {
  CvFold out;
  // Example: folds {0,1}, {2}, {3,4} with a = 1 give val = {2} and train = {0,1,3,4}.
  out.val = folds[a];
  for (std::size_t b = 0; b < folds.size(); ++b) {
    if (b != a) out.train.insert(out.train.end(), folds[b].begin(), folds[b].end());
  }
  // Weights are taken on the training rows only, so the standardization moments come from the
  // training half alone.
  if (weights) out.w_train = splits::half_weights(*weights, out.train);
  linalg::StandardizedFro tr = linalg::standardize_rows_fro(x, out.train, opt_view(out.w_train), std::nullopt);
  // The training block is checked before x_val is formed; the validation block needs its own check
  // because a finite training block can still standardize a validation value to infinity.
  if (!all_finite(tr.values)) return Err(ZarnetError::non_finite_input());
  out.x_val = linalg::standardize_apply_rows(x, out.val, as_view(tr.means), as_view(tr.scales), std::nullopt);
  if (!all_finite(out.x_val)) return Err(ZarnetError::non_finite_input());
  // The values are moved only after x_val has been built from tr.means and tr.scales.
  out.x_train = std::move(tr.values);
  if (out.w_train) {
    out.row_scale = fit::fit_row_scale(as_view(*out.w_train));
    out.x_train_scaled = fit::scale_rows(MatView::of(out.x_train), as_view(*out.row_scale));
  }
  // The norm must follow the weighting step, since fitted() then returns x_train_scaled instead of
  // x_train.
  out.fro = linalg::fro_norm(MatView::of(out.fitted()));
  return out;
}

CvTargets cv_fold_targets(const CvFold& fold, VecView column) {
  const std::size_t m = fold.train.size();
  VectorXd t(static_cast<Eigen::Index>(m));
  // column is indexed by original row numbers, so train[i] selects the row for position i.
  for (std::size_t i = 0; i < m; ++i) t[static_cast<Eigen::Index>(i)] = column[fold.train[i]];
  linalg::StandardizedColumn z = linalg::standardize1_weighted(as_view(t), opt_view(fold.w_train));
  CvTargets out;
  out.mean = z.mean;
  out.scale = z.scale;
  out.train = std::move(z.values);
  const std::size_t nv = fold.val.size();
  out.val.resize(static_cast<Eigen::Index>(nv));
  for (std::size_t i = 0; i < nv; ++i) {
    // Validation targets use the training mean and scale, never their own moments.
    out.val[static_cast<Eigen::Index>(i)] = (column[fold.val[i]] - out.mean) / out.scale;
  }
  return out;
}

Result<FoldContribution> cv_fold_contribution(const CvFold& fold, VecView column, std::uint64_t k,
                                              std::optional<std::uint64_t> keep) {
  const CvTargets t = cv_fold_targets(fold, column);
  const auto p = static_cast<std::size_t>(fold.x_train.cols());
  // A failing column returns the check's error as its result, without fitting.
  ZARNET_TRY_VOID(fit::check_fit_y_and_k(p, as_view(t.train), k, keep));
  const VectorXd y = fitted_targets(fold, t);
  const fit::PreparedFit f = fit::pls1_fit_prepared_fro(MatView::of(fold.fitted()), as_view(y), k, keep, fold.fro, true);
  const VectorXd yhat = linalg::mat_vec(MatView::of(fold.x_val), as_view(f.coef), linalg::Par::Sequential);
  return fold_sse_sst(as_view(yhat), as_view(t.val));
}

std::vector<Result<FoldContribution>> cv_fold_contributions(const CvFold& fold, const MatView& columns,
                                                            std::uint64_t k, std::optional<std::uint64_t> keep) {
  const std::size_t m = columns.cols, n_train = fold.train.size(), n_val = fold.val.size();
  const auto p = static_cast<std::size_t>(fold.x_train.cols());
  // Cells are optional so that failing columns get their error at their own index while passing
  // columns are packed into targets.
  std::vector<std::optional<Result<FoldContribution>>> cells(m);
  // The steps of cv_fold_contribution up to the fit, column by column.
  MatrixXd targets(static_cast<Eigen::Index>(n_train), static_cast<Eigen::Index>(m));
  std::vector<VectorXd> vals;
  std::vector<std::size_t> fitted;
  VectorXd col(static_cast<Eigen::Index>(columns.rows));
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t i = 0; i < columns.rows; ++i) col[static_cast<Eigen::Index>(i)] = columns(i, j);
    CvTargets t = cv_fold_targets(fold, as_view(col));
    Result<void> ok = fit::check_fit_y_and_k(p, as_view(t.train), k, keep);
    if (!ok) {
      cells[j].emplace(Err(std::move(ok).error()));
      continue;
    }
    // fitted.size() is the next packed slot; columns of targets beyond nf stay unused.
    targets.col(static_cast<Eigen::Index>(fitted.size())) = fitted_targets(fold, t);
    vals.push_back(std::move(t.val));
    fitted.push_back(j);
  }
  const std::size_t nf = fitted.size();
  if (nf > 0) {
    const std::vector<fit::PreparedFit> fits = fit::pls1_fit_prepared_cols(
        MatView::of(fold.fitted()), MatView::col_major(targets.data(), n_train, nf), k, keep, fold.fro, true);
    // The predictions with the bits of mat_vec(x_val, coef): its streamed
    // kernel for every column in one pass where mat_vec streams x_val.
    MatrixXd yhat(static_cast<Eigen::Index>(n_val), static_cast<Eigen::Index>(nf));
    const MatView xv = MatView::of(fold.x_val);
    // Both branches yield mat_vec's bits, one pass over x_val for all columns or one mat_vec per
    // column.
    if (linalg::mat_vec_is_streamed(xv)) {
      MatrixXd coef(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(nf));
      for (std::size_t q = 0; q < nf; ++q) coef.col(static_cast<Eigen::Index>(q)) = fits[q].coef;
      kernels::col_major_mv_multi(xv.data, n_val, p, kernels::MultiVecs{coef.data(), p, nf}, 0, n_val,
                                  kernels::MultiOut{yhat.data(), n_val});
    } else {
      for (std::size_t q = 0; q < nf; ++q)
        yhat.col(static_cast<Eigen::Index>(q)) = linalg::mat_vec(xv, as_view(fits[q].coef), linalg::Par::Sequential);
    }
    for (std::size_t q = 0; q < nf; ++q)
      cells[fitted[q]].emplace(
          fold_sse_sst(VecView(yhat.data() + q * n_val, n_val), as_view(vals[q])));
  }
  std::vector<Result<FoldContribution>> out;
  out.reserve(m);
  // Every cell is set by now: either its check error or its contribution.
  for (auto& c : cells) out.push_back(std::move(*c));
  return out;
}

Result<FoldContribution> raw_perm_unit(const gram_p::GramPBlock& gram, const CvFold& fold, VecView column,
                                       std::uint64_t k, std::optional<std::uint64_t> keep) {
  const CvTargets t = cv_fold_targets(fold, column);
  const VectorXd y = fitted_targets(fold, t);
  const std::optional<gram_p::ReplicateFit> f = gram.fit_replicate_full(as_view(y), k, keep);
  // When the Gram block cannot resolve the fit, the primal refit gives the same contribution.
  if (!f) return cv_fold_contribution(fold, column, k, keep);
  const VectorXd yhat = linalg::mat_vec(MatView::of(fold.x_val), as_view(f->coef), linalg::Par::Sequential);
  return fold_sse_sst(as_view(yhat), as_view(t.val));
}

}  // namespace zarnet::cv_fold
