// Streaming a wide X in column blocks, each block standardized on a set of
// training rows (and, when asked, a held-out set standardized with the
// training moments), so that only one block of each half exists at a time.
//
// Moments are per column, so a block's values are exactly those the same
// columns get when X is standardized as a whole: callers accumulate products
// and norms block by block in column order and get the same bits on any
// machine. The block width is the caller's (it decides the memory of a
// pass); nothing here allocates beyond one block of each half.
//
// Nothing here returns an error: non-finite input propagates as NaN, and
// the index checks are those of standardize_rows_fro / standardize_apply_rows
// (zarnet::Panic). Sequential; the body may run parallel products.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>

#include "mat.h"
#include "standardize.h"

namespace zarnet::block_stream {

// What one pass standardizes: the training rows (with their weights and row
// multipliers), optionally held-out rows (with their multipliers), and the
// block width (at least 1).
struct BlockStream {
  std::span<const std::size_t> train;
  std::optional<VecView> train_weights;
  std::optional<VecView> train_mult;
  std::optional<std::span<const std::size_t>> held_out;  // none: no held-out half is formed
  std::optional<VecView> held_out_mult;
  std::size_t width = 1;
};

// One block of a pass: columns [first, first + train.values.cols()) of X.
// `train` is standardize_rows_fro of the block on the training rows;
// `held_out` is standardize_apply_rows of the block on the held-out rows with
// the training means and scales (0 x 0 when the pass has no held-out half).
// The body may change both (it owns them for the call).
struct StandardizedBlock {
  std::size_t first = 0;
  linalg::StandardizedFro train;
  MatrixXd held_out;
};

// Runs body(StandardizedBlock&) on the blocks of columns [0, w), [w, 2w), ...
// of x in column order (the last one narrower), w = s.width. The body returns
// true to go on; false ends the pass at once. Returns false when the body
// ended it, true otherwise (also for x without columns).
template <class Body>
bool for_each_standardized_block(const MatView& x, const BlockStream& s, Body&& body) {
  const std::size_t p = x.cols;
  for (std::size_t j0 = 0; j0 < p; j0 += s.width) {
    const MatView blk = x.col_block(j0, std::min(s.width, p - j0));
    StandardizedBlock b{j0, linalg::standardize_rows_fro(blk, s.train, s.train_weights, s.train_mult), MatrixXd()};
    if (s.held_out) {
      b.held_out = linalg::standardize_apply_rows(blk, *s.held_out, as_view(b.train.means), as_view(b.train.scales),
                                          s.held_out_mult);
    }
    if (!body(b)) return false;
  }
  return true;
}

}  // namespace zarnet::block_stream
