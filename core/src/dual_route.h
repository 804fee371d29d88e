// Sample-space (dual) routes of the resampling tests.
//
// When a test refits the same predictor block against many response columns
// (the observed response and its permutations) and p is large against the
// number of training rows, each split or fold is better handled through its
// training Gram K = X_tr X_tr' and the test-by-training kernel
// K_te = X_te X_tr': K and K_te are formed once per split or fold, after
// which every response column costs only n-sized algebra.
//
// Every cell such a route computes carries rounding certificates. A cell
// that fails them is pending and is recomputed, after the dual pass, by the
// feature-space route the caller would otherwise have taken; a dual route
// never returns a value it could not certify and never fails.
//
// Threads and bits: K and K_te accumulate through the fixed partition of
// par.h, every per-column step is sequential, and cells are gathered in unit
// and column order, so results do not depend on the thread count or the
// memory budget.
//
// Pieces live in core/src/dual_route/: multi_k (the batched k-component PLS1
// kernel in sample space; part of this contract, included below, and the way
// split_exact, perm_null and perm_alpha reach it), cv_columns.cpp (the PLS1
// cross-validation columns below) and pls3_zbars.cpp (the PLS3 split z-bars
// below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dual_route/multi_k.h"
#include "linalg.h"
#include "mat.h"
#include "pls3.h"
#include "splits.h"

namespace zarnet::dual_route {

// ---- PLS1 cross-validation columns (k = 1) ----
//
// One-component PLS1 fitted on every fold's complement and scored on the
// fold, for many response columns at once (the observed response and its
// permutations), unweighted and without keep. For a fold with training rows
// tr and validation rows te, the standardized blocks give K = X_tr X_tr' and
// K_te = X_te X_tr'; for a standardized training response y, a = y'K y and
// b = y'K^2 y, the fold's predictions are (a / b) K_te y: the one-component
// fit's beta = X_tr' y (a / b) seen from the validation rows.
//
// Inputs: x is n x p (finite; the test validated it), y is n x m (column j
// one response, m >= 1), folds are index lists into 0..n (each fold's rows
// validate it; the other folds' rows, concatenated in fold order, train it).
// Everything is borrowed for the call; results are owned.
//
// A cell is one fold's (SSE, SST) for one column, exactly as
// cv_fold::cv_fold_contribution defines them (k = 1, no keep), or an
// error: NonFiniteInput for every cell of a fold whose standardized blocks
// hold a non-finite value, and for a column whose standardized training
// values are not finite.
//
// Memory: the fold pass charges each fold unit
// pls1_cv_fold_pass_bytes(n, folds); the pending pass charges each pending
// fold pls1_cv_pending_bytes(n, folds, p, m), both to the budget through
// resample::map_batches. Threads: folds run in memory-bounded batches, each
// fold's columns as one ordered parallel map, K and K_te by the fixed
// partition of par.h; every per-column step is sequential.

// A cell: the fold's contribution of one column, or its error.
using CvCell = Result<cv_fold::FoldContribution>;
// Cells by fold (fold order), then by column (column order).
using CvGrid = std::vector<std::vector<CvCell>>;
// The same before the pending pass: nullopt marks a pending cell.
using CvPendingGrid = std::vector<std::vector<std::optional<CvCell>>>;

// Bytes of one fold unit of the fold pass: fold_blocks_bytes(n, folds, N)
// for K and K_te, N = n - the smallest fold size, plus the largest over the
// folds of 8 u (pad8(n_tr) + pad8(n_te)) for one column block of each
// standardized half, u = stream_block_width(max(n_tr, n_te, 1));
// saturating.
std::uint64_t pls1_cv_fold_pass_bytes(std::uint64_t n, std::span<const std::vector<std::size_t>> folds);

// Bytes of one pending fold: fold_blocks_bytes(n, folds, p) plus
// min(16 T, m) columns in flight, each a one-component fit of 40 pad8(p) +
// 32 pad8(p) bytes and 40 n bytes of its column, targets, scores and
// predictions; T the thread count of the current pool (each of T units in
// flight fits a group of up to fit::kFitGroup = 16 columns, fewer when T
// groups would not fit the budget); saturating.
std::uint64_t pls1_cv_pending_bytes(std::uint64_t n, std::span<const std::vector<std::size_t>> folds,
                                    std::uint64_t p, std::uint64_t m);

// The fold pass: one row per fold, one cell per column of y. Per fold, X is
// streamed in column blocks of u columns (each block standardized on the
// training rows, its validation rows with those moments) into K and K_te;
// F is the Frobenius norm of the standardized training block from the block
// norms; c1 = (p + 2 n_tr) eps F^2 and c2 = (3 n_tr + 2 p) eps F^4. A column
// is certified when a >= 4 c1 g^2, b >= g^2 4 c2, s = sqrt(max(a, 0)) >=
// 1e-12 and s >= 4 max(n_tr, p) eps F g, g = ||y|| (every comparison false
// on NaN). A zero training response predicts zeros, certified or not; a
// certified one also needs a > 0, b / a >= 1e-12 and finite predictions;
// every other column is pending (nullopt). Never fails.
CvPendingGrid pls1_cv_fold_pass(const MatView& x, const MatView& y, std::span<const std::vector<std::size_t>> folds);

// The pending pass: every fold with pending cells (fold order) is prepared
// whole by cv_fold::prepare_cv_fold (unweighted) and its pending columns
// (column order) refitted in groups of fit::fit_group_size by
// cv_fold::cv_fold_contributions (k = 1, no keep; each cell the result of
// cv_fold::cv_fold_contribution), the groups one ordered parallel map, in
// batches of pls1_cv_pending_bytes; resample::
// fill_pending writes the results into their cells, and every other cell
// keeps its value bit for bit. A pending cell therefore holds exactly the
// bits of the primal refit. `grid` has one row per fold and m cells per row.
CvGrid pls1_cv_fill_pending(const MatView& x, const MatView& y, std::span<const std::vector<std::size_t>> folds,
                            CvPendingGrid grid);

// The fold pass, then the pending pass: no cell is pending.
CvGrid pls1_cv_r2_columns(const MatView& x, const MatView& y, std::span<const std::vector<std::size_t>> folds);

// ---- PLS3 split z-bars (k = 1) ----

// The Y-side settings of the PLS3 split_exact test: keep_y (none = all q
// Y-weights, the dense path) and the thresholded power iteration's
// max_iter and tol.
struct Pls3ZbarsOpts {
  std::optional<std::uint64_t> keep_y;
  pls3::SparseOpts iter;
};

// Mean Fisher z over the splits (split order) of the first PLS3 latent
// variable's test-half score correlation, for every response version
// 0 .. perms.size(): version 0 is Y, version j >= 1 reads row r of Y as row
// perms[j-1][r]. X is n x p, Y n x q (raw, finite: the caller validated
// them); every split has the same n_train and n_test; every permutation has
// n entries (shorter is a broken invariant, a panic). The X side is dense (no
// keep_x).
//
// Per split the kernels K = X_tr X_tr' and K_te = X_te X_tr' of the
// standardized X blocks are formed once; each version costs q x q algebra
// plus n-sized products. A version that fails its rounding, gap or
// convergence certificates, or whose test X-scores K_te S u are not finite,
// is pending and is recomputed by
// pls3_split::pls3_split_columns_z_primal on the same split, so every
// z-bar equals the primal route's up to rounding of certified cells. Never
// fails: a non-finite standardized test block of Y and a vanishing
// thresholded Y-weight give z = 0, as on the primal route; NaN z-bars are
// possible only through NaN correlations.
//
// Memory: splits run in batches sized by units_at_once with
// split_blocks_bytes(splits, n_train) + one column block of standardized rows
// per split; pending splits in batches sized by primal_split_unit_bytes.
// Threads: K and K_te accumulate through par.h's fixed partition, every
// per-version step is sequential and cells are gathered in split and version
// order: the same bits for every thread count and memory budget.
std::vector<double> pls3_split_zbars_columns(const MatView& X, const MatView& Y,
                                             std::span<const signal_test::SplitIdx> splits,
                                             std::span<const std::vector<std::size_t>> perms,
                                             const Pls3ZbarsOpts& o);

// Conditioning of the symmetric q x q matrix A restricted to the support of
// v (the indices of its non-zero entries, NaN counting as non-zero):
// lambda1 / (lambda1 - lambda2) of the restricted matrix's two largest
// eigenvalues. 0 when the support has fewer than 2 indices; +inf when the
// decomposition fails or lambda1 <= 0. Sequential. Panics when A is not
// v.size() x v.size().
double restricted_sweeps(const MatView& A, VecView v);

namespace detail {

// The split pass of pls3_split_zbars_columns for one split: one cell per
// version 0 .. perms.size(), nullopt for a pending cell. Every cell of a
// split whose K or K_te is not finite is pending.
std::vector<std::optional<double>> pls3_split_cells(const MatView& X, const MatView& Y, const signal_test::SplitIdx& split,
                                                    std::span<const std::vector<std::size_t>> perms,
                                                    const Pls3ZbarsOpts& o);

// The sparse Y side of one version: the thresholded power iteration on the
// q x q matrix A (keep_y largest magnitudes kept) from the top eigenvector
// of e (the decomposition of A, eigenvalues ascending), with its gap,
// selection, threshold and sweep checks. Accepted: u (before the last
// product) and v (after it), sweeps the count that ended the iteration
// (max_iter when it did not converge). Pending: a check failed (also q < 2
// or keep_y = 0). Vanished: a thresholded vector fell below 1e-14 (the cell
// is 0). keep_y < q is the caller's invariant.
struct SparseYWeights {
  enum class Kind : std::uint8_t { Accepted, Pending, Vanished };
  Kind kind = Kind::Pending;
  VectorXd u, v;
  std::uint64_t sweeps = 0;
};
SparseYWeights sparse_y_weights(const MatrixXd& A, const linalg::SymEigen& e, std::size_t keep_y,
                                const pls3::SparseOpts& iter);

}  // namespace detail

}  // namespace zarnet::dual_route
