// The AVX2 + FMA set's column kernels of the eigenvalues' tridiagonal
// reduction (eig_avx2.cpp) and their tests: dot products of a few columns
// with one vector over a piece of the rows, and a row-wise sum of scaled
// column pairs. Compiled in eig_columns_avx2.cpp; call them only where the
// set runs.
//
// Both take rows in any range [i0, i1) and read and write only those rows:
// loads and stores are unaligned, and rows left over after the last whole
// vector go through masked loads and stores (or scalar fmas) that touch no
// row outside the range. A range cut into pieces at any rows gives each
// piece's own bits; callers that need bits independent of the threads fix
// the cuts from the sizes alone.
#pragma once

#include "kernels/gemm.h"

namespace zarnet::kernels::gemm::avx2_fma {

// Dot products of `cols` columns x_k (at x + k ldx) with v over the rows
// [i0, i1): out[k] = sum over i of x_k[i] v[i] for k < cols. x_k[i] and v[i]
// are read for i in [i0, i1) only; out[0..cols) is written and must not
// overlap x or v. cols >= 0 (ldx is not read when cols <= 1), i0 <= i1.
//
// Summation order (fixed; the tests' scalar reference repeats it), per
// column k, with E = i0 + 8 floor((i1 - i0) / 8) and
// F = i0 + 4 floor((i1 - i0) / 4):
//   1. two sets of four lanes from +0: set 0 lane l takes the rows
//      i0 + 8g + l, set 1 lane l the rows i0 + 8g + 4 + l, for the whole
//      eights g in row order, each by s = fma(x_k[i], v[i], s);
//   2. the sets added lane by lane: s_l = set0_l + set1_l;
//   3. if F > E (a whole four left over): s_l = fma(x_k[E + l], v[E + l], s_l);
//   4. t = (s_0 + s_1) + (s_2 + s_3);
//   5. rows i = F .. i1 - 1 in turn: t = fma(x_k[i], v[i], t); out[k] = t.
// The order depends on i0 and i1 alone (an empty range gives +0).
struct ColumnDots {
  const double* x = nullptr;
  Index ldx = 0;
  Index cols = 0;
  const double* v = nullptr;
  Index i0 = 0, i1 = 0;
  double* out = nullptr;
};
void column_dots(const ColumnDots& d);

// Two matrices of `cols` columns, p_k at p + k ld and q_k at q + k ld, with a
// coefficient per column (pc[k], qc[k]); optionally a base vector and a scale.
struct PairTerms {
  const double* p = nullptr;
  const double* pc = nullptr;
  const double* q = nullptr;
  const double* qc = nullptr;
  Index ld = 0;
  Index cols = 0;
  const double* base = nullptr;
  double scale = 1.0;
};

// out[i] for the rows i in [i0, i1), each row in its own lane:
//   acc = +0; for k = 0 .. cols - 1 in turn: acc = fma(p_k[i], pc[k], acc),
//   then acc = fma(q_k[i], qc[k], acc);
//   out[i] = acc, or out[i] = (base[i] - acc) * scale with a base.
// Rows go in vectors of 32, 16, 8 and 4 from i0, the last 1 to 3 rows in one
// masked vector; no row's bits depend on the vector it lies in, so any cut of
// the rows gives the same bits. Only rows [i0, i1) of p_k, q_k, base and out
// are touched. out may be base itself (each row reads its base before it is
// written) but must not overlap p or q. i0 <= i1, cols >= 0.
void pair_sums(const PairTerms& t, Index i0, Index i1, double* out);

}  // namespace zarnet::kernels::gemm::avx2_fma
