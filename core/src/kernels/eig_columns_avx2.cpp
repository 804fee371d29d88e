// The AVX2 + FMA set's column kernels of the eigenvalues' tridiagonal
// reduction; their contract and summation order are in eig_columns.h.
// Compiled for AVX2 + FMA (see gemm_avx2.cpp for how the set's symbols are
// kept apart from the baseline's).
#include "kernels/eig_columns.h"

#include <immintrin.h>

#include <cmath>

#if !defined(__AVX2__) || !defined(__FMA__)
#error "eig_columns_avx2.cpp must be compiled with -mavx2 -mfma"
#endif

namespace zarnet::kernels::gemm::avx2_fma {

namespace {

// (l0 + l1) + (l2 + l3) of four lanes, then the rows [full, i1) of x v added
// by fma in row order.
double lanes_then_tail(__m256d s, const double* x, const double* v, Index full, Index i1) {
  const __m128d lo = _mm256_castpd256_pd128(s), hi = _mm256_extractf128_pd(s, 1);
  double t = (_mm_cvtsd_f64(lo) + _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo))) +
             (_mm_cvtsd_f64(hi) + _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi)));
  for (Index i = full; i < i1; ++i) t = std::fma(x[i], v[i], t);
  return t;
}

// Rows [i, i + 4 V) of pair_sums, V vectors of four rows in flight so that
// each column's coefficients are broadcast once for all of them.
template <int V>
inline void pair_rows(const PairTerms& t, Index i, double* out) {
  __m256d acc[V];
#pragma GCC unroll 8
  for (int u = 0; u < V; ++u) acc[u] = _mm256_setzero_pd();
  for (Index k = 0; k < t.cols; ++k) {
    const double* pk = t.p + k * t.ld + i;
    const double* qk = t.q + k * t.ld + i;
    const __m256d pc = _mm256_broadcast_sd(t.pc + k), qc = _mm256_broadcast_sd(t.qc + k);
#pragma GCC unroll 8
    for (int u = 0; u < V; ++u) acc[u] = _mm256_fmadd_pd(_mm256_loadu_pd(pk + 4 * u), pc, acc[u]);
#pragma GCC unroll 8
    for (int u = 0; u < V; ++u) acc[u] = _mm256_fmadd_pd(_mm256_loadu_pd(qk + 4 * u), qc, acc[u]);
  }
  if (t.base != nullptr) {
    const __m256d sc = _mm256_set1_pd(t.scale);
#pragma GCC unroll 8
    for (int u = 0; u < V; ++u)
      acc[u] = _mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(t.base + i + 4 * u), acc[u]), sc);
  }
#pragma GCC unroll 8
  for (int u = 0; u < V; ++u) _mm256_storeu_pd(out + i + 4 * u, acc[u]);
}

// The last 1 to 3 rows [i, i1) as one vector whose other lanes are masked
// off (read and written nowhere); each lane's fma is the scalar fma.
void pair_tail(const PairTerms& t, Index i, Index i1, double* out) {
  const Index w = i1 - i;
  const __m256i mask = _mm256_setr_epi64x(-1, w > 1 ? -1 : 0, w > 2 ? -1 : 0, 0);
  __m256d acc = _mm256_setzero_pd();
  for (Index k = 0; k < t.cols; ++k) {
    acc = _mm256_fmadd_pd(_mm256_maskload_pd(t.p + k * t.ld + i, mask), _mm256_broadcast_sd(t.pc + k), acc);
    acc = _mm256_fmadd_pd(_mm256_maskload_pd(t.q + k * t.ld + i, mask), _mm256_broadcast_sd(t.qc + k), acc);
  }
  if (t.base != nullptr)
    acc = _mm256_mul_pd(_mm256_sub_pd(_mm256_maskload_pd(t.base + i, mask), acc), _mm256_set1_pd(t.scale));
  _mm256_maskstore_pd(out + i, mask, acc);
}

}  // namespace

// The order of eig_columns.h: columns in fours (eight accumulators in flight
// over the same rows of v), then one at a time.
void column_dots(const ColumnDots& d) {
  const double* const x = d.x;
  const double* const v = d.v;
  double* const out = d.out;
  const Index ldx = d.ldx, cols = d.cols, i0 = d.i0, i1 = d.i1;
  const Index eights = i0 + (i1 - i0) / 8 * 8;
  const Index full = i0 + (i1 - i0) / 4 * 4;
  Index k = 0;
  for (; k + 4 <= cols; k += 4) {
    const double* x0 = x + k * ldx;
    const double* x1 = x0 + ldx;
    const double* x2 = x1 + ldx;
    const double* x3 = x2 + ldx;
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0, u0 = s0, u1 = s0, u2 = s0, u3 = s0;
    for (Index i = i0; i < eights; i += 8) {
      const __m256d va = _mm256_loadu_pd(v + i), vb = _mm256_loadu_pd(v + i + 4);
      s0 = _mm256_fmadd_pd(_mm256_loadu_pd(x0 + i), va, s0);
      s1 = _mm256_fmadd_pd(_mm256_loadu_pd(x1 + i), va, s1);
      s2 = _mm256_fmadd_pd(_mm256_loadu_pd(x2 + i), va, s2);
      s3 = _mm256_fmadd_pd(_mm256_loadu_pd(x3 + i), va, s3);
      u0 = _mm256_fmadd_pd(_mm256_loadu_pd(x0 + i + 4), vb, u0);
      u1 = _mm256_fmadd_pd(_mm256_loadu_pd(x1 + i + 4), vb, u1);
      u2 = _mm256_fmadd_pd(_mm256_loadu_pd(x2 + i + 4), vb, u2);
      u3 = _mm256_fmadd_pd(_mm256_loadu_pd(x3 + i + 4), vb, u3);
    }
    s0 = _mm256_add_pd(s0, u0);
    s1 = _mm256_add_pd(s1, u1);
    s2 = _mm256_add_pd(s2, u2);
    s3 = _mm256_add_pd(s3, u3);
    if (full > eights) {
      const __m256d va = _mm256_loadu_pd(v + eights);
      s0 = _mm256_fmadd_pd(_mm256_loadu_pd(x0 + eights), va, s0);
      s1 = _mm256_fmadd_pd(_mm256_loadu_pd(x1 + eights), va, s1);
      s2 = _mm256_fmadd_pd(_mm256_loadu_pd(x2 + eights), va, s2);
      s3 = _mm256_fmadd_pd(_mm256_loadu_pd(x3 + eights), va, s3);
    }
    out[k] = lanes_then_tail(s0, x0, v, full, i1);
    out[k + 1] = lanes_then_tail(s1, x1, v, full, i1);
    out[k + 2] = lanes_then_tail(s2, x2, v, full, i1);
    out[k + 3] = lanes_then_tail(s3, x3, v, full, i1);
  }
  for (; k < cols; ++k) {
    const double* x0 = x + k * ldx;
    __m256d s0 = _mm256_setzero_pd(), u0 = s0;
    for (Index i = i0; i < eights; i += 8) {
      s0 = _mm256_fmadd_pd(_mm256_loadu_pd(x0 + i), _mm256_loadu_pd(v + i), s0);
      u0 = _mm256_fmadd_pd(_mm256_loadu_pd(x0 + i + 4), _mm256_loadu_pd(v + i + 4), u0);
    }
    s0 = _mm256_add_pd(s0, u0);
    if (full > eights) s0 = _mm256_fmadd_pd(_mm256_loadu_pd(x0 + eights), _mm256_loadu_pd(v + eights), s0);
    out[k] = lanes_then_tail(s0, x0, v, full, i1);
  }
}

void pair_sums(const PairTerms& t, Index i0, Index i1, double* out) {
  Index i = i0;
  for (; i + 32 <= i1; i += 32) pair_rows<8>(t, i, out);
  if (i + 16 <= i1) {
    pair_rows<4>(t, i, out);
    i += 16;
  }
  if (i + 8 <= i1) {
    pair_rows<2>(t, i, out);
    i += 8;
  }
  if (i + 4 <= i1) {
    pair_rows<1>(t, i, out);
    i += 4;
  }
  if (i < i1) pair_tail(t, i, i1, out);
}

}  // namespace zarnet::kernels::gemm::avx2_fma
