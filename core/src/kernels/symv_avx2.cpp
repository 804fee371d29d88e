// The AVX2 + FMA symmetric matrix-vector product (kernels/symv.h). Each group
// of columns is one sweep down its rows: every element of the triangle is
// loaded once and used twice (the column's dot product with v and its
// contribution to y), so the product streams the triangle once, with y and v
// read once per group.
//
// Groups of eight columns halve the y and v traffic per element of the
// triangle against four; that measured 10-20 % faster once the triangle
// streams from L3 at orders 1800 and more, but 5-10 % slower at orders
// 800-1000 (4 MiB or less), with the two even around 1200-1600 and below 600;
// so a large triangle goes in eights and a smaller one in fours. Twelve and
// sixteen columns run out of registers and measured slower; splitting the
// eight-term chain of y's FMAs in two gained nothing.
#include "kernels/symv.h"

#include <immintrin.h>

#if !defined(__AVX2__) || !defined(__FMA__)
#error "symv_avx2.cpp must be compiled with -mavx2 -mfma"
#endif

namespace zarnet::kernels::gemm::avx2_fma {

namespace {

// Lanes below `count` (1..3) on, the rest off.
__m256i tail_mask(Index count) { return _mm256_set_epi64x(0, count > 2 ? -1 : 0, count > 1 ? -1 : 0, -1); }

// Keeps a loaded vector in its register: without it the compiler folds each
// of the element's two uses into an FMA with its own load.
inline __m256d in_register(__m256d x) {
  asm("" : "+x"(x));
  return x;
}

// Orders from which the columns go in groups of eight (a lower triangle of
// 8 MiB and more), else four: part of the summation order.
constexpr Index kWideOrder = 1448;

// Software prefetch distance in doubles by the size of the triangle (all
// measured on a 32 MiB L3 shared with other work, orders 400-2400). Below
// kNearBytes the triangle comes from L2 or close by and the hardware
// prefetcher keeps up: prefetches only cost issue slots (about 5 % at order
// 400). Up to kFarBytes it streams from L3, where four lines ahead in each
// column is as fast as none when the machine is quiet and 5-15 % faster when
// other work shares L3. Beyond that part of it comes from DRAM: twelve lines
// ahead is 3-5 % faster than four there, but 7 % slower from L3.
constexpr Index kNearPrefetch = 32;
constexpr Index kFarPrefetch = 96;
constexpr double kNearBytes = 2.0 * 1024 * 1024;
constexpr double kFarBytes = 24.0 * 1024 * 1024;

// One sweep over columns c .. c+W-1 (summation order in kernels/symv.h);
// PD > 0 prefetches each column PD doubles ahead of the rows in use.
template <int W, Index PD>
void column_group(const SymvColumns& s, Index c) {
  const Index n = s.n;
  const double* const v = s.v;
  double* const y = s.y;
  const double* col[W];
  __m256d vk[W], acc[W];
#pragma GCC unroll 8
  for (int k = 0; k < W; ++k) {
    col[k] = s.a + (c + k) * s.lda;
    vk[k] = _mm256_set1_pd(v[c + k]);
    acc[k] = _mm256_setzero_pd();
  }
  // The rows before the first aligned vector (at most three), one at a time
  // into the accumulators' lanes, which are all still +0: the arithmetic of
  // the vector loop, without reading above the block.
  Index i = c + W;
  if (((i + s.phase) & 3) != 0 && i < n) {
    alignas(32) double lanes[W][4] = {};
    for (; i < n && ((i + s.phase) & 3) != 0; ++i) {
      const Index l = (i + s.phase) & 3;
      double yi = y[i];
      for (int k = 0; k < W; ++k) {
        const double aik = col[k][i];
        yi = __builtin_fma(aik, v[c + k], yi);
        lanes[k][l] = __builtin_fma(aik, v[i], lanes[k][l]);
      }
      y[i] = yi;
    }
    for (int k = 0; k < W; ++k) acc[k] = _mm256_load_pd(lanes[k]);
  }
  for (; i + 4 <= n; i += 4) {
    const __m256d vi = _mm256_loadu_pd(v + i);
    __m256d yi = _mm256_loadu_pd(y + i);
#pragma GCC unroll 8
    for (int k = 0; k < W; ++k) {
      // A prefetch never faults, so running past the column's end is
      // harmless.
      if constexpr (PD > 0) _mm_prefetch(reinterpret_cast<const char*>(col[k] + i + PD), _MM_HINT_T0);
      const __m256d aik = in_register(_mm256_loadu_pd(col[k] + i));
      yi = _mm256_fmadd_pd(aik, vk[k], yi);
      acc[k] = _mm256_fmadd_pd(aik, vi, acc[k]);
    }
    _mm256_storeu_pd(y + i, yi);
  }
  if (i < n) {
    // Off lanes load +0 from the column and take -0 for v, so they add
    // +0 * -0 = -0 to their accumulator, which changes no accumulator (a -0
    // one, from products that rounded to zero, included).
    const __m256i m = tail_mask(n - i);
    const __m256d vi = _mm256_blendv_pd(_mm256_set1_pd(-0.0), _mm256_maskload_pd(v + i, m), _mm256_castsi256_pd(m));
    __m256d yi = _mm256_maskload_pd(y + i, m);
#pragma GCC unroll 8
    for (int k = 0; k < W; ++k) {
      const __m256d aik = in_register(_mm256_maskload_pd(col[k] + i, m));
      yi = _mm256_fmadd_pd(aik, vk[k], yi);
      acc[k] = _mm256_fmadd_pd(aik, vi, acc[k]);
    }
    _mm256_maskstore_pd(y + i, m, yi);
  }
  for (int k = 0; k < W; ++k) {
    alignas(32) double l[4];
    _mm256_store_pd(l, acc[k]);
    const Index j = c + k;
    const double* aj = col[k];
    const double vj = v[j];
    double t = (l[0] + l[1]) + (l[2] + l[3]);
    for (Index r = j + 1; r < c + W; ++r) {
      t = __builtin_fma(aj[r], v[r], t);
      y[r] = __builtin_fma(aj[r], vj, y[r]);
    }
    y[j] = __builtin_fma(aj[j], vj, y[j]);
    y[j] = y[j] + t;
  }
}

// Columns [j0, j1) in groups of G, the last one narrower (at most one per
// call: it takes no prefetches).
template <int G, Index PD>
void sweep(const SymvColumns& s) {
  Index c = s.j0;
  for (; c + G <= s.j1; c += G) column_group<G, PD>(s, c);
  switch (s.j1 - c) {
    case 7:
      column_group<7, 0>(s, c);
      break;
    case 6:
      column_group<6, 0>(s, c);
      break;
    case 5:
      column_group<5, 0>(s, c);
      break;
    case 4:
      column_group<4, 0>(s, c);
      break;
    case 3:
      column_group<3, 0>(s, c);
      break;
    case 2:
      column_group<2, 0>(s, c);
      break;
    case 1:
      column_group<1, 0>(s, c);
      break;
    default:
      break;
  }
}

}  // namespace

void symv_lower_columns(const SymvColumns& s) {
  for (Index i = s.j0; i < s.n; ++i) s.y[i] = 0.0;
  // The whole trailing triangle decides where the data lies, also when this
  // call reads one block of it (the other blocks stream at the same time).
  const double triangle_bytes = 4.0 * static_cast<double>(s.n) * static_cast<double>(s.n + 1);
  if (s.n >= kWideOrder) {
    if (triangle_bytes >= kFarBytes) {
      sweep<8, kFarPrefetch>(s);
    } else {
      sweep<8, kNearPrefetch>(s);
    }
  } else if (triangle_bytes >= kNearBytes) {
    sweep<4, kNearPrefetch>(s);
  } else {
    sweep<4, 0>(s);
  }
}

}  // namespace zarnet::kernels::gemm::avx2_fma
