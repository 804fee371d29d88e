// Batched k-component PLS1 in sample space.
//
// Many response columns that share one predictor block X (the observed
// response and its permutations) are fitted from the n x n Gram matrix
// K = X X' alone: K is formed once, then all columns advance together, one
// shared n x n by n x m product per component. A column's result is a dual
// coefficient vector alpha (n entries): its fitted values are K alpha, its
// standardized coefficients X' alpha, its test predictions (X_te X') alpha.
// This pays off when p is much larger than n.
//
// Every column carries two rounding certificates per component (bounds built
// from eps = 2^-52 times norms of X). A column whose certificates fail is
// reported as Failed and must be recomputed by the caller on the ordinary
// feature-space route; Failed is never an error, and a Fitted or ZeroResponse
// column is final.
//
// Nothing here returns an error and nothing reads the environment. Inputs are
// borrowed and never written; results are owned. Caller invariants (listed
// per operation) throw zarnet::Panic.
//
// Threads: the kernel, nspace_perm_row, gram_norm_bound, seq_gemv and the
// split columns run on the calling thread with sequential products and index-
// order reductions. Only the constructors of NspaceGram / NspaceSplit use the
// caller's `par`, through the fixed block partition of par.h, so every result
// here has the same bits for every thread count and memory budget.
//
// Memory: nothing is budgeted here. One nspace_kernel_cols call over n rows
// and m columns holds 2 n m doubles (Z and KZ) plus 4 n k + n + k doubles per
// column; split_columns_r_nspace adds n_train m (responses), n_train m
// (alphas) and n_test m (predictions). Callers size their column chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base.h"
#include "cv_fold.h"
#include "linalg.h"
#include "mat.h"
#include "splits.h"  // SplitIdx, PreparedSplit
#include "standardize.h"

namespace zarnet::dual_route::multi_k {

// The n x n Gram matrix of one predictor block, shared read-only by every
// response column fitted on that block.
struct NspaceGram {
  MatrixXd gram;            // n x n, K = X X'
  double frob = 0.0;        // ||X||_F (from_gram: sqrt of the trace of K)
  double norm_bound = 0.0;  // estimate of ||K||_2, never above frob^2 (gram_norm_bound)
  std::size_t p = 0;        // columns of X; enters the rounding bounds only

  // K = gram_of(x, par), frob = fro_norm(x), the bound, p = x.cols.
  NspaceGram(const MatView& x, linalg::Par par);

  // The same with frob given: the caller's fro_norm(x), formed once for
  // the block (a PreparedSplit's x_train_fro).
  NspaceGram(const MatView& x, double frob, linalg::Par par);

  // From a Gram matrix supplied by the caller (n = g.rows): an element-by-
  // element copy of the leading n x n block, frob = sqrt of its diagonal
  // summed in index order, the bound, and the given p. Checks nothing about
  // the values (no symmetry or definiteness test: the caller validates G).
  // Panics when g has fewer columns than rows.
  static NspaceGram from_gram(const MatView& g, std::size_t p);

 private:
  NspaceGram() = default;
};

// The n-space state of one random split: the Gram matrix of the standardized
// training block and the test-by-training kernel X_te X_tr'. Test predictions
// of a column are cross * alpha.
struct NspaceSplit {
  NspaceGram gram;  // of x_train (n_train x n_train)
  MatrixXd cross;   // n_test x n_train

  // From the standardized blocks of a prepared split (x_train, x_test):
  // exactly two products with the caller's `par` and the bound's sequential
  // products; frob is the split's x_train_fro (fro_norm of x_train).
  NspaceSplit(const splits::PreparedSplit& split, linalg::Par par);
};

// The n-space state of one cross-validation fold: the Gram matrix of the
// fold's standardized training block and the validation-by-training kernel.
// Built on an unweighted fold (x_train, x_val).
struct NspaceFold {
  NspaceGram gram;  // of x_train (n_train x n_train)
  MatrixXd cross;   // n_val x n_train

  // Exactly two products with the caller's `par` and the bound's sequential
  // products; frob is the fold's fro (the norm of x_train when unweighted),
  // else fro_norm(x_train).
  NspaceFold(const cv_fold::CvFold& fold, linalg::Par par);
};

// Result of the batched kernel for one response column.
struct NspaceOutcome {
  enum class Kind : std::uint8_t {
    Fitted,        // k_used = the k asked for, alpha = n finite dual coefficients
    ZeroResponse,  // every entry compares equal to 0: the zero model (alpha empty)
    Failed,        // k out of range, shapes differ, or a certificate failed
  };
  Kind kind = Kind::Failed;
  std::uint64_t k_used = 0;  // Fitted only
  VectorXd alpha;            // Fitted only

  static NspaceOutcome fitted(std::uint64_t k, VectorXd alpha);
  static NspaceOutcome zero_response();
  static NspaceOutcome failed();

  bool is_fitted() const noexcept { return kind == Kind::Fitted; }
  bool is_zero() const noexcept { return kind == Kind::ZeroResponse; }
  bool is_failed() const noexcept { return kind == Kind::Failed; }
};

// X X' (n x n) by one product with `par`.
MatrixXd gram_of(const MatView& x, linalg::Par par);

// A B' (rows of A by rows of B) by one product with `par`. Panics when A and
// B differ in column count.
MatrixXd cross_of(const MatView& a, const MatView& b, linalg::Par par);

// M v by one sequential product. Panics when v.size() != M.cols.
VectorXd seq_gemv(const MatView& m, VecView v);

// Estimate of the largest eigenvalue of a Gram matrix g (n x n) by at most 50
// power-iteration steps from a fixed start vector: min(2 lambda, frob^2) when
// the last Rayleigh quotient lambda is positive, else frob^2 (also n = 0, a
// zero g, or NaN). Never above frob^2 for a finite frob.
double gram_norm_bound(const MatView& g, double frob);

// k-component kernel PLS1 of every column of y (n x m, n = gram rows) on the
// Gram matrix: exactly m outcomes in column order.
//   - a column whose entries all compare equal to 0 -> ZeroResponse (also for
//     k = 0 or k >= n);
//   - y with another row count than n -> every column Failed;
//   - k = 0 or k >= n -> every non-zero column Failed;
//   - a column that fails a certificate (NaN entries, rank deficiency, a
//     perfect fit before k components, a response lost in rounding) or whose
//     alpha is not finite -> Failed.
// A column's outcome and alpha depend on that column, the Gram and k (and the
// count m), never on the values of the other columns.
// What callers rely on: one outcome per column, in column order; a Fitted
// alpha has n entries (n_train for a split's Gram) and k_used = k; the
// standardized coefficients are X' alpha; ZeroResponse only for an exactly
// zero column (it carries no alpha: its model is alpha = 0, k_used 0);
// Failed means nothing was produced and the column must be fitted on another
// route.
std::vector<NspaceOutcome> nspace_kernel_cols(const NspaceGram& gram, const MatView& y, std::uint64_t k);

// The kernel on one permuted response y_perm[i] = y[perm[i]] (i < n) of the
// block x (n x p) the Gram was built from. Fitted: beta = x' alpha, true.
// ZeroResponse: beta = zeros, true. Failed: false, beta untouched.
// Callers rely on: true means beta holds the permuted fit's standardized
// coefficients (zeros for a zero response); false means nothing was produced
// and the permutation must be refitted on the primal route.
// Panics when perm has fewer than n entries, an index in perm is not below
// y.size(), x is not n x beta.size().
bool nspace_perm_row(const NspaceGram& gram, const MatView& x, VecView y, std::span<const std::size_t> perm,
                     std::uint64_t k, std::span<double> beta);

namespace detail {

// The test-half statistic of one column from its raw test values and its
// test predictions (n_test each): 0 when n_test = 0 or the test values have
// no spread beyond rounding; nothing (pending) when the predictions have no
// such spread or their centred norm is below 0.001 of their norm; else
// correlation::guarded_pearson of the two (in [-1, 1], NaN for NaN data).
std::optional<double> nspace_test_r(VecView y_test, VecView pred);

// Steps 2 and 3 of split_columns_r_nspace: the kernel on the standardized
// training responses (n_train x m) and the predictions cross * A (n_test x m,
// zero columns for columns that are not Fitted).
struct SplitKernel {
  std::vector<NspaceOutcome> outcomes;
  MatrixXd pred;
};
SplitKernel split_kernel(const NspaceSplit& nsplit, const MatrixXd& y_train_std, std::uint64_t k);

}  // namespace detail

// Test-half correlations of columns 0..m-1 of a response set on one split,
// through the split's n-space state: m entries in column order. A present
// value is final (0.0 for a zero training response or a test half without
// spread); an absent one marks the column pending: the caller computes it by
// the primal refit. value(j, i) is column j at data row i; it is read at the
// split's training rows of every column and at the test rows of Fitted
// columns. Each column's training values are standardized (no weights) before
// the kernel. nsplit must be the state of `split` (its Gram n_train x n_train,
// its cross kernel n_test x n_train; panics otherwise).
template <class Value>
std::vector<std::optional<double>> split_columns_r_nspace(const signal_test::SplitIdx& split,
                                                          const NspaceSplit& nsplit, std::size_t m,
                                                          Value&& value, std::uint64_t k) {
  const std::size_t n_train = split.train.size(), n_test = split.test.size();
  ZARNET_ASSERT(static_cast<std::size_t>(nsplit.gram.gram.rows()) == n_train &&
                    static_cast<std::size_t>(nsplit.cross.rows()) == n_test &&
                    static_cast<std::size_t>(nsplit.cross.cols()) == n_train,
                "split_columns_r_nspace: the n-space state does not belong to this split");
  MatrixXd y_train(static_cast<Eigen::Index>(n_train), static_cast<Eigen::Index>(m));
  std::vector<double> raw(n_train);
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t i = 0; i < n_train; ++i) raw[i] = value(j, split.train[i]);
    const linalg::StandardizedColumn s = linalg::standardize1_weighted(VecView(raw), std::nullopt);
    y_train.col(static_cast<Eigen::Index>(j)) = s.values;
  }
  const detail::SplitKernel sk = detail::split_kernel(nsplit, y_train, k);
  std::vector<std::optional<double>> out(m);
  std::vector<double> y_test(n_test);
  for (std::size_t j = 0; j < m; ++j) {
    const NspaceOutcome& o = sk.outcomes[j];
    if (o.is_zero()) {
      out[j] = 0.0;
    } else if (o.is_fitted()) {
      for (std::size_t i = 0; i < n_test; ++i) y_test[i] = value(j, split.test[i]);
      const double* pj = sk.pred.col(static_cast<Eigen::Index>(j)).data();
      out[j] = detail::nspace_test_r(VecView(y_test), VecView(pj, n_test));
    }
  }
  return out;
}

// The fold's (SSE, SST) for one response column (x.rows entries) through the
// kernel: the training values standardized without weights, predictions
// cross * alpha (zeros for a zero response), validation values standardized
// with the training mean and scale, then cv_fold::fold_sse_sst. A failed
// kernel gives cv_fold_contribution(fold, column, k, no keep) unchanged, the
// only source of an error. nfold must be the state of `fold` (panics
// otherwise). Sequential.
Result<cv_fold::FoldContribution> fold_column_nspace(const cv_fold::CvFold& fold, const NspaceFold& nfold,
                                                         VecView column, std::uint64_t k);

}  // namespace zarnet::dual_route::multi_k
