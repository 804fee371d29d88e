#include "kernels/stream_mul.h"

#include <algorithm>
#include <vector>

#include "kernels/simd.h"
#include "par.h"

namespace zarnet::kernels {

using linalg::is_parallel;

namespace {

// Adds to t (rows [lo, hi), every column) the products of columns [j0, j1)
// of X (contiguous columns) with the matching rows of U, eight columns of X
// at a time: t_ia += ((x_i0 u_0a + x_i1 u_1a) + (x_i2 u_2a + x_i3 u_3a)) +
// ((x_i4 u_4a + x_i5 u_5a) + (x_i6 u_6a + x_i7 u_7a)), then one column at a
// time for the rest. Two rows per vector: each lane does its row's arithmetic.
void stream_mul_add(const MatView& x, const MatrixXd& u, std::size_t j0, std::size_t j1, std::size_t lo,
                    std::size_t hi, MatrixXd& t) {
  const Eigen::Index r = u.cols();
  auto col = [&](std::size_t j) { return x.data + static_cast<std::ptrdiff_t>(j) * x.col_stride; };
  std::size_t j = j0;
  for (; j + 8 <= j1; j += 8) {
    const double *x0 = col(j), *x1 = col(j + 1), *x2 = col(j + 2), *x3 = col(j + 3);
    const double *x4 = col(j + 4), *x5 = col(j + 5), *x6 = col(j + 6), *x7 = col(j + 7);
    for (Eigen::Index a = 0; a < r; ++a) {
      const double* ua = u.col(a).data() + j;
      const double u0 = ua[0], u1 = ua[1], u2 = ua[2], u3 = ua[3], u4 = ua[4], u5 = ua[5], u6 = ua[6], u7 = ua[7];
      double* ta = t.col(a).data();
      const V2 v0 = splat2(u0), v1 = splat2(u1), v2 = splat2(u2), v3 = splat2(u3), v4 = splat2(u4),
               v5 = splat2(u5), v6 = splat2(u6), v7 = splat2(u7);
      std::size_t i = lo;
      for (; i + 2 <= hi; i += 2) {
        const V2 sum = ((load2(x0 + i) * v0 + load2(x1 + i) * v1) + (load2(x2 + i) * v2 + load2(x3 + i) * v3)) +
                       ((load2(x4 + i) * v4 + load2(x5 + i) * v5) + (load2(x6 + i) * v6 + load2(x7 + i) * v7));
        store2(ta + i, load2(ta + i) + sum);
      }
      for (; i < hi; ++i)
        ta[i] += ((x0[i] * u0 + x1[i] * u1) + (x2[i] * u2 + x3[i] * u3)) +
                 ((x4[i] * u4 + x5[i] * u5) + (x6[i] * u6 + x7[i] * u7));
    }
  }
  for (; j < j1; ++j) {
    const double* x0 = col(j);
    for (Eigen::Index a = 0; a < r; ++a) {
      const double u0 = u(static_cast<Eigen::Index>(j), a);
      double* ta = t.col(a).data();
      for (std::size_t i = lo; i < hi; ++i) ta[i] += x0[i] * u0;
    }
  }
}

}  // namespace

MatrixXd stream_mul(const MatView& x, const MatrixXd& u, Par par) {
  ZARNET_ASSERT(x.row_stride == 1, "stream_mul: the columns of x must be contiguous");
  ZARNET_ASSERT(static_cast<std::size_t>(u.rows()) == x.cols, "stream_mul: inner dimensions differ");
  const std::size_t n = x.rows, p = x.cols;
  const Eigen::Index r = u.cols();
  MatrixXd t = MatrixXd::Zero(static_cast<Eigen::Index>(n), r);
  if (n == 0 || r == 0) return t;
  const double work = static_cast<double>(n) * static_cast<double>(p) * static_cast<double>(r);
  const bool parallel = is_parallel(par);
  if (n > kStreamRows) {
    const std::size_t nb = parallel ? par::blocks_for(n, work) : 1;
    par::run_blocks(n, nb, parallel, [&](std::size_t lo, std::size_t hi) { stream_mul_add(x, u, 0, p, lo, hi, t); });
    return t;
  }
  const std::size_t nb = par::blocks_for((p + 7) / 8, work);
  if (nb <= 1) {
    stream_mul_add(x, u, 0, p, 0, n, t);
    return t;
  }
  // Block boundaries on multiples of 8 columns; one task per block, each
  // writing only its own partial result.
  std::vector<MatrixXd> part(nb);
  par::run_blocks(nb, nb, parallel, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t b = lo; b < hi; ++b) {
      auto [g0, g1] = par::block_range((p + 7) / 8, nb, b);
      part[b] = MatrixXd::Zero(static_cast<Eigen::Index>(n), r);
      stream_mul_add(x, u, 8 * g0, std::min(p, 8 * g1), 0, n, part[b]);
    }
  });
  t = std::move(part[0]);
  for (std::size_t b = 1; b < nb; ++b) t += part[b];
  return t;
}

namespace {

// Rows i0 and i0 + 1 (when `two`) of X times columns a0 .. a0 + CB - 1 of U:
// each entry is the sum of the products of the even positions j and of the
// odd positions, each in index order from +0.0, added at the end (an odd
// last position is added after them). The order depends on p alone.
template <int CB>
void row_dot_tile(const MatView& x, const MatrixXd& u, std::size_t i0, bool two, Eigen::Index a0, MatrixXd& t) {
  const std::size_t p = x.cols, p2 = p / 2 * 2;
  const double* x0 = x.data + static_cast<std::ptrdiff_t>(i0) * x.row_stride;
  const double* x1 = two ? x0 + x.row_stride : x0;
  const double* uc[CB];
#pragma GCC unroll 8
  for (int c = 0; c < CB; ++c) uc[c] = u.col(a0 + c).data();
  V2 acc0[CB], acc1[CB];
#pragma GCC unroll 8
  for (int c = 0; c < CB; ++c) acc0[c] = acc1[c] = splat2(0.0);
  for (std::size_t j = 0; j < p2; j += 2) {
    const V2 xa = load2(x0 + j), xb = load2(x1 + j);
#pragma GCC unroll 8
    for (int c = 0; c < CB; ++c) {
      const V2 uv = load2(uc[c] + j);
      acc0[c] += xa * uv;
      acc1[c] += xb * uv;
    }
  }
  const auto r0 = static_cast<Eigen::Index>(i0);
  for (int c = 0; c < CB; ++c) {
    double s0 = acc0[c][0] + acc0[c][1], s1 = acc1[c][0] + acc1[c][1];
    if (p2 < p) {
      s0 += x0[p2] * uc[c][p2];
      s1 += x1[p2] * uc[c][p2];
    }
    t(r0, a0 + c) = s0;
    if (two) t(r0 + 1, a0 + c) = s1;
  }
}

}  // namespace

MatrixXd row_stream_mul(const MatView& x, const MatrixXd& u, Par par) {
  ZARNET_ASSERT(x.col_stride == 1, "row_stream_mul: the rows of x must be contiguous");
  ZARNET_ASSERT(static_cast<std::size_t>(u.rows()) == x.cols, "row_stream_mul: inner dimensions differ");
  const std::size_t n = x.rows, p = x.cols;
  const Eigen::Index r = u.cols();
  MatrixXd t = MatrixXd::Zero(static_cast<Eigen::Index>(n), r);
  if (n == 0 || r == 0) return t;
  const double work = static_cast<double>(n) * static_cast<double>(p) * static_cast<double>(r);
  const std::size_t nb = is_parallel(par) ? par::blocks_for((n + 1) / 2, work) : 1;
  // Blocks of row pairs, so that a pair never straddles two blocks.
  par::run_blocks((n + 1) / 2, nb, is_parallel(par), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t pr = lo; pr < hi; ++pr) {
      const std::size_t i0 = 2 * pr;
      const bool two = i0 + 1 < n;
      for (Eigen::Index a0 = 0; a0 < r; a0 += 5) {
        switch (std::min<Eigen::Index>(5, r - a0)) {
          case 1: row_dot_tile<1>(x, u, i0, two, a0, t); break;
          case 2: row_dot_tile<2>(x, u, i0, two, a0, t); break;
          case 3: row_dot_tile<3>(x, u, i0, two, a0, t); break;
          case 4: row_dot_tile<4>(x, u, i0, two, a0, t); break;
          default: row_dot_tile<5>(x, u, i0, two, a0, t); break;
        }
      }
    }
  });
  return t;
}

}  // namespace zarnet::kernels
