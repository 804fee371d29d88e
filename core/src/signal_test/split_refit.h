// The statistic of one split by an exact refit: the test-half correlation
// between the response and the prediction of a PLS1 model fitted on the
// training half.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include "correlation.h"
#include "fit.h"
#include "linalg.h"
#include "splits.h"
#include "standardize.h"
#include "tolerances.h"

namespace zarnet::signal_test {

// One response column on a prepared split. Never fails: a split whose blocks
// are not finite, a training target that fails the fit's checks (the error is
// dropped) and a test half without spread all score 0. The fit chooses its
// own parallelism (force_sequential off); the prediction is a sequential
// product. The result lies in [-1, 1], or is NaN for NaN data.
template <class Response>
double split_column_r(const splits::PreparedSplit& prepared, const SplitIdx& split, const Response& value,
                      std::uint64_t k, std::optional<std::uint64_t> keep) {
  if (!prepared.finite) return 0.0;
  const VectorXd t = splits::split_train_target(prepared.w_train, split.train, value);
  const auto p = static_cast<std::size_t>(prepared.x_train.cols());
  if (!fit::check_fit_y_and_k(p, as_view(t), k, keep)) return 0.0;
  const fit::PreparedFit f = fit::pls1_fit_prepared_fro(MatView::of(prepared.x_train), as_view(t), k, keep,
                                                        prepared.x_train_fro, false);
  const VectorXd yhat = linalg::mat_vec(MatView::of(prepared.x_test), as_view(f.coef), linalg::Par::Sequential);
  const VectorXd u = splits::split_test_target(prepared, split.test, value);
  return correlation::guarded_pearson(split.test.size(), as_view(yhat), as_view(u));
}

// The same column through the split's Gram matrix: the training target is
// fitted by sg.gram.fit_replicate_full. The Gram route squares the condition
// of the fit, so its result is trusted only under four certified rules on
// the prediction's centred and raw norms (a prediction that the rounding of
// the coefficients could flatten is not trusted); an unresolved fit, a
// failed rule or a NaN in the rules' quantities gives split_column_r's value
// (the same bits). A resolved empty model or a test half without spread
// scores 0. `sg` must have been built from `prepared`.
template <class Response>
double split_column_r_gram_p(const splits::SplitGram& sg, const splits::PreparedSplit& prepared, const SplitIdx& split,
                             const Response& value, std::uint64_t k, std::optional<std::uint64_t> keep) {
  constexpr double eps = tol::kEps;
  const VectorXd t = splits::split_train_target(prepared.w_train, split.train, value);
  const std::optional<gram_p::ReplicateFit> fit = sg.gram.fit_replicate_full(as_view(t), k, keep);
  if (!fit) return split_column_r(prepared, split, value, k, keep);
  if (fit->k_used == 0) return 0.0;
  const std::size_t n_test = split.test.size();
  const VectorXd u = splits::split_test_target(prepared, split.test, value);
  const VectorXd yhat = linalg::mat_vec(MatView::of(prepared.x_test), as_view(fit->coef), linalg::Par::Sequential);
  const linalg::ColumnMoments my = linalg::scaled_moments(n_test, as_view(yhat), std::nullopt);
  const linalg::ColumnMoments mu = linalg::scaled_moments(n_test, as_view(u), std::nullopt);
  const double norm = std::sqrt(my.rss) * my.scale_back;
  const double norm_c = std::sqrt(my.css) * my.scale_back;
  const double tau = 2.0 * static_cast<double>(n_test) * eps;
  if (tol::lacks_spread(mu.css, mu.rss, n_test)) return 0.0;
  const double coef_norm = linalg::norm2(as_view(fit->coef));
  if (std::isnan(norm) || std::isnan(norm_c) || std::isnan(coef_norm) || std::isnan(fit->coef_err)) {
    return split_column_r(prepared, split, value, k, keep);
  }
  const double p = static_cast<double>(prepared.x_train.cols());
  const bool trusted =
      norm_c >= tol::kCertMargin * tau * norm && tol::has_spread(my.css, my.rss, n_test) &&
      norm_c >= tol::kMinPredictionSpread * norm &&
      norm_c >= tol::kCertMargin * ((static_cast<double>(n_test) + 2.0) * eps * norm +
                       sg.x_test_fro * ((p + 2.0) * eps * coef_norm + 2.0 * fit->coef_err));
  if (!trusted) return split_column_r(prepared, split, value, k, keep);
  double cov = -0.0;
  for (std::size_t i = 0; i < n_test; ++i) {
    const auto e = static_cast<Eigen::Index>(i);
    cov += (u[e] * mu.scale_down - mu.mean_scaled) * (yhat[e] * my.scale_down - my.mean_scaled);
  }
  const double r = cov / std::sqrt(my.css * mu.css);
  if (std::isnan(r)) return r;
  return r < -1.0 ? -1.0 : (r > 1.0 ? 1.0 : r);
}

// prepare_split of x on the split with the normalized weights, then
// split_column_r of y.
double split_half_r(const MatView& x, VecView y, std::uint64_t k, const SplitIdx& split,
                    std::optional<VecView> weights, std::optional<std::uint64_t> keep);

// Bytes of one refitted split: split_blocks_bytes(splits, p) + 40 k pad8(p)
// + 32 pad8(p), saturating.
std::uint64_t split_refit_bytes(std::span<const SplitIdx> splits, std::uint64_t p, std::uint64_t k);

// split_half_r of every split, in batches of units_at_once(splits,
// split_refit_bytes), each batch in parallel; results in split order.
std::vector<double> split_half_correlations(const MatView& x, VecView y, std::uint64_t k,
                                            std::span<const SplitIdx> splits, std::optional<VecView> weights,
                                            std::optional<std::uint64_t> keep);

}  // namespace zarnet::signal_test
