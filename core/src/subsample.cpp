// Subsample draws of the confirmatory interval: row sets, their fits and the
// per-draw values.

#include "subsample.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "base.h"
#include "fit.h"
#include "resample.h"
#include "standardize.h"

namespace zarnet::subsample {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool is_skip(const ZarnetError& e) {
  return e.kind() == error::Kind::InvalidWeights &&
         std::strcmp(e.reason(), error::weights_reason::kInsufficientEffectiveN) == 0;
}

// Pearson correlation of the prediction with the response, both n long,
// every sum in row order; NaN when either centred sum of squares is at most
// 1e-30 (or NaN), else clamped to [-1, 1].
double holdout_pearson(const VectorXd& pred, const VectorXd& y) {
  const auto n = pred.size();
  if (n < 2) return kNaN;
  double sp = 0.0;
  double sy = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    sp += pred[i];
    sy += y[i];
  }
  const double mp = sp / static_cast<double>(n);
  const double my = sy / static_cast<double>(n);
  double ss_p = 0.0;
  double ss_y = 0.0;
  double cross = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double dp = pred[i] - mp;
    const double dy = y[i] - my;
    ss_p += dp * dp;
    ss_y += dy * dy;
    cross += dp * dy;
  }
  if (!(ss_p > 1e-30) || !(ss_y > 1e-30)) return kNaN;
  const double r = cross / std::sqrt(ss_p * ss_y);
  if (std::isnan(r)) return r;
  return r < -1.0 ? -1.0 : (r > 1.0 ? 1.0 : r);
}

}  // namespace

SubsampleIdx subsample_indices(std::size_t n, std::size_t m, rng::Rng& g) {
  signal_test::SplitIdx s = resample::one_split(n, m, g);
  return {std::move(s.train), std::move(s.test)};
}

Result<RowFit> fit_rows(const RowFitData& data, linalg::RowIdx rows) {
  const std::size_t nr = rows.size();
  VectorXd y_r = linalg::col_row_subset(data.y, rows);
  std::optional<VectorXd> w_r;
  if (data.weights) w_r = linalg::col_row_subset(*data.weights, rows);
  std::optional<VecView> w_view;
  if (w_r) w_view = as_view(*w_r);
  ZARNET_TRY(fit::NormalizedFitWeights nw, fit::validate_and_normalize_weights(w_view, nr));
  std::optional<VecView> nw_view;
  if (nw.weights) nw_view = as_view(*nw.weights);

  RowFit out;
  MatrixXd x_r;
  const std::size_t p = data.x.cols;
  if (data.pre_standardized) {
    x_r = linalg::row_subset(data.x, rows);
    out.means = VectorXd::Zero(static_cast<Eigen::Index>(p));
    out.scales = VectorXd::Ones(static_cast<Eigen::Index>(p));
    out.y_scale = 1.0;
  } else {
    linalg::StandardizedFro xs = linalg::standardize_rows_fro(data.x, rows, nw_view, std::nullopt);
    x_r = std::move(xs.values);
    out.means = std::move(xs.means);
    out.scales = std::move(xs.scales);
    linalg::StandardizedColumn ys = linalg::standardize1_weighted(as_view(y_r), nw_view);
    y_r = std::move(ys.values);
    out.y_scale = ys.scale;
  }
  fit::FitOpts opts;
  opts.pre_standardized = true;
  opts.strict = true;
  opts.force_sequential = false;
  ZARNET_TRY(fit::Pls1Model model, fit::pls1_fit_impl(MatView::of(x_r), as_view(y_r), data.k, nw_view, opts));
  out.W = std::move(model.W);
  out.coef = std::move(model.coef);
  return out;
}

WorkerOutcome run_draw(const RowFitData& data, std::size_t m, rng::Rng& g) {
  const std::size_t n = data.x.rows;
  const SubsampleIdx idx = subsample_indices(n, m, g);
  std::vector<std::size_t> boot(n);
  for (std::size_t i = 0; i < n; ++i) boot[i] = static_cast<std::size_t>(rng::index_below(g, n));

  auto classify = [](const ZarnetError& e) { return is_skip(e) ? WorkerOutcome::skipped() : WorkerOutcome::failed(); };
  Result<RowFit> a = fit_rows(data, idx.train);
  if (!a) return classify(a.error());
  Result<RowFit> b = fit_rows(data, boot);
  if (!b) return classify(b.error());

  WorkerOutcome out;
  out.kind = WorkerOutcome::Kind::Row;
  out.row.leverage = linalg::leverage_diag(MatView::of(b->W));

  // The holdout rows are standardized by fit A's moments; the weights play no
  // part in the correlation.
  const MatrixXd x_h = data.pre_standardized
                           ? linalg::row_subset(data.x, idx.holdout)
                           : linalg::standardize_apply_rows(data.x, idx.holdout, as_view(a->means),
                                                            as_view(a->scales), std::nullopt);
  const VectorXd pred = linalg::mat_vec(MatView::of(x_h), as_view(a->coef), linalg::Par::Sequential);
  const VectorXd y_h = linalg::col_row_subset(data.y, idx.holdout);
  out.row.holdout_corr = holdout_pearson(pred, y_h);

  const auto p = a->coef.size();
  out.row.beta.resize(p);
  for (Eigen::Index j = 0; j < p; ++j) out.row.beta[j] = a->coef[j] * a->y_scale / a->scales[j];
  return out;
}

std::uint64_t draw_bytes(std::uint64_t n, std::uint64_t p, std::uint64_t k) {
  const std::uint64_t blocks = sat_mul(sat_mul(16, pad8(n)), p);
  const std::uint64_t fit = sat_mul(sat_mul(40, k), pad8(p));
  return sat_add(sat_add(blocks, fit), sat_mul(32, pad8(p)));
}

}  // namespace zarnet::subsample
