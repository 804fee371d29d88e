// The PLS3 split-half statistic on the p-space route: explicit standardized
// blocks of a split's rows, the first latent variable fitted on the training
// rows, and the correlation of its X- and Y-scores over the test rows.
// Shared by the PLS3 test (split_nb and split_exact on the primal route) and
// the sample-space route, which recomputes its pending versions here; the
// streamed routes (PLS3 split_nb, the sample-space kernels) read a split's X
// block by block through for_each_split_block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "block_stream.h"
#include "mat.h"
#include "pls3.h"
#include "pls3_signal_test.h"
#include "resample.h"
#include "stream.h"

namespace zarnet::pls3_split {

// The settings every column computation reads: the keep limits (none = all
// columns of that side) and the sparse iteration settings.
struct PrimalColumnOpts {
  std::optional<std::uint64_t> keep_x;
  std::optional<std::uint64_t> keep_y;
  pls3::SparseOpts iter;
  static PrimalColumnOpts of(const pls3_signal_test::Pls3ConfirmatoryTestOptions& o) {
    return PrimalColumnOpts{o.keep_x, o.keep_y, pls3::SparseOpts{o.max_iter, o.tol}};
  }
};

// Guarded Pearson correlation of x and y (y at least as long as x; shorter
// is a broken invariant, a panic). 0 for empty slices or when either side
// has no spread beyond rounding; NaN when an entry is NaN; else in [-1, 1].
double pearson_r_guarded(VecView x, VecView y);

// Zeroes every column of the standardized test block z_te whose standardized
// training column in z_tr is exactly zero (every entry == 0; a NaN keeps its
// column). Such a column kept the standardization's fallback scale, so its
// test entries stay in raw units, while its exact weight in every fitted
// direction is 0: a rounding-level weight times a large raw test value would
// otherwise decide the test score, differently on every route. Every other
// column keeps its bits. z_tr and z_te have the same number of columns.
void zero_dead_test_columns(const MatrixXd& z_tr, MatrixXd& z_te);

// Streams X (n x p) over one split in blocks of
// stream::stream_block_width(max(n_train, n_test)) columns: each block
// standardized on the training rows, its test rows with the training
// moments, then zero_dead_test_columns; body(block_stream::StandardizedBlock&)
// runs on every block in column order and returns as for
// block_stream::for_each_standardized_block, whose result this returns.
template <class Body>
bool for_each_split_block(const MatView& X, const signal_test::SplitIdx& split, Body&& body) {
  block_stream::BlockStream pass;
  pass.train = split.train;
  pass.held_out = split.test;
  pass.width = stream::stream_block_width(std::max(split.train.size(), split.test.size()));
  return block_stream::for_each_standardized_block(X, pass, [&](block_stream::StandardizedBlock& b) {
    zero_dead_test_columns(b.train.values, b.held_out);
    return body(b);
  });
}

// The bytes for_each_split_block holds at once on a split of n_train and
// n_test rows: one block of each half, 8 w (pad8(n_train) + pad8(n_test))
// with w its block width, saturating.
std::uint64_t split_block_bytes(std::uint64_t n_train, std::uint64_t n_test) noexcept;

// The standardized blocks of one split: X_tr (n_train x p), X_te (n_test x
// p), Y_tr (n_train x q), Y_te (n_test x q), and ||X_tr||_F as the caller
// computed it.
struct SplitBlocks {
  const MatrixXd& x_tr;
  const MatrixXd& x_te;
  const MatrixXd& y_tr;
  const MatrixXd& y_te;
  double x_tr_fro = 0.0;
};

// Test-half correlation of the first latent variable fitted on the training
// blocks. 0 when a training block holds a non-finite entry, when p or q is
// 0, when no component passes the rounding floor
// ||X_tr||_F (max(n_train, p, q) 2^-52) ||Y_tr||_F, or when the component
// extraction fails (sparse or dense). Sparse extraction when a keep limit
// selects fewer than all columns of its side; else the dense SVD. Every
// product is sequential.
double pls3_split_column_r_primal(const SplitBlocks& b, const PrimalColumnOpts& o);

// Fisher z of the listed response columns on one split, in list order.
// Column 0 is Y; column j >= 1 is Y with row i taken from row perms[j-1][i].
// A listed column j > perms.size() is a broken invariant. Both test blocks
// pass through zero_dead_test_columns first; a non-finite standardized test
// block of X then gives 0 for every column, as does a non-finite
// standardized test block of Y for its column. The columns run
// as an ordered parallel map on the current pool.
std::vector<double> pls3_split_columns_z_primal(const MatView& X, const MatView& Y, const signal_test::SplitIdx& split,
                                                std::span<const std::vector<std::size_t>> perms,
                                                const PrimalColumnOpts& o, std::span<const std::size_t> cols);

// Mean Fisher z over the splits (in split order) of every column 0 ..
// perms.size(); the splits run in batches sized by primal_split_unit_bytes.
// No splits gives NaN everywhere.
std::vector<double> pls3_split_zbars_columns_primal(const MatView& X, const MatView& Y,
                                                    std::span<const signal_test::SplitIdx> splits,
                                                    std::span<const std::vector<std::size_t>> perms,
                                                    const PrimalColumnOpts& o);

// Workspace of the thin SVD of a p x q matrix as the library runs it: an
// owned p x q copy, its bidiagonalization (another p x q), r x r work twice
// and four r-vectors, r = min(p, q); saturating.
std::uint64_t thin_svd_bytes(std::uint64_t p, std::uint64_t q) noexcept;

// Bytes of one split unit with w columns: split_blocks_bytes(splits, p) +
// min(T, w) (8 pad8(p) q + 8 pad8(p) r + 8 pad8(q) r + thin_svd_bytes(p, q)),
// r = min(p, q), T the current pool's thread count; saturating.
std::uint64_t primal_split_unit_bytes(std::span<const signal_test::SplitIdx> splits, std::uint64_t p,
                                      std::uint64_t q, std::uint64_t w);

}  // namespace zarnet::pls3_split
