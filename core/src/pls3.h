// PLS3 (PLS-SVD) and sparse PLS3: the leading singular triplets of the
// cross-covariance Cxy = Xs' Ys of the column-standardized predictors Xs
// (n x p) and responses Ys (n x q), the sparse variant by thresholded power
// iterations with deflation, and the projection of new rows onto a model.
//
// The public fits run the common entry sequence (thread and memory settings,
// pool choice) and take borrowed views that are never written; every model
// owns its matrices. Failures are ZarnetError values.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "error.h"
#include "linalg.h"
#include "mat.h"

namespace zarnet::pls3 {

// Options of a PLS3 or sparse PLS3 fit; the binding fills every field.
struct Pls3Opts {
  std::uint64_t max_iter = 0;   // iteration cap of the sparse power iterations (dense fit ignores it)
  double tol = 0.0;             // convergence tolerance of the sparse iterations (dense fit ignores it)
  bool pre_standardized_X = false;  // X used as is; means 0 and scales 1 reported
  bool pre_standardized_Y = false;  // the same for Y
  bool force_sequential = false;    // every product runs on the calling thread
};

// The iteration settings of the sparse power iterations, always passed by
// name: a positional (max_iter, tol) pair is too easy to swap, and a double
// converts silently to a count.
struct SparseOpts {
  std::uint64_t max_iter = 0;
  double tol = 0.0;
  static SparseOpts of(const Pls3Opts& o) { return SparseOpts{o.max_iter, o.tol}; }
};

// Result of pls3_fit and spls3_fit. r = k_used (may be 0: the matrices then
// have no columns and singular_values is empty).
struct Pls3Model {
  MatrixXd u_saliences;     // p x r, X-side saliences (record field U)
  MatrixXd v_saliences;     // q x r, Y-side saliences (record field V)
  VectorXd singular_values; // r, in component order (non-increasing for the dense fit)
  MatrixXd x_scores;        // n x r, Xs * U
  MatrixXd y_scores;        // n x r, Ys * V
  VectorXd x_mean;          // p (zeros when pre_standardized_X)
  VectorXd x_scale;         // p (ones when pre_standardized_X)
  VectorXd y_mean;          // q
  VectorXd y_scale;         // q
  std::uint64_t k_used = 0;
  bool pre_standardized_X = false;
  bool pre_standardized_Y = false;
  // Present together exactly for models of spls3_fit.
  std::optional<std::uint64_t> keep_X;
  std::optional<std::uint64_t> keep_Y;
  std::optional<std::vector<bool>> converged;         // one per component
  std::optional<std::vector<std::uint64_t>> n_iter;   // one per component
};

// PLS3 fit of X (n x p) and Y (n x q) with k components. Errors, in order
// (after those of the entry sequence): DimensionMismatch (Y's rows differ);
// InvalidArgument when weights are given at all; NonFiniteInput (X, then Y);
// InvalidArgument "k must be >= 1"; KExceedsMax (k > min(p, q));
// InvalidArgument "insufficient n: need n >= 1 (got n=0)"; NonFiniteInput when
// X'Y of the standardized blocks overflows, or its singular values or the
// rounding floor lie beyond the double range; Internal when the SVD of X'Y
// does not converge. Fewer than k components (rank, rounding floor) is a
// success with a smaller k_used.
Result<Pls3Model> pls3_fit(const MatView& X, const MatView& Y, std::uint64_t k, std::optional<VecView> weights,
                           const Pls3Opts& opts);

// The body of pls3_fit without the entry sequence.
Result<Pls3Model> pls3_fit_impl(const MatView& X, const MatView& Y, std::uint64_t k,
                                std::optional<VecView> weights, const Pls3Opts& opts);

// Sparse PLS3: each component's X salience keeps at most keep_x nonzero
// entries and its Y salience at most keep_y. The keep / max_iter / tol checks
// of validate_sparse come before every check of pls3_fit. keep_x = p and
// keep_y = q give the dense fit. The model has keep_X, keep_Y, converged and
// n_iter set.
Result<Pls3Model> spls3_fit(const MatView& X, const MatView& Y, std::uint64_t k, std::uint64_t keep_x,
                            std::uint64_t keep_y, std::optional<VecView> weights, const Pls3Opts& opts);

Result<Pls3Model> spls3_fit_impl(const MatView& X, const MatView& Y, std::uint64_t k, std::uint64_t keep_x,
                                 std::uint64_t keep_y, std::optional<VecView> weights, const Pls3Opts& opts);

// Checks of the sparse settings (InvalidArgument): keep_x in 1..n_features,
// keep_y in 1..n_targets; when either selects fewer than all columns, also
// max_iter >= 1 and a finite, non-negative tol.
Result<void> validate_sparse(std::optional<std::uint64_t> keep_x, std::optional<std::uint64_t> keep_y,
                             std::uint64_t n_features, std::uint64_t n_targets, const SparseOpts& iter);

// ---------------------------------------------------------------------------
// Component extraction from a given p x q cross-covariance, shared with the
// PLS3 confirmatory test.

// The acceptance floor of a caller: evaluated at most once, and only when the
// first singular value is at least 1e-14.
using Floor = std::function<double()>;

// r leading components: U (p x r), V (q x r) with signs pinned, s (r).
struct Components {
  MatrixXd u;
  MatrixXd v;
  VectorXd s;
  std::uint64_t k_used() const { return static_cast<std::uint64_t>(s.size()); }
};

// Thin SVD components of Cxy: k_used = the number of leading singular values
// (at most k) that are >= 1e-14 and >= the floor. NonFiniteInput when the SVD
// gives nothing because ||Cxy||_F is beyond the double range, or when the
// floor is not finite; Internal "SVD of X'Y failed to converge in pls3_fit"
// when the SVD does not converge otherwise.
Result<Components> dense_components(const MatView& cxy, std::uint64_t k, linalg::Par par, const Floor& floor);

// For each column a of U: when its largest-magnitude entry (the first on
// ties) is negative, column a of U and of V are negated.
void pin_component_signs(MatrixXd& u, MatrixXd& v);

// The first component of Cxy (sequential) with a fixed floor: nothing when
// s1 < 1e-14 or s1 < floor; otherwise the pinned first right singular vector
// (q values) and s1.
struct Lv1 {
  VectorXd v;
  double s = 0.0;
};
Result<std::optional<Lv1>> pls3_lv1_from_cross_cov(const MatView& cxy, double floor);

// Sparse components: adds per-component convergence flags and iteration
// counts.
struct SparseComponents : Components {
  std::vector<bool> converged;
  std::vector<std::uint64_t> n_iter;
};

// Up to k sparse components of Cxy (the caller's matrix is not modified; a
// working copy is deflated after each accepted component). NonFiniteInput and
// Internal "SVD of the deflated X'Y failed in spls3_fit" as for
// dense_components.
Result<SparseComponents> sparse_components(const MatView& cxy, std::uint64_t k, std::uint64_t keep_x,
                                           std::uint64_t keep_y, const SparseOpts& iter, linalg::Par par,
                                           const Floor& floor);

// ---------------------------------------------------------------------------
// Transform.

// Which scores to compute; printed as "x_scores", "y_scores", "both".
enum class Which : std::uint8_t { XScores = 0, YScores = 1, Both = 2 };
const char* which_name(Which w);

// Scores of new rows; a side is present exactly when it was requested.
struct Pls3Scores {
  std::optional<MatrixXd> x_scores;  // rows of X_new x k_used
  std::optional<MatrixXd> y_scores;  // rows of Y_new x k_used
};

// Projects X_new (and/or Y_new) onto the model: ((x - mean) / scale) * U.
// Runs sequentially on the calling thread. A side that `which` does not ask
// for is not read. Errors: InvalidArgument (side requested but not given),
// ShapeMismatch (column counts, model shapes), NonFiniteInput.
Result<Pls3Scores> pls3_transform(const Pls3Model& model, std::optional<MatView> X_new,
                                  std::optional<MatView> Y_new, Which which);

namespace detail {

// The moment pass of the fit fused with the raw product: column means, scales
// and the Frobenius norm of the standardized X (the bits of
// linalg::fit_x_moments on the same X) and X'Ys with the raw X, reading X
// from memory once. With g (the column sums of Ys) every entry of X'Ys is
// then turned into Xs'Ys as (c_jk - mean_j g_k) / scale_j. X must have
// contiguous columns or contiguous rows, Ys contiguous columns. wide_vectors = false keeps the row-major product on the
// two-lane kernel that every x86-64 processor runs (the bits are the same
// either way). Exposed for tests.
struct FusedPass {
  VectorXd means, scales;
  double fro = 0.0;
  MatrixXd xty;  // p x q: X'Ys, or Xs'Ys with g
};
FusedPass moments_cross(const MatView& X, const MatView& ys, std::optional<VecView> g, linalg::Par par,
                        bool wide_vectors = true);

}  // namespace detail

}  // namespace zarnet::pls3
