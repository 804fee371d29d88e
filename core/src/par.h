// The library's rule for parallel dense products.
//
// A product's output is split into a fixed number of blocks chosen from the
// shape alone; each block is one single-threaded Eigen product. Whether the
// blocks run as oneTBB tasks or one after another never changes the
// arithmetic, so results are bit-identical for every thread count and for
// sequential and parallel runs alike.
#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <cstddef>
#include <utility>

#include "base.h"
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

// dst = lhs * rhs with the block rule above. dst must already have shape
// lhs.rows() x rhs.cols() and must not alias lhs or rhs. The output is split
// along its longer side (columns on ties); each block is computed by Eigen on
// one thread.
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
      dst.middleCols(c0, w).noalias() = lhs * rhs.middleCols(c0, w);
    });
  } else {
    const std::size_t nb = blocks_for(m, work);
    run_blocks(m, nb, parallel, [&](std::size_t lo, std::size_t hi) {
      const auto r0 = static_cast<Eigen::Index>(lo), h = static_cast<Eigen::Index>(hi - lo);
      dst.middleRows(r0, h).noalias() = lhs.middleRows(r0, h) * rhs;
    });
  }
}

// dst += lhs * rhs on the partition of product_into (the same blocks for the
// same shapes), each block accumulated by Eigen on one thread. dst must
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
      dst.middleCols(c0, w).noalias() += lhs * rhs.middleCols(c0, w);
    });
  } else {
    const std::size_t nb = blocks_for(m, work);
    run_blocks(m, nb, parallel, [&](std::size_t lo, std::size_t hi) {
      const auto r0 = static_cast<Eigen::Index>(lo), h = static_cast<Eigen::Index>(hi - lo);
      dst.middleRows(r0, h).noalias() += lhs.middleRows(r0, h) * rhs;
    });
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
