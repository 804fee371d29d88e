// Packing of the packed product's operands into zero-padded micro-panels, in
// the order the register tiles read them (see packed_avx2.h). Values are
// only moved, never computed on: a packed value has the bits of its source.
#include <immintrin.h>

#include "kernels/packed_avx2.h"

#if !defined(__AVX2__) || !defined(__FMA__)
#error "pack_avx2.cpp must be compiled with -mavx2 -mfma"
#endif

namespace zarnet::kernels::gemm::avx2_fma {

namespace {

// Rows r0, r0+1, r0+2, r0+3 at steps p .. p+3 (4 x 4, row i contiguous in p at
// rows[i]) turned into steps: out[s] holds the four rows at step p + s.
inline void transpose4(const double* const rows[4], Index p, __m256d out[4]) {
  const __m256d r0 = _mm256_loadu_pd(rows[0] + p), r1 = _mm256_loadu_pd(rows[1] + p);
  const __m256d r2 = _mm256_loadu_pd(rows[2] + p), r3 = _mm256_loadu_pd(rows[3] + p);
  const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
  const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
  out[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  out[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  out[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  out[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// A whole panel of Width (4, 6 or 8) rows whose rows lie along the steps in
// storage (row i at rows[i], contiguous in p): four steps at a time through
// 4 x 4 transposes.
template <int Width>
void pack_strided(const double* const rows[Width], Index kc, double* dst) {
  Index p = 0;
  for (; p + 4 <= kc; p += 4, dst += 4 * Width) {
    __m256d lo[4];
    transpose4(rows, p, lo);
    if constexpr (Width == 8) {
      __m256d hi[4];
      transpose4(rows + 4, p, hi);
      for (int s = 0; s < 4; ++s) {
        _mm256_storeu_pd(dst + s * 8, lo[s]);
        _mm256_storeu_pd(dst + s * 8 + 4, hi[s]);
      }
    } else if constexpr (Width == 6) {
      const __m256d r4 = _mm256_loadu_pd(rows[4] + p), r5 = _mm256_loadu_pd(rows[5] + p);
      const __m256d t4 = _mm256_unpacklo_pd(r4, r5), t5 = _mm256_unpackhi_pd(r4, r5);
      const __m128d pair[4] = {_mm256_castpd256_pd128(t4), _mm256_castpd256_pd128(t5), _mm256_extractf128_pd(t4, 1),
                               _mm256_extractf128_pd(t5, 1)};
      for (int s = 0; s < 4; ++s) {
        _mm256_storeu_pd(dst + s * 6, lo[s]);
        _mm_storeu_pd(dst + s * 6 + 4, pair[s]);
      }
    } else {
      static_assert(Width == 4);
      for (int s = 0; s < 4; ++s) _mm256_storeu_pd(dst + s * 4, lo[s]);
    }
  }
  for (; p < kc; ++p, dst += Width)
    for (int i = 0; i < Width; ++i) dst[i] = rows[i][p];
}

// One panel of Width rows of src (view rows r0 .. r0 + have, have <= Width)
// over kc steps: Width values per step, rows past `have` zero.
template <int Width>
void pack_panel(const Source& src, Index r0, Index have, Index kc, double* dst) {
  if (have == Width && !src.trans) {
    // The rows are contiguous in storage: a straight copy per step.
    const double* s = src.data + r0;
    for (Index p = 0; p < kc; ++p, s += src.ld, dst += Width) {
      if constexpr (Width == 8) {
        _mm256_storeu_pd(dst, _mm256_loadu_pd(s));
        _mm256_storeu_pd(dst + 4, _mm256_loadu_pd(s + 4));
      } else if constexpr (Width == 6) {
        _mm256_storeu_pd(dst, _mm256_loadu_pd(s));
        _mm_storeu_pd(dst + 4, _mm_loadu_pd(s + 4));
      } else {
        _mm256_storeu_pd(dst, _mm256_loadu_pd(s));
      }
    }
    return;
  }
  if (have == Width) {
    const double* rows[Width];
    for (int i = 0; i < Width; ++i) rows[i] = src.data + (r0 + i) * src.ld;
    pack_strided<Width>(rows, kc, dst);
    return;
  }
  for (Index p = 0; p < kc; ++p, dst += Width)
    for (int i = 0; i < Width; ++i) dst[i] = i < have ? src.at(r0 + i, p) : 0.0;
}

}  // namespace

void pack_lhs(const Source& src, Index rows, Index kc, double* dst) {
  Index r0 = 0;
  for (; rows - r0 > kMrHalf; r0 += kMr, dst += kMr * kc) {
    pack_panel<kMr>(src, r0, rows - r0 < kMr ? rows - r0 : kMr, kc, dst);
  }
  if (r0 < rows) pack_panel<kMrHalf>(src, r0, rows - r0, kc, dst);
}

void pack_rhs(const Source& src, Index cols, Index kc, double* dst) {
  for (Index j0 = 0; j0 < cols; j0 += kNr, dst += kNr * kc) {
    pack_panel<kNr>(src, j0, cols - j0 < kNr ? cols - j0 : kNr, kc, dst);
  }
}

}  // namespace zarnet::kernels::gemm::avx2_fma
