// The standardized predictor matrix Xs = D (X - 1 m') S^-1 without forming
// it: column moments and the Frobenius norm of Xs in one pass over X, products
// with Xs and Xs' through products with X plus O(n + p) corrections, a
// row-streaming X'v for wide row-major X, and the fixed-order sum of squares
// of a matrix. Here m are the column means, S = diag(scales) and D = diag(d)
// an optional row scale (square roots of normalized weights).
//
// No operation returns an error; non-finite X propagates into means, scales
// and norms as NaN or inf. Broken invariants throw zarnet::Panic.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <optional>
#include <variant>

#include "linalg.h"
#include "mat.h"
#include "standardize.h"

namespace zarnet::linalg {

// Moments of an X for one fit. `x_std` is empty until `materialize`.
struct FitX {
  VectorXd means;   // p column means
  VectorXd scales;  // p column scales
  // The materialized standardized X (times the row scale), stored in X's
  // layout: row-major storage when X was row-major, column-major otherwise.
  std::variant<std::monostate, MatrixXd, RowMatrixXd> x_std;
  double fro = 0.0;        // ||D (X - 1 m') S^-1||_F over the rows used, from the moments
  bool row_major = false;  // X had column stride 1 and row stride != 1
  // X'v from fit_x_moments_t_mul, when it was formed in the moment pass.
  std::optional<VectorXd> xt_v;

  // Forms z_ij = (x_ij - means_j) / scales_j (times r_i with a row scale of
  // x.rows entries) over every row of x, stores it in x_std (dropping an
  // earlier one) and returns an x.rows x p view of it, valid while this FitX
  // lives and is not materialized again. Panics when x has another column
  // count than the moments or the row scale is shorter than x.rows.
  MatView materialize(const MatView& x, std::optional<VecView> row_scale);

  // The view of x_std, or nothing before materialize.
  std::optional<MatView> x_std_view() const;
};

// X is row-major in the sense of this module: row stride != 1, column stride 1.
inline bool is_row_major_layout(const MatView& x) { return x.row_stride != 1 && x.col_stride == 1; }

// Means, scales and fro of the rows used (the row list, else all rows), with
// weights (by position in the rows used, renormalized to mean one over their
// own length). Bit-identical to standardize_columns on the same rows with the
// renormalized weights, for every layout of X, chunk width and thread count.
// Parallel runs the cache-sized column chunks (for unweighted X without
// contiguous columns and at most 32768 rows used: up to 8 fixed groups of
// row-by-row panels) as tasks of the current pool. Allocates O(p) plus a chunk
// or panel buffer per task (at most 2 MiB for a panel); never an n x p matrix.
FitX fit_x_moments(const MatView& x, std::optional<RowIdx> rows, std::optional<VecView> weights, Par par);

// fit_x_moments(x, nothing, nothing, par) that also forms xt_v = X'v with the
// bits of x_t_mul(x, v, t_mul_par) while each panel or chunk of columns of X
// is in cache, saving a pass over X. xt_v is left empty unless either X has
// at most 32768 rows (the panel pass) and row_major_t_mul applies or the
// dense product streams X (mat_vec_is_streamed of X's transpose), or X is
// contiguous column-major with at most 24576 rows and the dense product
// streams X; the moments are those of fit_x_moments either way. v needs
// x.rows entries.
FitX fit_x_moments_t_mul(const MatView& x, VecView v, Par par, Par t_mul_par);

namespace detail {
// Columns per chunk of fit_x_moments for n used rows and p columns, with
// `threads` the pool's thread count when parallel (1 when sequential). The
// moments do not depend on it; exposed for tests of the rule.
std::size_t fit_x_chunk_width(std::size_t n, std::size_t p, bool row_major, std::size_t threads);
}  // namespace detail

// X'v for a row-major X (is_row_major_layout) with at least 2048 columns, by
// streaming rows; nothing otherwise (the caller then uses a dense product). v
// needs at least x.rows entries. Sequential and parallel add the same products
// in different orders (each fixed, independent of the thread count).
std::optional<VectorXd> row_major_t_mul(const MatView& x, VecView v, Par par);

// Sum of x_ij^2 over all entries as eight fixed block sums added in block
// order; the same bits for Sequential and Parallel and every thread count.
double sum_of_squares(const MatView& x, Par par);

// alpha * X'v: row_major_t_mul times alpha when it applies, otherwise the
// dense product (mat_t_vec) times alpha. v needs exactly x.rows entries.
VectorXd x_t_mul(const MatView& x, VecView v, Par par, double alpha = 1.0);

// Products with Xs = D (X - 1 m') S^-1 for a raw X (n x p). The referenced
// data must outlive the object.
struct ImplicitXs {
  MatView x;
  VecView means;                     // p
  VecView scales;                    // p
  std::optional<VecView> row_scale;  // n, or the identity
  Par par = Par::Sequential;

  // Xs v (n): v^_j = v_j / s_j; shift = sum_j m_j v^_j in index order from
  // -0.0; t = X v^; t_i = (t_i - shift) * d_i. v needs p entries.
  VectorXd xs_mul(VecView v) const;

  // alpha Xs' v (p): u_i = v_i d_i; sigma = sum_i u_i in index order from
  // -0.0; g = X'u (row_major_t_mul when it applies, else the dense product);
  // result_j = ((g_j - m_j sigma) / s_j) * alpha. v needs n entries.
  VectorXd xs_t_mul(VecView v, double alpha = 1.0) const;

  // xs_t_mul(v, alpha) with g = X'(D v) already formed (p entries, the bits
  // of the product xs_t_mul would use).
  VectorXd xs_t_mul_from(VecView v, VectorXd g, double alpha = 1.0) const;
};

// One component's two products in one sweep over X, row block by row block
// (each block is read a second time from cache): t = X v, then
// t_i = (t_i - shift) when `shift` is given, then t_i = t_i d_i when a row
// scale d is given; g = X'u with u_i = t_i d_i (u = t without d). t and g
// have the bits of mat_vec and mat_t_vec; the sums, each in index order, are
// tt = sum t_i^2 from +0.0, yt = sum y_i t_i from -0.0 and sigma = sum u_i
// from -0.0. Runs on the calling thread.
struct FusedStepSums {
  double tt = 0.0, yt = 0.0, sigma = 0.0;
};
struct FusedStep {
  const double* v = nullptr;      // p
  std::optional<double> shift;    // subtracted from X v
  const double* d = nullptr;      // n, or no row scale
  const double* y = nullptr;      // n
  double* t = nullptr;            // n, receives the score
  double* u = nullptr;            // n when d is given (receives u), else unused
  double* g = nullptr;            // p, receives X'u
  double* lanes = nullptr;        // 2p work entries (column-major X)
};

// Whether fused_score_t_mul applies to x: contiguous in either layout, both
// products streamed (mat_vec_is_streamed of X and of X'), and, row-major,
// fewer columns than the row-streaming X'v takes.
bool fused_score_t_mul_applies(const MatView& x);

// The sweep above; x must satisfy fused_score_t_mul_applies.
FusedStepSums fused_score_t_mul(const MatView& x, const FusedStep& step);

// Whether fused_score_t_mul_rows applies: a row-major x taking the fused
// sweep whose X'u has more than one summation block of rows.
bool fused_score_t_mul_rows_applies(const MatView& x);

// Entries of the block-sum buffer fused_score_t_mul_rows needs for x (a
// bounded slice of X's size, at most 64 Ki doubles or one block row).
std::size_t fused_rows_buffer_size(const MatView& x);

// fused_score_t_mul for a row-major x, parallel over rows as tasks of the
// current pool with the same bits: X'u sums fixed blocks of rows of X, each
// from +0.0, and adds the block sums to the result in block order; the block
// sums of a band of rows are formed in parallel into `blocks`
// (fused_rows_buffer_size entries), then added in order. The three sums
// follow in index order on the calling thread. `lanes` is unused.
FusedStepSums fused_score_t_mul_rows(const MatView& x, const FusedStep& step, double* blocks);

}  // namespace zarnet::linalg
