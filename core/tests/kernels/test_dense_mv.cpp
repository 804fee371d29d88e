// col_major_mv and row_major_mv against the plain loops of their contracts
// and against the dense library's own product, which they must reproduce
// bit for bit (their contract is its summation order).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <vector>

#include "kernels/dense_mv.h"
#include "reference.h"

using namespace zarnet::kernels;
using namespace zarnet::kernels::testing;

namespace {

struct Shape {
  std::size_t m, k;
};

// Fewer than 128 columns (one block), 16-column blocks (short columns),
// 4-column blocks (columns of at least 4000 doubles); odd and even counts,
// strips of rows cut inside the matrix.
const Shape kShapes[] = {{2, 1}, {3, 5}, {17, 127}, {300, 128}, {257, 301}, {3999, 130}, {4000, 130}, {4100, 257},
                         {9, 2}, {1000, 3}};

std::vector<double> col_major_reference(const std::vector<double>& a, std::size_t m, std::size_t k,
                                        const std::vector<double>& v) {
  const std::size_t block = k < 128 ? k : (m * 8 < 32000 ? 16 : 4);
  std::vector<double> out(m, 0.0);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j0 = 0; j0 < k; j0 += block) {
      double s = 0.0;
      for (std::size_t j = j0; j < std::min(k, j0 + block); ++j) s = s + a[j * m + i] * v[j];
      out[i] = out[i] + s;
    }
  return out;
}

std::vector<double> row_major_reference(const std::vector<double>& a, std::size_t m, std::size_t k,
                                        const std::vector<double>& v) {
  std::vector<double> out(m);
  for (std::size_t i = 0; i < m; ++i) {
    double e = 0.0, o = 0.0;
    for (std::size_t j = 0; j + 1 < k; j += 2) {
      e = e + a[i * k + j] * v[j];
      o = o + a[i * k + j + 1] * v[j + 1];
    }
    double c = e + o;
    if (k % 2 != 0) c = c + a[i * k + k - 1] * v[k - 1];
    out[i] = 0.0 + c;
  }
  return out;
}

TEST(DenseMv, ColumnMajorFollowsTheBlockOrderAndTheDenseProduct) {
  for (const Shape& s : kShapes) {
    const std::vector<double> a = values(s.m * s.k, 31 + static_cast<unsigned>(s.m), 0.25);
    const std::vector<double> v = values(s.k, 32 + static_cast<unsigned>(s.k));
    const std::vector<double> want = col_major_reference(a, s.m, s.k, v);
    std::vector<double> got(s.m, 7.0);
    col_major_mv(a.data(), s.m, s.k, v.data(), 0, s.m, got.data());
    EXPECT_EQ(first_difference(got.data(), want.data(), s.m), -1) << s.m << " x " << s.k;
    // A range of rows inside the matrix gives those rows' bits.
    const std::size_t r0 = s.m / 3, r1 = s.m - s.m / 5;
    std::vector<double> part(r1 - r0);
    col_major_mv(a.data(), s.m, s.k, v.data(), r0, r1, part.data());
    EXPECT_EQ(first_difference(part.data(), want.data() + r0, part.size()), -1) << s.m << " x " << s.k;

    const Eigen::Map<const Eigen::MatrixXd> am(a.data(), static_cast<Eigen::Index>(s.m), static_cast<Eigen::Index>(s.k));
    const Eigen::Map<const Eigen::VectorXd> vm(v.data(), static_cast<Eigen::Index>(s.k));
    Eigen::VectorXd eig = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(s.m));
    eig.noalias() = am * vm;
    EXPECT_EQ(first_difference(got.data(), eig.data(), s.m), -1) << "dense product, " << s.m << " x " << s.k;
  }
}

TEST(DenseMv, RowMajorFollowsTheEvenOddOrderAndTheDenseProduct) {
  for (const Shape& s : kShapes) {
    const std::vector<double> a = values(s.m * s.k, 41 + static_cast<unsigned>(s.m), -0.5);
    const std::vector<double> v = values(s.k, 42 + static_cast<unsigned>(s.k));
    const std::vector<double> want = row_major_reference(a, s.m, s.k, v);
    std::vector<double> got(s.m, 7.0);
    row_major_mv(a.data(), s.k, s.k, v.data(), 0, s.m, got.data());
    EXPECT_EQ(first_difference(got.data(), want.data(), s.m), -1) << s.m << " x " << s.k;
    const std::size_t r0 = s.m / 3, r1 = s.m - s.m / 5;
    std::vector<double> part(r1 - r0);
    row_major_mv(a.data(), s.k, s.k, v.data(), r0, r1, part.data());
    EXPECT_EQ(first_difference(part.data(), want.data() + r0, part.size()), -1) << s.m << " x " << s.k;

    using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const Eigen::Map<const RowMat> am(a.data(), static_cast<Eigen::Index>(s.m), static_cast<Eigen::Index>(s.k));
    const Eigen::Map<const Eigen::VectorXd> vm(v.data(), static_cast<Eigen::Index>(s.k));
    Eigen::VectorXd eig = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(s.m));
    eig.noalias() = am * vm;
    EXPECT_EQ(first_difference(got.data(), eig.data(), s.m), -1) << "dense product, " << s.m << " x " << s.k;
  }
}

TEST(DenseMv, NonFiniteEntriesPropagateAsInTheProduct) {
  std::vector<double> a = values(40 * 6, 51);
  const std::vector<double> v = values(6, 52);
  a[3] = kNaN;
  a[40 * 2 + 7] = kInf;
  std::vector<double> got(40);
  col_major_mv(a.data(), 40, 6, v.data(), 0, 40, got.data());
  const std::vector<double> want = col_major_reference(a, 40, 6, v);
  EXPECT_EQ(first_difference(got.data(), want.data(), 40), -1);
  EXPECT_TRUE(std::isnan(got[3]));
}

// The products taken in pieces of columns (the pieces a fused pass over row
// blocks of X hands them) give the bits of the whole product.
TEST(DenseMv, PiecesOfColumnsGiveTheWholeProduct) {
  for (const Shape& s : kShapes) {
    const std::size_t block = s.k < 128 ? s.k : (s.m * 8 < 32000 ? 16 : 4);
    const std::vector<double> a = values(s.m * s.k, 61 + static_cast<unsigned>(s.m), 0.25);
    const std::vector<double> v = values(s.k, 62 + static_cast<unsigned>(s.k));
    const std::vector<double> want_col = col_major_reference(a, s.m, s.k, v);
    const std::vector<double> want_row = row_major_reference(a, s.m, s.k, v);
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
      // Column-major: pieces of whole blocks.
      std::vector<double> got(s.m, 0.0);
      const std::size_t step = piece * block;
      for (std::size_t j0 = 0; j0 < s.k; j0 += step)
        col_major_mv_acc(a.data(), s.m, j0, std::min(s.k, j0 + step), block, v.data(), 0, s.m, got.data());
      EXPECT_EQ(first_difference(got.data(), want_col.data(), s.m), -1) << s.m << " x " << s.k << " piece " << piece;
      // Row-major: pieces of 2 * piece columns below the even bound.
      const std::size_t k2 = s.k / 2 * 2, r0 = s.m / 4;
      std::vector<double> lanes(2 * (s.m - r0), 0.0), out(s.m - r0, 7.0);
      for (std::size_t j0 = 0; j0 < k2; j0 += 2 * piece)
        row_major_mv_lanes(a.data(), s.k, j0, std::min(k2, j0 + 2 * piece), v.data(), r0, s.m, lanes.data());
      row_major_mv_finish(a.data(), s.k, s.k, v.data(), r0, s.m, lanes.data(), out.data());
      EXPECT_EQ(first_difference(out.data(), want_row.data() + r0, s.m - r0), -1)
          << s.m << " x " << s.k << " piece " << piece;
    }
  }
}

// The multi-vector forms against the single-vector kernels, entry for
// entry: every vector count around the kernels' groups (one, an odd count,
// whole groups of four and eight, and a group plus a remainder), row ranges
// inside the matrix, padded leading dimensions, and a NaN in one vector that
// must stay in that vector's outputs.
TEST(DenseMv, MultiVectorFormsGiveEachVectorTheSingleVectorBits) {
  for (const Shape& s : kShapes) {
    for (std::size_t nv : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{7},
                           std::size_t{8}, std::size_t{9}, std::size_t{13}}) {
      const std::vector<double> a = values(s.m * s.k, 71 + static_cast<unsigned>(s.m + nv), 0.25);
      const std::size_t r0 = s.m / 3, r1 = s.m - s.m / 5;
      // Column-major A (m x k): vectors of k entries, outputs of rows [r0, r1).
      {
        const std::size_t ldv = s.k + 3, ldo = (r1 - r0) + 2;
        std::vector<double> v = values(ldv * nv, 72 + static_cast<unsigned>(s.k + nv));
        if (nv > 2) v[ldv * 1 + s.k / 2] = kNaN;
        std::vector<double> got(ldo * nv, 7.0);
        col_major_mv_multi(a.data(), s.m, s.k, MultiVecs{v.data(), ldv, nv}, r0, r1, MultiOut{got.data(), ldo});
        for (std::size_t b = 0; b < nv; ++b) {
          std::vector<double> want(r1 - r0);
          col_major_mv(a.data(), s.m, s.k, v.data() + b * ldv, r0, r1, want.data());
          EXPECT_EQ(first_difference(got.data() + b * ldo, want.data(), r1 - r0), -1)
              << "column-major " << s.m << " x " << s.k << ", " << nv << " vectors, vector " << b;
          EXPECT_EQ(got[b * ldo + (r1 - r0)], 7.0) << "wrote past its rows";
        }
      }
      // Row-major A (m x k).
      {
        const std::size_t ldv = s.k + 1, ldo = (r1 - r0) + 1;
        std::vector<double> v = values(ldv * nv, 73 + static_cast<unsigned>(s.k + nv));
        if (nv > 2) v[ldv * 1 + s.k - 1] = kNaN;
        std::vector<double> got(ldo * nv, 7.0);
        row_major_mv_multi(a.data(), s.k, s.k, MultiVecs{v.data(), ldv, nv}, r0, r1, MultiOut{got.data(), ldo});
        for (std::size_t b = 0; b < nv; ++b) {
          std::vector<double> want(r1 - r0);
          row_major_mv(a.data(), s.k, s.k, v.data() + b * ldv, r0, r1, want.data());
          EXPECT_EQ(first_difference(got.data() + b * ldo, want.data(), r1 - r0), -1)
              << "row-major " << s.m << " x " << s.k << ", " << nv << " vectors, vector " << b;
          EXPECT_EQ(got[b * ldo + (r1 - r0)], 7.0) << "wrote past its rows";
        }
      }
    }
  }
}

}  // namespace
