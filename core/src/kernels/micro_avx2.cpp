// The packed product's register tiles: kMr x kNr (two AVX packets of rows by
// six columns, twelve accumulators) and kMrHalf x kNr for a last short panel
// of rows. One accumulator lane per entry of C, so an entry's sum is the same
// chain of fused multiply-adds in whichever tile or lane it is computed.
#include <immintrin.h>

#include <cstdint>

#include "kernels/packed_avx2.h"

#if !defined(__AVX2__) || !defined(__FMA__)
#error "micro_avx2.cpp must be compiled with -mavx2 -mfma"
#endif

namespace zarnet::kernels::gemm::avx2_fma {

namespace {

// acc + x * y with x as the instruction's first factor. When both factors are
// NaN, the result carries the first factor's NaN; through an intrinsic the
// compiler picks the factor order per register, so which NaN an entry keeps
// would follow its place in the tile. Fixed here: op(A)'s value (and in the
// update of C, the sum) comes first.
inline __m256d fma_first(__m256d x, __m256d y, __m256d acc) {
  asm("vfmadd231pd %[y], %[x], %[acc]" : [acc] "+x"(acc) : [x] "x"(x), [y] "x"(y));
  return acc;
}

// C_ij = fma(acc, alpha, C_ij) on one entry, as the packets do it.
inline void add_scaled(double acc, double alpha, double* c) {
  __m128d r = _mm_set_sd(*c);
  asm("vfmadd231sd %[y], %[x], %[r]" : [r] "+x"(r) : [x] "x"(_mm_set_sd(acc)), [y] "x"(_mm_set_sd(alpha)));
  *c = _mm_cvtsd_f64(r);
}

template <int Packs, bool Packed>
inline void tile(const Tile& t) {
  constexpr Index rows_full = 4 * Packs;
  __m256d acc[Packs][kNr];
#pragma GCC unroll 16
  for (int q = 0; q < Packs; ++q)
#pragma GCC unroll 16
    for (int j = 0; j < kNr; ++j) acc[q][j] = _mm256_setzero_pd();

  const double* a = t.a;
  const double* b = t.rhs.b;
  const Index row_step = Packed ? kNr : t.rhs.row_step;
  const Index col_step = Packed ? 1 : t.rhs.col_step;
  // Column offsets of op(B), kept out of the loop for a strided op(B).
  Index off[kNr];
#pragma GCC unroll 16
  for (int j = 0; j < kNr; ++j) off[j] = j * col_step;
  // The tile of C is read at the end: ask for it now, behind the sums. The
  // addresses are formed as integers: a tile of fewer columns asks for lines
  // past C, which a prefetch never faults on but a pointer may not point to.
  const std::uintptr_t c_at = reinterpret_cast<std::uintptr_t>(t.c);
  const std::uintptr_t col_bytes = static_cast<std::uintptr_t>(t.ldc) * sizeof(double);
  const std::uintptr_t last_row = static_cast<std::uintptr_t>(rows_full - 1) * sizeof(double);
#pragma GCC unroll 16
  for (int j = 0; j < kNr; ++j) {
    const std::uintptr_t col = c_at + static_cast<std::uintptr_t>(j) * col_bytes;
    _mm_prefetch(reinterpret_cast<const char*>(col), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(col + last_row), _MM_HINT_T0);
  }
  const Index kc = t.kc;
#pragma GCC unroll 4
  for (Index p = 0; p < kc; ++p) {
    __m256d av[Packs];
#pragma GCC unroll 16
    for (int q = 0; q < Packs; ++q) av[q] = _mm256_loadu_pd(a + 4 * q);
#pragma GCC unroll 16
    for (int j = 0; j < kNr; ++j) {
      const __m256d bj = _mm256_broadcast_sd(b + off[j]);
#pragma GCC unroll 16
      for (int q = 0; q < Packs; ++q) acc[q][j] = fma_first(av[q], bj, acc[q][j]);
    }
    a += rows_full;
    b += row_step;
  }

  const __m256d alpha = _mm256_set1_pd(t.alpha);
  if (t.rows == rows_full && t.cols == kNr && t.min_diff <= 1 - kNr) {
#pragma GCC unroll 16
    for (int j = 0; j < kNr; ++j) {
      double* c = t.c + j * t.ldc;
#pragma GCC unroll 16
      for (int q = 0; q < Packs; ++q)
        _mm256_storeu_pd(c + 4 * q, fma_first(acc[q][j], alpha, _mm256_loadu_pd(c + 4 * q)));
    }
    return;
  }
  // An edge or diagonal tile: the computed sums go through a small buffer,
  // and only the entries that exist (and lie on the stored side of the
  // diagonal) are added to C.
  alignas(32) double sums[rows_full * kNr];
#pragma GCC unroll 16
  for (int j = 0; j < kNr; ++j)
#pragma GCC unroll 16
    for (int q = 0; q < Packs; ++q) _mm256_store_pd(sums + j * rows_full + 4 * q, acc[q][j]);
  for (Index j = 0; j < t.cols; ++j)
    for (Index i = 0; i < t.rows; ++i)
      if (i - j >= t.min_diff) add_scaled(sums[j * rows_full + i], t.alpha, t.c + i + j * t.ldc);
}

}  // namespace

void tile_8x6(const Tile& t, bool packed) {
  static_assert(kMr == 8 && kNr == 6);
  if (packed)
    tile<2, true>(t);
  else
    tile<2, false>(t);
}

void tile_4x6(const Tile& t, bool packed) {
  static_assert(kMrHalf == 4);
  if (packed)
    tile<1, true>(t);
  else
    tile<1, false>(t);
}

}  // namespace zarnet::kernels::gemm::avx2_fma
