// The few BLAS / LAPACK routines the core calls, behind its own signatures.
//
// The library underneath is OpenBLAS as packaged for Python extensions
// (64-bit integers, symbols renamed so it never clashes with another copy in
// the same process). Its kernels are chosen at run time for the CPU, so the
// bits of a product may differ between CPU kinds but never between runs, thread
// counts or memory budgets on one machine: the library is called with its own
// thread count set to 1, and every call is made on one thread with operands
// chosen from the shapes alone (core/src/par.h).
//
// All matrices are column-major with a leading dimension (the distance between
// columns) of at least max(1, rows). Shapes are the caller's invariants; the
// wrappers do not check them beyond what the library itself checks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarnet::blas {

using Int = std::int64_t;

// One operand of a product: op(A) is A, or A' when `trans`. `data` holds the
// stored (untransposed) matrix, `ld` its leading dimension.
struct Operand {
  const double* data = nullptr;
  Int ld = 1;
  bool trans = false;
};

// The output of a product.
struct Output {
  double* data = nullptr;
  Int ld = 1;
};

// C (m x n) = alpha op(A) op(B) + beta C, op(A) m x k, op(B) k x n. With
// beta == 0 C is not read (NaN in it does not propagate). m, n, k >= 0.
// Column j of C has the same bits whatever n is (and whichever columns of
// op(B) come with it): an odd last column is computed by a two-column call.
// Throws std::bad_alloc when that column's copy cannot be had.
void gemm(Int m, Int n, Int k, double alpha, const Operand& a, const Operand& b, double beta, const Output& c);

// The lower triangle (diagonal included) of C (n x n) = alpha op(A) op(A)' +
// beta C, where op(A) is n x k (A, or A' when a.trans). The strict upper
// triangle of C is not touched.
void syrk_lower(Int n, Int k, double alpha, const Operand& a, double beta, const Output& c);

// Eigenvalues of the symmetric n x n matrix whose lower triangle is in `a`
// (leading dimension lda), ascending, into w[0..n). `a` is overwritten.
// Returns the library's info: 0 on success, non-zero when the iteration did
// not converge or an argument was rejected (then w is unspecified).
// Throws std::bad_alloc when the work space cannot be had.
Int syevd_values(Int n, double* a, Int lda, double* w);

// The name of the kernel set the library chose for this CPU (e.g. "Haswell").
const char* core_name();

// Sets the library's own thread count to 1 when it is not 1. Runs once when
// the library is loaded and again at the start of every wrapper above (one
// read of the count), so that a change made by other code in the process is
// undone before the next call.
void ensure_single_threaded();

}  // namespace zarnet::blas
