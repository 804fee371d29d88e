// The library's rule for parallel dense products.
//
// A product's output is split into a fixed number of blocks chosen from the
// shape alone; each block is one single-threaded product. Whether the blocks
// run as oneTBB tasks or one after another never changes the arithmetic, so
// results are bit-identical for every thread count and for sequential and
// parallel runs alike.
//
// A matrix-matrix block whose operands are dense with unit inner stride is
// computed by the BLAS of core/src/blas.h (kernels chosen at run time for the
// CPU); any other block (a compile-time vector, a strided operand) by Eigen.
// Either way the choice follows from the operand types and shapes alone.
#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "base.h"
#include "blas.h"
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

// The BLAS operand of a dense expression with unit inner stride: a
// column-major one as it is, a row-major one as the transpose of its stored
// column-major form. False when the expression has no such form.
template <class M>
bool as_operand(const M& m, blas::Operand& out) {
  using T = std::remove_cvref_t<M>;
  if constexpr (kDirect<M>) {
    if (m.innerStride() != 1) {
      // Unit stride across the other direction (a column block of a
      // row-major view seen through a strided map): the same memory read as
      // the transpose of its stored form.
      const Eigen::Index across = T::IsRowMajor ? m.rows() : m.cols();
      const Eigen::Index along = T::IsRowMajor ? m.cols() : m.rows();
      if (m.outerStride() != 1 && across > 1) return false;
      const Eigen::Index ld = m.innerStride();
      if (along > 1 && ld < std::max<Eigen::Index>(1, across)) return false;
      out = blas::Operand{m.data(), static_cast<blas::Int>(std::max<Eigen::Index>({ld, across, 1})),
                          !static_cast<bool>(T::IsRowMajor)};
      return true;
    }
    const Eigen::Index inner = T::IsRowMajor ? m.cols() : m.rows();
    const Eigen::Index outer = T::IsRowMajor ? m.rows() : m.cols();
    Eigen::Index ld = m.outerStride();
    // A single column (or row) may carry any outer stride; BLAS wants at
    // least the inner size.
    if (outer <= 1) ld = std::max<Eigen::Index>(ld, inner);
    if (ld < std::max<Eigen::Index>(1, inner)) return false;
    out = blas::Operand{m.data(), static_cast<blas::Int>(ld), static_cast<bool>(T::IsRowMajor)};
    return true;
  } else {
    (void)m;
    (void)out;
    return false;
  }
}

// The BLAS output of a writable column-major dense expression.
template <class M>
bool as_output(M& m, blas::Output& out) {
  using T = std::remove_cvref_t<M>;
  if constexpr (kDirect<M> && !T::IsRowMajor) {
    if (m.innerStride() != 1) return false;
    Eigen::Index ld = m.outerStride();
    if (m.cols() <= 1) ld = std::max<Eigen::Index>(ld, m.rows());
    if (ld < std::max<Eigen::Index>(1, m.rows())) return false;
    out = blas::Output{m.data(), static_cast<blas::Int>(ld)};
    return true;
  } else {
    (void)m;
    (void)out;
    return false;
  }
}

// dst = alpha lhs rhs (acc false) or dst += alpha lhs rhs (acc true) on this
// thread: one BLAS call where the operands allow it, else Eigen.
template <class Dst, class Lhs, class Rhs>
void block_product(Dst&& dst, const Lhs& lhs, const Rhs& rhs, bool acc, double alpha = 1.0) {
  if constexpr (kMatMat<Lhs, Rhs>) {
    blas::Operand a, b;
    blas::Output c;
    if (dst.rows() > 0 && dst.cols() > 0 && lhs.cols() > 0 && as_operand(lhs, a) && as_operand(rhs, b) &&
        as_output(dst, c)) {
      blas::gemm(static_cast<blas::Int>(dst.rows()), static_cast<blas::Int>(dst.cols()),
                 static_cast<blas::Int>(lhs.cols()), alpha, a, b, acc ? 1.0 : 0.0, c);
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
    run_blocks(m, nb, parallel, [&](std::size_t lo, std::size_t hi) {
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
    run_blocks(m, nb, parallel, [&](std::size_t lo, std::size_t hi) {
      const auto r0 = static_cast<Eigen::Index>(lo), h = static_cast<Eigen::Index>(hi - lo);
      detail::block_product(dst.middleRows(r0, h), lhs.middleRows(r0, h), rhs, true);
    });
  }
}

// The lower triangle (diagonal included) of g += f' f for f (K x c) and g
// (c x c); the strict upper triangle of g is not touched. The output is cut
// into the row strips [lo, hi) x [0, hi) of the block rule above for c items
// and K c^2 / 2 multiply-adds; each strip is one symmetric rank-K update of
// its diagonal block and one product for the columns left of it, on one
// thread. (Row strips put the strip itself on the product's left, which the
// BLAS packs once; the wider operand on the right packs at about half the
// cost per entry.) g must not alias f.
template <class Dst, class F>
void gram_lower_acc_into(Dst& g, const F& f, bool parallel) {
  const auto c = static_cast<std::size_t>(f.cols());
  const auto kk = static_cast<std::size_t>(f.rows());
  ZARNET_ASSERT(static_cast<std::size_t>(g.rows()) == c && static_cast<std::size_t>(g.cols()) == c,
                "gram: output has the wrong shape");
  if (c == 0 || kk == 0) return;
  const double work = static_cast<double>(kk) * static_cast<double>(c) * static_cast<double>(c) * 0.5;
  const std::size_t nb = blocks_for(c, work);
  run_blocks(c, nb, parallel, [&](std::size_t lo, std::size_t hi) {
    const auto l = static_cast<Eigen::Index>(lo), w = static_cast<Eigen::Index>(hi - lo);
    const auto strip = f.middleCols(l, w);
    auto diag = g.block(l, l, w, w);
    blas::Operand a;
    blas::Output out;
    if (detail::as_operand(strip, a) && detail::as_output(diag, out)) {
      blas::Operand at = a;
      at.trans = !a.trans;
      blas::syrk_lower(static_cast<blas::Int>(w), static_cast<blas::Int>(kk), 1.0, at, 1.0, out);
      if (l > 0) {
        const auto left = f.leftCols(l);
        blas::Operand r;
        blas::Output ob;
        auto sub = g.block(l, 0, w, l);
        if (detail::as_operand(left, r) && detail::as_output(sub, ob)) {
          blas::gemm(static_cast<blas::Int>(w), static_cast<blas::Int>(l), static_cast<blas::Int>(kk), 1.0, at, r,
                     1.0, ob);
          return;
        }
        sub.noalias() += strip.transpose() * left;
      }
      return;
    }
    const Eigen::MatrixXd part = strip.transpose() * f.leftCols(static_cast<Eigen::Index>(hi));
    if (l > 0) g.block(l, 0, w, l) += part.leftCols(l);
    diag.template triangularView<Eigen::Lower>() += part.rightCols(w);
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
