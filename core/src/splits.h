// Random splits of the rows into a training and a test half, and the working
// set of one split: both halves of X standardized with the training moments
// (per-half weights), the training target standardized, the test target raw.
//
// Every split test (split_nb, split_exact, e, the PLS3 test) and the
// sample-space routes use these. A
// response is read through an accessor: any callable `double(std::size_t row)`
// passed as a template parameter (VecResponse for a plain vector), so one code
// path serves the observed y, a permuted copy and an outcome-matrix column.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "gram_p.h"
#include "linalg.h"
#include "mat.h"
#include "resample.h"
#include "rng.h"
#include "standardize.h"

namespace zarnet::splits {

// The sizes of every split of n rows for a k-component model.
struct SplitSizes {
  std::size_t n_train = 0;
  std::size_t n_test = 0;
};

// n_train = split_train_size(n, k) = min(max(floor(n/2), k + 2), n - 3),
// n_test = n - n_train (>= 3).
// n < k + 5 is InvalidArgument "n={} too small for k={} under split methods
// (need n ≥ k+5)". The one place every split method takes its sizes and its
// refusal from.
Result<SplitSizes> split_sizes(std::uint64_t n, std::uint64_t k);

// n_splits random splits: split_sizes first (on failure nothing is drawn),
// then n_splits child seeds from g (one 64-bit draw each, in split order),
// then split i = resample::one_split(n, n_train, child_rng(seed i)), built in
// one ordered parallel map on the current pool. The list is in split order.
Result<std::vector<signal_test::SplitIdx>> draw_splits(std::uint64_t n, std::uint64_t k, std::uint64_t n_splits,
                                                     rng::Rng& g);

// A plain response: element i of y.
struct VecResponse {
  VecView y;
  double operator()(std::size_t i) const { return y[i]; }
};

// The working set of one split.
struct PreparedSplit {
  MatrixXd x_train;  // n_train x p, training moments, rows times sqrt(w_train)
  MatrixXd x_test;   // n_test x p, training moments, rows times sqrt(w_test)
  std::optional<VectorXd> w_train;  // mean one on the training rows; absent when unweighted or all within 1e-12 of 1
  std::optional<VectorXd> w_test;   // the same on the test rows
  double x_train_fro = 0.0;         // Frobenius norm of x_train
  bool finite = true;               // every entry of x_train and x_test is finite
};

// The p-space route state of one split: the Gram matrix of its training
// block and the size of its test block. `gram` borrows prepared.x_train: a
// SplitGram lives beside its PreparedSplit, inside that split's unit, and
// never outlives it or travels without it.
struct SplitGram {
  double x_test_fro = 0.0;  // Frobenius norm of x_test
  gram_p::GramPBlock gram;  // G = x_train' x_train, force_sequential off

  // Forms the Gram matrix with the parallelism `par` (the product's blocks
  // are fixed by its shape, so `par` never changes the bits).
  SplitGram(const PreparedSplit& prepared, linalg::Par par);
};

// The slice weights of one half (linalg::renormalized_slice_weights: the
// weights at `rows` rescaled to mean one over those rows), dropped when
// every entry is within 1e-12 of one: such a half is treated as unweighted.
std::optional<VectorXd> half_weights(VecView weights, std::span<const std::size_t> rows);

// Standardizes both halves of x (n x p) on the split. `weights`, when given,
// are normalized weights of length n.
PreparedSplit prepare_split(const MatView& x, const signal_test::SplitIdx& split, std::optional<VecView> weights);

// Training target: v_i = value(train_i); (z, mean, scale) =
// standardize1_weighted(v, w_train); t = z, times sqrt(w_train) with weights.
template <class Response>
VectorXd split_train_target(const std::optional<VectorXd>& w_train, std::span<const std::size_t> train,
                            const Response& value) {
  const std::size_t m = train.size();
  VectorXd v(static_cast<Eigen::Index>(m));
  for (std::size_t i = 0; i < m; ++i) v[static_cast<Eigen::Index>(i)] = value(train[i]);
  const std::optional<VecView> w = opt_view(w_train);
  linalg::StandardizedColumn z = linalg::standardize1_weighted(as_view(v), w);
  if (w_train) {
    for (std::size_t i = 0; i < m; ++i) {
      const auto e = static_cast<Eigen::Index>(i);
      z.values[e] = std::sqrt((*w_train)[e]) * z.values[e];
    }
  }
  return std::move(z.values);
}

// Test target: u_i = value(test_i), times sqrt(w_test_i) when the split has
// test weights; neither centred nor scaled.
template <class Response>
VectorXd split_test_target(const PreparedSplit& prepared, std::span<const std::size_t> test,
                           const Response& value) {
  const std::size_t m = test.size();
  VectorXd u(static_cast<Eigen::Index>(m));
  for (std::size_t i = 0; i < m; ++i) {
    const auto e = static_cast<Eigen::Index>(i);
    u[e] = value(test[i]);
    if (prepared.w_test) u[e] = u[e] * std::sqrt((*prepared.w_test)[e]);
  }
  return u;
}

// Bytes of the two standardized blocks of the largest split:
// max over splits of 8 pad8(n_train) cols + 8 pad8(n_test) cols, saturating;
// 0 for no splits. Callers add their own per-split extras.
std::uint64_t split_blocks_bytes(std::span<const signal_test::SplitIdx> splits, std::uint64_t cols);

}  // namespace zarnet::splits
