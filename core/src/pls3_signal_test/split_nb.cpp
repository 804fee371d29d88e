/*
 * Computes, for each split, the test-half correlation between the X- and Y-scores of the first
 * PLS3 latent variable fitted on the training half. The primal route standardizes whole blocks and
 * hands them to pls3_split_column_r_primal. The streamed route walks X in column blocks and builds
 * X_tr'Y_tr together with its test-row product. It then extracts the component from that
 * cross-covariance and returns nothing when it cannot certify the result. The batch driver refills
 * exactly those splits through the primal route, and per-split byte estimates size the batches run
 * by map_batches.
 */
#include "pls3_signal_test/split_nb.h"

#include <algorithm>
#include <cmath>

#include "base.h"
#include "block_stream.h"
#include "linalg.h"
#include "pls3.h"
#include "standardize.h"
#include "tolerances.h"

namespace zarnet::pls3_signal_test {

using linalg::Par;
using signal_test::SplitIdx;

namespace {

// Whether a test-half score has spread the guarded correlation can trust:
// beyond rounding and at least a thousandth of its raw size.
bool score_has_spread(const VectorXd& v) {
  const std::size_t n = static_cast<std::size_t>(v.size());
  const linalg::ColumnMoments m = linalg::scaled_moments(n, as_view(v), std::nullopt);
  return tol::has_spread(m.css, m.rss, n) && std::sqrt(m.css) >= tol::kMinPredictionSpread * std::sqrt(m.rss);
}

}  // namespace

double pls3_split_r_primal(const MatView& X, const MatView& Y, const SplitIdx& split,
                           const pls3_split::PrimalColumnOpts& o) {
  const linalg::StandardizedFro xs = linalg::standardize_rows_fro(X, split.train, std::nullopt, std::nullopt);
  MatrixXd x_te = linalg::standardize_apply_rows(X, split.test, as_view(xs.means), as_view(xs.scales), std::nullopt);
  // Dead columns are zeroed before the finiteness check, so non-finite raw test values in a column
  // with no training spread do not end the split.
  pls3_split::zero_dead_test_columns(xs.values, x_te);
  // X is checked before Y is standardized, so a bad X test block skips all the Y work.
  if (!all_finite(x_te)) return 0.0;
  const linalg::StandardizedFro ys = linalg::standardize_rows_fro(Y, split.train, std::nullopt, std::nullopt);
  MatrixXd y_te = linalg::standardize_apply_rows(Y, split.test, as_view(ys.means), as_view(ys.scales), std::nullopt);
  pls3_split::zero_dead_test_columns(ys.values, y_te);
  if (!all_finite(y_te)) return 0.0;
  // xs.fro serves as ||X_tr||_F in the rounding floor; the Y norm is computed there only when it
  // is needed.
  return pls3_split::pls3_split_column_r_primal(pls3_split::SplitBlocks{xs.values, x_te, ys.values, y_te, xs.fro}, o);
}

std::vector<double> pls3_split_lv_correlations(const MatView& X, const MatView& Y, std::span<const SplitIdx> splits,
                                               const pls3_split::PrimalColumnOpts& o) {
  // Each split yields one column, so its unit is sized with w = 1.
  const std::uint64_t bytes = pls3_split::primal_split_unit_bytes(splits, X.cols, Y.cols, 1);
  return resample::map_batches(splits.size(), bytes,
                               [&](std::size_t i) { return pls3_split_r_primal(X, Y, splits[i], o); });
}

std::optional<double> pls3_split_r_streamed(const MatView& X, const MatView& Y, const SplitIdx& split) {
  const std::size_t p = X.cols, q = Y.cols;
  const std::size_t n_train = split.train.size(), n_test = split.test.size();
  // Y is standardized whole; only X is streamed.
  const linalg::StandardizedFro ys = linalg::standardize_rows_fro(Y, split.train, std::nullopt, std::nullopt);
  MatrixXd y_te = linalg::standardize_apply_rows(Y, split.test, as_view(ys.means), as_view(ys.scales), std::nullopt);
  pls3_split::zero_dead_test_columns(ys.values, y_te);
  MatrixXd m = MatrixXd::Zero(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(q));
  // h accumulates X_te_b (X_tr_b'Y_tr) over the blocks, which sums to X_te X_tr'Y_tr. Because h v
  // = X_te (m v), the X-score can later be formed without keeping any test block of X.
  MatrixXd h = MatrixXd::Zero(static_cast<Eigen::Index>(n_test), static_cast<Eigen::Index>(q));
  std::vector<double> norms;
  pls3_split::for_each_split_block(X, split, [&](block_stream::StandardizedBlock& b) {
    norms.push_back(b.train.fro);
    const MatrixXd mb = linalg::mat_mul(linalg::transpose(MatView::of(b.train.values)), MatView::of(ys.values), Par::Sequential);
    // Each block fills the rows of m that start at its first column index.
    m.middleRows(static_cast<Eigen::Index>(b.first), mb.rows()) = mb;
    linalg::mat_mul_acc(h, MatView::of(b.held_out), MatView::of(mb), Par::Sequential);
    return true;
  });
  // The block norms combine like column terms: NaN wins, then the scaled sum.
  const double x_fro = linalg::fro_from_terms(norms);
  // Non-finite values leave the split pending rather than giving 0, so the primal route decides it
  // with its own checks.
  if (!all_finite(m) || !all_finite(h) || !all_finite(y_te)) return std::nullopt;
  // Example: p 1000, q 5 and n_train 50 give a floor of 1000 eps ||X_tr||_F ||Y_tr||_F.
  const double g = static_cast<double>(std::max({p, q, n_train})) * tol::kEps * x_fro * ys.fro;
  auto lv = pls3::pls3_lv1_from_cross_cov(MatView::of(m), g);
  if (!lv || !lv->has_value()) return std::nullopt;
  const double sigma = (*lv)->s;
  // A component barely above the floor may be rounding noise: certify a
  // margin, and leave anything closer to the primal route.
  if (!(sigma >= tol::kCertMarginStrict * g) || !(sigma >= tol::kMinCertified)) return std::nullopt;
  const VectorXd& v = (*lv)->v;
  const VectorXd t = linalg::mat_vec(MatView::of(h), as_view(v), Par::Sequential);
  const VectorXd s = linalg::mat_vec(MatView::of(y_te), as_view(v), Par::Sequential);
  // A flat score leaves the split pending instead of yielding a correlation that cannot be
  // trusted.
  if (!score_has_spread(t) || !score_has_spread(s)) return std::nullopt;
  return pls3_split::pearson_r_guarded(as_view(t), as_view(s));
}

std::uint64_t streamed_split_unit_bytes(std::span<const SplitIdx> splits, std::uint64_t p, std::uint64_t q) {
  const std::uint64_t r = std::min(p, q);
  std::uint64_t bytes = pls3_split::thin_svd_bytes(p, q);
  // These terms add the cross-covariance m (p x q), then p x r and q x r component matrices, with
  // r = min(p, q).
  bytes = sat_add(bytes, sat_mul(sat_mul(8, pad8(p)), q));
  bytes = sat_add(bytes, sat_mul(sat_mul(8, pad8(p)), r));
  bytes = sat_add(bytes, sat_mul(sat_mul(8, pad8(q)), r));
  if (!splits.empty()) {
    // The block sizes are taken from the first split only.
    const std::uint64_t n_train = splits[0].train.size(), n_test = splits[0].test.size();
    bytes = sat_add(bytes, pls3_split::split_block_bytes(n_train, n_test));
  }
  return bytes;
}

std::vector<double> pls3_split_lv_correlations_streamed(const MatView& X, const MatView& Y,
                                                        std::span<const SplitIdx> splits) {
  const std::uint64_t bytes = streamed_split_unit_bytes(splits, X.cols, Y.cols);
  const std::vector<std::optional<double>> first = resample::map_batches(
      splits.size(), bytes, [&](std::size_t i) { return pls3_split_r_streamed(X, Y, splits[i]); });
  std::vector<std::vector<std::optional<double>>> grid;
  grid.reserve(first.size());
  // Each split becomes a one-entry row, so fill_pending can recompute its nullopt entries.
  for (const std::optional<double>& r : first) grid.push_back({r});
  const std::uint64_t fill_bytes = pls3_split::primal_split_unit_bytes(splits, X.cols, Y.cols, 1);
  const auto filled = resample::fill_pending(std::move(grid), fill_bytes, [&](std::size_t i, std::span<const std::size_t>) {
    // Default options are all-dense, which matches this route because it runs only when neither
    // side is sparse.
    return std::vector<double>{pls3_split_r_primal(X, Y, splits[i], pls3_split::PrimalColumnOpts{})};
  });
  std::vector<double> out;
  out.reserve(filled.size());
  // row[0] is the split's correlation, whether it came from the first pass or was refilled.
  for (const std::vector<double>& row : filled) out.push_back(row[0]);
  return out;
}

}  // namespace zarnet::pls3_signal_test
