#include "cv_fold.h"

#include <utility>

#include "fit.h"
#include "linalg.h"
#include "splits.h"
#include "standardize.h"

namespace zarnet::cv_fold {

namespace {

// Training targets as the fit sees them: times the row scale when weighted.
VectorXd fitted_targets(const CvFold& fold, const CvTargets& t) {
  if (!fold.row_scale) return t.train;
  return fit::scale_col(as_view(t.train), as_view(*fold.row_scale));
}

}  // namespace

FoldContribution fold_sse_sst(VecView pred, VecView val) {
  const std::size_t m = val.size();
  if (m == 0) return FoldContribution{0.0, 0.0};
  double sse = -0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double d = pred[i] - val[i];
    sse += d * d;
  }
  double sum = -0.0;
  for (std::size_t i = 0; i < m; ++i) sum += val[i];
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
  out.val = folds[a];
  for (std::size_t b = 0; b < folds.size(); ++b) {
    if (b != a) out.train.insert(out.train.end(), folds[b].begin(), folds[b].end());
  }
  if (weights) out.w_train = splits::half_weights(*weights, out.train);
  linalg::StandardizedFro tr = linalg::standardize_rows_fro(x, out.train, opt_view(out.w_train), std::nullopt);
  if (!all_finite(tr.values)) return Err(ZarnetError::non_finite_input());
  out.x_val = linalg::standardize_apply_rows(x, out.val, as_view(tr.means), as_view(tr.scales), std::nullopt);
  if (!all_finite(out.x_val)) return Err(ZarnetError::non_finite_input());
  out.x_train = std::move(tr.values);
  if (out.w_train) {
    out.row_scale = fit::fit_row_scale(as_view(*out.w_train));
    out.x_train_scaled = fit::scale_rows(MatView::of(out.x_train), as_view(*out.row_scale));
  }
  out.fro = linalg::fro_norm(MatView::of(out.fitted()));
  return out;
}

CvTargets cv_fold_targets(const CvFold& fold, VecView column) {
  const std::size_t m = fold.train.size();
  VectorXd t(static_cast<Eigen::Index>(m));
  for (std::size_t i = 0; i < m; ++i) t[static_cast<Eigen::Index>(i)] = column[fold.train[i]];
  linalg::StandardizedColumn z = linalg::standardize1_weighted(as_view(t), opt_view(fold.w_train));
  CvTargets out;
  out.mean = z.mean;
  out.scale = z.scale;
  out.train = std::move(z.values);
  const std::size_t nv = fold.val.size();
  out.val.resize(static_cast<Eigen::Index>(nv));
  for (std::size_t i = 0; i < nv; ++i) {
    out.val[static_cast<Eigen::Index>(i)] = (column[fold.val[i]] - out.mean) / out.scale;
  }
  return out;
}

Result<FoldContribution> cv_fold_contribution(const CvFold& fold, VecView column, std::uint64_t k,
                                              std::optional<std::uint64_t> keep) {
  const CvTargets t = cv_fold_targets(fold, column);
  const auto p = static_cast<std::size_t>(fold.x_train.cols());
  ZARNET_TRY_VOID(fit::check_fit_y_and_k(p, as_view(t.train), k, keep));
  const VectorXd y = fitted_targets(fold, t);
  const fit::PreparedFit f = fit::pls1_fit_prepared_fro(MatView::of(fold.fitted()), as_view(y), k, keep, fold.fro, true);
  const VectorXd yhat = linalg::mat_vec(MatView::of(fold.x_val), as_view(f.coef), linalg::Par::Sequential);
  return fold_sse_sst(as_view(yhat), as_view(t.val));
}

Result<FoldContribution> raw_perm_unit(const gram_p::GramPBlock& gram, const CvFold& fold, VecView column,
                                       std::uint64_t k, std::optional<std::uint64_t> keep) {
  const CvTargets t = cv_fold_targets(fold, column);
  const VectorXd y = fitted_targets(fold, t);
  const std::optional<gram_p::ReplicateFit> f = gram.fit_replicate_full(as_view(y), k, keep);
  if (!f) return cv_fold_contribution(fold, column, k, keep);
  const VectorXd yhat = linalg::mat_vec(MatView::of(fold.x_val), as_view(f->coef), linalg::Par::Sequential);
  return fold_sse_sst(as_view(yhat), as_view(t.val));
}

}  // namespace zarnet::cv_fold
