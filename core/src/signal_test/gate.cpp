/*
 * Chooses between the split_nb and split_exact test methods from the shape, effective size and
 * conditioning of X. standardized_stable_rank measures conditioning as the stable rank of the
 * weighted, column-standardized X: it forms that matrix directly when p < n, and otherwise
 * accumulates an n x n Gram matrix over column blocks. resolve_split_nb compares n_eff, the column
 * count and that rank with tolerance thresholds. resolve_auto tries cheaper exits before calling
 * it. split_nb_gate is the standalone entry; it checks finiteness and normalizes the weights
 * itself before applying the same gate.
 */
#include "signal_test/gate.h"

#include "fit.h"
#include "fit_entry.h"
#include "linalg.h"
#include "signal_test.h"
#include "standardize.h"
#include "tolerances.h"
#include "stream.h"

namespace zarnet::signal_test {

double standardized_stable_rank(const MatView& x, std::optional<VecView> weights) {
  const std::size_t n = x.rows;
  // p < n takes the direct route, where the standardized copy is n x p and its Gram is p x p; p =
  // n already goes to the blocked branch.
  if (x.cols < n) {
    const linalg::Standardized z = linalg::standardize_weighted(x, weights, std::nullopt, linalg::Par::Parallel);
    return linalg::stable_rank(MatView::of(z.values));
  }
  // Wide X: never standardized as a whole. Each column block is standardized
  // over all rows (its own columns' moments, so the blocks agree with a whole
  // standardization) into one buffer reused by every block, and its
  // contribution added to the n x n Gram matrix.
  MatrixXd g = MatrixXd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  VectorXd w;
  // The weights are renormalized once, so every block is standardized with the same mean-one
  // weights; unweighted input leaves wv empty.
  if (weights) w = linalg::renormalize_mean_one(*weights);
  const std::optional<VecView> wv = weights ? std::optional<VecView>(as_view(w)) : std::nullopt;
  // The width is capped at p, so a matrix narrower than one stream block is handled in a single
  // pass of p columns.
  const std::size_t width = std::min(x.cols, stream::stream_block_width(n));
  const auto ni = static_cast<Eigen::Index>(n);
  MatrixXd z(ni, static_cast<Eigen::Index>(width));
  VectorXd means(static_cast<Eigen::Index>(width)), scales(static_cast<Eigen::Index>(width));
  for (std::size_t j0 = 0; j0 < x.cols; j0 += width) {
    // The last block may be narrower. For p = 10,000 and a width of 4,096, the blocks are 4,096,
    // 4,096 and 1,808 columns, and zv views only the first wb columns of the reused buffer.
    const std::size_t wb = std::min(width, x.cols - j0);
    linalg::standardize_columns_into(x.col_block(j0, wb), wv, std::nullopt,
                                     linalg::ColumnsInto{z.data(), means.data(), scales.data()},
                                     linalg::Par::Parallel);
    const MatView zv = MatView::col_major(z.data(), n, wb);
    // The stable rank reads the lower triangle alone: no finish_gram.
    linalg::gram_acc_lower(g, linalg::transpose(zv), linalg::Par::Parallel);
  }
  return linalg::stable_rank_from_gram(MatView::of(g));
}

SplitNbResolution resolve_split_nb(const MatView& x, std::optional<VecView> weights, bool force, double n_eff) {
  SplitNbResolution out;
  out.stable_rank = standardized_stable_rank(x, weights);
  // Any one of the three conditions fires the gate. The negated comparison also fires it for a NaN
  // stable rank, since NaN >= threshold is false.
  out.fires = (n_eff < tol::kGateMinNeff) || (x.cols < tol::kGateMinCols) || !(out.stable_rank >= tol::kGateMinStableRank);
  // force keeps split_nb even when the gate fires, so reroute is set only when the gate fires
  // unforced.
  out.reroute = out.fires && !force;
  return out;
}

Result<SplitNbGateOutput> split_nb_gate(const MatView& x, std::optional<VecView> weights) {
  return fit::run_entry([&]() -> Result<SplitNbGateOutput> {
    if (!linalg::all_finite_par(x, linalg::Par::Parallel)) return Err(ZarnetError::non_finite_input());
    // This entry does not pass through the driver's checks, so it validates and normalizes the
    // weights itself to obtain the n_eff the gate compares.
    auto nw = fit::validate_and_normalize_weights(weights, x.rows);
    if (!nw) return Err(std::move(nw).error());
    const std::optional<VecView> w = opt_view(nw->weights);
    const SplitNbResolution r = resolve_split_nb(x, w, false, nw->n_eff);
    return SplitNbGateOutput{r.fires, r.stable_rank, nw->n_eff};
  });
}

AutoResolution resolve_auto(const MatView& x, std::optional<VecView> weights, bool small_k, double n_eff) {
  const double n = static_cast<double>(x.rows), p = static_cast<double>(x.cols);
  // The cheap tests come first, so the costly stable rank is computed only when they pass; these
  // early exits report no stable rank.
  if (n_eff < tol::kAutoMinNeff || x.cols < tol::kGateMinCols) return {MethodTag::SplitExact, std::nullopt};
  // With small_k (k = 1 and no keep), X wider than kAutoWideRatio times n goes to split_exact
  // without running the gate.
  if (small_k && p > tol::kAutoWideRatio * n) return {MethodTag::SplitExact, std::nullopt};
  const SplitNbResolution r = resolve_split_nb(x, weights, false, n_eff);
  return {r.fires ? MethodTag::SplitExact : MethodTag::SplitNb, r.stable_rank};
}

}  // namespace zarnet::signal_test
