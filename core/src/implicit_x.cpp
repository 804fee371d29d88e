#include "implicit_x.h"

#include <algorithm>
#include <cmath>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/task_arena.h>
#include <string>
#include <vector>

#include "kernels/dense_mv.h"
#include "kernels/moments.h"
#include "kernels/panel.h"
#include "kernels/simd.h"
#include "kernels/t_mul.h"
#include "par.h"
#include "par_loop.h"

namespace zarnet::linalg {

namespace {

constexpr std::size_t kChunkBytes = 2097152;  // 2 MiB: one chunk of columns stays in cache
constexpr std::size_t kRowMajorMinCols = 2048;
// Most used rows for the panel pass: a panel of 8 columns stays within 2 MiB.
constexpr std::size_t kPanelMaxRows = 32768;
// Most rows for X'v formed in the moment pass of a column-major X.
constexpr std::size_t kColTMulMaxRows = 24576;
// Shapes whose row-major moment pass sweeps the rows in place instead of
// copying panels (or chunks): rows of at least 2 KiB (a panel then touches a
// new page almost every row) and at least 16384 of them; below 2048 columns.
constexpr std::size_t kSweepMinRows = 16384;
constexpr std::size_t kSweepMinCols = 256;
constexpr std::size_t kSweepMaxCols = 2047;

std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The columns [j0, j0 + w) of x as a view.
MatView col_range(const MatView& x, std::size_t j0, std::size_t w) {
  return MatView{x.data + static_cast<std::ptrdiff_t>(j0) * x.col_stride, x.rows, w, x.row_stride, x.col_stride};
}

bool row_major_t_mul_applies(const MatView& x) { return x.cols >= kRowMajorMinCols && is_row_major_layout(x); }

// Whether the moment pass sweeps the rows of x in place (given enough used
// rows, all of them, unweighted): contiguous rows of kSweepMinCols to
// kSweepMaxCols entries.
bool sweeps_rows(const MatView& x) {
  return x.col_stride == 1 && x.row_stride != 1 && x.cols >= kSweepMinCols && x.cols <= kSweepMaxCols;
}

// The moments (and with v its X'v, summation blocks of `block` rows) of
// every row of x by three sweeps over the rows in place, no panel copies:
// each column's sums keep their order, so the bits are those of the panel
// and chunk kernels. Fixed groups of 8-column units run as tasks.
void sweep_moments(const MatView& x, Par par, std::optional<VecView> v, std::size_t block, FitX& out,
                   double* terms) {
  const std::size_t n = x.rows, p = x.cols;
  const bool parallel = is_parallel(par);
  const std::size_t n_units = ceil_div(p, 8);
  const std::size_t n_groups = parallel ? std::min<std::size_t>(8, n_units) : 1;
  const bool wide = kernels::wide_vectors_available();
  if (v) out.xt_v = VectorXd(static_cast<Eigen::Index>(p));
  par::run_blocks(n_units, n_groups, parallel, [&](std::size_t lo, std::size_t hi) {
    const std::size_t c0 = lo * 8, c1 = std::min(p, hi * 8);
    const kernels::SweepTMul tm{v ? v->data() : nullptr, block, v ? out.xt_v->data() + c0 : nullptr};
    kernels::row_sweep_moments(x.data + c0, x.row_stride, n, c1 - c0, out.means.data() + c0, out.scales.data() + c0,
                               terms + c0, v ? &tm : nullptr, wide);
  });
  out.fro = fro_from_terms(std::span<const double>(terms, p));
}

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
  std::size_t width = pad8(std::max(base, ceil_div(p, std::max<std::size_t>(threads, 1))));
  return std::max<std::size_t>(std::min(width, p), 1);
}

}  // namespace detail

namespace {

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
    const std::size_t pw_max = kernels::panel_width(n);
    const std::size_t n_panels = ceil_div(p, pw_max);
    const bool parallel = is_parallel(par);
    const std::size_t n_groups = parallel ? std::min<std::size_t>(8, n_panels) : 1;
    const bool wide = kernels::wide_vectors_available();
    const bool with_t_mul = t_mul_v && row_major_t_mul_applies(x);
    // Otherwise X'v is the dense product; where that streams a contiguous
    // row-major X, the same per-column sums are formed on each cached panel
    // (their summation blocks follow X's row length, not the panel's).
    const bool with_dense_t_mul = t_mul_v && !with_t_mul && !rows && mat_vec_is_streamed(transpose(x));
    const std::size_t dense_block = kernels::mv_col_block(n, p);
    if (with_t_mul || with_dense_t_mul) out.xt_v = VectorXd(static_cast<Eigen::Index>(p));
    if (!with_t_mul && !rows && n >= kSweepMinRows && sweeps_rows(x)) {
      sweep_moments(x, par, with_dense_t_mul ? t_mul_v : std::nullopt, dense_block, out, terms.data());
      return out;
    }
    par::run_blocks(n_panels, n_groups, parallel, [&](std::size_t lo, std::size_t hi) {
      std::vector<double> buf(n * pw_max);
      for (std::size_t pi = lo; pi < hi; ++pi) {
        const std::size_t j0 = pi * pw_max, pw = std::min(pw_max, p - j0);
        kernels::copy_panel(x, rows, j0, pw, buf.data(), pw_max);
        kernels::row_block_moments(buf.data(), static_cast<std::ptrdiff_t>(pw_max), n, pw, out.means.data() + j0,
                                  out.scales.data() + j0, terms.data() + j0, wide);
        if (with_t_mul)
          kernels::panel_t_mul(buf.data(), static_cast<std::ptrdiff_t>(pw_max), n, pw, t_mul_v->data(), is_parallel(t_mul_par),
                      wide, out.xt_v->data() + j0);
        if (with_dense_t_mul)
          kernels::col_major_mv_blocked(buf.data(), pw_max, n, dense_block, t_mul_v->data(), 0, pw,
                                        out.xt_v->data() + j0);
      }
    });
    out.fro = fro_from_terms(terms);
    return out;
  }

  // Longer than a panel: a row-major X with long rows is swept in place too
  // (its X'v, as before, is not formed here).
  if (!weights && !rows && n > kPanelMaxRows && sweeps_rows(x)) {
    sweep_moments(x, par, std::nullopt, 0, out, terms.data());
    return out;
  }

  // A contiguous column-major X whose X'v the dense product streams: each
  // chunk's entries of X'v (dot products of its columns, independent of one
  // another) are formed while the chunk is still in cache (columns of at
  // most 24576 rows: eight of them, the moment kernel's block, stay well
  // within the cache; longer ones are read again from memory anyway).
  const bool with_col_t_mul = t_mul_v && !rows && !weights && x.is_col_major() && !x.is_row_major() &&
                              mat_vec_is_streamed(transpose(x)) && n <= kColTMulMaxRows;
  if (with_col_t_mul) out.xt_v = VectorXd(static_cast<Eigen::Index>(p));
  auto chunk = [&](std::size_t ci) {
    const std::size_t j0 = ci * width;
    const std::size_t cw = std::min(width, p - j0);
    if (out.row_major) {
      kernels::row_major_chunk(x, rows, wp, j0, cw, out.means.data() + j0, out.scales.data() + j0, terms.data() + j0);
      return;
    }
    kernels::columns_kernel(col_range(x, j0, cw), rows, wp, nullptr, nullptr, out.means.data() + j0,
                           out.scales.data() + j0, terms.data() + j0);
    if (with_col_t_mul) kernels::row_major_mv(x.data, n, n, t_mul_v->data(), j0, j0 + cw, out.xt_v->data() + j0);
  };
  if (is_parallel(par) && n_chunks > 1) {
    zarnet::par::for_each_index(n_chunks, chunk);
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
    kernels::t_mul_rows(x, vc.data(), 0, n, 0, p, out.data());
    return out;
  }
  // Column chunks own their slice of out; inside a chunk the rows are cut
  // into 8 fixed blocks whose partial sums are added in block order, so the
  // result depends on the shape only.
  const std::size_t e = std::min<std::size_t>(pad8(ceil_div(p, 8)), 4096);
  const std::size_t n_chunks = ceil_div(p, e);
  zarnet::par::for_each_index(n_chunks, [&](std::size_t ci) {
    const std::size_t c0 = ci * e, c1 = std::min(p, c0 + e);
    double* slice = out.data() + c0;
    kernels::t_mul_rows(x, vc.data(), 0, n / 8, c0, c1, slice);
    std::vector<double> buf(c1 - c0);
    for (std::size_t k = 1; k < 8; ++k) {
      const std::size_t r0 = k * n / 8, r1 = (k + 1) * n / 8;
      std::fill(buf.begin(), buf.end(), 0.0);
      kernels::t_mul_rows(x, vc.data(), r0, r1, c0, c1, buf.data());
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
    zarnet::par::for_each_index(std::size_t{8}, block);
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

bool fused_score_t_mul_applies(const MatView& x) {
  if (x.rows < 2 || x.cols < 2) return false;
  const bool row_major = x.is_row_major() && !x.is_col_major();
  const bool col_major = x.is_col_major() && !x.is_row_major();
  if (!row_major && !col_major) return false;
  if (row_major_t_mul_applies(x)) return false;
  return mat_vec_is_streamed(x) && mat_vec_is_streamed(transpose(x));
}

namespace {

// Bytes of X per row block of the fused sweep: the block is read twice and
// stays in the core's cache in between.
constexpr std::size_t kFusedBlockBytes = 512 * 1024;

// Shift, row scale and the three sums over the rows [i0, i1) whose X v is in
// t; u receives t d where d is given.
void finish_rows(const FusedStep& st, std::size_t i0, std::size_t i1, FusedStepSums& sums) {
  double tt = sums.tt, yt = sums.yt, sigma = sums.sigma;
  for (std::size_t i = i0; i < i1; ++i) {
    double ti = st.t[i];
    if (st.shift) ti = ti - *st.shift;
    if (st.d) {
      ti = ti * st.d[i];
      const double ui = ti * st.d[i];
      st.u[i] = ui;
      sigma += ui;
    } else {
      sigma += ti;
    }
    st.t[i] = ti;
    tt += ti * ti;
    yt += st.y[i] * ti;
  }
  sums = {tt, yt, sigma};
}

}  // namespace

FusedStepSums fused_score_t_mul(const MatView& x, const FusedStep& st) {
  ZARNET_ASSERT(fused_score_t_mul_applies(x), "fused_score_t_mul: X does not take the fused sweep");
  const std::size_t n = x.rows, p = x.cols;
  FusedStepSums sums{0.0, -0.0, -0.0};
  const double* u = st.d ? st.u : st.t;
  std::size_t rows = std::max<std::size_t>(kFusedBlockBytes / (8 * p), 1);
  if (x.is_row_major()) {
    // X v row by row; X'u is the column-major product of X' whose summation
    // blocks are blocks of rows of X, so the row blocks start at multiples of
    // its block.
    const std::size_t block = kernels::mv_col_block(n, p);
    rows = std::max(block, rows / block * block);
    for (std::size_t g = 0; g < p; ++g) st.g[g] = 0.0;
    for (std::size_t i0 = 0; i0 < n; i0 += rows) {
      const std::size_t i1 = std::min(n, i0 + rows);
      kernels::row_major_mv(x.data, p, p, st.v, i0, i1, st.t + i0);
      finish_rows(st, i0, i1, sums);
      kernels::col_major_mv_acc(x.data, p, i0, i1, block, u, 0, p, st.g);
    }
    return sums;
  }
  // Column-major: X'u is the row-major product of X', its even and odd sums
  // carried from row block to row block (blocks of an even number of rows).
  rows = std::max<std::size_t>(rows / 8 * 8, 8);
  const std::size_t n2 = n / 2 * 2;
  for (std::size_t j = 0; j < 2 * p; ++j) st.lanes[j] = 0.0;
  for (std::size_t i0 = 0; i0 < n; i0 += rows) {
    const std::size_t i1 = std::min(n, i0 + rows);
    kernels::col_major_mv(x.data, n, p, st.v, i0, i1, st.t + i0);
    finish_rows(st, i0, i1, sums);
    const std::size_t e1 = std::min(i1, n2);
    if (i0 < e1) kernels::row_major_mv_lanes(x.data, n, i0, e1, u, 0, p, st.lanes);
  }
  kernels::row_major_mv_finish(x.data, n, n, u, 0, p, st.lanes, st.g);
  return sums;
}

bool fused_score_t_mul_rows_applies(const MatView& x) {
  return fused_score_t_mul_applies(x) && x.is_row_major() && kernels::mv_col_block(x.rows, x.cols) < x.rows;
}

namespace {

constexpr std::size_t kBlockSumEntries = 65536;  // 512 KiB of block sums per band

}  // namespace

std::size_t fused_rows_buffer_size(const MatView& x) {
  const std::size_t p = x.cols;
  return std::max<std::size_t>(kBlockSumEntries / p, 1) * p;
}

FusedStepSums fused_score_t_mul_rows(const MatView& x, const FusedStep& st, double* blocks) {
  ZARNET_ASSERT(fused_score_t_mul_rows_applies(x), "fused_score_t_mul_rows: X does not take the row-parallel sweep");
  const std::size_t n = x.rows, p = x.cols;
  const std::size_t block = kernels::mv_col_block(n, p);
  const std::size_t n_blocks = ceil_div(n, block);
  const std::size_t band = std::max<std::size_t>(kBlockSumEntries / p, 1);  // blocks per band
  const double* u = st.d ? st.u : st.t;
  // Grain: about 4096 / p blocks per task, so that narrow X is not cut into
  // tasks too small to pay for themselves, nor wide X into too few.
  const std::size_t grain = std::max<std::size_t>(1, 4096 / p);
  for (std::size_t j = 0; j < p; ++j) st.g[j] = 0.0;
  for (std::size_t b0 = 0; b0 < n_blocks; b0 += band) {
    const std::size_t b1 = std::min(n_blocks, b0 + band);
    // Each block: its rows' X v, shift and row scale, then its own sum of
    // x_i u_i in row order from +0.0 (col_major_mv_blocked over one block).
    zarnet::par::for_each_range(b0, b1, grain, [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
      const std::size_t r0 = r.begin() * block, r1 = std::min(n, r.end() * block);
      kernels::row_major_mv(x.data, p, p, st.v, r0, r1, st.t + r0);
      for (std::size_t i = r0; i < r1; ++i) {
        double ti = st.t[i];
        if (st.shift) ti = ti - *st.shift;
        if (st.d) {
          ti = ti * st.d[i];
          st.u[i] = ti * st.d[i];
        }
        st.t[i] = ti;
      }
      for (std::size_t b = r.begin(); b < r.end(); ++b) {
        const std::size_t i0 = b * block, len = std::min(n, i0 + block) - i0;
        kernels::col_major_mv_blocked(x.data + i0 * p, p, len, block, u + i0, 0, p, blocks + (b - b0) * p);
      }
    });
    // The block sums added in block order (0.0 + B equals B but for -0.0,
    // which becomes +0.0 either way).
    for (std::size_t b = b0; b < b1; ++b) {
      const double* bs = blocks + (b - b0) * p;
      for (std::size_t j = 0; j < p; ++j) st.g[j] = st.g[j] + bs[j];
    }
  }
  double tt = 0.0, yt = -0.0, sigma = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double ti = st.t[i];
    tt += ti * ti;
    yt += st.y[i] * ti;
    sigma += u[i];
  }
  return {tt, yt, sigma};
}

}  // namespace zarnet::linalg
