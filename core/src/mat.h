// Borrowed matrix and vector views and their zero-copy Eigen maps.
//
// Core operations take borrowed views (the caller keeps the memory alive for
// the call and the core never writes through them) and return owned Eigen
// objects (column-major).
#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

#include "base.h"
#include "eigen_safe_svd.h"

namespace zarnet {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using RowMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

using ColMap = Eigen::Map<const MatrixXd>;
using RowMap = Eigen::Map<const RowMatrixXd>;
using StridedMap = Eigen::Map<const MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;
using VecMap = Eigen::Map<const VectorXd>;

// A read-only vector of doubles: contiguous, borrowed.
using VecView = std::span<const double>;

inline VecView as_view(const VectorXd& v) { return VecView(v.data(), static_cast<std::size_t>(v.size())); }

// x'y over the first n entries, the products added in index order. Two starts
// of the sum, kept apart because they differ in the sign of a zero result:
// dot_in_order starts from +0.0 (a sum of zeros is +0.0), the other from
// -0.0, the additive identity, so a sum of only negative zeros stays -0.0. A
// caller keeps the start its results' bits were fixed with.
inline double dot_in_order(const double* x, const double* y, std::size_t n) noexcept {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += x[i] * y[i];
  return s;
}
inline double dot_in_order(const VectorXd& x, const VectorXd& y) noexcept {
  return dot_in_order(x.data(), y.data(), static_cast<std::size_t>(x.size()));
}
inline double dot_in_order_keeping_zero_sign(const VectorXd& x, const VectorXd& y) noexcept {
  double s = -0.0;
  for (Eigen::Index i = 0; i < x.size(); ++i) s += x[i] * y[i];
  return s;
}

// A borrowed view of an optional vector; none stays none.
inline std::optional<VecView> opt_view(const std::optional<VectorXd>& v) {
  return v ? std::optional<VecView>(as_view(*v)) : std::nullopt;
}

inline VecMap as_map(VecView v) { return VecMap(v.data(), static_cast<Eigen::Index>(v.size())); }

// A read-only strided matrix: element (i, j) lives at
// data[i * row_stride + j * col_stride]. Strides are in elements and
// non-negative. Column-major contiguous: row_stride 1, col_stride rows.
// Row-major contiguous: row_stride cols, col_stride 1.
struct MatView {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 1;
  std::ptrdiff_t col_stride = 0;

  static MatView col_major(const double* p, std::size_t r, std::size_t c) {
    return MatView{p, r, c, 1, static_cast<std::ptrdiff_t>(r)};
  }
  static MatView row_major(const double* p, std::size_t r, std::size_t c) {
    return MatView{p, r, c, static_cast<std::ptrdiff_t>(c), 1};
  }
  static MatView of(const MatrixXd& m) {
    return col_major(m.data(), static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols()));
  }
  static MatView of(const RowMatrixXd& m) {
    return row_major(m.data(), static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols()));
  }

  // Columns [j0, j0 + w) as a view of the same memory; j0 + w > cols is a
  // broken invariant (a panic).
  MatView col_block(std::size_t j0, std::size_t w) const {
    ZARNET_ASSERT(j0 <= cols && w <= cols - j0, "col_block: columns out of range");
    return MatView{w == 0 ? data : data + static_cast<std::ptrdiff_t>(j0) * col_stride, rows, w, row_stride,
                   col_stride};
  }

  double operator()(std::size_t i, std::size_t j) const {
    return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
  }
  bool empty() const { return rows == 0 || cols == 0; }

  // Contiguous column-major (an empty or single-column / single-row matrix
  // counts when its strides make it so).
  bool is_col_major() const {
    return (rows <= 1 || row_stride == 1) && (cols <= 1 || col_stride == static_cast<std::ptrdiff_t>(rows));
  }
  bool is_row_major() const {
    return (cols <= 1 || col_stride == 1) && (rows <= 1 || row_stride == static_cast<std::ptrdiff_t>(cols));
  }

  // Zero-copy maps. col_map / row_map panic when the layout does not match.
  ColMap col_map() const {
    ZARNET_ASSERT(is_col_major(), "matrix view is not column-major contiguous");
    return ColMap(data, static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  }
  RowMap row_map() const {
    ZARNET_ASSERT(is_row_major(), "matrix view is not row-major contiguous");
    return RowMap(data, static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  }
  StridedMap strided() const {
    return StridedMap(data, static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols),
                      Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(col_stride, row_stride));
  }

  // An owned column-major copy.
  MatrixXd to_owned() const {
    if (is_col_major()) return MatrixXd(col_map());
    if (is_row_major()) return MatrixXd(row_map());
    return MatrixXd(strided());
  }
};

// True when every entry is finite (no NaN, no +-inf).
inline bool all_finite(VecView v) {
  // x - x is 0 for a finite x and NaN for NaN or +-inf; the branch-free sums
  // keep the scan memory-bound. Every term is 0 or NaN, so the order of the
  // additions does not matter: eight running sums, not one chain of
  // dependent additions.
  constexpr std::size_t kLanes = 8;
  double acc[kLanes] = {};
  const std::size_t n = v.size();
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k) acc[k] += v[i + k] - v[i + k];
  for (; i < n; ++i) acc[0] += v[i] - v[i];
  double total = 0.0;
  for (double a : acc) total += a;
  return total == 0.0;
}

inline bool all_finite(const MatView& x) {
  if (x.empty()) return true;
  // Walk contiguous runs: columns when the row stride is 1, rows when the
  // column stride is 1 (a row-major X), else strided columns.
  const bool by_rows = x.row_stride != 1 && x.col_stride == 1;
  const std::size_t units = by_rows ? x.rows : x.cols;
  const std::size_t len = by_rows ? x.cols : x.rows;
  const std::ptrdiff_t unit_step = by_rows ? x.row_stride : x.col_stride;
  const std::ptrdiff_t entry_step = by_rows ? x.col_stride : x.row_stride;
  for (std::size_t u = 0; u < units; ++u) {
    const double* e = x.data + static_cast<std::ptrdiff_t>(u) * unit_step;
    if (entry_step == 1) {
      if (!all_finite(VecView(e, len))) return false;
    } else {
      for (std::size_t i = 0; i < len; ++i)
        if (!std::isfinite(e[static_cast<std::ptrdiff_t>(i) * entry_step])) return false;
    }
  }
  return true;
}

// Any owned Eigen matrix or vector (contiguous storage).
template <class Derived>
bool all_finite(const Eigen::PlainObjectBase<Derived>& m) {
  return all_finite(VecView(m.data(), static_cast<std::size_t>(m.size())));
}

// Calls f with the cheapest Eigen map of v: ColMap, RowMap or StridedMap.
template <class F>
decltype(auto) visit_map(const MatView& v, F&& f) {
  if (v.is_col_major()) return f(v.col_map());
  if (v.is_row_major()) return f(v.row_map());
  return f(v.strided());
}

}  // namespace zarnet
