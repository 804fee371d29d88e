/*
 * Sizes the two halves of a split, draws random splits and builds the standardized working set of
 * one split. draw_splits checks the sizes before it touches the generator, then builds each split
 * from its own seeded generator. prepare_split takes per-half weights and standardizes the
 * training rows with their own moments. It then applies those training means and scales to the
 * test rows, and each half's rows are multiplied by the square roots of that half's weights.
 * SplitGram is built from a finished PreparedSplit and reads its training block.
 */
#include "splits.h"

#include <algorithm>
#include <string>

#include "format.h"
#include "linalg.h"
#include "signal_test.h"
#include "tolerances.h"

namespace zarnet::splits {

using signal_test::SplitIdx;

Result<SplitSizes> split_sizes(std::uint64_t n, std::uint64_t k) {
  // k + 5 cannot overflow for a k that passed k <= p; saturate anyway.
  if (n < sat_add(k, 5)) {
    return Err(ZarnetError::invalid_argument("n=" + fmt::num(n) + " too small for k=" + fmt::num(k) +
                                             " under split methods (need n ≥ k+5)"));
  }
  const std::uint64_t n_train = signal_test::split_train_size(n, k);
  return SplitSizes{static_cast<std::size_t>(n_train), static_cast<std::size_t>(n - n_train)};
}

Result<std::vector<SplitIdx>> draw_splits(std::uint64_t n, std::uint64_t k, std::uint64_t n_splits, rng::Rng& g) {
  auto sizes = split_sizes(n, k);
  // Returning before the parallel map leaves g untouched when the sizes are refused.
  if (!sizes) return Err(std::move(sizes).error());
  const std::size_t n_train = sizes->n_train;
  // The split index is unused: each split draws only from its own generator r, so its rows do not
  // depend on which thread builds it.
  return resample::parallel_for_each_seeded(g, static_cast<std::size_t>(n_splits), [&](std::size_t, rng::Rng& r) {
    return resample::one_split(static_cast<std::size_t>(n), n_train, r);
  });
}

std::optional<VectorXd> half_weights(VecView weights, std::span<const std::size_t> rows) {
  std::optional<VectorXd> w = linalg::renormalized_slice_weights(weights, rows);
  if (!w) return w;
  double dev = 0.0;
  for (Eigen::Index i = 0; i < w->size(); ++i) {
    const double d = std::fabs((*w)[i] - 1.0);
    if (!(d <= dev)) dev = d;  // a NaN deviation sticks and keeps the weights
  }
  // Example: weights 2, 2, 2 on a half renormalize to 1, 1, 1, so dev is 0 and the half is treated
  // as unweighted.
  if (dev < tol::kEqualWeights) return std::nullopt;
  return w;
}

namespace {

VectorXd sqrt_of(const VectorXd& w) { return w.array().sqrt().matrix(); }

}  // namespace

PreparedSplit prepare_split(const MatView& x, const SplitIdx& split, std::optional<VecView> weights) {
  PreparedSplit out;
  if (weights) {
    out.w_train = half_weights(*weights, split.train);
    out.w_test = half_weights(*weights, split.test);
  }
  std::optional<VectorXd> mult_train, mult_test;
  // Rows multiplied by sqrt(w) make x_train' x_train the weighted cross-product; the weights
  // themselves enter the moments separately.
  if (out.w_train) mult_train = sqrt_of(*out.w_train);
  if (out.w_test) mult_test = sqrt_of(*out.w_test);
  linalg::StandardizedFro tr =
      linalg::standardize_rows_fro(x, split.train, opt_view(out.w_train), opt_view(mult_train));
  // The test rows reuse the training means and scales, so the test half's own moments never enter.
  out.x_test = linalg::standardize_apply_rows(x, split.test, as_view(tr.means), as_view(tr.scales),
                                              opt_view(mult_test));
  out.x_train = std::move(tr.values);
  out.finite = all_finite(out.x_train) && all_finite(out.x_test);
  // Recomputed from the stored values rather than taken from tr.fro, because that norm leaves out
  // the row multipliers while x_train includes them.
  out.x_train_fro = linalg::fro_norm(MatView::of(out.x_train));
  return out;
}

SplitGram::SplitGram(const PreparedSplit& prepared, linalg::Par par)
    : x_test_fro(linalg::fro_norm(MatView::of(prepared.x_test))),
      gram(MatView::of(prepared.x_train), par, false) {}

std::uint64_t split_blocks_bytes(std::span<const SplitIdx> splits, std::uint64_t cols) {
  std::uint64_t best = 0;
  for (const SplitIdx& s : splits) {
    // Eight bytes per double, row count padded by pad8, saturating rather than wrapping.
    const std::uint64_t a = sat_mul(sat_mul(8, pad8(s.train.size())), cols);
    const std::uint64_t b = sat_mul(sat_mul(8, pad8(s.test.size())), cols);
    best = std::max(best, sat_add(a, b));
  }
  return best;
}

}  // namespace zarnet::splits
