#include "implicit_x.h"

#include <algorithm>
#include <cmath>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#include <immintrin.h>
#endif
#include <string>
#include <vector>

#include "moments_kernel.h"
#include "par.h"
#include "vec2.h"

namespace zarnet::linalg {

namespace detail {

// ---------------------------------------------------------------------------
// The moment pass over a row-by-row panel: with AVX (found at run time; the
// build itself targets the x86-64 baseline) eight columns per step on four
// lanes, otherwise four columns on two lanes. Every lane does the arithmetic
// of its own column with separate multiplies and adds (no fused multiply-add)
// in the order of block_moments, so both paths give its bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define ZARNET_WIDE_MOMENTS 1
#pragma GCC push_options
#pragma GCC target("avx")
namespace wide {

using V4 = double __attribute__((vector_size(32)));

// The passes of row_block_moments for eight columns of a row-major block at
// once, in two calls: with a_out, the NaN-ignoring maxima of |x| (MAXPD keeps
// its second operand unless the first is greater); otherwise, with the
// scale-down factors u, the means m = S / n of the prescaled values, rss and
// css.
void moments8(const double* x, std::ptrdiff_t rs, std::size_t n, double* a_out, const double* u, double* m_out,
              double* r_out, double* css_out, double nd) {
  auto row = [&](std::size_t i) { return x + static_cast<std::ptrdiff_t>(i) * rs; };
  if (a_out) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
    for (std::size_t i = 0; i < n; ++i) {
      const double* xi = row(i);
      a0 = _mm256_max_pd(_mm256_andnot_pd(sign, _mm256_loadu_pd(xi)), a0);
      a1 = _mm256_max_pd(_mm256_andnot_pd(sign, _mm256_loadu_pd(xi + 4)), a1);
    }
    _mm256_storeu_pd(a_out, a0);
    _mm256_storeu_pd(a_out + 4, a1);
    return;
  }
  V4 u0, u1;
  __builtin_memcpy(&u0, u, sizeof(V4));
  __builtin_memcpy(&u1, u + 4, sizeof(V4));
  V4 s0 = V4{-0.0, -0.0, -0.0, -0.0}, s1 = s0, r0 = s0, r1 = s0, q0 = s0, q1 = s0;
  for (std::size_t i = 0; i < n; ++i) {
    V4 x0, x1;
    __builtin_memcpy(&x0, row(i), sizeof(V4));
    __builtin_memcpy(&x1, row(i) + 4, sizeof(V4));
    const V4 y0 = x0 * u0, y1 = x1 * u1;
    s0 += y0;
    s1 += y1;
    r0 += y0 * y0;
    r1 += y1 * y1;
  }
  const V4 ndv = V4{nd, nd, nd, nd};
  const V4 m0 = s0 / ndv, m1 = s1 / ndv;
  for (std::size_t i = 0; i < n; ++i) {
    V4 x0, x1;
    __builtin_memcpy(&x0, row(i), sizeof(V4));
    __builtin_memcpy(&x1, row(i) + 4, sizeof(V4));
    const V4 d0 = x0 * u0 - m0, d1 = x1 * u1 - m1;
    q0 += d0 * d0;
    q1 += d1 * d1;
  }
  __builtin_memcpy(m_out, &m0, sizeof(V4));
  __builtin_memcpy(m_out + 4, &m1, sizeof(V4));
  __builtin_memcpy(r_out, &r0, sizeof(V4));
  __builtin_memcpy(r_out + 4, &r1, sizeof(V4));
  __builtin_memcpy(css_out, &q0, sizeof(V4));
  __builtin_memcpy(css_out + 4, &q1, sizeof(V4));
}

// acc[c] = sum over rows [r0, r1) of x[i * rs + c] * v[i] for c in [0, 8),
// in row order from +0.0.
void t_mul8(const double* x, std::ptrdiff_t rs, std::size_t r0, std::size_t r1, const double* v, double* acc) {
  V4 a0 = V4{0.0, 0.0, 0.0, 0.0}, a1 = a0;
  for (std::size_t i = r0; i < r1; ++i) {
    const double* xi = x + static_cast<std::ptrdiff_t>(i) * rs;
    V4 x0, x1;
    __builtin_memcpy(&x0, xi, sizeof(V4));
    __builtin_memcpy(&x1, xi + 4, sizeof(V4));
    const V4 vi = V4{v[i], v[i], v[i], v[i]};
    a0 += x0 * vi;
    a1 += x1 * vi;
  }
  __builtin_memcpy(acc, &a0, sizeof(V4));
  __builtin_memcpy(acc + 4, &a1, sizeof(V4));
}

// t_mul_rows' step over M <= 8 rows for columns [c0, c1): out[j - c0] +=
// x_r[j] v_r for the M rows r in row order, four columns per vector and the
// rest one by one.
template <int M>
inline __attribute__((always_inline)) void t_mul_step(const double* const* xr, const double* vr, std::size_t c0,
                                                      std::size_t c1, double* out) {
  V4 vb[M];
  for (int t = 0; t < M; ++t) vb[t] = V4{vr[t], vr[t], vr[t], vr[t]};
  std::size_t j = c0;
  for (; j + 4 <= c1; j += 4) {
    V4 acc;
    __builtin_memcpy(&acc, out + (j - c0), sizeof(V4));
#pragma GCC unroll 8
    for (int t = 0; t < M; ++t) {
      V4 xv;
      __builtin_memcpy(&xv, xr[t] + j, sizeof(V4));
      acc += xv * vb[t];
    }
    __builtin_memcpy(out + (j - c0), &acc, sizeof(V4));
  }
  for (; j < c1; ++j) {
    double acc = out[j - c0];
    for (int t = 0; t < M; ++t) acc += xr[t][j] * vr[t];
    out[j - c0] = acc;
  }
}

void t_mul_rows_step(const double* const* xr, const double* vr, std::size_t m, std::size_t c0, std::size_t c1,
                     double* out) {
  switch (m) {
    case 1: t_mul_step<1>(xr, vr, c0, c1, out); break;
    case 2: t_mul_step<2>(xr, vr, c0, c1, out); break;
    case 3: t_mul_step<3>(xr, vr, c0, c1, out); break;
    case 4: t_mul_step<4>(xr, vr, c0, c1, out); break;
    case 5: t_mul_step<5>(xr, vr, c0, c1, out); break;
    case 6: t_mul_step<6>(xr, vr, c0, c1, out); break;
    case 7: t_mul_step<7>(xr, vr, c0, c1, out); break;
    default: t_mul_step<8>(xr, vr, c0, c1, out); break;
  }
}

}  // namespace wide
#pragma GCC pop_options

bool wide_vectors_available() {
  static const bool ok = __builtin_cpu_supports("avx");
  return ok;
}
#else
bool wide_vectors_available() { return false; }
#endif

}  // namespace detail

namespace {

constexpr std::size_t kChunkBytes = 2097152;  // 2 MiB: one chunk of columns stays in cache
constexpr std::size_t kRowMajorMinCols = 2048;
// Most used rows for the panel pass: a panel of 8 columns stays within 2 MiB.
constexpr std::size_t kPanelMaxRows = 32768;

std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The columns [j0, j0 + w) of x as a view.
MatView col_range(const MatView& x, std::size_t j0, std::size_t w) {
  return MatView{x.data + static_cast<std::ptrdiff_t>(j0) * x.col_stride, x.rows, w, x.row_stride, x.col_stride};
}

// Chunk kernel for a row-major X: the used rows are streamed once per pass and
// each row's contiguous run of the chunk's columns updates one accumulator per
// column, so every column's sums keep the row order of the column kernel.
void row_major_chunk(const MatView& x, std::optional<RowIdx> rows, const double* w, std::size_t j0,
                     std::size_t width, double* means, double* scales, double* terms) {
  const std::size_t n = rows ? rows->size() : x.rows;
  std::vector<const double*> row_ptr(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = rows ? (*rows)[i] : i;
    ZARNET_ASSERT(r < x.rows, "fit_x_moments: row index " + std::to_string(r) + " out of range for " +
                                  std::to_string(x.rows) + " rows");
    row_ptr[i] = x.data + static_cast<std::ptrdiff_t>(r) * x.row_stride + static_cast<std::ptrdiff_t>(j0);
  }
  // Element-wise array updates vectorize across the chunk's columns; each
  // column's own sums still run in row order, term by term as written.
  using Arr = Eigen::ArrayXd;
  using RowArr = Eigen::Map<const Eigen::ArrayXd>;
  const auto wd = static_cast<Eigen::Index>(width);
  Arr a = Arr::Zero(wd), u(wd), b(wd), s = Arr::Constant(wd, -0.0), rss = Arr::Constant(wd, -0.0), m(wd),
      css = Arr::Constant(wd, -0.0), y(wd);
  for (std::size_t i = 0; i < n; ++i) {
    const RowArr row(row_ptr[i], wd);
    y = row.abs();
    a = (y > a).select(y, a);  // a NaN entry compares false and is ignored
  }
  for (Eigen::Index c = 0; c < wd; ++c) {
    const Pow2Scale ps = pow2_prescale(a[c]);
    b[c] = ps.scale_back;
    u[c] = ps.scale_down;
  }
  for (std::size_t i = 0; i < n; ++i) {
    y = RowArr(row_ptr[i], wd) * u;
    if (w) {
      s += y * w[i];
      rss += (y * y) * w[i];
    } else {
      s += y;
      rss += y * y;
    }
  }
  m = s / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    y = RowArr(row_ptr[i], wd) * u - m;
    if (w) {
      css += (y * y) * w[i];
    } else {
      css += y * y;
    }
  }
  for (std::size_t c = 0; c < width; ++c) {
    const ColumnStats st = stats_from_moments(ColumnMoments{b[c], u[c], m[c], css[c], rss[c]}, n);
    means[c] = st.mean;
    scales[c] = st.scale;
    terms[c] = st.term;
  }
}

// out[j] for j in [c0, c1) accumulates x_{r j} * v_r for rows r in [r0, r1) in
// row order; eight rows per sweep over the columns so out is read and written
// once per eight rows, each addition still in row order.
void t_mul_rows(const MatView& x, const double* v, std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1,
                double* out) {
  const std::ptrdiff_t rs = x.row_stride;
  auto row = [&](std::size_t r) { return x.data + static_cast<std::ptrdiff_t>(r) * rs; };
  std::size_t r = r0;
#ifdef ZARNET_WIDE_MOMENTS
  if (detail::wide_vectors_available()) {
    // Eight rows per step, then the remaining rows in one shorter step.
    while (r < r1) {
      const std::size_t m = std::min<std::size_t>(8, r1 - r);
      const double* xr[8];
      for (std::size_t t = 0; t < m; ++t) xr[t] = row(r + t);
      detail::wide::t_mul_rows_step(xr, v + r, m, c0, c1, out);
      r += m;
    }
    return;
  }
#endif
  for (; r + 8 <= r1; r += 8) {
    const double *x0 = row(r), *x1 = row(r + 1), *x2 = row(r + 2), *x3 = row(r + 3), *x4 = row(r + 4),
                 *x5 = row(r + 5), *x6 = row(r + 6), *x7 = row(r + 7);
    const double v0 = v[r], v1 = v[r + 1], v2 = v[r + 2], v3 = v[r + 3], v4 = v[r + 4], v5 = v[r + 5],
                 v6 = v[r + 6], v7 = v[r + 7];
    for (std::size_t j = c0; j < c1; ++j) {
      double acc = out[j - c0];
      acc += x0[j] * v0;
      acc += x1[j] * v1;
      acc += x2[j] * v2;
      acc += x3[j] * v3;
      acc += x4[j] * v4;
      acc += x5[j] * v5;
      acc += x6[j] * v6;
      acc += x7[j] * v7;
      out[j - c0] = acc;
    }
  }
  for (; r < r1; ++r) {
    const double* xr = row(r);
    const double vr = v[r];
    for (std::size_t j = c0; j < c1; ++j) out[j - c0] += xr[j] * vr;
  }
}

bool row_major_t_mul_applies(const MatView& x) { return x.cols >= kRowMajorMinCols && is_row_major_layout(x); }

}  // namespace

MatView FitX::materialize(const MatView& x, std::optional<VecView> row_scale) {
  const std::size_t n = x.rows, p = x.cols;
  ZARNET_ASSERT(static_cast<std::size_t>(means.size()) == p && static_cast<std::size_t>(scales.size()) == p,
                "FitX::materialize: x has " + std::to_string(p) + " columns, the moments " +
                    std::to_string(means.size()));
  if (row_scale) ZARNET_ASSERT(row_scale->size() >= n, "FitX::materialize: row scale shorter than the rows of x");
  using Arr = Eigen::ArrayXd;
  using StridedArr = Eigen::Map<const Arr, 0, Eigen::InnerStride<>>;
  const auto ni = static_cast<Eigen::Index>(n), pi = static_cast<Eigen::Index>(p);
  // Element-wise formulas: vectorized evaluation gives the same bits.
  if (row_major) {
    RowMatrixXd z(ni, pi);
    const Eigen::Map<const Arr> mean(means.data(), pi), scale(scales.data(), pi);
    for (Eigen::Index i = 0; i < ni; ++i) {
      Eigen::Map<Arr> dst(z.row(i).data(), pi);
      const Eigen::Map<const Arr> src(x.data + i * x.row_stride, pi);  // column stride 1
      if (row_scale)
        dst = ((src - mean) / scale) * (*row_scale)[static_cast<std::size_t>(i)];
      else
        dst = (src - mean) / scale;
    }
    x_std = std::move(z);
  } else {
    MatrixXd z(ni, pi);
    for (Eigen::Index j = 0; j < pi; ++j) {
      Eigen::Map<Arr> dst(z.col(j).data(), ni);
      const double* src = x.data + j * x.col_stride;
      const double mj = means[j], sj = scales[j];
      auto fill = [&](const auto& col) {
        if (row_scale)
          dst = ((col - mj) / sj) * Eigen::Map<const Arr>(row_scale->data(), ni);
        else
          dst = (col - mj) / sj;
      };
      if (x.row_stride == 1)
        fill(Eigen::Map<const Arr>(src, ni));
      else
        fill(StridedArr(src, ni, Eigen::InnerStride<>(x.row_stride)));
    }
    x_std = std::move(z);
  }
  return *x_std_view();
}

std::optional<MatView> FitX::x_std_view() const {
  if (const auto* cm = std::get_if<MatrixXd>(&x_std)) return MatView::of(*cm);
  if (const auto* rm = std::get_if<RowMatrixXd>(&x_std)) return MatView::of(*rm);
  return std::nullopt;
}

namespace detail {


using vec2::V2;
using vec2::abs2;
using vec2::keep_larger2;
using vec2::load2;
using vec2::splat2;

void row_block_moments(const double* x, std::ptrdiff_t rs, std::size_t n, std::size_t w, double* means,
                       double* scales, double* terms, bool wide) {
  auto row = [&](std::size_t i) { return x + static_cast<std::ptrdiff_t>(i) * rs; };
  const double nd = static_cast<double>(n);
  auto finish = [&](std::size_t c, double b, double u, double m, double css, double r) {
    const ColumnStats st = stats_from_moments(ColumnMoments{b, u, m, css, r}, n);
    means[c] = st.mean;
    scales[c] = st.scale;
    terms[c] = st.term;
  };
  std::size_t c0 = 0;
#ifdef ZARNET_WIDE_MOMENTS
  // Eight columns at a time on the wide kernel.
  for (; wide && c0 + 8 <= w; c0 += 8) {
    double av[8], bv[8], uv[8], mv[8], rv[8], qv[8];
    wide::moments8(x + c0, rs, n, av, nullptr, nullptr, nullptr, nullptr, nd);
    for (int c = 0; c < 8; ++c) {
      const Pow2Scale ps = pow2_prescale(av[c]);
      bv[c] = ps.scale_back;
      uv[c] = ps.scale_down;
    }
    wide::moments8(x + c0, rs, n, nullptr, uv, mv, rv, qv, nd);
    for (std::size_t c = 0; c < 8; ++c) finish(c0 + c, bv[c], uv[c], mv[c], qv[c], rv[c]);
  }
#else
  (void)wide;
#endif
  // Four columns at a time with every accumulator in a register.
  for (; c0 + 4 <= w; c0 += 4) {
    V2 a0 = splat2(0.0), a1 = splat2(0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double* xi = row(i) + c0;
      a0 = keep_larger2(abs2(load2(xi)), a0);
      a1 = keep_larger2(abs2(load2(xi + 2)), a1);
    }
    double av[4] = {a0[0], a0[1], a1[0], a1[1]}, bv[4], uv[4];
    for (int c = 0; c < 4; ++c) {
      const Pow2Scale ps = pow2_prescale(av[c]);
      bv[c] = ps.scale_back;
      uv[c] = ps.scale_down;
    }
    const V2 u0 = load2(uv), u1 = load2(uv + 2);
    V2 s0 = splat2(-0.0), s1 = splat2(-0.0), r0 = splat2(-0.0), r1 = splat2(-0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double* xi = row(i) + c0;
      const V2 y0 = load2(xi) * u0, y1 = load2(xi + 2) * u1;
      s0 += y0;
      s1 += y1;
      r0 += y0 * y0;
      r1 += y1 * y1;
    }
    const V2 m0 = s0 / splat2(nd), m1 = s1 / splat2(nd);
    V2 q0 = splat2(-0.0), q1 = splat2(-0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double* xi = row(i) + c0;
      const V2 d0 = load2(xi) * u0 - m0, d1 = load2(xi + 2) * u1 - m1;
      q0 += d0 * d0;
      q1 += d1 * d1;
    }
    finish(c0, bv[0], uv[0], m0[0], q0[0], r0[0]);
    finish(c0 + 1, bv[1], uv[1], m0[1], q0[1], r0[1]);
    finish(c0 + 2, bv[2], uv[2], m1[0], q1[0], r1[0]);
    finish(c0 + 3, bv[3], uv[3], m1[1], q1[1], r1[1]);
  }
  for (std::size_t c = c0; c < w; ++c) {
    double a = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double y = std::fabs(row(i)[c]);
      if (y > a) a = y;
    }
    const Pow2Scale ps = pow2_prescale(a);
    const double u = ps.scale_down;
    double s = -0.0, r = -0.0, css = -0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double y = row(i)[c] * u;
      s += y;
      r += y * y;
    }
    const double m = s / nd;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = row(i)[c] * u - m;
      css += d * d;
    }
    finish(c, ps.scale_back, u, m, css, r);
  }
}

std::size_t panel_width(std::size_t n) {
  constexpr std::size_t kPanelBytes = 128 * 1024;
  const std::size_t row_bytes = 8 * std::max<std::size_t>(n, 1);
  return std::clamp<std::size_t>(kPanelBytes / row_bytes / 8 * 8, 8, 32);
}

void copy_panel(const MatView& x, std::optional<RowIdx> rows, std::size_t j0, std::size_t pw, double* buf,
                std::size_t width) {
  ZARNET_ASSERT(pw <= width && width <= kMaxPanelWidth && j0 + pw <= x.cols, "copy_panel: bad panel bounds");
  const std::size_t n = rows ? rows->size() : x.rows;
  const std::ptrdiff_t rs = x.row_stride, cs = x.col_stride;
  auto row_start = [&](std::size_t i) {
    const std::size_t r = rows ? (*rows)[i] : i;
    return x.data + static_cast<std::ptrdiff_t>(r) * rs + static_cast<std::ptrdiff_t>(j0) * cs;
  };
  if (cs == 1) {
    for (std::size_t i = 0; i < n; ++i) {
      const double* src = row_start(i);
      std::copy(src, src + pw, buf + i * width);
    }
    return;
  }
  if (rows) {
    for (std::size_t i = 0; i < n; ++i) {
      const double* src = row_start(i);
      double* dst = buf + i * width;
      for (std::size_t c = 0; c < pw; ++c) dst[c] = src[static_cast<std::ptrdiff_t>(c) * cs];
    }
    return;
  }
  // A blocked transpose: eight rows at a time, a short run of each column is
  // read and spread over eight rows of the buffer.
  const double* col[kMaxPanelWidth];
  for (std::size_t c = 0; c < pw; ++c) col[c] = x.data + static_cast<std::ptrdiff_t>(j0 + c) * cs;
  std::size_t i0 = 0;
  if (rs == 1) {
    for (; i0 + 8 <= n; i0 += 8) {
      double* dst = buf + i0 * width;
      for (std::size_t c = 0; c < pw; ++c) {
        const double* src = col[c] + i0;
#pragma GCC unroll 8
        for (std::size_t t = 0; t < 8; ++t) dst[t * width + c] = src[t];
      }
    }
  } else {
    for (; i0 + 8 <= n; i0 += 8) {
      double* dst = buf + i0 * width;
      for (std::size_t c = 0; c < pw; ++c) {
        const double* src = col[c] + static_cast<std::ptrdiff_t>(i0) * rs;
#pragma GCC unroll 8
        for (std::size_t t = 0; t < 8; ++t) dst[t * width + c] = src[static_cast<std::ptrdiff_t>(t) * rs];
      }
    }
  }
  for (; i0 < n; ++i0)
    for (std::size_t c = 0; c < pw; ++c) buf[i0 * width + c] = col[c][static_cast<std::ptrdiff_t>(i0) * rs];
}

std::size_t fit_x_chunk_width(std::size_t n, std::size_t p, bool row_major, std::size_t threads) {
  // As many columns as fit 2 MiB of used rows (at least 8); a tall row-major
  // X is cut into about one chunk per thread instead, because each of its
  // chunks streams every row.
  const std::size_t bytes = 8 * std::max<std::size_t>(n, 1);
  std::size_t base = bytes <= kChunkBytes ? kChunkBytes / bytes : 0;
  base = base / 8 * 8;
  if (base < 16) base = 8;
  if (!(row_major && bytes >= 8193)) return base;
  std::size_t width = pad8(std::max(base, ceil_div(p, std::max<std::size_t>(threads, 1))));
  return std::max<std::size_t>(std::min(width, p), 1);
}

}  // namespace detail

namespace {

using vec2::V2;
using vec2::load2;
using vec2::splat2;

// g[c] = sum over the n rows of x[i * rs + c] * v[i] for the w columns of a
// row-by-row panel, in the order of t_mul_rows under row_major_t_mul: every
// column summed in row order from +0.0, and with `row_blocks` (the parallel
// product) the rows cut into 8 fixed blocks, each summed from +0.0, the later
// blocks added to the running total in block order. Vector lanes each do
// their own column's multiplies and adds (no fused multiply-add) in that
// order, so the width used never changes a bit.
void panel_t_mul(const double* x, std::ptrdiff_t rs, std::size_t n, std::size_t w, const double* v, bool row_blocks,
                 bool wide, double* g) {
  double acc[detail::kMaxPanelWidth];
  const std::size_t nb = row_blocks ? 8 : 1;
  for (std::size_t k = 0; k < nb; ++k) {
    const std::size_t r0 = k * n / nb, r1 = (k + 1) * n / nb;
    std::size_t c0 = 0;
#ifdef ZARNET_WIDE_MOMENTS
    for (; wide && c0 + 8 <= w; c0 += 8) detail::wide::t_mul8(x + c0, rs, r0, r1, v, acc + c0);
#else
    (void)wide;
#endif
    for (; c0 + 4 <= w; c0 += 4) {
      V2 a0 = splat2(0.0), a1 = splat2(0.0);
      for (std::size_t i = r0; i < r1; ++i) {
        const double* xi = x + static_cast<std::ptrdiff_t>(i) * rs + c0;
        const V2 vi = splat2(v[i]);
        a0 += load2(xi) * vi;
        a1 += load2(xi + 2) * vi;
      }
      vec2::store2(acc + c0, a0);
      vec2::store2(acc + c0 + 2, a1);
    }
    for (std::size_t c = c0; c < w; ++c) {
      double a = 0.0;
      for (std::size_t i = r0; i < r1; ++i) a += x[static_cast<std::ptrdiff_t>(i) * rs + static_cast<std::ptrdiff_t>(c)] * v[i];
      acc[c] = a;
    }
    for (std::size_t c = 0; c < w; ++c) g[c] = k == 0 ? acc[c] : acc[c] + g[c];
  }
}

FitX moments_impl(const MatView& x, std::optional<RowIdx> rows, std::optional<VecView> weights, Par par,
                  std::optional<VecView> t_mul_v, Par t_mul_par) {
  VectorXd w;
  if (weights) w = renormalize_mean_one(*weights);
  const std::size_t n = rows ? rows->size() : x.rows;
  const std::size_t p = x.cols;
  if (weights)
    ZARNET_ASSERT(static_cast<std::size_t>(w.size()) >= n, "fit_x_moments: weights has " +
                                                               std::to_string(w.size()) + " entries, need " +
                                                               std::to_string(n));
  if (rows)
    for (std::size_t r : *rows)
      ZARNET_ASSERT(r < x.rows, "fit_x_moments: row index " + std::to_string(r) + " out of range for " +
                                    std::to_string(x.rows) + " rows");

  FitX out;
  out.row_major = is_row_major_layout(x);
  out.means = VectorXd::Zero(static_cast<Eigen::Index>(p));
  out.scales = VectorXd::Zero(static_cast<Eigen::Index>(p));
  std::vector<double> terms(p, 0.0);

  const std::size_t threads =
      is_parallel(par) ? static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency())) : 1;
  const std::size_t width = detail::fit_x_chunk_width(n, p, out.row_major, threads);
  const std::size_t n_chunks = p == 0 ? 0 : ceil_div(p, width);
  const double* wp = weights ? w.data() : nullptr;

  // Unweighted X without contiguous columns of at most kPanelMaxRows used
  // rows: panels copied row by row (X read once) and the moments computed on
  // the cached copy, in up to 8 fixed groups of panels, one buffer each.
  if (!weights && n >= 1 && n <= kPanelMaxRows && x.row_stride != 1) {
    const std::size_t pw_max = detail::panel_width(n);
    const std::size_t n_panels = ceil_div(p, pw_max);
    const bool parallel = is_parallel(par);
    const std::size_t n_groups = parallel ? std::min<std::size_t>(8, n_panels) : 1;
    const bool wide = detail::wide_vectors_available();
    const bool with_t_mul = t_mul_v && row_major_t_mul_applies(x);
    if (with_t_mul) out.xt_v = VectorXd(static_cast<Eigen::Index>(p));
    par::run_blocks(n_panels, n_groups, parallel, [&](std::size_t lo, std::size_t hi) {
      std::vector<double> buf(n * pw_max);
      for (std::size_t pi = lo; pi < hi; ++pi) {
        const std::size_t j0 = pi * pw_max, pw = std::min(pw_max, p - j0);
        detail::copy_panel(x, rows, j0, pw, buf.data(), pw_max);
        detail::row_block_moments(buf.data(), static_cast<std::ptrdiff_t>(pw_max), n, pw, out.means.data() + j0,
                                  out.scales.data() + j0, terms.data() + j0, wide);
        if (with_t_mul)
          panel_t_mul(buf.data(), static_cast<std::ptrdiff_t>(pw_max), n, pw, t_mul_v->data(), is_parallel(t_mul_par),
                      wide, out.xt_v->data() + j0);
      }
    });
    out.fro = fro_from_terms(terms);
    return out;
  }

  auto chunk = [&](std::size_t ci) {
    const std::size_t j0 = ci * width;
    const std::size_t cw = std::min(width, p - j0);
    if (out.row_major) {
      row_major_chunk(x, rows, wp, j0, cw, out.means.data() + j0, out.scales.data() + j0, terms.data() + j0);
      return;
    }
    detail::columns_kernel(col_range(x, j0, cw), rows, wp, nullptr, nullptr, out.means.data() + j0,
                           out.scales.data() + j0, terms.data() + j0);
  };
  if (is_parallel(par) && n_chunks > 1) {
    oneapi::tbb::parallel_for(std::size_t{0}, n_chunks, chunk);
  } else {
    for (std::size_t ci = 0; ci < n_chunks; ++ci) chunk(ci);
  }
  out.fro = fro_from_terms(terms);
  return out;
}

}  // namespace

FitX fit_x_moments(const MatView& x, std::optional<RowIdx> rows, std::optional<VecView> weights, Par par) {
  return moments_impl(x, rows, weights, par, std::nullopt, Par::Sequential);
}

FitX fit_x_moments_t_mul(const MatView& x, VecView v, Par par, Par t_mul_par) {
  ZARNET_ASSERT(v.size() >= x.rows, "fit_x_moments_t_mul: v has " + std::to_string(v.size()) + " entries, x has " +
                                        std::to_string(x.rows) + " rows");
  return moments_impl(x, std::nullopt, std::nullopt, par, v, t_mul_par);
}

std::optional<VectorXd> row_major_t_mul(const MatView& x, VecView v, Par par) {
  if (!row_major_t_mul_applies(x)) return std::nullopt;
  const std::size_t n = x.rows, p = x.cols;
  ZARNET_ASSERT(v.size() >= n, "row_major_t_mul: v has " + std::to_string(v.size()) + " entries, x has " +
                                   std::to_string(n) + " rows");
  std::vector<double> vc(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
  VectorXd out = VectorXd::Zero(static_cast<Eigen::Index>(p));
  if (!is_parallel(par)) {
    t_mul_rows(x, vc.data(), 0, n, 0, p, out.data());
    return out;
  }
  // Column chunks own their slice of out; inside a chunk the rows are cut
  // into 8 fixed blocks whose partial sums are added in block order, so the
  // result depends on the shape only.
  const std::size_t e = std::min<std::size_t>(pad8(ceil_div(p, 8)), 4096);
  const std::size_t n_chunks = ceil_div(p, e);
  oneapi::tbb::parallel_for(std::size_t{0}, n_chunks, [&](std::size_t ci) {
    const std::size_t c0 = ci * e, c1 = std::min(p, c0 + e);
    double* slice = out.data() + c0;
    t_mul_rows(x, vc.data(), 0, n / 8, c0, c1, slice);
    std::vector<double> buf(c1 - c0);
    for (std::size_t k = 1; k < 8; ++k) {
      const std::size_t r0 = k * n / 8, r1 = (k + 1) * n / 8;
      std::fill(buf.begin(), buf.end(), 0.0);
      t_mul_rows(x, vc.data(), r0, r1, c0, c1, buf.data());
      for (std::size_t j = 0; j < c1 - c0; ++j) slice[j] = buf[j] + slice[j];
    }
  });
  return out;
}

double sum_of_squares(const MatView& x, Par par) {
  // Units: contiguous columns, else contiguous rows, else strided columns.
  const bool by_cols = x.row_stride == 1;
  const bool by_rows = !by_cols && x.col_stride == 1;
  const std::size_t h = by_rows ? x.rows : x.cols;
  const std::size_t len = by_rows ? x.cols : x.rows;
  const std::ptrdiff_t unit_step = by_rows ? x.row_stride : x.col_stride;
  const std::ptrdiff_t entry_step = by_rows ? x.col_stride : x.row_stride;
  double vals[8];
  auto block = [&](std::size_t k) {
    const std::size_t u0 = k * h / 8, u1 = (k + 1) * h / 8;
    if (by_cols || by_rows) {
      double l[4] = {0.0, 0.0, 0.0, 0.0};
      for (std::size_t un = u0; un < u1; ++un) {
        const double* e = x.data + static_cast<std::ptrdiff_t>(un) * unit_step;
        std::size_t i = 0;
        for (; i + 4 <= len; i += 4) {
          l[0] += e[i] * e[i];
          l[1] += e[i + 1] * e[i + 1];
          l[2] += e[i + 2] * e[i + 2];
          l[3] += e[i + 3] * e[i + 3];
        }
        for (; i < len; ++i) l[i % 4] += e[i] * e[i];
      }
      vals[k] = ((l[1] + l[0]) + l[2]) + l[3];
    } else {
      double acc = 0.0;
      for (std::size_t un = u0; un < u1; ++un) {
        const double* e = x.data + static_cast<std::ptrdiff_t>(un) * unit_step;
        for (std::size_t i = 0; i < len; ++i) {
          const double v = e[static_cast<std::ptrdiff_t>(i) * entry_step];
          acc += v * v;
        }
      }
      vals[k] = acc;
    }
  };
  if (is_parallel(par)) {
    oneapi::tbb::parallel_for(std::size_t{0}, std::size_t{8}, block);
  } else {
    for (std::size_t k = 0; k < 8; ++k) block(k);
  }
  double s = -0.0;
  for (double v : vals) s += v;
  return s;
}

VectorXd x_t_mul(const MatView& x, VecView v, Par par, double alpha) {
  ZARNET_ASSERT(v.size() == x.rows, "x_t_mul: v has " + std::to_string(v.size()) + " entries, x has " +
                                        std::to_string(x.rows) + " rows");
  std::optional<VectorXd> g = row_major_t_mul(x, v, par);
  if (g) {
    *g *= alpha;
    return std::move(*g);
  }
  VectorXd r = mat_t_vec(x, v, par);
  for (Eigen::Index j = 0; j < r.size(); ++j) r[j] = 0.0 + alpha * r[j];
  return r;
}

VectorXd ImplicitXs::xs_mul(VecView v) const {
  const std::size_t n = x.rows, p = x.cols;
  ZARNET_ASSERT(means.size() == p && scales.size() == p, "ImplicitXs: means or scales do not match the columns of x");
  ZARNET_ASSERT(v.size() == p, "ImplicitXs::xs_mul: v has " + std::to_string(v.size()) + " entries, x has " +
                                   std::to_string(p) + " columns");
  if (row_scale) ZARNET_ASSERT(row_scale->size() == n, "ImplicitXs: row scale does not match the rows of x");
  VectorXd vhat(static_cast<Eigen::Index>(p));
  double shift = -0.0;
  // The quotients first (a loop that vectorizes), then the sum in index order.
  for (std::size_t j = 0; j < p; ++j) vhat[static_cast<Eigen::Index>(j)] = v[j] / scales[j];
  for (std::size_t j = 0; j < p; ++j) shift += means[j] * vhat[static_cast<Eigen::Index>(j)];
  VectorXd t = mat_vec(x, as_view(vhat), par);
  if (row_scale) {
    const double* d = row_scale->data();
    for (std::size_t i = 0; i < n; ++i) t[static_cast<Eigen::Index>(i)] = (t[static_cast<Eigen::Index>(i)] - shift) * d[i];
  } else {
    for (std::size_t i = 0; i < n; ++i) t[static_cast<Eigen::Index>(i)] = t[static_cast<Eigen::Index>(i)] - shift;
  }
  return t;
}

namespace {

// D v: v itself without a row scale, else into buf.
VecView row_scaled(const ImplicitXs& xs, VecView v, VectorXd& buf) {
  if (!xs.row_scale) return v;
  ZARNET_ASSERT(xs.row_scale->size() == xs.x.rows, "ImplicitXs: row scale does not match the rows of x");
  const std::size_t n = xs.x.rows;
  buf.resize(static_cast<Eigen::Index>(n));
  const double* d = xs.row_scale->data();
  for (std::size_t i = 0; i < n; ++i) buf[static_cast<Eigen::Index>(i)] = v[i] * d[i];
  return as_view(buf);
}

}  // namespace

VectorXd ImplicitXs::xs_t_mul(VecView v, double alpha) const {
  ZARNET_ASSERT(v.size() == x.rows, "ImplicitXs::xs_t_mul: v has " + std::to_string(v.size()) + " entries, x has " +
                                        std::to_string(x.rows) + " rows");
  VectorXd ubuf;
  const VecView u = row_scaled(*this, v, ubuf);
  std::optional<VectorXd> g = row_major_t_mul(x, u, par);
  if (!g) g = mat_t_vec(x, u, par);
  return xs_t_mul_from(v, std::move(*g), alpha);
}

VectorXd ImplicitXs::xs_t_mul_from(VecView v, VectorXd g, double alpha) const {
  const std::size_t n = x.rows, p = x.cols;
  ZARNET_ASSERT(means.size() == p && scales.size() == p, "ImplicitXs: means or scales do not match the columns of x");
  ZARNET_ASSERT(v.size() == n, "ImplicitXs::xs_t_mul: v has " + std::to_string(v.size()) + " entries, x has " +
                                   std::to_string(n) + " rows");
  ZARNET_ASSERT(static_cast<std::size_t>(g.size()) == p, "ImplicitXs::xs_t_mul_from: X'u of another length");
  VectorXd ubuf;
  const VecView u = row_scaled(*this, v, ubuf);
  double sigma = -0.0;
  for (double ui : u) sigma += ui;
  VectorXd& r = g;
  for (std::size_t j = 0; j < p; ++j) {
    const auto jj = static_cast<Eigen::Index>(j);
    r[jj] = ((r[jj] - means[j] * sigma) / scales[j]) * alpha;
  }
  return g;
}

}  // namespace zarnet::linalg
