// The no-refit k = 1 split kernel. For one component without keep, the
// test-half prediction of a PLS1 fit on the training half is, up to a positive
// factor, Z_te Z_tr' t (Z_tr, Z_te the standardized halves, t the standardized
// training target), and a correlation does not see that factor. nr_split_r
// computes this prediction for many outcome columns at once (the observed
// response and its permutations), streaming X in column blocks, and then
// decides per column whether rounding could have changed the answer.
//
// A certified entry is final; a pending entry (nullopt) obliges the caller to
// compute that column's correlation by the exact refit, split_column_r on the
// prepared split. Which entries go pending depends on the data alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mat.h"
#include "resample.h"
#include "rng.h"

namespace zarnet::signal_test {

// The power-of-two prescale s of a response: 2^(1023 - e) with e the biased
// exponent of max |y_i| (NaN entries ignored), raised to 1 when 0 and capped
// at 2045, so that the largest |y_i s| lies in [1, 2).
double nr_prescale(VecView y) noexcept;

// The outcome matrix, n x (1 + perms.size()), column-major: column 0 is
// y_i s, column j >= 1 is y[perms[j - 1][i]] s in row i. Every permutation has
// n entries, each below n (a broken invariant panics). The matrix belongs to
// the caller and is not charged to the memory budget.
MatrixXd nr_outcome_matrix(VecView y, double s, std::span<const std::vector<std::size_t>> perms = {});

// The same matrix with its n_perm permutations drawn here, in column order,
// each by rng::permutation(n, g) and written to its column as soon as it is
// drawn (one permutation held at a time). n_cols = n_perm + 1 saturates;
// throws std::bad_alloc when the matrix cannot be had (n_cols beyond what an
// index can address included).
MatrixXd nr_outcome_matrix(VecView y, double s, std::uint64_t n_perm, rng::Rng& g);

// The inputs of one kernel call. Caller invariants (a violation panics): k = 1
// and no keep (the caller's choice of route), Y has x.rows rows, every split
// index is below x.rows, weights (normalized, when given) have x.rows entries.
// Nothing is written through the views.
struct NrSplitInput {
  MatView x;                      // n x p, any layout
  MatView y;                      // n x m outcome matrix
  const SplitIdx* split = nullptr;
  std::optional<VecView> weights;  // normalized weights of length n
  bool cross = false;              // form the n_test x n_train cross kernel
  // Outcome columns held at once: 0 (or m and above) for all of them; any
  // other value is rounded down to a whole number of column chunks, at least
  // one. Changes the memory held and the passes over X, never a result bit.
  std::size_t cols_at_once = 0;
};

// Width of the fixed column chunks every product over outcome columns runs
// on: max(8, min(256, floor(2^21 / (8 (pad8(n_train) + 2 pad8(n_test))))
// rounded down to a multiple of 8)), about 2 MiB of outcome rows. Column j
// always lies in chunk floor(j / chunk), whatever block holds it, so its
// arithmetic never depends on the block width.
std::size_t nr_column_chunk(std::size_t n_train, std::size_t n_test) noexcept;

// One entry per outcome column, in column order: the certified test-half
// correlation in [-1, 1], or nullopt (pending). A column is certified 0 when
// its test rows or its standardized training target have no spread; any other
// column is certified only when the rounding bound E of its prediction is
// small against the prediction's centred norm Nc (at most Nc / 8), the
// derived-quantity tests of the refit pass, and the part of E due to the
// training columns' centring residual (|mu| sqrt(Q) fro_te, which real data
// nearly attain) is at most 2^-36 Nc, and the part of E that the training
// target's mean brings (the centring residual and the rounding of the
// uncentred products, both growing with |mean|) is at most 2^10 times the
// part a centred target would carry, so that a large |mean| / sd never costs
// more than about ten bits of the refit's precision; a NaN anywhere leaves it
// pending. Sequential on the caller's thread (callers run many splits in
// parallel).
//
// The outcome columns go through in blocks of cols_at_once columns. With the
// cross kernel, X is streamed once and every block is K Y_tr of its columns;
// without it, X is streamed once per block (the standardization repeats, the
// products are those of the block's chunks). Working memory is
// nr_split_bytes of the shape with cols = the block width.
std::vector<std::optional<double>> nr_split_r(const NrSplitInput& in);

// The shape one kernel call's memory depends on; cols is the number of
// outcome columns held at once.
struct NrSplitShape {
  std::size_t n_train = 0, n_test = 0, p = 0, cols = 0;
  bool cross = false;
};

// Bytes one kernel call holds in flight, beyond the caller's inputs and its
// result row; every product and sum saturates at 2^64 - 1. With
// w = stream_block_width(max(n_train, n_test, 1)), c = cols,
// W = nr_column_chunk(n_train, n_test):
//     8 c (pad8(n_train) + 2 pad8(n_test))     Y_tr, Y_te and P of c columns
//   + (cross ? 8 pad8(n_test) n_train            the cross kernel K
//            : 8 w min(W, c))                    T = Z_tr,b' Y_tr of one chunk
//   + 8 min(w, p) (pad8(n_train) + pad8(n_test) + 3)
//                                                one standardized block of each
//                                                half, its means, scales, norms
//   + 8 (5 n_train + 2 n_test)                   the halves' weights and
//                                                multipliers, the weight copy
//                                                of each block's
//                                                standardization, the training
//                                                target, its standardization
//                                                and that routine's weight copy
//   + 32 ceil(p / w)                             the blocks' two norm lists
//                                                (grown by doubling).
// The sum is a bound: the weight terms are counted with or without weights,
// and with the cross kernel the standardized blocks are gone before the
// predictions exist. Not counted: the
// dense product's own packing scratch (the linear-algebra library's, bounded
// by its cache blocking, not by these shapes).
std::uint64_t nr_split_bytes(const NrSplitShape& s) noexcept;

// How a caller runs many splits of one shape under the memory budget.
struct NrPlan {
  std::size_t cols_at_once = 0;       // for NrSplitInput::cols_at_once
  std::uint64_t bytes_per_split = 0;  // for units_at_once / map_batches
};

// The column block width and the bytes per split for n_splits splits of
// shape `all` (cols = every outcome column), under the budget
// (ZARNET_MEMORY_BUDGET, read now) and S = min(pool threads, n_splits):
//   1. all columns when S splits of shape `all` fit the budget together;
//   2. else the largest whole number of chunks (at most all columns) with
//      which S splits fit together, when that is at least one chunk;
//   3. else all columns when one split of shape `all` fits;
//   4. else the largest whole number of chunks with which one split fits, at
//      least one chunk (which may exceed a budget too small for it: one split
//      then runs at a time, as the engine runs any unit larger than the
//      budget).
// bytes_per_split is nr_split_bytes of the chosen block. Only the schedule
// depends on the budget and the thread count, never a result bit.
NrPlan nr_plan(std::size_t n_splits, const NrSplitShape& all);

}  // namespace zarnet::signal_test
