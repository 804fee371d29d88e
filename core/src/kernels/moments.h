// Column moment kernels of the standardization: the moment passes over up to
// 8 columns side by side and the block reader that hands them contiguous or
// gathered columns, the column kernel behind standardize_columns_terms and
// its chunked, parallel form over every row, the row-major chunk kernel, the
// pass over a row-by-row panel and the in-place sweeps over long contiguous
// rows.
//
// Every kernel here gives, for each column, the bits of one plain loop (the
// moments of block_moments):
//   a   = max |x_i| over the rows in order from +0.0, a NaN entry ignored
//         (|x_i| > a is false for it);
//   b, u = pow2_prescale(a) (scale_back, scale_down);
//   S   = sum of y_i = x_i u, rss = sum of y_i y_i, both in row order from -0.0
//         (weighted: y_i w_i and (y_i y_i) w_i);
//   m   = S / n;
//   css = sum of d_i d_i with d_i = x_i u - m in row order from -0.0
//         (weighted: (d_i d_i) w_i);
// and, where a kernel returns stats, stats_from_moments({b, u, m, css, rss}, n).
// The sums of a column run in row order whatever the number of columns
// processed together, so the moments of a column never depend on its
// neighbours, the layout of X, the block it falls in or the vector width.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "linalg.h"
#include "mat.h"
#include "standardize.h"

namespace zarnet::kernels {

using linalg::ColumnMoments;
using linalg::ColumnStats;
using linalg::Pow2Scale;
using linalg::RowIdx;
using linalg::pow2_prescale;
using linalg::stats_from_moments;

inline constexpr std::size_t kBlock = 8;

// Moments of C columns side by side: entry (i, c) is ptr[c][i * stride]; the
// first n rows are used (n >= 1); with W the weights w[0..n) multiply each
// term. Three passes: maximum, then S and rss, then css (which needs the
// mean). out[0..C) receives the moments of the columns in order.
template <int C, bool W>
inline void block_moments(const double* const* ptr, std::ptrdiff_t stride, std::size_t n, const double* w,
                          ColumnMoments* out) {
  double a[C], u[C], b[C], s[C], r[C], m[C], css[C];
  for (int c = 0; c < C; ++c) a[c] = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(i) * stride;
    for (int c = 0; c < C; ++c) {
      const double ax = std::fabs(ptr[c][off]);
      if (ax > a[c]) a[c] = ax;  // false for NaN: NaN entries are ignored
    }
  }
  for (int c = 0; c < C; ++c) {
    const Pow2Scale ps = pow2_prescale(a[c]);
    b[c] = ps.scale_back;
    u[c] = ps.scale_down;
    s[c] = -0.0;
    r[c] = -0.0;
    css[c] = -0.0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(i) * stride;
    if constexpr (W) {
      const double wi = w[i];
      for (int c = 0; c < C; ++c) {
        const double y = ptr[c][off] * u[c];
        s[c] += y * wi;
        r[c] += (y * y) * wi;
      }
    } else {
      for (int c = 0; c < C; ++c) {
        const double y = ptr[c][off] * u[c];
        s[c] += y;
        r[c] += y * y;
      }
    }
  }
  const double nd = static_cast<double>(n);
  for (int c = 0; c < C; ++c) m[c] = s[c] / nd;
  for (std::size_t i = 0; i < n; ++i) {
    const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(i) * stride;
    if constexpr (W) {
      const double wi = w[i];
      for (int c = 0; c < C; ++c) {
        const double d = ptr[c][off] * u[c] - m[c];
        css[c] += (d * d) * wi;
      }
    } else {
      for (int c = 0; c < C; ++c) {
        const double d = ptr[c][off] * u[c] - m[c];
        css[c] += d * d;
      }
    }
  }
  for (int c = 0; c < C; ++c) out[c] = ColumnMoments{b[c], u[c], m[c], css[c], r[c]};
}

// Up to kBlock columns: entry (i, c) at ptr[c][i * stride].
struct Block {
  const double* ptr[kBlock] = {};
  std::ptrdiff_t stride = 1;
};

// Hands out blocks of columns of x over the used rows: read in place when the
// columns are contiguous and no row list is given, otherwise gathered once
// into a row-interleaved n x 8 buffer (a row-major X is read 8 consecutive
// entries per row).
class BlockReader {
 public:
  BlockReader(const MatView& x, std::optional<RowIdx> rows) : x_(x), rows_(rows) {
    n_ = rows ? rows->size() : x.rows;
    in_place_ = !rows && x.row_stride == 1;
    if (!in_place_) buf_.resize(n_ * kBlock);
  }

  Block load(std::size_t j0, std::size_t w) {
    Block blk;
    if (in_place_) {
      for (std::size_t c = 0; c < w; ++c) blk.ptr[c] = x_.data + static_cast<std::ptrdiff_t>(j0 + c) * x_.col_stride;
      blk.stride = 1;
      return blk;
    }
    double* buf = buf_.data();
    for (std::size_t i = 0; i < n_; ++i) {
      const std::size_t row = rows_ ? (*rows_)[i] : i;
      const double* src = x_.data + static_cast<std::ptrdiff_t>(row) * x_.row_stride +
                          static_cast<std::ptrdiff_t>(j0) * x_.col_stride;
      double* dst = buf + i * kBlock;
      if (x_.col_stride == 1) {
        for (std::size_t c = 0; c < w; ++c) dst[c] = src[c];
      } else {
        for (std::size_t c = 0; c < w; ++c) dst[c] = src[static_cast<std::ptrdiff_t>(c) * x_.col_stride];
      }
    }
    for (std::size_t c = 0; c < w; ++c) blk.ptr[c] = buf + c;
    blk.stride = static_cast<std::ptrdiff_t>(kBlock);
    return blk;
  }

 private:
  MatView x_;
  std::optional<RowIdx> rows_;
  std::size_t n_ = 0;
  bool in_place_ = false;
  std::vector<double> buf_;
};

// Moments of the w <= 8 columns of a block: a full block side by side, a
// shorter one column by column (the same bits either way).
inline void moments_of_block(const Block& blk, std::size_t w, std::size_t n, const double* weights,
                             ColumnMoments* out) {
  if (w == kBlock) {
    if (weights)
      block_moments<static_cast<int>(kBlock), true>(blk.ptr, blk.stride, n, weights, out);
    else
      block_moments<static_cast<int>(kBlock), false>(blk.ptr, blk.stride, n, nullptr, out);
    return;
  }
  for (std::size_t c = 0; c < w; ++c) {
    if (weights)
      block_moments<1, true>(&blk.ptr[c], blk.stride, n, weights, &out[c]);
    else
      block_moments<1, false>(&blk.ptr[c], blk.stride, n, nullptr, &out[c]);
  }
}

// Mean, scale and norm term of columns [0, w) of a row-by-row block (entry
// (i, c) at x[i * rs + c], n >= 1 rows) by the arithmetic of block_moments term
// by term: the NaN-ignoring maximum of |x| from +0.0, the power-of-two
// prescale, S and rss in row order from -0.0, m = S / n, css of (x u - m) in
// row order from -0.0, then stats_from_moments. Every column's sums run in
// row order, so the bits do not depend on which columns are processed
// together, nor on `wide` (AVX lanes, only taken where
// wide_vectors_available()).
void row_block_moments(const double* x, std::ptrdiff_t rs, std::size_t n, std::size_t w, double* means,
                       double* scales, double* terms, bool wide);

// The column kernel behind standardize_columns_terms, without argument
// checks: means, scales and terms (p entries each) of the used rows, and, when
// `values` is not null, the standardized n x p block column-major into it.
// Weights and row multipliers (may be null) are indexed by position in the
// used rows.
void columns_kernel(const MatView& x, std::optional<RowIdx> rows, const double* weights, const double* row_mult,
                    double* values, double* means, double* scales, double* terms);

// Where columns_kernel_all_rows writes: the standardized n x p block
// column-major (null: not formed) and p means, scales and norm terms; with
// values_finite, whether every value written is finite (each chunk's values
// are scanned while they are in cache).
struct ColumnsOut {
  double* values = nullptr;
  double* means = nullptr;
  double* scales = nullptr;
  double* terms = nullptr;
  bool* values_finite = nullptr;
};

// What columns_kernel_all_rows reads: every row of x, with weights and row
// multipliers (either may be null; n entries each) as in columns_kernel.
struct ColumnsIn {
  MatView x;
  const double* weights = nullptr;
  const double* row_mult = nullptr;
};

// columns_kernel over every row of x, its columns cut into chunks of whole
// 8-column groups (the chunk width from n alone), run as tasks of the
// current pool when `parallel`, else in order. A column's moments and values
// never depend on the columns processed with it, so the output is that of
// columns_kernel for every thread count. An unweighted row-major x (column
// stride 1) is read in place, eight columns at a time, by the moment passes
// of row_block_moments and one transposing pass for the values (the same
// element-wise arithmetic), where wide_vectors_available(); an unweighted
// x with contiguous columns (row stride 1) takes the same passes after each
// group of eight columns is interleaved into row order once. Anything else
// runs columns_kernel on each chunk.
void columns_kernel_all_rows(const ColumnsIn& in, const ColumnsOut& out, bool parallel);

// Chunk kernel for a row-major X (column stride 1): means, scales and terms
// of columns [j0, j0 + width) of the used rows (the row list, else every row),
// with weights w (may be null) by position in the used rows. The used rows
// are streamed once per pass and each row's contiguous run of the chunk's
// columns updates one accumulator per column, so every column's sums keep the
// row order of the column kernel.
void row_major_chunk(const MatView& x, std::optional<RowIdx> rows, const double* w, std::size_t j0,
                     std::size_t width, double* means, double* scales, double* terms);

// X'v formed in the moment pass of row_sweep_moments: out[c] for the swept
// columns gets the product of the column-major dense kernel over X's
// transpose: rows cut into summation blocks of `block` rows from row 0, each
// summed from +0.0 in row order (x_ic v_i), the block sums added in order to
// a total begun at +0.0. v has n entries.
struct SweepTMul {
  const double* v = nullptr;
  std::size_t block = 1;
  double* out = nullptr;
};

// Means, scales and terms of columns [0, w) of a row-major X (entry (i, c) at
// x[i * rs + c], n >= 1 rows, unweighted) read in place by three sweeps over
// the rows, with the arithmetic of row_block_moments column by column (so its
// bits). The rows are taken in blocks of about 32, and within a block each
// group of 8 columns (four-lane vectors, where `wide`) keeps its accumulators
// in registers, other columns one by one; the lines of the next block are
// asked for ahead. With `t_mul`, pass two also forms its X'v.
void row_sweep_moments(const double* x, std::ptrdiff_t rs, std::size_t n, std::size_t w, double* means,
                       double* scales, double* terms, const SweepTMul* t_mul, bool wide);

}  // namespace zarnet::kernels
