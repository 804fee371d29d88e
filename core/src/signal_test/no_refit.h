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
};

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
// pending. Sequential on the caller's thread (callers run many splits in parallel). Working memory: the scaled
// outcome rows of both halves (n m doubles), the prediction (n_test m), with
// `cross` the cross kernel (n_test n_train), and one column block of each
// standardized half (stream_block_width(max(n_train, n_test, 1)) columns).
std::vector<std::optional<double>> nr_split_r(const NrSplitInput& in);

// Working bytes of one kernel call with one outcome column, the figure a
// caller sizes its batches by: (cross ? 8 pad8(n_test) n_train : 0)
// + 8 w pad8(n_train) + 8 w pad8(n_test), w = stream_block_width(max(n_train,
// n_test, 1)), every step saturating.
std::uint64_t nr_split_bytes(std::size_t n_train, std::size_t n_test, bool cross) noexcept;

}  // namespace zarnet::signal_test
