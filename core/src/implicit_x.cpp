#include "implicit_x.h"

#include <algorithm>
#include <cmath>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <string>
#include <vector>

#include "moments_kernel.h"

namespace zarnet::linalg {

namespace {

constexpr std::size_t kChunkBytes = 2097152;  // 2 MiB: one chunk of columns stays in cache
constexpr std::size_t kRowMajorMinCols = 2048;

std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0 ? 1 : 0); }
std::size_t round_up8(std::size_t a) { return ceil_div(a, 8) * 8; }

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

std::size_t fit_x_chunk_width(std::size_t n, std::size_t p, bool row_major, std::size_t threads) {
  // As many columns as fit 2 MiB of used rows (at least 8); a tall row-major
  // X is cut into about one chunk per thread instead, because each of its
  // chunks streams every row.
  const std::size_t bytes = 8 * std::max<std::size_t>(n, 1);
  std::size_t base = bytes <= kChunkBytes ? kChunkBytes / bytes : 0;
  base = base / 8 * 8;
  if (base < 16) base = 8;
  if (!(row_major && bytes >= 8193)) return base;
  std::size_t width = round_up8(std::max(base, ceil_div(p, std::max<std::size_t>(threads, 1))));
  return std::max<std::size_t>(std::min(width, p), 1);
}

}  // namespace detail

FitX fit_x_moments(const MatView& x, std::optional<RowIdx> rows, std::optional<VecView> weights, Par par) {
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
  const std::size_t e = std::min<std::size_t>(round_up8(ceil_div(p, 8)), 4096);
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
  for (std::size_t j = 0; j < p; ++j) {
    vhat[static_cast<Eigen::Index>(j)] = v[j] / scales[j];
    shift += means[j] * vhat[static_cast<Eigen::Index>(j)];
  }
  VectorXd t = mat_vec(x, as_view(vhat), par);
  if (row_scale) {
    const double* d = row_scale->data();
    for (std::size_t i = 0; i < n; ++i) t[static_cast<Eigen::Index>(i)] = (t[static_cast<Eigen::Index>(i)] - shift) * d[i];
  } else {
    for (std::size_t i = 0; i < n; ++i) t[static_cast<Eigen::Index>(i)] = t[static_cast<Eigen::Index>(i)] - shift;
  }
  return t;
}

VectorXd ImplicitXs::xs_t_mul(VecView v, double alpha) const {
  const std::size_t n = x.rows, p = x.cols;
  ZARNET_ASSERT(means.size() == p && scales.size() == p, "ImplicitXs: means or scales do not match the columns of x");
  ZARNET_ASSERT(v.size() == n, "ImplicitXs::xs_t_mul: v has " + std::to_string(v.size()) + " entries, x has " +
                                   std::to_string(n) + " rows");
  double sigma = -0.0;
  VectorXd ubuf;
  VecView u = v;
  if (row_scale) {
    ZARNET_ASSERT(row_scale->size() == n, "ImplicitXs: row scale does not match the rows of x");
    ubuf.resize(static_cast<Eigen::Index>(n));
    const double* d = row_scale->data();
    for (std::size_t i = 0; i < n; ++i) ubuf[static_cast<Eigen::Index>(i)] = v[i] * d[i];
    u = as_view(ubuf);
  }
  for (double ui : u) sigma += ui;
  std::optional<VectorXd> g = row_major_t_mul(x, u, par);
  if (!g) g = mat_t_vec(x, u, par);
  VectorXd& r = *g;
  for (std::size_t j = 0; j < p; ++j) {
    const auto jj = static_cast<Eigen::Index>(j);
    r[jj] = ((r[jj] - means[j] * sigma) / scales[j]) * alpha;
  }
  return std::move(r);
}

}  // namespace zarnet::linalg
