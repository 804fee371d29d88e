// Dense linear-algebra wrappers of the core: products with an explicit
// parallelism choice, row gathers, fold splitting, the decompositions the
// statistics need (thin SVD, symmetric eigendecomposition, LU solve) and the
// quantities built on them (orthogonal Procrustes rotation, leverage, stable
// rank), plus the norms and the one magnitude order used by every selection.
//
// Inputs are borrowed views; every result is owned and column-major. Shapes
// that disagree are broken invariants of the caller and throw zarnet::Panic;
// none of these operations returns a ZarnetError.
#pragma once

#include <Eigen/Dense>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base.h"
#include "mat.h"

namespace zarnet::linalg {

// Parallelism of a product or decomposition. Parallel products split their
// output into a fixed partition chosen from the shape alone (core/src/par.h),
// so Sequential and Parallel give the same bits for every thread count; the
// choice only decides whether the blocks run as tasks of the current pool.
enum class Par : bool { Sequential = false, Parallel = true };

inline bool is_parallel(Par p) noexcept { return p == Par::Parallel; }

// Row indices into a matrix (unsigned 64-bit on the supported platform).
using RowIdx = std::span<const std::size_t>;

// The transposed view of x (no copy): element (i, j) is x(j, i).
inline MatView transpose(const MatView& x) {
  return MatView{x.data, x.cols, x.rows, x.col_stride, x.row_stride};
}

// A borrowed view of a contiguous vector as an n x 1 matrix.
inline MatView col_view(VecView v) { return MatView::col_major(v.data(), v.size(), 1); }

// ---------------------------------------------------------------------------
// Magnitude order. Every selection in the library ranks entries by |x| with
// this one total order: larger magnitude first, NaN above +inf (all NaN equal),
// equal magnitudes by ascending index. Handing a plain `<` on doubles with NaN
// to std::sort / nth_element is undefined behaviour; this key never is.

// Sort key of |x|: the bit pattern of |x| (non-negative doubles order like
// their bits), every NaN mapped to the largest key.
inline std::uint64_t magnitude_key(double x) noexcept {
  if (std::isnan(x)) return ~std::uint64_t{0};
  return std::bit_cast<std::uint64_t>(std::fabs(x));
}

// True when entry (a at index ia) ranks before entry (b at index ib): |a| is
// larger in the order above, or the magnitudes are equal and ia < ib.
inline bool magnitude_before(double a, std::size_t ia, double b, std::size_t ib) noexcept {
  const std::uint64_t ka = magnitude_key(a), kb = magnitude_key(b);
  return ka != kb ? ka > kb : ia < ib;
}

// The indices of the k highest-ranked entries of v (by magnitude_before), in
// rank order (largest first). k is capped at v.size(). O(p + k log k).
std::vector<std::size_t> top_k_by_magnitude(VecView v, std::size_t k);

// ---------------------------------------------------------------------------
// Norms.

// Overflow-safe Euclidean norm: NaN when any entry is NaN, +inf when an entry
// is infinite, otherwise sqrt(sum (x_i * u)^2) * b with the exact power-of-two
// prescale u = 1 / b that brings the largest magnitude into [1, 2), summed in
// index order. 0 for an empty vector.
double norm2(VecView v);

// Overflow-safe Frobenius norm of a (strided) matrix, by the rule of norm2,
// entries visited column by column whatever the layout, so the bits do not
// depend on how X is stored.
double fro_norm(const MatView& x);

// Plain squared Euclidean norm: sum of x_i^2 in index order from +0.0 (0 for
// an empty vector). May overflow to +inf.
double squared_norm(VecView v);

// ---------------------------------------------------------------------------
// Products. The result starts as zeros and receives 1.0 times the product.

// A (m x k) * B (k x n) -> owned m x n. Panics when the inner sizes differ.
MatrixXd mat_mul(const MatView& a, const MatView& b, Par par);

// dst += A (m x k) * B (k x n) on the partition of mat_mul. Panics when the
// inner sizes differ or dst is not m x n; dst must not alias A or B.
void mat_mul_acc(MatrixXd& dst, const MatView& a, const MatView& b, Par par);

// Whether the lower-triangle Gram forms below run: true under the AVX2 + FMA
// kernel set (kernels/gemm.h), whose product entries do not depend on the
// product's shape. Under the baseline set callers keep their own forms.
bool gram_lower_available();

// The lower triangle (diagonal included) of g += X' X for X (n x p) by
// par::gram_lower_acc_into; the strict upper triangle of g is not touched.
// Every entry has the bits of the same entry of mat_mul(X', X). Panics when g
// is not p x p or gram_lower_available() is false; g must not alias X. For
// X X' pass transpose(X).
void gram_lower_acc(MatrixXd& g, const MatView& x, Par par);

// X' X (p x p) for X (n x p) with the bits of mat_mul(transpose(X), X, par):
// under the AVX2 + FMA set its lower triangle by gram_lower_acc, mirrored
// (about half the multiply-adds); under the baseline set that product itself.
MatrixXd gram(const MatView& x, Par par);

// g += X' X with the bits of mat_mul_acc(g, transpose(X), X, par), for an
// exactly symmetric g (p x p; it stays so). Panics when g is not p x p; g must
// not alias X. It is gram_acc_lower then finish_gram.
void gram_acc(MatrixXd& g, const MatView& x, Par par);

// g += X' X on at least the lower triangle, with the bits of mat_mul_acc(g,
// transpose(X), X, par) there: under the AVX2 + FMA set the lower triangle
// alone (the strict upper one is left as it was), under the baseline set that
// product itself. For sums of several blocks: add each block, then
// finish_gram once. Panics when g is not p x p; g must not alias X.
void gram_acc_lower(MatrixXd& g, const MatView& x, Par par);

// Completes a g built by gram_acc_lower: mirrors its lower triangle onto the
// upper one under the AVX2 + FMA set; nothing to do under the baseline set.
void finish_gram(MatrixXd& g);

// A (m x k) * x (k) -> owned m-vector. Panics when x.size() != k.
VectorXd mat_vec(const MatView& a, VecView x, Par par);

// Whether mat_vec(a, ...) streams a contiguous A once through
// kernels::col_major_mv / row_major_mv (their bits are those of the dense
// product either way): A contiguous, at least two rows, and no block of one
// row under the block rule of par::product_into.
bool mat_vec_is_streamed(const MatView& a);

// A' (k x m) * v (m) -> owned k-vector, by the dense product. Panics when
// v.size() != A.rows.
VectorXd mat_t_vec(const MatView& a, VecView v, Par par);

// ---------------------------------------------------------------------------
// Gathers and copies.

// Element a of the result is col[rows[a]]. Panics on an index out of range.
VectorXd col_row_subset(VecView col, RowIdx rows);

// Row a of the result is row rows[a] of x (len(rows) x p, column-major).
// Panics on an index out of range.
MatrixXd row_subset(const MatView& x, RowIdx rows);

// Nothing when x's columns are already contiguous (row stride 1; the caller
// keeps using x itself), otherwise an owned column-major copy of x.
std::optional<MatrixXd> col_major_or_copy(const MatView& x);

// zarnet::all_finite(x) with the columns (the rows of a row-major x) cut into fixed
// chunks run as tasks of the current pool under Par::Parallel.
bool all_finite_par(const MatView& x, Par par);

// Element-wise square roots (row multipliers from weights).
VectorXd sqrt_col(VecView w);

// Splits an index list of length L into k >= 1 contiguous folds in the given
// order: with base = L / k and rem = L % k, the first rem folds take base + 1
// entries, the others base (trailing folds are empty when L < k). Panics when
// k == 0.
std::vector<std::vector<std::size_t>> fold_split(std::span<const std::size_t> idx, std::size_t k);

// ---------------------------------------------------------------------------
// Decompositions.

// Thin SVD of an m x n matrix, r = min(m, n): A = u diag(s) v'.
struct ThinSvd {
  MatrixXd u;  // m x r, orthonormal columns
  VectorXd s;  // r singular values, non-negative, largest first
  MatrixXd v;  // n x r, orthonormal columns
};

// Nothing when the decomposition does not converge (including non-finite
// input, for which the platform gives no usable result). Never retries. The
// decomposition itself always runs on the calling thread, so the result does
// not depend on `par` or the thread count.
std::optional<ThinSvd> thin_svd(const MatView& a, Par par);

// Eigendecomposition of a symmetric matrix.
struct SymEigen {
  VectorXd values;   // p eigenvalues, ascending
  MatrixXd vectors;  // p x p, column j belongs to values[j]
};

// Nothing when the decomposition does not converge. Only the lower triangle
// of s is read; callers pass exactly symmetric matrices. A non-finite entry
// may also give NaN eigenvalues instead of nothing (callers that can meet one
// test for it first, as stable_rank_from_gram does). Panics when s is not
// square. Runs on the calling thread whatever `par` says.
std::optional<SymEigen> self_adjoint_eigen(const MatView& s, Par par);

// The eigenvalues alone, ascending, by the running kernel set
// (kernels/gemm.h). Under the baseline set they are the values
// self_adjoint_eigen gives, bit for bit; under the AVX2 + FMA set (a blocked
// reduction to tridiagonal form, then a root-free QL / QR iteration) they
// agree with them to rounding. Failure, input and threading rules
// as for self_adjoint_eigen, except that with Par::Parallel the AVX2 + FMA
// set's reduction to tridiagonal form runs its fixed blocks on the current
// oneTBB arena (the same bits as on the calling thread).
std::optional<VectorXd> self_adjoint_eigenvalues(const MatView& s, Par par);

// The largest eigenvalue alone (s square, at least 1 x 1; panics otherwise).
// Under the baseline set the last of self_adjoint_eigenvalues, bit for bit;
// under the AVX2 + FMA set the same reduction to tridiagonal form, then
// bisection on Sturm counts for that one eigenvalue, agreeing with the last of
// self_adjoint_eigenvalues to rounding. Nothing when the computation fails
// (under the AVX2 + FMA set only for a non-finite entry). Input and threading
// rules as for self_adjoint_eigenvalues.
std::optional<double> self_adjoint_largest_eigenvalue(const MatView& s, Par par);

// B (n x m) is replaced by A^-1 B; A (n x n) is not modified. LU with partial
// (row) pivoting and no singularity test: a zero pivot puts inf / NaN into B.
// Panics when A is not square or B has another row count.
void lu_solve_in_place(const MatView& a, MatrixXd& b);
void lu_solve_in_place(const MatView& a, VectorXd& b);

// Orthogonal Procrustes: the k x k R minimising ||A R - B||_F, R = U V' from
// the thin SVD of A'B (all sequential). When that SVD fails, every entry of R
// is NaN, so a caller's later arithmetic marks the unit as failed. Panics when
// A and B differ in shape.
MatrixXd orthogonal_rotation(const MatView& a, const MatView& b);

// Leverages h_i = x_i' (X'X)^-1 x_i of the n rows of X (n x p). No singularity
// test: a singular X'X gives non-finite leverages. p = 0 gives n zeros (-0.0).
VectorXd leverage_diag(const MatView& x);

// ||A||_F^2 / ||A||_2^2 through the Gram matrix of the smaller side. 0 when
// either dimension is 0; NaN when A holds a non-finite entry.
double stable_rank(const MatView& a);

// trace(G) / lambda_max(G) of a p x p Gram matrix: 0 when p = 0 or
// lambda_max <= 0, NaN when G holds a non-finite entry. Only the lower
// triangle enters the value (callers may leave the upper one zero). A
// decomposition that does not converge panics ("eigendecomposition failed to
// converge ...").
double stable_rank_from_gram(const MatView& g);

}  // namespace zarnet::linalg
