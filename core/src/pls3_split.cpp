/*
 * Implements the primal route of the PLS3 split statistic, plus the byte estimates that size its
 * batches. pls3_split_zbars_columns_primal sends each split to pls3_split_columns_z_primal, which
 * standardizes X once per split. Then, for the observed Y and for each permutation, it
 * standardizes the permuted Y rows and fits the first latent variable in
 * pls3_split_column_r_primal. The test-half correlation is turned into a Fisher z, and
 * zbars_from_rows averages the per-split rows. zero_dead_test_columns and the guarded correlation
 * keep rounding-level columns and flat scores from deciding the result.
 */
#include "pls3_split.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base.h"
#include "correlation.h"
#include "linalg.h"
#include "resample.h"
#include "resample_stats.h"
#include "splits.h"
#include "standardize.h"
#include "tolerances.h"

namespace zarnet::pls3_split {

using linalg::Par;
using signal_test::SplitIdx;

double pearson_r_guarded(VecView x, VecView y) {
  // Only the first x.size() entries of y are read.
  ZARNET_ASSERT(y.size() >= x.size(), "pearson_r_guarded: y is shorter than x");
  return correlation::guarded_pearson(x.size(), x, y);
}

void zero_dead_test_columns(const MatrixXd& z_tr, MatrixXd& z_te) {
  ZARNET_ASSERT(z_tr.cols() == z_te.cols(), "zero_dead_test_columns: the blocks differ in width");
  for (Eigen::Index l = 0; l < z_tr.cols(); ++l) {
    bool dead = true;
    // The scan stops at the first nonzero entry. NaN compares unequal to 0, so a NaN keeps its
    // column.
    for (Eigen::Index i = 0; i < z_tr.rows() && dead; ++i) dead = z_tr(i, l) == 0.0;
    if (dead) z_te.col(l).setZero();
  }
}

double pls3_split_column_r_primal(const SplitBlocks& b, const PrimalColumnOpts& o) {
  if (!all_finite(b.x_tr) || !all_finite(b.y_tr)) return 0.0;
  const auto p = static_cast<std::uint64_t>(b.x_tr.cols());
  const auto q = static_cast<std::uint64_t>(b.y_tr.cols());
  // With no columns on a side there is no component, so the result is 0, as for the other
  // failures.
  if (p == 0 || q == 0) return 0.0;
  const MatrixXd m = linalg::mat_mul(linalg::transpose(MatView::of(b.x_tr)), MatView::of(b.y_tr), Par::Sequential);
  const auto n_train = static_cast<std::uint64_t>(b.x_tr.rows());
  // The floor multiplies left to right; ||Y_tr||_F is only needed once the
  // first singular value is large enough to be compared with it.
  const double x_fro = b.x_tr_fro;
  const MatrixXd& y_tr = b.y_tr;
  // The lambda holds y_tr by reference, so it is valid only during this call. Example: n_train 50,
  // p 200, q 3 give a scale of 200 eps.
  const pls3::Floor floor = [x_fro, n_train, p, q, &y_tr] {
    const double scale = static_cast<double>(std::max({n_train, p, q})) * tol::kEps;
    return x_fro * scale * linalg::fro_norm(MatView::of(y_tr));
  };
  // A missing limit means the whole side. A limit equal to the column count takes the dense path,
  // so sparse extraction runs only when some column is actually dropped.
  const std::uint64_t kx = o.keep_x.value_or(p);
  const std::uint64_t ky = o.keep_y.value_or(q);
  VectorXd u;
  VectorXd v;
  if (kx != p || ky != q) {
    auto c = pls3::sparse_components(MatView::of(m), 1, kx, ky, o.iter, Par::Sequential, floor);
    if (!c || c->k_used() == 0) return 0.0;
    u = c->u.col(0);
    v = c->v.col(0);
  } else {
    // A failed decomposition ends this column at 0 like a failed sparse
    // extraction: nothing numerical may end the whole test.
    auto c = pls3::dense_components(MatView::of(m), 1, Par::Sequential, floor);
    if (!c || c->k_used() == 0) return 0.0;
    u = c->u.col(0);
    v = c->v.col(0);
  }
  const VectorXd t = linalg::mat_vec(MatView::of(b.x_te), as_view(u), Par::Sequential);
  const VectorXd s = linalg::mat_vec(MatView::of(b.y_te), as_view(v), Par::Sequential);
  // The training directions are applied to the test rows, and the correlation is taken over those
  // n_test rows.
  return pearson_r_guarded(as_view(t), as_view(s));
}


std::vector<double> pls3_split_columns_z_primal(const MatView& X, const MatView& Y, const SplitIdx& split,
                                                std::span<const std::vector<std::size_t>> perms,
                                                const PrimalColumnOpts& o, std::span<const std::size_t> cols) {
  for (std::size_t j : cols) {
    // j = 0 is the observed Y, so j = perms.size() names the last permutation and is still valid.
    ZARNET_ASSERT(j <= perms.size(), "pls3_split_columns_z_primal: column beyond the permutation list");
  }
  const linalg::StandardizedFro xs = linalg::standardize_rows_fro(X, split.train, std::nullopt, std::nullopt);
  MatrixXd x_te = linalg::standardize_apply_rows(X, split.test, as_view(xs.means), as_view(xs.scales), std::nullopt);
  zero_dead_test_columns(xs.values, x_te);
  // A bad X test block gives 0 for every column without touching Y.
  if (!all_finite(x_te)) return std::vector<double>(cols.size(), 0.0);
  return resample::ordered_map(cols.size(), [&](std::size_t a) {
    const std::size_t j = cols[a];
    // Only Y's rows are permuted while X keeps its rows, so every column is fitted against the
    // same standardized X blocks.
    const MatrixXd y_tr_raw = linalg::row_subset(Y, resample::permuted_rows(split.train, perms, j));
    const MatrixXd y_te_raw = linalg::row_subset(Y, resample::permuted_rows(split.test, perms, j));
    // Y is re-standardized on its permuted training rows for each column; its Frobenius norm is
    // left to the lazy floor.
    const linalg::Standardized ys = linalg::standardize_weighted(MatView::of(y_tr_raw), std::nullopt);
    MatrixXd y_te = linalg::standardize_apply(MatView::of(y_te_raw), as_view(ys.means), as_view(ys.scales));
    zero_dead_test_columns(ys.values, y_te);
    if (!all_finite(y_te)) return 0.0;
    const double r = pls3_split_column_r_primal(SplitBlocks{xs.values, x_te, ys.values, y_te, xs.fro}, o);
    return correlation::fisher_z(r);
  });
}

std::vector<double> pls3_split_zbars_columns_primal(const MatView& X, const MatView& Y, std::span<const SplitIdx> splits,
                                                    std::span<const std::vector<std::size_t>> perms,
                                                    const PrimalColumnOpts& o) {
  // w counts the observed column plus one per permutation, so n_perm 99 gives 100 columns, all
  // listed in cols.
  const std::size_t w = perms.size() + 1;
  std::vector<std::size_t> cols(w);
  for (std::size_t j = 0; j < w; ++j) cols[j] = j;
  // At most min(threads, w) columns of one split run at once, and the unit bytes count that many
  // workspaces.
  const std::uint64_t bytes = primal_split_unit_bytes(splits, X.cols, Y.cols, w);
  const std::vector<std::vector<double>> rows = resample::map_batches(splits.size(), bytes, [&](std::size_t i) {
    return pls3_split_columns_z_primal(X, Y, splits[i], perms, o, cols);
  });
  // Averages each column's Fisher z over the splits, in split order.
  return resample_stats::zbars_from_rows(w, rows);
}

std::uint64_t split_block_bytes(std::uint64_t n_train, std::uint64_t n_test) noexcept {
  const std::uint64_t w = stream::stream_block_width(static_cast<std::size_t>(std::max(n_train, n_test)));
  // Both halves share one block width, taken from the larger half.
  return sat_add(sat_mul(sat_mul(8, w), pad8(n_train)), sat_mul(sat_mul(8, w), pad8(n_test)));
}

std::uint64_t thin_svd_bytes(std::uint64_t p, std::uint64_t q) noexcept {
  const std::uint64_t r = std::min(p, q);
  const std::uint64_t copy = sat_mul(sat_mul(8, pad8(p)), q);
  const std::uint64_t small = sat_mul(sat_mul(8, pad8(r)), r);
  // Two p x q copies, two r x r work matrices, and 32 pad8(r) bytes for four r-vectors of doubles.
  return sat_add(sat_add(sat_mul(2, copy), sat_mul(2, small)), sat_mul(32, pad8(r)));
}

std::uint64_t primal_split_unit_bytes(std::span<const SplitIdx> splits, std::uint64_t p, std::uint64_t q,
                                      std::uint64_t w) {
  const std::uint64_t r = std::min(p, q);
  const std::uint64_t blocks = splits::split_blocks_bytes(splits, p);
  std::uint64_t per_col = sat_mul(sat_mul(8, pad8(p)), q);
  per_col = sat_add(per_col, sat_mul(sat_mul(8, pad8(p)), r));
  per_col = sat_add(per_col, sat_mul(sat_mul(8, pad8(q)), r));
  per_col = sat_add(per_col, thin_svd_bytes(p, q));
  const std::uint64_t t = static_cast<std::uint64_t>(resample::pool_threads());
  // The split's blocks are counted once, and the per-column workspace is counted once for each
  // column that can run at the same time.
  return sat_add(blocks, sat_mul(std::min(t, w), per_col));
}

}  // namespace zarnet::pls3_split
