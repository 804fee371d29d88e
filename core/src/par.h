// The library's rule for parallel dense products.
//
// A product's output is split into a fixed number of blocks chosen from the
// shape alone; each block is one single-threaded product. Whether the blocks
// run as oneTBB tasks or one after another never changes the arithmetic, so
// results are bit-identical for every thread count and for sequential and
// parallel runs alike.
//
// Under the AVX2 + FMA kernel set (kernels/gemm.h), a matrix-matrix block whose
// operands are dense with unit inner stride is one call of that set's gemm,
// whose entries do not depend on the block's shape: then the bits do not
// depend on how a caller cuts a product into columns or rows either (memory
// budget chunks). Any other block (a compile-time vector, a strided operand,
// or any block under the baseline set) is Eigen's product expression, as it
// always was.
#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "base.h"
#include "kernels/gemm.h"
#include "par_loop.h"

namespace zarnet::par {

inline constexpr std::size_t kMaxBlocks = 8;
// Below about this many multiply-adds a product stays one block.
inline constexpr double kMinBlockWork = 131072.0;

// Number of blocks for an output dimension of `out` items and `work`
// multiply-adds in total: 1 to 8, never more than `out` (at least 1).
inline std::size_t blocks_for(std::size_t out, double work) {
  if (out <= 1 || !(work >= 2.0 * kMinBlockWork)) return 1;
  double by_work = work / kMinBlockWork;
  std::size_t nb = by_work >= static_cast<double>(kMaxBlocks) ? kMaxBlocks : static_cast<std::size_t>(by_work);
  return std::max<std::size_t>(1, std::min(nb, out));
}

// Block b of nb over n items: [begin, end); the first n % nb blocks hold one
// item more than the others.
inline std::pair<std::size_t, std::size_t> block_range(std::size_t n, std::size_t nb, std::size_t b) {
  std::size_t q = n / nb, r = n % nb;
  std::size_t begin = b * q + std::min(b, r);
  std::size_t end = begin + q + (b < r ? 1 : 0);
  return {begin, end};
}

// Runs f(begin, end) for each of the nb blocks of 0..n: as tasks of the
// current oneTBB arena when `parallel`, else in block order on this thread.
// An exception thrown by a block reaches the caller; returns only with every
// block run (a loop cut short by cancellation throws, see par_loop.h).
template <class F>
void run_blocks(std::size_t n, std::size_t nb, bool parallel, F&& f) {
  if (nb <= 1) {
    f(std::size_t{0}, n);
    return;
  }
  if (!parallel) {
    for (std::size_t b = 0; b < nb; ++b) {
      auto [lo, hi] = block_range(n, nb, b);
      f(lo, hi);
    }
    return;
  }
  for_each_index(nb, [&](std::size_t b) {
    auto [lo, hi] = block_range(n, nb, b);
    f(lo, hi);
  });
}

namespace detail {

template <class M>
inline constexpr bool kDirect = (Eigen::internal::traits<std::remove_cvref_t<M>>::Flags & Eigen::DirectAccessBit) != 0;

// A compile-time vector on either side makes the product a matrix-vector
// product, which stays with Eigen (its bits are fixed elsewhere).
template <class Lhs, class Rhs>
inline constexpr bool kMatMat = std::remove_cvref_t<Lhs>::RowsAtCompileTime != 1 &&
                                std::remove_cvref_t<Rhs>::ColsAtCompileTime != 1;

// The kernel operand of a dense expression: a column-major one with unit inner
// stride as it is, a row-major one as the transpose of its stored column-major
// form. False when the expression has no such form.
template <class M>
bool as_operand(const M& m, kernels::gemm::Operand& out) {
  using T = std::remove_cvref_t<M>;
  if constexpr (kDirect<M>) {
    const Eigen::Index inner = T::IsRowMajor ? m.cols() : m.rows();
    const Eigen::Index outer = T::IsRowMajor ? m.rows() : m.cols();
    if (m.innerStride() != 1) {
      // Unit stride across the other direction (a block of a row-major view
      // seen through a strided map): the transpose of that stored form.
      if (m.outerStride() != 1 && outer > 1) return false;
      const Eigen::Index ld = m.innerStride();
      if (inner > 1 && ld < std::max<Eigen::Index>(1, outer)) return false;
      out = kernels::gemm::Operand{m.data(), std::max<Eigen::Index>({ld, outer, 1}), !static_cast<bool>(T::IsRowMajor)};
      return true;
    }
    Eigen::Index ld = m.outerStride();
    // A single column (or row) may carry any outer stride.
    if (outer <= 1) ld = std::max<Eigen::Index>(ld, inner);
    if (ld < std::max<Eigen::Index>(1, inner)) return false;
    out = kernels::gemm::Operand{m.data(), ld, static_cast<bool>(T::IsRowMajor)};
    return true;
  } else {
    (void)m;
    (void)out;
    return false;
  }
}

// The kernel output of a writable column-major dense expression.
template <class M>
bool as_output(M& m, kernels::gemm::Output& out) {
  using T = std::remove_cvref_t<M>;
  if constexpr (kDirect<M> && !T::IsRowMajor) {
    if (m.innerStride() != 1) return false;
    Eigen::Index ld = m.outerStride();
    if (m.cols() <= 1) ld = std::max<Eigen::Index>(ld, m.rows());
    if (ld < std::max<Eigen::Index>(1, m.rows())) return false;
    out = kernels::gemm::Output{m.data(), ld};
    return true;
  } else {
    (void)m;
    (void)out;
    return false;
  }
}

// dst = alpha lhs rhs (acc false) or dst += alpha lhs rhs (acc true) on this
// thread: one kernel call where the set and the operands allow it, else the
// Eigen expression.
template <class Dst, class Lhs, class Rhs>
void block_product(Dst&& dst, const Lhs& lhs, const Rhs& rhs, bool acc, double alpha = 1.0) {
  if constexpr (kMatMat<Lhs, Rhs>) {
    kernels::gemm::Operand a, b;
    kernels::gemm::Output c;
    if (kernels::gemm::fast_kernels() && dst.rows() > 0 && dst.cols() > 0 && as_operand(lhs, a) &&
        as_operand(rhs, b) && as_output(dst, c)) {
      kernels::gemm::gemm(kernels::gemm::Product{dst.rows(), dst.cols(), lhs.cols(), alpha, a, b, acc ? 1.0 : 0.0, c});
      return;
    }
  }
  if (alpha == 1.0) {
    if (acc)
      dst.noalias() += lhs * rhs;
    else
      dst.noalias() = lhs * rhs;
  } else {
    if (acc)
      dst.noalias() += alpha * (lhs * rhs);
    else
      dst.noalias() = alpha * (lhs * rhs);
  }
}

// Whether block_product runs every row block of dst = lhs rhs as one kernel
// call (a row block keeps its expression's storage and strides).
template <class Dst, class Lhs, class Rhs>
bool kernel_rows(Dst& dst, const Lhs& lhs, const Rhs& rhs) {
  if constexpr (kMatMat<Lhs, Rhs>) {
    kernels::gemm::Operand a, b;
    kernels::gemm::Output c;
    return kernels::gemm::fast_kernels() && as_operand(lhs, a) && as_operand(rhs, b) && as_output(dst, c);
  } else {
    (void)dst;
    (void)lhs;
    (void)rhs;
    return false;
  }
}

}  // namespace detail

// dst = alpha lhs rhs (acc false) or dst += alpha lhs rhs (acc true) as one
// product on this thread, without the partition: for products whose caller
// already fixes its own blocks or runs inside a parallel unit. dst must not
// alias lhs or rhs.
template <class Dst, class Lhs, class Rhs>
void single_into(Dst&& dst, const Lhs& lhs, const Rhs& rhs, bool acc, double alpha = 1.0) {
  ZARNET_ASSERT(lhs.cols() == rhs.rows() && dst.rows() == lhs.rows() && dst.cols() == rhs.cols(),
                "product: shapes disagree");
  detail::block_product(std::forward<Dst>(dst), lhs, rhs, acc, alpha);
}

// run_blocks over n rows. When every block is one kernel call (`kernel`:
// the AVX2 + FMA set, whose entries do not depend on the cut), the blocks are
// whole register panels of rows (the last one partial), so that no block but
// the last needs a padded copy; the blocks still come from the shape alone.
// Else exactly run_blocks (an Eigen expression's bits may follow the cut).
template <class F>
void run_row_blocks(std::size_t n, std::size_t nb, bool parallel, bool kernel, F&& f) {
  if (!kernel || !kernels::gemm::fast_kernels() || nb <= 1) {
    run_blocks(n, nb, parallel, std::forward<F>(f));
    return;
  }
  const auto panel = static_cast<std::size_t>(kernels::gemm::kRowPanel);
  const std::size_t panels = (n + panel - 1) / panel;
  run_blocks(panels, std::min(nb, panels), parallel,
             [&](std::size_t lo, std::size_t hi) { f(lo * panel, std::min(n, hi * panel)); });
}

// dst = lhs * rhs with the block rule above. dst must already have shape
// lhs.rows() x rhs.cols() and must not alias lhs or rhs. The output is split
// along its longer side (columns on ties); each block is one product on one
// thread.
template <class Dst, class Lhs, class Rhs>
void product_into(Dst&& dst, const Lhs& lhs, const Rhs& rhs, bool parallel) {
  const auto m = static_cast<std::size_t>(lhs.rows());
  const auto n = static_cast<std::size_t>(rhs.cols());
  const auto k = static_cast<std::size_t>(lhs.cols());
  ZARNET_ASSERT(static_cast<std::size_t>(rhs.rows()) == k, "product: inner dimensions differ");
  ZARNET_ASSERT(static_cast<std::size_t>(dst.rows()) == m && static_cast<std::size_t>(dst.cols()) == n,
                "product: output has the wrong shape");
  if (m == 0 || n == 0) return;
  if (k == 0) {
    dst.setZero();
    return;
  }
  const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  if (n >= m) {
    const std::size_t nb = blocks_for(n, work);
    run_blocks(n, nb, parallel, [&](std::size_t lo, std::size_t hi) {
      const auto c0 = static_cast<Eigen::Index>(lo), w = static_cast<Eigen::Index>(hi - lo);
      detail::block_product(dst.middleCols(c0, w), lhs, rhs.middleCols(c0, w), false);
    });
  } else {
    const std::size_t nb = blocks_for(m, work);
    run_row_blocks(m, nb, parallel, detail::kernel_rows(dst, lhs, rhs), [&](std::size_t lo, std::size_t hi) {
      const auto r0 = static_cast<Eigen::Index>(lo), h = static_cast<Eigen::Index>(hi - lo);
      detail::block_product(dst.middleRows(r0, h), lhs.middleRows(r0, h), rhs, false);
    });
  }
}

// dst += lhs * rhs on the partition of product_into (the same blocks for the
// same shapes), each block accumulated on one thread. dst must
// already have shape lhs.rows() x rhs.cols() and must not alias lhs or rhs.
template <class Dst, class Lhs, class Rhs>
void product_acc_into(Dst&& dst, const Lhs& lhs, const Rhs& rhs, bool parallel) {
  const auto m = static_cast<std::size_t>(lhs.rows());
  const auto n = static_cast<std::size_t>(rhs.cols());
  const auto k = static_cast<std::size_t>(lhs.cols());
  ZARNET_ASSERT(static_cast<std::size_t>(rhs.rows()) == k, "product: inner dimensions differ");
  ZARNET_ASSERT(static_cast<std::size_t>(dst.rows()) == m && static_cast<std::size_t>(dst.cols()) == n,
                "product: output has the wrong shape");
  if (m == 0 || n == 0 || k == 0) return;
  const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  if (n >= m) {
    const std::size_t nb = blocks_for(n, work);
    run_blocks(n, nb, parallel, [&](std::size_t lo, std::size_t hi) {
      const auto c0 = static_cast<Eigen::Index>(lo), w = static_cast<Eigen::Index>(hi - lo);
      detail::block_product(dst.middleCols(c0, w), lhs, rhs.middleCols(c0, w), true);
    });
  } else {
    const std::size_t nb = blocks_for(m, work);
    run_row_blocks(m, nb, parallel, detail::kernel_rows(dst, lhs, rhs), [&](std::size_t lo, std::size_t hi) {
      const auto r0 = static_cast<Eigen::Index>(lo), h = static_cast<Eigen::Index>(hi - lo);
      detail::block_product(dst.middleRows(r0, h), lhs.middleRows(r0, h), rhs, true);
    });
  }
}

// Row strip b of nb over the lower triangle of a c x c matrix under the
// AVX2 + FMA set: [begin, end) at whole register panels of rows (the last
// strip ends at c), the ends near c sqrt(b / nb), so that the strips
// [begin, end) x [0, end) hold about equal parts of the triangle. A strip
// may be empty (begin == end) when c has fewer panels than nb.
inline std::pair<std::size_t, std::size_t> triangle_strip(std::size_t c, std::size_t nb, std::size_t b) {
  const auto panel = static_cast<std::size_t>(kernels::gemm::kRowPanel);
  const std::size_t panels = (c + panel - 1) / panel;
  const auto end_of = [&](std::size_t e) -> std::size_t {
    if (e >= nb) return c;
    const double f = static_cast<double>(panels) * std::sqrt(static_cast<double>(e) / static_cast<double>(nb));
    return std::min(c, static_cast<std::size_t>(f + 0.5) * panel);
  };
  return {end_of(b), std::max(end_of(b), end_of(b + 1))};
}

// f(begin, end) for the non-empty strips of triangle_strip: as tasks of the
// current oneTBB arena when `parallel`, else in strip order. The strips come
// from the shape alone; every entry's bits are the kernel's whatever the cut.
template <class F>
void run_triangle_strips(std::size_t c, std::size_t nb, bool parallel, F&& f) {
  if (nb <= 1) {
    f(std::size_t{0}, c);
    return;
  }
  const auto strip = [&](std::size_t b) {
    const auto [lo, hi] = triangle_strip(c, nb, b);
    if (hi > lo) f(lo, hi);
  };
  if (!parallel) {
    for (std::size_t b = 0; b < nb; ++b) strip(b);
    return;
  }
  for_each_index(nb, strip);
}

// The lower triangle (diagonal included) of g += f' f for f (K x c) and g
// (c x c) under the AVX2 + FMA kernel set (callers keep their own form under
// the baseline set; panics there). The strict upper triangle of g is not
// touched. The output is cut into the row strips [lo, hi) x [0, hi) of
// run_triangle_strips (equal parts of the triangle) with blocks_for(c,
// K c^2 / 2) strips, each strip one
// rank update of its diagonal block and one product for the columns left of
// it, on one thread. Every entry has the bits of the same entry of f' f as
// one product, so g is exactly symmetric once mirrored and its bits do not
// depend on the partition. g must be dense column-major and not alias f.
template <class Dst, class F>
void gram_lower_acc_into(Dst& g, const F& f, bool parallel) {
  const auto c = static_cast<std::size_t>(f.cols());
  const auto kk = static_cast<std::size_t>(f.rows());
  ZARNET_ASSERT(static_cast<std::size_t>(g.rows()) == c && static_cast<std::size_t>(g.cols()) == c,
                "gram: output has the wrong shape");
  ZARNET_ASSERT(kernels::gemm::fast_kernels(), "gram_lower_acc_into: needs the AVX2 + FMA kernel set");
  if (c == 0 || kk == 0) return;
  kernels::gemm::Operand fa;
  kernels::gemm::Output go;
  const bool direct = detail::as_operand(f, fa) && detail::as_output(g, go);
  // A strided f is gathered once into a dense copy.
  const Eigen::MatrixXd copy = direct ? Eigen::MatrixXd() : Eigen::MatrixXd(f);
  if (!direct) {
    fa = kernels::gemm::Operand{copy.data(), std::max<Eigen::Index>(1, copy.rows()), false};
    ZARNET_ASSERT(detail::as_output(g, go), "gram: output is not dense column-major");
  }
  // op(A) = f' (c x K): row i of it is column i of f.
  const kernels::gemm::Operand ft{fa.data, fa.ld, !fa.trans};
  const auto row_of = [&](Eigen::Index i) {
    kernels::gemm::Operand o = ft;
    o.data = ft.trans ? ft.data + i * ft.ld : ft.data + i;
    return o;
  };
  const double work = static_cast<double>(kk) * static_cast<double>(c) * static_cast<double>(c) * 0.5;
  const std::size_t nb = blocks_for(c, work);
  const auto k = static_cast<Eigen::Index>(kk);
  run_triangle_strips(c, nb, parallel, [&](std::size_t lo, std::size_t hi) {
    const auto l = static_cast<Eigen::Index>(lo), w = static_cast<Eigen::Index>(hi - lo);
    const kernels::gemm::Operand strip = row_of(l);
    double* g_rows = go.data + l;
    kernels::gemm::syrk_lower(kernels::gemm::RankUpdate{w, k, 1.0, strip, 1.0, {g_rows + l * go.ld, go.ld}});
    if (l > 0) {
      const kernels::gemm::Operand left{ft.data, ft.ld, !ft.trans};
      kernels::gemm::gemm(kernels::gemm::Product{w, l, k, 1.0, strip, left, 1.0, {g_rows, go.ld}});
    }
  });
}

// Copies the strict lower triangle of the square g onto its upper triangle.
template <class Dst>
void mirror_lower(Dst& g) {
  // In tiles, so that the strided reads stay in cache.
  constexpr Eigen::Index kTile = 32;
  const Eigen::Index c = g.rows();
  for (Eigen::Index j0 = 0; j0 < c; j0 += kTile) {
    const Eigen::Index j1 = std::min(c, j0 + kTile);
    for (Eigen::Index i0 = 0; i0 <= j0; i0 += kTile) {
      const Eigen::Index i1 = std::min(c, i0 + kTile);
      for (Eigen::Index j = j0; j < j1; ++j)
        for (Eigen::Index i = i0; i < std::min(i1, j); ++i) g(i, j) = g(j, i);
    }
  }
}

// Owned result of lhs * rhs under the block rule.
template <class Lhs, class Rhs>
Eigen::MatrixXd product(const Lhs& lhs, const Rhs& rhs, bool parallel) {
  Eigen::MatrixXd out(lhs.rows(), rhs.cols());
  product_into(out, lhs, rhs, parallel);
  return out;
}

}  // namespace zarnet::par
