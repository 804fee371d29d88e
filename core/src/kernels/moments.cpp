#include "kernels/moments.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "kernels/simd.h"
#include "par_loop.h"

namespace zarnet::kernels {

// The moment pass over a row-by-row panel: where wide_vectors_available()
// eight columns per step on four lanes, otherwise four columns on two lanes. Every lane does the arithmetic
// of its own column with separate multiplies and adds (no fused multiply-add)
// in the order of block_moments, so both paths give its bits.
#ifdef ZARNET_WIDE
ZARNET_WIDE_BEGIN
namespace wide {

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


inline V4 ld(const double* p) {
  V4 t;
  __builtin_memcpy(&t, p, sizeof t);
  return t;
}
inline void st(double* p, V4 t) { __builtin_memcpy(p, &t, sizeof t); }

// Rows [r0, r1) of one pass of row_sweep_moments for eight columns (two
// four-lane vectors each), the accumulators in registers across the rows:
// pass 0 the maxima a, pass 1 S, rss and (with o) the X'v totals over whole
// summation blocks of `block` rows, pass 2 css.
void sweep8(int pass, const double* x, std::ptrdiff_t rs, std::size_t r0, std::size_t r1, double* a,
            const double* u, double* s, double* r, const double* m, double* q, const double* v, std::size_t block,
            double* o, std::size_t ahead, std::size_t n) {
  // The same columns `ahead` rows on are asked for while a row is read.
  const std::ptrdiff_t pf = static_cast<std::ptrdiff_t>(ahead) * rs;
  const std::size_t pf_end = n > ahead ? n - ahead : 0;
  if (pass == 0) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d a0 = _mm256_loadu_pd(a), a1 = _mm256_loadu_pd(a + 4);
    for (std::size_t i = r0; i < r1; ++i) {
      const double* xi = x + static_cast<std::ptrdiff_t>(i) * rs;
      if (i < pf_end) __builtin_prefetch(xi + pf);
      a0 = _mm256_max_pd(_mm256_andnot_pd(sign, _mm256_loadu_pd(xi)), a0);
      a1 = _mm256_max_pd(_mm256_andnot_pd(sign, _mm256_loadu_pd(xi + 4)), a1);
    }
    _mm256_storeu_pd(a, a0);
    _mm256_storeu_pd(a + 4, a1);
    return;
  }
  const V4 u0 = ld(u), u1 = ld(u + 4);
  if (pass == 1) {
    V4 s0 = ld(s), s1 = ld(s + 4), q0 = ld(r), q1 = ld(r + 4);
    if (o) {
      V4 o0 = ld(o), o1 = ld(o + 4);
      for (std::size_t i = r0; i < r1;) {
        const std::size_t e = std::min(r1, i + block);
        V4 t0 = V4{0.0, 0.0, 0.0, 0.0}, t1 = t0;
        for (; i < e; ++i) {
          const double* xi = x + static_cast<std::ptrdiff_t>(i) * rs;
      if (i < pf_end) __builtin_prefetch(xi + pf);
          const V4 x0 = ld(xi), x1 = ld(xi + 4);
          const V4 y0 = x0 * u0, y1 = x1 * u1;
          s0 += y0;
          s1 += y1;
          q0 += y0 * y0;
          q1 += y1 * y1;
          const V4 vi = V4{v[i], v[i], v[i], v[i]};
          t0 += x0 * vi;
          t1 += x1 * vi;
        }
        o0 = o0 + t0;
        o1 = o1 + t1;
      }
      st(o, o0);
      st(o + 4, o1);
    } else {
      for (std::size_t i = r0; i < r1; ++i) {
        const double* xi = x + static_cast<std::ptrdiff_t>(i) * rs;
      if (i < pf_end) __builtin_prefetch(xi + pf);
        const V4 y0 = ld(xi) * u0, y1 = ld(xi + 4) * u1;
        s0 += y0;
        s1 += y1;
        q0 += y0 * y0;
        q1 += y1 * y1;
      }
    }
    st(s, s0);
    st(s + 4, s1);
    st(r, q0);
    st(r + 4, q1);
    return;
  }
  const V4 m0 = ld(m), m1 = ld(m + 4);
  V4 c0 = ld(q), c1 = ld(q + 4);
  for (std::size_t i = r0; i < r1; ++i) {
    const double* xi = x + static_cast<std::ptrdiff_t>(i) * rs;
    if (i < pf_end) __builtin_prefetch(xi + pf);
    const V4 d0 = ld(xi) * u0 - m0, d1 = ld(xi + 4) * u1 - m1;
    c0 += d0 * d0;
    c1 += d1 * d1;
  }
  st(q, c0);
  st(q + 4, c1);
}

// The standardized values of eight columns of a row-major block (entry
// (i, c) at x[i * rs + c]) into eight column-major columns of dst (leading
// dimension ld): z = (x - m) / s, times r_i when r is given, lane by lane as
// the scalar loop writes it. Four rows at a time are read as two four-lane
// vectors per row and transposed in registers, so every store is a run of
// four rows of one column; the last n % 4 rows one by one.
void fill8(const double* x, std::ptrdiff_t rs, std::size_t n, const double* m, const double* s, const double* r,
           double* dst, std::size_t ldd) {
  const V4 m0 = ld(m), m1 = ld(m + 4), s0 = ld(s), s1 = ld(s + 4);
  const auto col = [&](int c) { return dst + static_cast<std::size_t>(c) * ldd; };
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int h = 0; h < 2; ++h) {
      const V4 mh = h ? m1 : m0, sh = h ? s1 : s0;
      __m256d z[4];
      for (int k = 0; k < 4; ++k) {
        V4 v = (ld(x + static_cast<std::ptrdiff_t>(i + k) * rs + 4 * h) - mh) / sh;
        if (r) v = v * V4{r[i + k], r[i + k], r[i + k], r[i + k]};
        __builtin_memcpy(&z[k], &v, sizeof v);
      }
      const __m256d t0 = _mm256_unpacklo_pd(z[0], z[1]), t1 = _mm256_unpackhi_pd(z[0], z[1]);
      const __m256d t2 = _mm256_unpacklo_pd(z[2], z[3]), t3 = _mm256_unpackhi_pd(z[2], z[3]);
      _mm256_storeu_pd(col(4 * h) + i, _mm256_permute2f128_pd(t0, t2, 0x20));
      _mm256_storeu_pd(col(4 * h + 1) + i, _mm256_permute2f128_pd(t1, t3, 0x20));
      _mm256_storeu_pd(col(4 * h + 2) + i, _mm256_permute2f128_pd(t0, t2, 0x31));
      _mm256_storeu_pd(col(4 * h + 3) + i, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
  }
  for (; i < n; ++i) {
    const double* xi = x + static_cast<std::ptrdiff_t>(i) * rs;
    for (int c = 0; c < 8; ++c) {
      const double z = (xi[c] - m[c]) / s[c];
      col(c)[i] = r ? z * r[i] : z;
    }
  }
}

// Rows of eight contiguous columns (column c at cols + c * ldc) interleaved
// into buf (entry (i, c) at buf[i * 8 + c]): four rows at a time transposed
// in registers, the last n % 4 rows one by one. A copy: no arithmetic.
void gather8(const double* cols, std::size_t ldc, std::size_t n, double* buf) {
  const auto col = [&](int c) { return cols + static_cast<std::size_t>(c) * ldc; };
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int h = 0; h < 2; ++h) {
      const __m256d a0 = _mm256_loadu_pd(col(4 * h) + i), a1 = _mm256_loadu_pd(col(4 * h + 1) + i);
      const __m256d a2 = _mm256_loadu_pd(col(4 * h + 2) + i), a3 = _mm256_loadu_pd(col(4 * h + 3) + i);
      const __m256d t0 = _mm256_unpacklo_pd(a0, a1), t1 = _mm256_unpackhi_pd(a0, a1);
      const __m256d t2 = _mm256_unpacklo_pd(a2, a3), t3 = _mm256_unpackhi_pd(a2, a3);
      double* row = buf + i * 8 + 4 * h;
      _mm256_storeu_pd(row, _mm256_permute2f128_pd(t0, t2, 0x20));
      _mm256_storeu_pd(row + 8, _mm256_permute2f128_pd(t1, t3, 0x20));
      _mm256_storeu_pd(row + 16, _mm256_permute2f128_pd(t0, t2, 0x31));
      _mm256_storeu_pd(row + 24, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
  }
  for (; i < n; ++i)
    for (int c = 0; c < 8; ++c) buf[i * 8 + static_cast<std::size_t>(c)] = col(c)[i];
}

}  // namespace wide
ZARNET_WIDE_END
#endif

namespace {

// sweep8 one column at a time in scalar arithmetic, for columns [c0, w):
// those after the wide groups, or all of them without wide vectors.
void sweep1(int pass, const double* x, std::ptrdiff_t rs, std::size_t r0, std::size_t r1, std::size_t c0,
            std::size_t w, double* a, const double* u, double* s, double* r, const double* m, double* q,
            const double* v, std::size_t block, double* o) {
  auto at = [x, rs](std::size_t i, std::size_t c) { return x[static_cast<std::ptrdiff_t>(i) * rs + static_cast<std::ptrdiff_t>(c)]; };
  for (std::size_t c = c0; c < w; ++c) {
    if (pass == 0) {
      double av = a[c];
      for (std::size_t i = r0; i < r1; ++i) {
        const double y = std::fabs(at(i, c));
        if (y > av) av = y;
      }
      a[c] = av;
    } else if (pass == 1) {
      const double uc = u[c];
      double sv = s[c], rv = r[c], ov = o ? o[c] : 0.0;
      for (std::size_t i = r0; i < r1;) {
        const std::size_t e = o ? std::min(r1, i + block) : r1;
        double t = 0.0;
        for (; i < e; ++i) {
          const double y = at(i, c) * uc;
          sv += y;
          rv += y * y;
          if (o) t = t + at(i, c) * v[i];
        }
        ov = ov + t;
      }
      s[c] = sv;
      r[c] = rv;
      if (o) o[c] = ov;
    } else {
      const double uc = u[c], mc = m[c];
      double qv = q[c];
      for (std::size_t i = r0; i < r1; ++i) {
        const double d = at(i, c) * uc - mc;
        qv += d * d;
      }
      q[c] = qv;
    }
  }
}

}  // namespace

void row_sweep_moments(const double* x, std::ptrdiff_t rs, std::size_t n, std::size_t w, double* means,
                       double* scales, double* terms, const SweepTMul* t_mul, bool wide) {
  if (w == 0) return;
  // Rows per block: about 32 and a whole number of X'v summation blocks, so
  // that every summation block lies in one row block.
  constexpr std::size_t kRows = 32;
  const std::size_t sub = t_mul ? std::max<std::size_t>(t_mul->block, 1) : kRows;
  const std::size_t rows = sub * ((kRows + sub - 1) / sub);
  const double* v = t_mul ? t_mul->v : nullptr;
  double* o = t_mul ? t_mul->out : nullptr;
  std::vector<double> acc(7 * w);
  double *a = acc.data(), *u = a + w, *b = u + w, *s = b + w, *r = s + w, *m = r + w, *q = m + w;
  for (std::size_t c = 0; c < w; ++c) {
    a[c] = 0.0;
    s[c] = -0.0;
    r[c] = -0.0;
    q[c] = -0.0;
    if (o) o[c] = 0.0;
  }
  // The rows of a block are read column group by column group: the lines of
  // the next block are asked for ahead, as the hardware does not follow that
  // pattern across many pages.
  const std::size_t w8 = wide ? w / 8 * 8 : 0;
  const bool c0_tail_pf = w8 < w;
  auto prefetch_rows = [&](std::size_t p0, std::size_t p1) {
    for (std::size_t i = p0; i < p1; ++i) {
      const double* xi = x + static_cast<std::ptrdiff_t>(i) * rs;
      for (std::size_t c = w8; c < w; c += 8) __builtin_prefetch(xi + c);
      __builtin_prefetch(xi + (w - 1));
    }
  };
  for (int pass = 0; pass < 3; ++pass) {
    double* op = pass == 1 ? o : nullptr;
    for (std::size_t r0 = 0; r0 < n; r0 += rows) {
      const std::size_t r1 = std::min(n, r0 + rows);
      if (c0_tail_pf) prefetch_rows(std::min(n, r0 + rows), std::min(n, r0 + 2 * rows));
      std::size_t c0 = 0;
#ifdef ZARNET_WIDE
      for (; wide && c0 + 8 <= w; c0 += 8)
        wide::sweep8(pass, x + c0, rs, r0, r1, a + c0, u + c0, s + c0, r + c0, m + c0, q + c0, v, sub,
                     op ? op + c0 : nullptr, rows, n);
#else
      (void)wide;
#endif
      sweep1(pass, x, rs, r0, r1, c0, w, a, u, s, r, m, q, v, sub, op);
    }
    if (pass == 0) {
      for (std::size_t c = 0; c < w; ++c) {
        const Pow2Scale ps = pow2_prescale(a[c]);
        b[c] = ps.scale_back;
        u[c] = ps.scale_down;
      }
    } else if (pass == 1) {
      const double nd = static_cast<double>(n);
      for (std::size_t c = 0; c < w; ++c) m[c] = s[c] / nd;
    }
  }
  for (std::size_t c = 0; c < w; ++c) {
    const ColumnStats st = stats_from_moments(ColumnMoments{b[c], u[c], m[c], q[c], r[c]}, n);
    means[c] = st.mean;
    scales[c] = st.scale;
    terms[c] = st.term;
  }
}

void columns_kernel(const MatView& x, std::optional<RowIdx> rows, const double* weights, const double* row_mult,
                    double* values, double* means, double* scales, double* terms) {
  const std::size_t p = x.cols;
  const std::size_t n = rows ? rows->size() : x.rows;
  BlockReader reader(x, rows);
  ColumnMoments mo[kBlock];
  for (std::size_t j0 = 0; j0 < p; j0 += kBlock) {
    const std::size_t w = std::min(kBlock, p - j0);
    const Block blk = reader.load(j0, w);
    moments_of_block(blk, w, n, weights, mo);
    for (std::size_t c = 0; c < w; ++c) {
      const std::size_t j = j0 + c;
      const ColumnStats st = stats_from_moments(mo[c], n);
      means[j] = st.mean;
      scales[j] = st.scale;
      terms[j] = st.term;
      if (!values) continue;
      double* dst = values + j * n;
      const double* src = blk.ptr[c];
      const std::ptrdiff_t s = blk.stride;
      const auto ni = static_cast<Eigen::Index>(n);
      Eigen::Map<Eigen::ArrayXd> out(dst, ni);
      // Element-wise, so vectorizing changes no bit; a contiguous source gets
      // the unit-stride map the vectorizer needs.
      if (s == 1) {
        const Eigen::Map<const Eigen::ArrayXd> in(src, ni);
        if (row_mult)
          out = ((in - st.mean) / st.scale) * Eigen::Map<const Eigen::ArrayXd>(row_mult, ni);
        else
          out = (in - st.mean) / st.scale;
      } else {
        const Eigen::Map<const Eigen::ArrayXd, 0, Eigen::InnerStride<>> in(src, ni, Eigen::InnerStride<>(s));
        if (row_mult)
          out = ((in - st.mean) / st.scale) * Eigen::Map<const Eigen::ArrayXd>(row_mult, ni);
        else
          out = (in - st.mean) / st.scale;
      }
    }
  }
}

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
#ifdef ZARNET_WIDE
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

}  // namespace zarnet::kernels

namespace zarnet::kernels {

namespace {

// Elements per chunk of columns_kernel_all_rows, at least: enough work to be
// worth a task, few enough columns that a group's rows stay in cache.
constexpr std::size_t kChunkElems = 16384;

// The row-major in-place chunk: columns [j0, j1) of an unweighted row-major x.
void row_major_in_place(const ColumnsIn& in, const ColumnsOut& out, std::size_t j0, std::size_t j1) {
  const MatView& x = in.x;
  const std::size_t n = x.rows;
  const auto rs = static_cast<std::ptrdiff_t>(x.row_stride);
  for (std::size_t c0 = j0; c0 < j1; c0 += kBlock) {
    const std::size_t w = std::min(kBlock, j1 - c0);
    const double* src = x.data + static_cast<std::ptrdiff_t>(c0);
    // Moments first, then the values while the group's rows are in cache.
    row_block_moments(src, rs, n, w, out.means + c0, out.scales + c0, out.terms + c0, true);
    if (!out.values) continue;
    double* dst = out.values + c0 * n;
#ifdef ZARNET_WIDE
    if (w == kBlock) {
      wide::fill8(src, rs, n, out.means + c0, out.scales + c0, in.row_mult, dst, n);
      continue;
    }
#endif
    for (std::size_t c = 0; c < w; ++c) {
      const double m = out.means[c0 + c], s = out.scales[c0 + c];
      for (std::size_t i = 0; i < n; ++i) {
        const double z = (src[static_cast<std::ptrdiff_t>(i) * rs + static_cast<std::ptrdiff_t>(c)] - m) / s;
        dst[c * n + i] = in.row_mult ? z * in.row_mult[i] : z;
      }
    }
  }
}

#ifdef ZARNET_WIDE
// The column-major chunk: columns [j0, j1) of an unweighted x with
// contiguous columns. Each full group of eight columns is interleaved into
// row order once and then takes the row-major path (its moments are those of
// block_moments, its values the same element-wise arithmetic); a last
// narrower group runs columns_kernel in place.
void col_major_in_place(const ColumnsIn& in, const ColumnsOut& out, std::size_t j0, std::size_t j1) {
  const MatView& x = in.x;
  const std::size_t n = x.rows;
  const auto cs = static_cast<std::size_t>(x.col_stride);
  std::vector<double> buf;
  for (std::size_t c0 = j0; c0 < j1; c0 += kBlock) {
    const std::size_t w = std::min(kBlock, j1 - c0);
    double* dst = out.values ? out.values + c0 * n : nullptr;
    if (w < kBlock) {
      columns_kernel(x.col_block(c0, w), std::nullopt, nullptr, in.row_mult, dst, out.means + c0, out.scales + c0,
                     out.terms + c0);
      continue;
    }
    buf.resize(n * kBlock);
    wide::gather8(x.data + static_cast<std::ptrdiff_t>(c0 * cs), cs, n, buf.data());
    const auto rs = static_cast<std::ptrdiff_t>(kBlock);
    row_block_moments(buf.data(), rs, n, kBlock, out.means + c0, out.scales + c0, out.terms + c0, true);
    if (dst) wide::fill8(buf.data(), rs, n, out.means + c0, out.scales + c0, in.row_mult, dst, n);
  }
}
#endif

}  // namespace

void columns_kernel_all_rows(const ColumnsIn& in, const ColumnsOut& out, bool parallel) {
  const MatView& x = in.x;
  const std::size_t n = x.rows, p = x.cols;
  if (out.values_finite) *out.values_finite = true;
  if (p == 0) return;
  const std::size_t groups = std::max<std::size_t>(1, (kChunkElems + kBlock * n - 1) / (kBlock * std::max<std::size_t>(n, 1)));
  const std::size_t width = kBlock * groups;
  const std::size_t chunks = (p + width - 1) / width;
  const bool in_place_rows = n > 0 && x.col_stride == 1 && !in.weights && wide_vectors_available();
  const bool in_place_cols = n > 0 && !in_place_rows && x.row_stride == 1 && !in.weights && wide_vectors_available();
  std::atomic<bool> finite{true};
  const auto chunk = [&](std::size_t b) {
    const std::size_t j0 = b * width, j1 = std::min(p, j0 + width);
    if (in_place_rows) {
      row_major_in_place(in, out, j0, j1);
#ifdef ZARNET_WIDE
    } else if (in_place_cols) {
      col_major_in_place(in, out, j0, j1);
#endif
    } else {
      columns_kernel(x.col_block(j0, j1 - j0), std::nullopt, in.weights, in.row_mult,
                     out.values ? out.values + j0 * n : nullptr, out.means + j0, out.scales + j0, out.terms + j0);
    }
    if (out.values && out.values_finite && !all_finite(VecView(out.values + j0 * n, (j1 - j0) * n)))
      finite.store(false, std::memory_order_relaxed);
  };
  if (parallel && chunks > 1) {
    par::for_each_index(chunks, chunk);
  } else {
    for (std::size_t b = 0; b < chunks; ++b) chunk(b);
  }
  if (out.values_finite) *out.values_finite = finite.load();
}

}  // namespace zarnet::kernels
