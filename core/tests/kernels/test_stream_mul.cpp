// stream_mul and row_stream_mul against the plain loops of their contracts,
// sequential and parallel.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kernels/stream_mul.h"
#include "mat.h"
#include "par.h"
#include "reference.h"

using namespace zarnet;
using namespace zarnet::kernels;
using namespace zarnet::kernels::testing;

namespace {

MatrixXd matrix(Eigen::Index n, Eigen::Index p, unsigned seed) {
  const std::vector<double> v = values(static_cast<std::size_t>(n * p), seed);
  return Eigen::Map<const MatrixXd>(v.data(), n, p);
}

// Columns [j0, j1) of X times U added into t from +0.0: eight columns at a
// time as ((x0 u0 + x1 u1) + (x2 u2 + x3 u3)) + ((x4 u4 + x5 u5) + (x6 u6 + x7
// u7)), then one column at a time.
MatrixXd reference_column_stretch(const MatrixXd& x, const MatrixXd& u, Eigen::Index j0, Eigen::Index j1) {
  MatrixXd t = MatrixXd::Zero(x.rows(), u.cols());
  for (Eigen::Index a = 0; a < u.cols(); ++a)
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
      double acc = 0.0;
      Eigen::Index j = j0;
      auto m = [&](Eigen::Index k) { return x(i, j + k) * u(j + k, a); };
      for (; j + 8 <= j1; j += 8) acc += ((m(0) + m(1)) + (m(2) + m(3))) + ((m(4) + m(5)) + (m(6) + m(7)));
      for (; j < j1; ++j) acc += x(i, j) * u(j, a);
      t(i, a) = acc;
    }
  return t;
}

MatrixXd reference_stream_mul(const MatrixXd& x, const MatrixXd& u) {
  const auto n = static_cast<std::size_t>(x.rows()), p = static_cast<std::size_t>(x.cols());
  const double work = static_cast<double>(n) * static_cast<double>(p) * static_cast<double>(u.cols());
  const std::size_t nb = n > kStreamRows ? 1 : par::blocks_for((p + 7) / 8, work);
  if (nb <= 1) return reference_column_stretch(x, u, 0, x.cols());
  MatrixXd t;
  for (std::size_t b = 0; b < nb; ++b) {
    const auto [g0, g1] = par::block_range((p + 7) / 8, nb, b);
    const MatrixXd part = reference_column_stretch(x, u, static_cast<Eigen::Index>(8 * g0),
                                                   static_cast<Eigen::Index>(std::min(p, 8 * g1)));
    t = b == 0 ? part : MatrixXd(t + part);
  }
  return t;
}

bool same(const MatrixXd& a, const MatrixXd& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         first_difference(a.data(), b.data(), static_cast<std::size_t>(a.size())) == -1;
}

struct Shape {
  Eigen::Index n, p, r;
};
// One column block, several column blocks (the work above the block
// threshold), row blocks (taller than kStreamRows), short tails.
const Shape kShapes[] = {{1, 1, 1}, {5, 3, 2}, {40, 13, 3}, {500, 100, 6}, {1000, 203, 5}, {8300, 11, 2}, {31, 9, 7}};

TEST(StreamMul, EqualsTheEightColumnTreeInFixedColumnBlocks) {
  for (const Shape& s : kShapes) {
    const MatrixXd x = matrix(s.n, s.p, 91 + static_cast<unsigned>(s.p)), u = matrix(s.p, s.r, 92);
    const MatrixXd want = reference_stream_mul(x, u);
    for (linalg::Par par : {linalg::Par::Sequential, linalg::Par::Parallel})
      EXPECT_TRUE(same(stream_mul(MatView::of(x), u, par), want)) << "n " << s.n << " p " << s.p << " r " << s.r;
  }
}

TEST(RowStreamMul, EqualsEvenAndOddPositionSumsAddedAtTheEnd) {
  for (const Shape& s : kShapes) {
    const RowMatrixXd x = matrix(s.n, s.p, 93 + static_cast<unsigned>(s.p));
    const MatrixXd u = matrix(s.p, s.r, 94);
    MatrixXd want(s.n, s.r);
    const Eigen::Index p2 = s.p / 2 * 2;
    for (Eigen::Index i = 0; i < s.n; ++i)
      for (Eigen::Index a = 0; a < s.r; ++a) {
        double even = 0.0, odd = 0.0;
        for (Eigen::Index j = 0; j < p2; j += 2) {
          even += x(i, j) * u(j, a);
          odd += x(i, j + 1) * u(j + 1, a);
        }
        double v = even + odd;
        if (p2 < s.p) v += x(i, p2) * u(p2, a);
        want(i, a) = v;
      }
    for (linalg::Par par : {linalg::Par::Sequential, linalg::Par::Parallel})
      EXPECT_TRUE(same(row_stream_mul(MatView::of(x), u, par), want)) << "n " << s.n << " p " << s.p << " r " << s.r;
  }
}

}  // namespace
