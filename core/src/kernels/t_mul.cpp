#include "kernels/t_mul.h"

#include <algorithm>

#include "kernels/panel.h"
#include "kernels/simd.h"

namespace zarnet::kernels {

#ifdef ZARNET_WIDE
ZARNET_WIDE_BEGIN
namespace wide {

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
ZARNET_WIDE_END
#endif

// Eight rows per sweep over the columns, so out is read and written once per
// eight rows; each addition still comes in row order.
void t_mul_rows(const MatView& x, const double* v, std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1,
                double* out) {
  const std::ptrdiff_t rs = x.row_stride;
  auto row = [&](std::size_t r) { return x.data + static_cast<std::ptrdiff_t>(r) * rs; };
  std::size_t r = r0;
#ifdef ZARNET_WIDE
  if (wide_vectors_available()) {
    // Eight rows per step, then the remaining rows in one shorter step.
    while (r < r1) {
      const std::size_t m = std::min<std::size_t>(8, r1 - r);
      const double* xr[8];
      for (std::size_t t = 0; t < m; ++t) xr[t] = row(r + t);
      wide::t_mul_rows_step(xr, v + r, m, c0, c1, out);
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

// Eight columns per step on four lanes, else four on two lanes, the rest one
// by one: each lane sums its own column in row order.
void panel_t_mul(const double* x, std::ptrdiff_t rs, std::size_t n, std::size_t w, const double* v, bool row_blocks,
                 bool wide, double* g) {
  double acc[kMaxPanelWidth];
  const std::size_t nb = row_blocks ? 8 : 1;
  for (std::size_t k = 0; k < nb; ++k) {
    const std::size_t r0 = k * n / nb, r1 = (k + 1) * n / nb;
    std::size_t c0 = 0;
#ifdef ZARNET_WIDE
    for (; wide && c0 + 8 <= w; c0 += 8) wide::t_mul8(x + c0, rs, r0, r1, v, acc + c0);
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
      store2(acc + c0, a0);
      store2(acc + c0 + 2, a1);
    }
    for (std::size_t c = c0; c < w; ++c) {
      double a = 0.0;
      for (std::size_t i = r0; i < r1; ++i) a += x[static_cast<std::ptrdiff_t>(i) * rs + static_cast<std::ptrdiff_t>(c)] * v[i];
      acc[c] = a;
    }
    for (std::size_t c = 0; c < w; ++c) g[c] = k == 0 ? acc[c] : acc[c] + g[c];
  }
}

}  // namespace zarnet::kernels
