#include "kernels/dense_mv.h"

#include <algorithm>
#include <vector>

#include "kernels/simd.h"

namespace zarnet::kernels {

namespace {

// Rows per strip of the column-major product: the strip's running sums and
// block sums stay in L1 while every column of the strip streams through.
constexpr std::size_t kStrip = 1024;

}  // namespace

namespace {

// One strip [s0, s0 + len) of the column-major product (len <= kStrip),
// two lanes per vector.
// Adds to o the block sums of the columns [jb, je).
void col_strip(const double* a, std::size_t lda, std::size_t jb, std::size_t je, std::size_t block, const double* v,
               std::size_t s0, std::size_t len, double* o) {
  double acc[kStrip];
  const std::size_t lv = len / 2 * 2;
  for (std::size_t j0 = jb; j0 < je; j0 += block) {
    const std::size_t j1 = std::min(je, j0 + block);
    for (std::size_t i = 0; i < len; ++i) acc[i] = 0.0;
    std::size_t j = j0;
    // Four columns per sweep over the strip, each lane adding them in
    // column order.
    for (; j + 4 <= j1; j += 4) {
      const double* c0 = a + j * lda + s0;
      const double* c1 = c0 + lda;
      const double* c2 = c1 + lda;
      const double* c3 = c2 + lda;
      const V2 b0 = splat2(v[j]), b1 = splat2(v[j + 1]), b2 = splat2(v[j + 2]), b3 = splat2(v[j + 3]);
      std::size_t i = 0;
      for (; i < lv; i += 2)
        store2(acc + i,
               (((load2(acc + i) + load2(c0 + i) * b0) + load2(c1 + i) * b1) + load2(c2 + i) * b2) + load2(c3 + i) * b3);
      for (; i < len; ++i) acc[i] = (((acc[i] + c0[i] * v[j]) + c1[i] * v[j + 1]) + c2[i] * v[j + 2]) + c3[i] * v[j + 3];
    }
    for (; j < j1; ++j) {
      const double* c0 = a + j * lda + s0;
      for (std::size_t i = 0; i < len; ++i) acc[i] = acc[i] + c0[i] * v[j];
    }
    for (std::size_t i = 0; i < len; ++i) o[i] = o[i] + acc[i];
  }
}

}  // namespace

#ifdef ZARNET_WIDE
ZARNET_WIDE_BEGIN
namespace wide {
namespace {

inline V4 load4(const double* p) {
  V4 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(double* p, V4 v) { __builtin_memcpy(p, &v, sizeof v); }
inline V4 splat4(double x) { return V4{x, x, x, x}; }

// col_strip with four lanes per vector: the same arithmetic per row.
void col_strip(const double* a, std::size_t lda, std::size_t jb, std::size_t je, std::size_t block, const double* v,
               std::size_t s0, std::size_t len, double* o) {
  alignas(32) double acc[kStrip];
  const std::size_t lv = len / 4 * 4;
  for (std::size_t j0 = jb; j0 < je; j0 += block) {
    const std::size_t j1 = std::min(je, j0 + block);
    if (j1 - j0 == 4) {
      // A block of four columns is one sweep: its sum goes straight to o.
      const double* c0 = a + j0 * lda + s0;
      const double* c1 = c0 + lda;
      const double* c2 = c1 + lda;
      const double* c3 = c2 + lda;
      const V4 b0 = splat4(v[j0]), b1 = splat4(v[j0 + 1]), b2 = splat4(v[j0 + 2]), b3 = splat4(v[j0 + 3]);
      const V4 z = splat4(0.0);
      std::size_t i = 0;
      for (; i < lv; i += 4)
        store4(o + i, load4(o + i) + ((((z + load4(c0 + i) * b0) + load4(c1 + i) * b1) + load4(c2 + i) * b2) +
                                      load4(c3 + i) * b3));
      for (; i < len; ++i)
        o[i] = o[i] + ((((0.0 + c0[i] * v[j0]) + c1[i] * v[j0 + 1]) + c2[i] * v[j0 + 2]) + c3[i] * v[j0 + 3]);
      continue;
    }
    for (std::size_t i = 0; i < len; ++i) acc[i] = 0.0;
    std::size_t j = j0;
    for (; j + 4 <= j1; j += 4) {
      const double* c0 = a + j * lda + s0;
      const double* c1 = c0 + lda;
      const double* c2 = c1 + lda;
      const double* c3 = c2 + lda;
      const V4 b0 = splat4(v[j]), b1 = splat4(v[j + 1]), b2 = splat4(v[j + 2]), b3 = splat4(v[j + 3]);
      std::size_t i = 0;
      for (; i < lv; i += 4)
        store4(acc + i,
               (((load4(acc + i) + load4(c0 + i) * b0) + load4(c1 + i) * b1) + load4(c2 + i) * b2) + load4(c3 + i) * b3);
      for (; i < len; ++i) acc[i] = (((acc[i] + c0[i] * v[j]) + c1[i] * v[j + 1]) + c2[i] * v[j + 2]) + c3[i] * v[j + 3];
    }
    for (; j < j1; ++j) {
      const double* c0 = a + j * lda + s0;
      const V4 b0 = splat4(v[j]);
      std::size_t i = 0;
      for (; i < lv; i += 4) store4(acc + i, load4(acc + i) + load4(c0 + i) * b0);
      for (; i < len; ++i) acc[i] = acc[i] + c0[i] * v[j];
    }
    std::size_t i = 0;
    for (; i < lv; i += 4) store4(o + i, load4(o + i) + load4(acc + i));
    for (; i < len; ++i) o[i] = o[i] + acc[i];
  }
}

}  // namespace
}  // namespace wide
ZARNET_WIDE_END
#endif

void col_major_mv(const double* a, std::size_t lda, std::size_t k, const double* v, std::size_t r0, std::size_t r1,
                  double* out) {
  col_major_mv_blocked(a, lda, k, mv_col_block(k, lda), v, r0, r1, out);
}

void col_major_mv_blocked(const double* a, std::size_t lda, std::size_t k, std::size_t block_in, const double* v,
                          std::size_t r0, std::size_t r1, double* out) {
  for (std::size_t i = r0; i < r1; ++i) out[i - r0] = 0.0;
  col_major_mv_acc(a, lda, 0, k, block_in, v, r0, r1, out);
}

void col_major_mv_acc(const double* a, std::size_t lda, std::size_t j0, std::size_t j1, std::size_t block_in,
                      const double* v, std::size_t r0, std::size_t r1, double* out) {
  const std::size_t block = std::max<std::size_t>(block_in, 1);
  // Strips of rows outermost: each entry of A is read once, in runs of up
  // to kStrip contiguous doubles per column.
  const bool wide = wide_vectors_available();
  for (std::size_t s0 = r0; s0 < r1; s0 += kStrip) {
    const std::size_t len = std::min(kStrip, r1 - s0);
#ifdef ZARNET_WIDE
    if (wide) {
      wide::col_strip(a, lda, j0, j1, block, v, s0, len, out + (s0 - r0));
      continue;
    }
#endif
    col_strip(a, lda, j0, j1, block, v, s0, len, out + (s0 - r0));
  }
  (void)wide;
}

namespace {

void row_rows(const double* a, std::size_t lda, std::size_t k, const double* v, std::size_t r0, std::size_t r1,
              double* out) {
  const std::size_t k2 = k / 2 * 2;
  const bool tail = k % 2 != 0;
  std::size_t i = r0;
  // Four rows per sweep over v; lane 0 of each accumulator sums the even j,
  // lane 1 the odd j.
  for (; i + 4 <= r1; i += 4) {
    const double* x0 = a + i * lda;
    const double* x1 = x0 + lda;
    const double* x2 = x1 + lda;
    const double* x3 = x2 + lda;
    V2 s0 = splat2(0.0), s1 = splat2(0.0), s2 = splat2(0.0), s3 = splat2(0.0);
    for (std::size_t j = 0; j < k2; j += 2) {
      const V2 vj = load2(v + j);
      s0 = s0 + load2(x0 + j) * vj;
      s1 = s1 + load2(x1 + j) * vj;
      s2 = s2 + load2(x2 + j) * vj;
      s3 = s3 + load2(x3 + j) * vj;
    }
    double c0 = s0[0] + s0[1], c1 = s1[0] + s1[1], c2 = s2[0] + s2[1], c3 = s3[0] + s3[1];
    if (tail) {
      const double vl = v[k - 1];
      c0 += x0[k - 1] * vl;
      c1 += x1[k - 1] * vl;
      c2 += x2[k - 1] * vl;
      c3 += x3[k - 1] * vl;
    }
    double* o = out + (i - r0);
    o[0] = 0.0 + c0;
    o[1] = 0.0 + c1;
    o[2] = 0.0 + c2;
    o[3] = 0.0 + c3;
  }
  for (; i < r1; ++i) {
    const double* x0 = a + i * lda;
    V2 s0 = splat2(0.0);
    for (std::size_t j = 0; j < k2; j += 2) s0 = s0 + load2(x0 + j) * load2(v + j);
    double c0 = s0[0] + s0[1];
    if (tail) c0 += x0[k - 1] * v[k - 1];
    out[i - r0] = 0.0 + c0;
  }
}

}  // namespace

#ifdef ZARNET_WIDE
ZARNET_WIDE_BEGIN
namespace wide {
namespace {

// row_rows with two rows per four-lane vector: lanes 0 and 1 hold the even
// and odd sums of one row, lanes 2 and 3 those of the next, so each row's
// arithmetic is that of the two-lane kernel.
void row_rows(const double* a, std::size_t lda, std::size_t k, const double* v, std::size_t r0, std::size_t r1,
              double* out) {
  const std::size_t k2 = k / 2 * 2;
  const bool tail = k % 2 != 0;
  std::size_t i = r0;
  // Eight rows per sweep: four independent chains of adds keep the adder
  // busy while the rows stream in.
  for (; i + 8 <= r1; i += 8) {
    const double* x0 = a + i * lda;
    const double* x2 = x0 + 2 * lda;
    const double* x4 = x2 + 2 * lda;
    const double* x6 = x4 + 2 * lda;
    __m256d s01 = _mm256_setzero_pd(), s23 = _mm256_setzero_pd(), s45 = _mm256_setzero_pd(),
            s67 = _mm256_setzero_pd();
    for (std::size_t j = 0; j < k2; j += 2) {
      const __m256d vj = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(v + j));
      s01 = _mm256_add_pd(s01, _mm256_mul_pd(_mm256_loadu2_m128d(x0 + lda + j, x0 + j), vj));
      s23 = _mm256_add_pd(s23, _mm256_mul_pd(_mm256_loadu2_m128d(x2 + lda + j, x2 + j), vj));
      s45 = _mm256_add_pd(s45, _mm256_mul_pd(_mm256_loadu2_m128d(x4 + lda + j, x4 + j), vj));
      s67 = _mm256_add_pd(s67, _mm256_mul_pd(_mm256_loadu2_m128d(x6 + lda + j, x6 + j), vj));
    }
    alignas(32) double l[4][4];
    _mm256_store_pd(l[0], s01);
    _mm256_store_pd(l[1], s23);
    _mm256_store_pd(l[2], s45);
    _mm256_store_pd(l[3], s67);
    double* o = out + (i - r0);
    for (int q = 0; q < 4; ++q) {
      double c0 = l[q][0] + l[q][1], c1 = l[q][2] + l[q][3];
      if (tail) {
        const double* xa = x0 + static_cast<std::size_t>(2 * q) * lda;
        c0 += xa[k - 1] * v[k - 1];
        c1 += xa[lda + k - 1] * v[k - 1];
      }
      o[2 * q] = 0.0 + c0;
      o[2 * q + 1] = 0.0 + c1;
    }
  }
  for (; i + 4 <= r1; i += 4) {
    const double* x0 = a + i * lda;
    const double* x1 = x0 + lda;
    const double* x2 = x1 + lda;
    const double* x3 = x2 + lda;
    __m256d s01 = _mm256_setzero_pd(), s23 = _mm256_setzero_pd();
    for (std::size_t j = 0; j < k2; j += 2) {
      const __m256d vj = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(v + j));
      s01 = _mm256_add_pd(s01, _mm256_mul_pd(_mm256_loadu2_m128d(x1 + j, x0 + j), vj));
      s23 = _mm256_add_pd(s23, _mm256_mul_pd(_mm256_loadu2_m128d(x3 + j, x2 + j), vj));
    }
    alignas(32) double l01[4], l23[4];
    _mm256_store_pd(l01, s01);
    _mm256_store_pd(l23, s23);
    double c0 = l01[0] + l01[1], c1 = l01[2] + l01[3], c2 = l23[0] + l23[1], c3 = l23[2] + l23[3];
    if (tail) {
      const double vl = v[k - 1];
      c0 += x0[k - 1] * vl;
      c1 += x1[k - 1] * vl;
      c2 += x2[k - 1] * vl;
      c3 += x3[k - 1] * vl;
    }
    double* o = out + (i - r0);
    o[0] = 0.0 + c0;
    o[1] = 0.0 + c1;
    o[2] = 0.0 + c2;
    o[3] = 0.0 + c3;
  }
  if (i < r1) zarnet::kernels::row_rows(a, lda, k, v, i, r1, out + (i - r0));
}

}  // namespace
}  // namespace wide
ZARNET_WIDE_END
#endif

void row_major_mv(const double* a, std::size_t lda, std::size_t k, const double* v, std::size_t r0, std::size_t r1,
                  double* out) {
#ifdef ZARNET_WIDE
  if (wide_vectors_available()) {
    wide::row_rows(a, lda, k, v, r0, r1, out);
    return;
  }
#endif
  row_rows(a, lda, k, v, r0, r1, out);
}

namespace {

// Four rows per sweep over v; each row's even and odd sums are its own pair
// of lanes, loaded from and stored back to `lanes`.
void rows_lanes(const double* a, std::size_t lda, std::size_t j0, std::size_t j1, const double* v, std::size_t r0,
                std::size_t r1, double* lanes) {
  std::size_t i = r0;
  for (; i + 4 <= r1; i += 4) {
    const double* x0 = a + i * lda;
    const double* x1 = x0 + lda;
    const double* x2 = x1 + lda;
    const double* x3 = x2 + lda;
    double* l = lanes + 2 * (i - r0);
    V2 s0 = load2(l), s1 = load2(l + 2), s2 = load2(l + 4), s3 = load2(l + 6);
    for (std::size_t j = j0; j < j1; j += 2) {
      const V2 vj = load2(v + j);
      s0 = s0 + load2(x0 + j) * vj;
      s1 = s1 + load2(x1 + j) * vj;
      s2 = s2 + load2(x2 + j) * vj;
      s3 = s3 + load2(x3 + j) * vj;
    }
    store2(l, s0);
    store2(l + 2, s1);
    store2(l + 4, s2);
    store2(l + 6, s3);
  }
  for (; i < r1; ++i) {
    const double* x0 = a + i * lda;
    double* l = lanes + 2 * (i - r0);
    V2 s0 = load2(l);
    for (std::size_t j = j0; j < j1; j += 2) s0 = s0 + load2(x0 + j) * load2(v + j);
    store2(l, s0);
  }
}

}  // namespace

#ifdef ZARNET_WIDE
ZARNET_WIDE_BEGIN
namespace wide {
namespace {

// rows_lanes with two rows per four-lane vector (lanes 0, 1 one row's even
// and odd sums, lanes 2, 3 the next row's): the same arithmetic per lane.
void rows_lanes(const double* a, std::size_t lda, std::size_t j0, std::size_t j1, const double* v, std::size_t r0,
                std::size_t r1, double* lanes) {
  std::size_t i = r0;
  for (; i + 4 <= r1; i += 4) {
    const double* x0 = a + i * lda;
    const double* x1 = x0 + lda;
    const double* x2 = x1 + lda;
    const double* x3 = x2 + lda;
    double* l = lanes + 2 * (i - r0);
    __m256d s01 = _mm256_loadu_pd(l), s23 = _mm256_loadu_pd(l + 4);
    for (std::size_t j = j0; j < j1; j += 2) {
      const __m256d vj = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(v + j));
      s01 = _mm256_add_pd(s01, _mm256_mul_pd(_mm256_loadu2_m128d(x1 + j, x0 + j), vj));
      s23 = _mm256_add_pd(s23, _mm256_mul_pd(_mm256_loadu2_m128d(x3 + j, x2 + j), vj));
    }
    _mm256_storeu_pd(l, s01);
    _mm256_storeu_pd(l + 4, s23);
  }
  if (i < r1) zarnet::kernels::rows_lanes(a, lda, j0, j1, v, i, r1, lanes + 2 * (i - r0));
}

}  // namespace
}  // namespace wide
ZARNET_WIDE_END
#endif

void row_major_mv_lanes(const double* a, std::size_t lda, std::size_t j0, std::size_t j1, const double* v,
                        std::size_t r0, std::size_t r1, double* lanes) {
#ifdef ZARNET_WIDE
  if (wide_vectors_available()) {
    wide::rows_lanes(a, lda, j0, j1, v, r0, r1, lanes);
    return;
  }
#endif
  rows_lanes(a, lda, j0, j1, v, r0, r1, lanes);
}

void row_major_mv_finish(const double* a, std::size_t lda, std::size_t k, const double* v, std::size_t r0,
                         std::size_t r1, const double* lanes, double* out) {
  for (std::size_t i = r0; i < r1; ++i) {
    const double* l = lanes + 2 * (i - r0);
    double c = l[0] + l[1];
    if (k % 2 != 0) c += a[i * lda + k - 1] * v[k - 1];
    out[i - r0] = 0.0 + c;
  }
}

// ---------------------------------------------------------------------------
// Multi-vector forms.

namespace {

// Rows per strip of the multi-vector column-major product: a strip's piece
// of one summation block of columns (16 columns) stays in L1 while every
// right-hand side passes over it.
constexpr std::size_t kMultiStrip = 128;

}  // namespace

#ifdef ZARNET_WIDE
ZARNET_WIDE_BEGIN
namespace wide {
namespace {

// One summation block [j0, j1) of the rows [s0, s0 + len) for NV vectors:
// each entry's block sum from +0.0 in column order, added to its output.
// Eight rows per step hold their NV block sums in registers.
template <std::size_t NV>
void col_block_multi(const double* a, std::size_t lda, std::size_t j0, std::size_t j1, const double* const* v,
                     std::size_t s0, std::size_t len, double* const* o) {
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    V4 acc[NV][2];
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < NV; ++q) acc[q][0] = acc[q][1] = splat4(0.0);
    const double* c = a + j0 * lda + s0 + i;
    for (std::size_t j = j0; j < j1; ++j, c += lda) {
      const V4 x0 = load4(c), x1 = load4(c + 4);
      #pragma GCC unroll 8
      for (std::size_t q = 0; q < NV; ++q) {
        const V4 b = splat4(v[q][j]);
        acc[q][0] = acc[q][0] + x0 * b;
        acc[q][1] = acc[q][1] + x1 * b;
      }
    }
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < NV; ++q) {
      double* oq = o[q] + i;
      store4(oq, load4(oq) + acc[q][0]);
      store4(oq + 4, load4(oq + 4) + acc[q][1]);
    }
  }
  for (; i < len; ++i) {
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < NV; ++q) {
      double acc = 0.0;
      for (std::size_t j = j0; j < j1; ++j) acc = acc + a[j * lda + s0 + i] * v[q][j];
      o[q][i] = o[q][i] + acc;
    }
  }
}

void col_multi(const double* a, std::size_t lda, std::size_t k, std::size_t block, MultiVecs v, std::size_t r0,
               std::size_t r1, MultiOut out) {
  for (std::size_t s0 = r0; s0 < r1; s0 += kMultiStrip) {
    const std::size_t len = std::min(kMultiStrip, r1 - s0);
    for (std::size_t b = 0; b < v.count; ++b) {
      double* ob = out.data + b * out.ld + (s0 - r0);
      for (std::size_t i = 0; i < len; ++i) ob[i] = 0.0;
    }
    for (std::size_t j0 = 0; j0 < k; j0 += block) {
      const std::size_t j1 = std::min(k, j0 + block);
      std::size_t b = 0;
      for (; b + 4 <= v.count; b += 4) {
        const double* vs[4];
        double* os[4];
        for (std::size_t q = 0; q < 4; ++q) {
          vs[q] = v.data + (b + q) * v.ld;
          os[q] = out.data + (b + q) * out.ld + (s0 - r0);
        }
        col_block_multi<4>(a, lda, j0, j1, vs, s0, len, os);
      }
      if (b + 2 <= v.count) {
        const double* vs[2] = {v.data + b * v.ld, v.data + (b + 1) * v.ld};
        double* os[2] = {out.data + b * out.ld + (s0 - r0), out.data + (b + 1) * out.ld + (s0 - r0)};
        col_block_multi<2>(a, lda, j0, j1, vs, s0, len, os);
        b += 2;
      }
      for (; b < v.count; ++b) {
        const double* vs[1] = {v.data + b * v.ld};
        double* os[1] = {out.data + b * out.ld + (s0 - r0)};
        col_block_multi<1>(a, lda, j0, j1, vs, s0, len, os);
      }
    }
  }
}

// NR rows (1 or 2) of the row-major product against NP pairs of vectors
// from the packed copy vp (pair p of row pair j / 2 at vp + j * stride / 2 +
// 4 p, lanes: e and o of one vector, then of the next): each lane sums its
// own row's even or odd terms in index order from +0.0, as the two-lane
// kernel does; then c = e + o, the odd tail, 0.0 + c.
template <std::size_t NR, std::size_t NP>
void row_pairs_multi(const double* a, std::size_t lda, std::size_t k, const double* vp, std::size_t stride,
                     const double* const* vtail, std::size_t r, std::size_t r0, double* const* o) {
  const std::size_t k2 = k / 2 * 2;
  __m256d acc[NR][NP];
  #pragma GCC unroll 8
  for (std::size_t h = 0; h < NR; ++h)
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < NP; ++q) acc[h][q] = _mm256_setzero_pd();
  const double* x = a + r * lda;
  const double* u = vp;
  for (std::size_t j = 0; j < k2; j += 2, u += stride) {
    __m256d xr[NR];
    #pragma GCC unroll 8
    for (std::size_t h = 0; h < NR; ++h) xr[h] = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(x + h * lda + j));
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < NP; ++q) {
      const __m256d uq = _mm256_loadu_pd(u + 4 * q);
      #pragma GCC unroll 8
      for (std::size_t h = 0; h < NR; ++h) acc[h][q] = _mm256_add_pd(acc[h][q], _mm256_mul_pd(xr[h], uq));
    }
  }
  #pragma GCC unroll 8
  for (std::size_t h = 0; h < NR; ++h) {
    const double* xh = x + h * lda;
    #pragma GCC unroll 8
    for (std::size_t q = 0; q < NP; ++q) {
      alignas(32) double l[4];
      _mm256_store_pd(l, acc[h][q]);
      for (std::size_t e = 0; e < 2; ++e) {
        double c = l[2 * e] + l[2 * e + 1];
        if (k % 2 != 0) c += xh[k - 1] * vtail[2 * q + e][k - 1];
        o[2 * q + e][r + h - r0] = 0.0 + c;
      }
    }
  }
}

template <std::size_t NP>
void row_group_multi(const double* a, std::size_t lda, std::size_t k, const double* vp, std::size_t stride,
                     const double* const* vtail, std::size_t r0, std::size_t r1, double* const* o) {
  std::size_t r = r0;
  for (; r + 2 <= r1; r += 2) row_pairs_multi<2, NP>(a, lda, k, vp, stride, vtail, r, r0, o);
  if (r < r1) row_pairs_multi<1, NP>(a, lda, k, vp, stride, vtail, r, r0, o);
}

// Up to eight vectors (four pairs) per sweep over the rows; an odd count is
// padded with a zero vector whose outputs go to a scratch row.
void row_multi(const double* a, std::size_t lda, std::size_t k, MultiVecs v, std::size_t r0, std::size_t r1,
               MultiOut out) {
  const std::size_t k2 = k / 2 * 2;
  const std::size_t nv = v.count, nv2 = (nv + 1) / 2 * 2;
  const std::size_t stride = 2 * nv2;  // doubles per pair of rows j, j + 1
  std::vector<double> vp(k2 / 2 * stride + 1);
  for (std::size_t j = 0; j < k2; j += 2) {
    double* d = vp.data() + j / 2 * stride;
    for (std::size_t b = 0; b < nv2; ++b) {
      d[2 * b] = b < nv ? v.data[b * v.ld + j] : 0.0;
      d[2 * b + 1] = b < nv ? v.data[b * v.ld + j + 1] : 0.0;
    }
  }
  std::vector<double> scratch(r1 - r0 + 1);
  std::vector<double> zero_tail(k, 0.0);
  for (std::size_t b0 = 0; b0 < nv2; b0 += 8) {
    const std::size_t np = std::min<std::size_t>(4, (nv2 - b0) / 2);
    const double* vt[8];
    double* os[8];
    for (std::size_t q = 0; q < 2 * np; ++q) {
      const std::size_t b = b0 + q;
      vt[q] = b < nv ? v.data + b * v.ld : zero_tail.data();
      os[q] = b < nv ? out.data + b * out.ld : scratch.data();
    }
    const double* vpb = vp.data() + 2 * b0;
    switch (np) {
      case 4: row_group_multi<4>(a, lda, k, vpb, stride, vt, r0, r1, os); break;
      case 3: row_group_multi<3>(a, lda, k, vpb, stride, vt, r0, r1, os); break;
      case 2: row_group_multi<2>(a, lda, k, vpb, stride, vt, r0, r1, os); break;
      default: row_group_multi<1>(a, lda, k, vpb, stride, vt, r0, r1, os); break;
    }
  }
}

}  // namespace
}  // namespace wide
ZARNET_WIDE_END
#endif

void col_major_mv_multi(const double* a, std::size_t lda, std::size_t k, MultiVecs v, std::size_t r0, std::size_t r1,
                        MultiOut out) {
#ifdef ZARNET_WIDE
  if (wide_vectors_available()) {
    wide::col_multi(a, lda, k, std::max<std::size_t>(mv_col_block(k, lda), 1), v, r0, r1, out);
    return;
  }
#endif
  for (std::size_t b = 0; b < v.count; ++b) col_major_mv(a, lda, k, v.data + b * v.ld, r0, r1, out.data + b * out.ld);
}

void row_major_mv_multi(const double* a, std::size_t lda, std::size_t k, MultiVecs v, std::size_t r0, std::size_t r1,
                        MultiOut out) {
#ifdef ZARNET_WIDE
  if (wide_vectors_available()) {
    if (v.count > 0 && r1 > r0) wide::row_multi(a, lda, k, v, r0, r1, out);
    return;
  }
#endif
  for (std::size_t b = 0; b < v.count; ++b) row_major_mv(a, lda, k, v.data + b * v.ld, r0, r1, out.data + b * out.ld);
}

}  // namespace zarnet::kernels
