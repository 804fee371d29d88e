// The AVX2 + FMA set's symmetric matrix-vector product on the lower triangle,
// in column blocks, for the eigenvalues' tridiagonal reduction (and its tests).
// Compiled in symv_avx2.cpp; call it only where the set runs.
#pragma once

#include "kernels/gemm.h"

namespace zarnet::kernels::gemm::avx2_fma {

// The part of y = A v that columns [j0, j1) of the lower triangle of the
// symmetric n x n matrix A give (column-major, leading dimension lda >= n;
// only A(i, j) with i >= j, j0 <= j < j1 is read). y is indexed like v: the
// call overwrites y[j0..n) and touches no other entry. 0 <= j0 <= j1 <= n.
//
// Rows go in vectors of four whose first row i has (i + phase) mod 4 == 0
// (0 <= phase < 4): with lda a multiple of four and row -phase of A, v and y
// on 32-byte boundaries, every full vector load is aligned.
//
// Summation order (fixed; the tests' scalar reference repeats it):
//   y[j0..n) starts at +0. Columns go in groups of g from j0 (the last
//   group of j1 - j0 mod g columns, if any), g = 8 for n >= 1448 (a lower
//   triangle of 8 MiB and more) and g = 4 below. For a group of columns
//   c..c+w-1:
//   1. rows i = c+w .. n-1: for each row, y_i = fma(A(i,k), v_k, y_i) for
//      k = c .. c+w-1 in turn; and for each column k, lane l (the rows with
//      (i + phase) mod 4 == l) accumulates s_kl = fma(A(i,k), v_i, s_kl) from
//      +0 in row order;
//      dot_k = (s_k0 + s_k1) + (s_k2 + s_k3);
//   2. the w x w diagonal block, columns k = c .. c+w-1 in turn:
//      t = dot_k; for r = k+1 .. c+w-1: t = fma(A(r,k), v_r, t),
//      y_r = fma(A(r,k), v_k, y_r); then y_k = fma(A(k,k), v_k, y_k) and
//      y_k = y_k + t.
// The whole y = A v is the sum of the blocks' parts of a partition of the
// columns, added in block order (a row above a block's j0 gets nothing from it).
struct SymvColumns {
  Index n = 0;
  const double* a = nullptr;
  Index lda = 1;
  const double* v = nullptr;
  Index j0 = 0, j1 = 0;
  double* y = nullptr;
  Index phase = 0;
};
void symv_lower_columns(const SymvColumns& s);

}  // namespace zarnet::kernels::gemm::avx2_fma
