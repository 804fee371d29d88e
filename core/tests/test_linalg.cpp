// Dense wrappers: products (including thread-count independence), gathers,
// fold splitting, decompositions with their failure results, leverage, stable
// rank, the norms and the magnitude order.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <oneapi/tbb/task_arena.h>
#include <random>
#include <vector>

#include "base.h"
#include "common/bits.h"
#include "common/data.h"
#include "kernels/gemm.h"
#include "linalg.h"
#include "mat.h"
#include "par.h"

using namespace zarnet;
using namespace zarnet::linalg;

namespace {

using zarnet_test::same_bits;
using zarnet_test::gaussian_matrix;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <class F>
auto in_arena(int threads, F&& f) {
  oneapi::tbb::task_arena arena(threads);
  return arena.execute(f);
}

VecView view(const std::vector<double>& v) { return VecView(v.data(), v.size()); }

}  // namespace

TEST(Linalg, ProductsMatchEigenAndNeverDependOnThreads) {
  // Large enough that the parallel rule splits the output into 8 blocks.
  const Eigen::MatrixXd a = gaussian_matrix(300, 200, 1);
  const Eigen::MatrixXd b = gaussian_matrix(200, 150, 2);
  const RowMatrixXd ar = a;
  const Eigen::VectorXd x = gaussian_matrix(200, 1, 3).col(0);
  const Eigen::VectorXd v = gaussian_matrix(300, 1, 4).col(0);

  const Eigen::MatrixXd ref = a * b;
  const Eigen::MatrixXd c1 = in_arena(1, [&] { return mat_mul(MatView::of(a), MatView::of(b), Par::Parallel); });
  const Eigen::MatrixXd c8 = in_arena(8, [&] { return mat_mul(MatView::of(a), MatView::of(b), Par::Parallel); });
  const Eigen::MatrixXd cs = mat_mul(MatView::of(a), MatView::of(b), Par::Sequential);
  EXPECT_TRUE(same_bits(c1, c8));
  EXPECT_TRUE(same_bits(c1, cs));
  EXPECT_LT((c1 - ref).norm(), 1e-12 * ref.norm());
  EXPECT_LT((mat_mul(MatView::of(ar), MatView::of(b), Par::Parallel) - ref).norm(), 1e-12 * ref.norm());

  const Eigen::VectorXd y1 = in_arena(1, [&] { return mat_vec(MatView::of(a), as_view(x), Par::Parallel); });
  const Eigen::VectorXd y8 = in_arena(8, [&] { return mat_vec(MatView::of(a), as_view(x), Par::Parallel); });
  EXPECT_TRUE(same_bits(y1, y8));
  EXPECT_LT((y1 - a * x).norm(), 1e-12 * (a * x).norm());

  const Eigen::VectorXd t1 = in_arena(1, [&] { return mat_t_vec(MatView::of(a), as_view(v), Par::Parallel); });
  const Eigen::VectorXd t8 = in_arena(8, [&] { return mat_t_vec(MatView::of(a), as_view(v), Par::Parallel); });
  EXPECT_TRUE(same_bits(t1, t8));
  EXPECT_LT((t1 - a.transpose() * v).norm(), 1e-12 * (a.transpose() * v).norm());

  // Empty inner dimension: zeros, not garbage.
  const Eigen::MatrixXd e1(3, 0), e2(0, 4);
  const Eigen::MatrixXd z = mat_mul(MatView::of(e1), MatView::of(e2), Par::Sequential);
  EXPECT_EQ(z.rows(), 3);
  EXPECT_EQ(z.cols(), 4);
  EXPECT_TRUE(z.isZero(0.0));

  // Shapes that disagree are panics.
  EXPECT_THROW(mat_mul(MatView::of(a), MatView::of(a), Par::Sequential), Panic);
  EXPECT_THROW(mat_vec(MatView::of(a), as_view(v), Par::Sequential), Panic);
  EXPECT_THROW(mat_t_vec(MatView::of(a), as_view(x), Par::Sequential), Panic);
}

TEST(Linalg, GathersAndCopies) {
  Eigen::MatrixXd x(4, 3);
  x << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12;
  const std::vector<std::size_t> rows = {3, 0, 3};
  const Eigen::MatrixXd rs = row_subset(MatView::of(x), RowIdx(rows));
  ASSERT_EQ(rs.rows(), 3);
  EXPECT_EQ(rs(0, 2), 12.0);
  EXPECT_EQ(rs(1, 0), 1.0);
  EXPECT_EQ(rs(2, 1), 11.0);
  const RowMatrixXd xr = x;
  EXPECT_TRUE(same_bits(row_subset(MatView::of(xr), RowIdx(rows)), rs));
  const std::vector<double> col = {10, 20, 30, 40};
  const Eigen::VectorXd cs = col_row_subset(view(col), RowIdx(rows));
  EXPECT_EQ(cs[0], 40.0);
  EXPECT_EQ(cs[1], 10.0);
  const std::vector<std::size_t> bad = {4};
  EXPECT_THROW(row_subset(MatView::of(x), RowIdx(bad)), Panic);
  EXPECT_THROW(col_row_subset(view(col), RowIdx(bad)), Panic);

  EXPECT_FALSE(col_major_or_copy(MatView::of(x)).has_value());
  // A column block of a larger column-major matrix: columns are contiguous.
  const MatView block{x.data() + 4, 2, 2, 1, 4};
  EXPECT_FALSE(col_major_or_copy(block).has_value());
  const auto copy = col_major_or_copy(MatView::of(xr));
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(same_bits(*copy, x));

  const std::vector<double> w = {4.0, 0.25, 0.0};
  const Eigen::VectorXd s = sqrt_col(view(w));
  EXPECT_EQ(s[0], 2.0);
  EXPECT_EQ(s[1], 0.5);
  EXPECT_EQ(s[2], 0.0);
}

TEST(Linalg, FoldSplitSizes) {
  struct Case {
    std::size_t len, k;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {10, 3, {4, 3, 3}}, {2, 3, {1, 1, 0}}, {9, 3, {3, 3, 3}}, {0, 2, {0, 0}}, {5, 1, {5}}, {7, 7, {1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> idx(c.len);
    for (std::size_t i = 0; i < c.len; ++i) idx[i] = 100 - i;  // an arbitrary given order
    const auto folds = fold_split(idx, c.k);
    ASSERT_EQ(folds.size(), c.k);
    std::size_t pos = 0;
    for (std::size_t f = 0; f < c.k; ++f) {
      EXPECT_EQ(folds[f].size(), c.sizes[f]) << c.len << "/" << c.k << " fold " << f;
      for (std::size_t e : folds[f]) EXPECT_EQ(e, idx[pos++]);  // contiguous runs in the given order
    }
    EXPECT_EQ(pos, c.len);
  }
  std::vector<std::size_t> idx = {1, 2};
  EXPECT_THROW(fold_split(idx, 0), Panic);
}

TEST(Linalg, ThinSvdAndEigen) {
  for (auto [m, n] : {std::pair{7, 4}, std::pair{4, 7}, std::pair{40, 30}}) {
    const Eigen::MatrixXd a = gaussian_matrix(m, n, 5);
    const auto svd = thin_svd(MatView::of(a), Par::Parallel);
    ASSERT_TRUE(svd.has_value());
    const Eigen::Index r = std::min(m, n);
    ASSERT_EQ(svd->u.rows(), m);
    ASSERT_EQ(svd->u.cols(), r);
    ASSERT_EQ(svd->v.rows(), n);
    ASSERT_EQ(svd->s.size(), r);
    for (Eigen::Index i = 1; i < r; ++i) EXPECT_GE(svd->s[i - 1], svd->s[i]);
    EXPECT_GE(svd->s[r - 1], 0.0);
    const Eigen::MatrixXd back = svd->u * svd->s.asDiagonal() * svd->v.transpose();
    EXPECT_LT((back - a).norm(), 1e-12 * a.norm());
    EXPECT_LT((svd->u.transpose() * svd->u - Eigen::MatrixXd::Identity(r, r)).norm(), 1e-12);
  }
  Eigen::MatrixXd bad = gaussian_matrix(5, 3, 6);
  bad(2, 1) = kNaN;
  EXPECT_FALSE(thin_svd(MatView::of(bad), Par::Sequential).has_value());
  bad(2, 1) = kInf;
  EXPECT_FALSE(thin_svd(MatView::of(bad), Par::Sequential).has_value());

  const Eigen::MatrixXd g0 = gaussian_matrix(6, 6, 8);
  const Eigen::MatrixXd s = g0 * g0.transpose();
  const auto eig = self_adjoint_eigen(MatView::of(s), Par::Parallel);
  ASSERT_TRUE(eig.has_value());
  for (Eigen::Index i = 1; i < 6; ++i) EXPECT_LE(eig->values[i - 1], eig->values[i]);
  const Eigen::MatrixXd back = eig->vectors * eig->values.asDiagonal() * eig->vectors.transpose();
  EXPECT_LT((back - s).norm(), 1e-12 * s.norm());
  EXPECT_THROW(self_adjoint_eigen(MatView::of(gaussian_matrix(3, 4, 1)), Par::Sequential), Panic);
  // A NaN entry never yields a finite decomposition reported as success.
  Eigen::MatrixXd sn = s;
  sn(1, 1) = kNaN;
  const auto en = self_adjoint_eigen(MatView::of(sn), Par::Sequential);
  if (en) {
    EXPECT_TRUE(en->values.hasNaN());
  }
  const auto e0 = self_adjoint_eigen(MatView::col_major(nullptr, 0, 0), Par::Sequential);
  ASSERT_TRUE(e0.has_value());
  EXPECT_EQ(e0->values.size(), 0);
}

// Above the order where the reduction runs in blocks (one panel step, odd
// orders, orders not multiples of 4 or 32, up to trailing matrices cut in
// eight blocks): the eigenvalues on the pool of 1, 2 and 8 threads have the
// bits of the calling thread alone, and agree with Eigen's solver to
// rounding. The largest alone likewise, and it is the last of them (bit for
// bit under the baseline set, which computes them all).
TEST(Linalg, EigenvaluesOnThePoolKeepTheirBits) {
  for (const Eigen::Index n : {Eigen::Index{131}, Eigen::Index{389}, Eigen::Index{700}}) {
    const Eigen::MatrixXd x = gaussian_matrix(n + 20, n, 9);
    const Eigen::MatrixXd g = x.transpose() * x;
    const auto serial = self_adjoint_eigenvalues(MatView::of(g), Par::Sequential);
    ASSERT_TRUE(serial.has_value());
    const auto serial_max = self_adjoint_largest_eigenvalue(MatView::of(g), Par::Sequential);
    ASSERT_TRUE(serial_max.has_value());
    for (const int threads : {1, 2, 8}) {
      const auto pooled = in_arena(threads, [&] { return self_adjoint_eigenvalues(MatView::of(g), Par::Parallel); });
      ASSERT_TRUE(pooled.has_value());
      EXPECT_TRUE(same_bits(*pooled, *serial)) << "n=" << n << " threads=" << threads;
      const auto pooled_max =
          in_arena(threads, [&] { return self_adjoint_largest_eigenvalue(MatView::of(g), Par::Parallel); });
      ASSERT_TRUE(pooled_max.has_value());
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*pooled_max), std::bit_cast<std::uint64_t>(*serial_max))
          << "n=" << n << " threads=" << threads;
    }
    const Eigen::VectorXd want =
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(g, Eigen::EigenvaluesOnly).eigenvalues();
    const double tol = static_cast<double>(n) * 2.2e-16 * want.cwiseAbs().maxCoeff();
    for (Eigen::Index i = 0; i < want.size(); ++i) EXPECT_NEAR((*serial)[i], want[i], tol) << "n=" << n << " i=" << i;
    const double last = (*serial)[serial->size() - 1];
    if (kernels::gemm::fast_kernels())
      EXPECT_NEAR(*serial_max, want[n - 1], tol) << "n=" << n;
    else
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*serial_max), std::bit_cast<std::uint64_t>(last)) << "n=" << n;
  }
}

TEST(Linalg, LuSolveInPlace) {
  Eigen::MatrixXd a(3, 3);
  a << 0, 2, 1, 1, 1, 0, 3, 0, 1;  // a zero leading entry needs a row swap
  const Eigen::MatrixXd a_before = a;
  Eigen::MatrixXd x_true(3, 2);
  x_true << 1, -2, 0.5, 3, -1, 4;
  Eigen::MatrixXd b = a * x_true;
  lu_solve_in_place(MatView::of(a), b);
  EXPECT_LT((b - x_true).norm(), 1e-14);
  EXPECT_TRUE(same_bits(a, a_before));  // A untouched
  Eigen::VectorXd bv = a * x_true.col(0);
  lu_solve_in_place(MatView::of(a), bv);
  EXPECT_LT((bv - x_true.col(0)).norm(), 1e-14);

  // Singular: no error, non-finite numbers.
  Eigen::MatrixXd sing(2, 2);
  sing << 1, 2, 2, 4;
  Eigen::VectorXd rhs(2);
  rhs << 1, 1;
  lu_solve_in_place(MatView::of(sing), rhs);
  EXPECT_FALSE(std::isfinite(rhs[0]) && std::isfinite(rhs[1]));

  Eigen::MatrixXd wrong(2, 1);
  EXPECT_THROW(lu_solve_in_place(MatView::of(a), wrong), Panic);
  Eigen::MatrixXd rect = gaussian_matrix(2, 3, 1);
  Eigen::MatrixXd b2(2, 1);
  EXPECT_THROW(lu_solve_in_place(MatView::of(rect), b2), Panic);
}

TEST(Linalg, OrthogonalRotation) {
  const Eigen::MatrixXd a = gaussian_matrix(20, 3, 9);
  const auto q = thin_svd(MatView::of(gaussian_matrix(3, 3, 10)), Par::Sequential);
  ASSERT_TRUE(q.has_value());
  const Eigen::MatrixXd r0 = q->u * q->v.transpose();  // an orthogonal 3 x 3
  const Eigen::MatrixXd b = a * r0;
  const Eigen::MatrixXd r = orthogonal_rotation(MatView::of(a), MatView::of(b));
  EXPECT_LT((r - r0).norm(), 1e-12);

  // The inner SVD fails: a k x k matrix of NaN, not the identity.
  Eigen::MatrixXd an = a;
  an(4, 1) = kNaN;
  const Eigen::MatrixXd rn = orthogonal_rotation(MatView::of(an), MatView::of(b));
  ASSERT_EQ(rn.rows(), 3);
  ASSERT_EQ(rn.cols(), 3);
  for (Eigen::Index i = 0; i < rn.size(); ++i) EXPECT_TRUE(std::isnan(rn.data()[i]));
  EXPECT_THROW(orthogonal_rotation(MatView::of(a), MatView::of(gaussian_matrix(20, 2, 1))), Panic);
}

TEST(Linalg, LeverageDiag) {
  const Eigen::MatrixXd x0(5, 0);
  const Eigen::VectorXd h0 = leverage_diag(MatView::of(x0));
  ASSERT_EQ(h0.size(), 5);
  for (Eigen::Index i = 0; i < 5; ++i) {
    EXPECT_EQ(h0[i], 0.0);
    EXPECT_TRUE(std::signbit(h0[i]));
  }
  const Eigen::MatrixXd sq = gaussian_matrix(4, 4, 12);
  const Eigen::VectorXd hs = leverage_diag(MatView::of(sq));
  for (Eigen::Index i = 0; i < 4; ++i) EXPECT_NEAR(hs[i], 1.0, 1e-10);

  const Eigen::MatrixXd x = gaussian_matrix(15, 3, 13);
  const RowMatrixXd xr = x;
  const Eigen::MatrixXd hat = x * (x.transpose() * x).inverse() * x.transpose();
  const Eigen::VectorXd h = leverage_diag(MatView::of(x));
  EXPECT_LT((h - hat.diagonal()).norm(), 1e-12);
  EXPECT_TRUE(same_bits(leverage_diag(MatView::of(xr)), h));
  double sum = 0.0;
  for (Eigen::Index i = 0; i < h.size(); ++i) sum += h[i];
  EXPECT_NEAR(sum, 3.0, 1e-12);

  Eigen::MatrixXd dup(4, 2);
  dup << 1, 2, 2, 4, 3, 6, 4, 8;  // rank one: singular X'X
  const Eigen::VectorXd hd = leverage_diag(MatView::of(dup));
  bool any_nonfinite = false;
  for (Eigen::Index i = 0; i < hd.size(); ++i) any_nonfinite = any_nonfinite || !std::isfinite(hd[i]);
  EXPECT_TRUE(any_nonfinite);
}

TEST(Linalg, StableRank) {
  EXPECT_EQ(stable_rank(MatView::col_major(nullptr, 0, 5)), 0.0);
  EXPECT_EQ(stable_rank(MatView::col_major(nullptr, 5, 0)), 0.0);
  EXPECT_EQ(stable_rank(MatView::of(Eigen::MatrixXd(Eigen::MatrixXd::Zero(3, 4)))), 0.0);
  Eigen::MatrixXd nan = gaussian_matrix(4, 3, 1);
  nan(1, 1) = kNaN;
  EXPECT_TRUE(std::isnan(stable_rank(MatView::of(nan))));
  nan(1, 1) = kInf;
  EXPECT_TRUE(std::isnan(stable_rank(MatView::of(nan))));

  // Rank one, in both orientations (both Gram sides).
  const Eigen::VectorXd u = gaussian_matrix(6, 1, 2).col(0), v = gaussian_matrix(9, 1, 3).col(0);
  const Eigen::MatrixXd r1 = u * v.transpose();
  EXPECT_NEAR(stable_rank(MatView::of(r1)), 1.0, 1e-12);
  const Eigen::MatrixXd r1t = r1.transpose();
  EXPECT_NEAR(stable_rank(MatView::of(r1t)), 1.0, 1e-12);
  EXPECT_NEAR(stable_rank(MatView::of(Eigen::MatrixXd(Eigen::MatrixXd::Identity(5, 5)))), 5.0, 1e-12);

  // Larger than the parallel threshold: the same bits in pools of 1 and 8.
  const Eigen::MatrixXd big = gaussian_matrix(400, 120, 4);
  const double s1 = in_arena(1, [&] { return stable_rank(MatView::of(big)); });
  const double s8 = in_arena(8, [&] { return stable_rank(MatView::of(big)); });
  EXPECT_EQ(std::bit_cast<std::uint64_t>(s1), std::bit_cast<std::uint64_t>(s8));
  const Eigen::MatrixXd g = big.transpose() * big;
  const Eigen::VectorXd ev = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(g).eigenvalues();
  EXPECT_NEAR(s1, g.trace() / ev[ev.size() - 1], 1e-10 * s1);

  EXPECT_EQ(stable_rank_from_gram(MatView::col_major(nullptr, 0, 0)), 0.0);
  Eigen::MatrixXd neg = -Eigen::MatrixXd::Identity(3, 3);
  EXPECT_EQ(stable_rank_from_gram(MatView::of(neg)), 0.0);  // largest eigenvalue not positive
}

TEST(Linalg, Norms) {
  struct Case {
    const char* name;
    std::vector<double> v;
    double norm;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0.0},
      {"3-4-5", {3.0, -4.0}, 5.0},
      {"zeros", {0.0, -0.0}, 0.0},
      {"huge", {1e300, 1e300}, std::sqrt(2.0) * 1e300},
      {"near max", {1.5e308, 1.5e308}, kInf},  // the true norm exceeds the largest double
      {"tiny", {3e-320, 4e-320}, 5e-320},
      {"inf", {1.0, -kInf}, kInf},
      {"nan", {kInf, kNaN, 1.0}, kNaN},
  };
  for (const Case& c : cases) {
    const double got = norm2(view(c.v));
    if (std::isnan(c.norm))
      EXPECT_TRUE(std::isnan(got)) << c.name;
    else if (std::isinf(c.norm))
      EXPECT_EQ(got, c.norm) << c.name;
    else
      EXPECT_NEAR(got, c.norm, 1e-15 * c.norm + 1e-323) << c.name;
  }
  EXPECT_EQ(norm2(view({1e200, 1e200})) , std::sqrt(2.0) * 1e200);
  EXPECT_EQ(squared_norm(view({3.0, 4.0})), 25.0);
  EXPECT_EQ(squared_norm(view({})), 0.0);
  // Frobenius norm of a strided view visits only the viewed entries.
  Eigen::MatrixXd m(2, 4);
  m << 3, 100, 0, 100, 4, 100, 12, 100;
  const MatView every_other{m.data(), 2, 2, 1, 4};
  EXPECT_EQ(fro_norm(every_other), 13.0);
  EXPECT_EQ(fro_norm(MatView::col_major(nullptr, 0, 3)), 0.0);
}

TEST(Linalg, MagnitudeOrder) {
  // |x| descending, NaN above +inf, ties by lower index, -0.0 equal to +0.0.
  const std::vector<double> v = {1.0, -kInf, 2.0, kNaN, -2.0, 0.0, -0.0, kNaN, 1.0};
  const std::vector<std::size_t> all = top_k_by_magnitude(view(v), 100);
  const std::vector<std::size_t> expect = {3, 7, 1, 2, 4, 0, 8, 5, 6};
  EXPECT_EQ(all, expect);
  for (std::size_t k = 0; k <= v.size(); ++k) {
    const auto top = top_k_by_magnitude(view(v), k);
    EXPECT_EQ(top, std::vector<std::size_t>(expect.begin(), expect.begin() + static_cast<std::ptrdiff_t>(k))) << k;
  }
  EXPECT_TRUE(magnitude_before(kNaN, 5, kInf, 0));
  EXPECT_FALSE(magnitude_before(kNaN, 5, kNaN, 4));
  EXPECT_TRUE(magnitude_before(-3.0, 1, 3.0, 2));
  EXPECT_FALSE(magnitude_before(0.0, 2, -0.0, 1));

  // Many NaN and ties in a long vector: no undefined behaviour, a strict order.
  std::vector<double> big(5000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = (i % 7 == 0) ? kNaN : static_cast<double>(i % 13) - 6.0;
  const auto top = top_k_by_magnitude(view(big), 1000);
  for (std::size_t a = 1; a < top.size(); ++a)
    EXPECT_TRUE(magnitude_before(big[top[a - 1]], top[a - 1], big[top[a]], top[a]));
}

TEST(MatMulAcc, AddsTheProductOnTheProductPartitionAndColumnBlocksView) {
  // Large enough for several blocks; the accumulated product equals the
  // plain product added to the start value, bit for bit in each block.
  Eigen::MatrixXd a = Eigen::MatrixXd::Random(300, 200), b = Eigen::MatrixXd::Random(200, 150);
  Eigen::MatrixXd start = Eigen::MatrixXd::Random(300, 150);
  Eigen::MatrixXd acc = start;
  zarnet::linalg::mat_mul_acc(acc, zarnet::MatView::of(a), zarnet::MatView::of(b), zarnet::linalg::Par::Parallel);
  Eigen::MatrixXd seq = start;
  zarnet::linalg::mat_mul_acc(seq, zarnet::MatView::of(a), zarnet::MatView::of(b), zarnet::linalg::Par::Sequential);
  EXPECT_EQ(acc, seq);
  const Eigen::MatrixXd plain = zarnet::linalg::mat_mul(zarnet::MatView::of(a), zarnet::MatView::of(b),
                                                        zarnet::linalg::Par::Sequential);
  EXPECT_LT((acc - start - plain).cwiseAbs().maxCoeff(), 1e-12);
  const zarnet::MatView blk = zarnet::MatView::of(a).col_block(10, 5);
  EXPECT_EQ(blk.cols, 5u);
  EXPECT_EQ(blk(3, 2), a(3, 12));
  EXPECT_EQ(zarnet::MatView::of(a).col_block(200, 0).cols, 0u);
  EXPECT_THROW(zarnet::MatView::of(a).col_block(199, 2), zarnet::Panic);
}

// Under the AVX2 + FMA kernel set a product's entries do not depend on how it
// is cut: columns taken in chunks of 1..9 (as a memory budget cuts them), rows
// taken in chunks, row-major and transposed operands all give the bits of the
// whole product; Gram forms give the bits of the full product, exactly
// symmetric, and the lower-triangle form leaves the strict upper triangle.
TEST(Linalg, ProductBitsDoNotDependOnTheCutUnderTheFastKernels) {
  if (!gram_lower_available()) GTEST_SKIP() << "baseline kernel set: Eigen's own shape rules";
  const Eigen::MatrixXd a = gaussian_matrix(301, 257, 41);
  const Eigen::MatrixXd b = gaussian_matrix(257, 203, 42);
  const RowMatrixXd ar = a;
  const Eigen::MatrixXd whole = mat_mul(MatView::of(a), MatView::of(b), Par::Parallel);
  EXPECT_TRUE(same_bits(mat_mul(MatView::of(ar), MatView::of(b), Par::Parallel), whole));
  for (std::size_t w = 1; w <= 9; ++w)
    for (std::size_t c0 = 0; c0 + w <= 203; c0 += 37) {
      const Eigen::MatrixXd part = mat_mul(MatView::of(a), MatView::of(b).col_block(c0, w), Par::Parallel);
      ASSERT_TRUE(same_bits(part, whole.middleCols(static_cast<Eigen::Index>(c0), static_cast<Eigen::Index>(w))))
          << "columns " << c0 << " + " << w;
    }
  for (Eigen::Index h : {1, 7, 13, 120}) {
    const Eigen::MatrixXd rows = a.middleRows(50, h);
    ASSERT_TRUE(same_bits(mat_mul(MatView::of(rows), MatView::of(b), Par::Parallel), whole.middleRows(50, h))) << h;
  }
  const Eigen::MatrixXd bt = b.transpose();
  const Eigen::MatrixXd full = mat_mul(transpose(MatView::of(bt)), MatView::of(bt), Par::Parallel);
  const Eigen::MatrixXd g = gram(MatView::of(bt), Par::Parallel);
  EXPECT_TRUE(same_bits(g, full));
  EXPECT_TRUE(same_bits(g, Eigen::MatrixXd(g.transpose())));
  Eigen::MatrixXd lower = Eigen::MatrixXd::Constant(257, 257, kNaN);
  lower.triangularView<Eigen::Lower>().setZero();
  gram_lower_acc(lower, MatView::of(bt), Par::Parallel);
  for (Eigen::Index j = 0; j < 257; ++j)
    for (Eigen::Index i = 0; i < 257; ++i) {
      if (i >= j)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(lower(i, j)), std::bit_cast<std::uint64_t>(full(i, j)));
      else
        ASSERT_TRUE(std::isnan(lower(i, j)));
    }
  Eigen::MatrixXd acc = full;
  gram_acc(acc, MatView::of(bt), Par::Parallel);
  Eigen::MatrixXd acc_full = full;
  mat_mul_acc(acc_full, transpose(MatView::of(bt)), MatView::of(bt), Par::Parallel);
  EXPECT_TRUE(same_bits(acc, acc_full));
}

// The finiteness scan, serial and in parallel chunks, for every layout: one
// NaN or infinity anywhere (first entry, the eight-lane tail, a later chunk,
// the last entry) makes it false; negative zeros and huge values do not.
TEST(Linalg, AllFiniteFindsEveryNonFiniteEntry) {
  const std::size_t n = 300, p = 301;  // more than one chunk of either layout
  Eigen::MatrixXd x = gaussian_matrix(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p), 61);
  x(0, 1) = -0.0;
  x(5, 2) = 1.7e308;
  struct Spot {
    std::size_t i, j;
  };
  const Spot spots[] = {{0, 0}, {299, 0}, {297, 150}, {150, 300}, {299, 300}};
  for (double bad : {kNaN, kInf, -kInf}) {
    for (const Spot& at : spots) {
      Eigen::MatrixXd y = x;
      const RowMatrixXd yr0 = x;
      EXPECT_TRUE(linalg::all_finite_par(MatView::of(yr0), Par::Parallel));
      y(static_cast<Eigen::Index>(at.i), static_cast<Eigen::Index>(at.j)) = bad;
      const RowMatrixXd yr = y;
      const MatView views[] = {MatView::of(y), MatView::of(yr), MatView::of(y).col_block(at.j, 1),
                               MatView{y.data() + at.i, 1, p, 1, static_cast<std::ptrdiff_t>(n)}};
      for (const MatView& v : views) {
        EXPECT_FALSE(zarnet::all_finite(v)) << at.i << ", " << at.j;
        EXPECT_FALSE(in_arena(3, [&] { return linalg::all_finite_par(v, Par::Parallel); })) << at.i << ", " << at.j;
        EXPECT_FALSE(linalg::all_finite_par(v, Par::Sequential)) << at.i << ", " << at.j;
      }
    }
  }
  EXPECT_TRUE(linalg::all_finite_par(MatView::of(x), Par::Parallel));
  EXPECT_TRUE(zarnet::all_finite(MatView::of(x)));
  EXPECT_TRUE(linalg::all_finite_par(MatView{x.data(), 0, 0, 1, 0}, Par::Parallel));
}

// The row strips of the lower-triangle Gram: they cover [0, c) in order,
// start at whole register panels (or at c, empty), and none holds much more than its share
// of the triangle (the slowest strip bounds the parallel time).
TEST(Par, TriangleStripsCoverTheRowsInBalancedParts) {
  const std::size_t panel = static_cast<std::size_t>(kernels::gemm::kRowPanel);
  for (std::size_t c : {1, 11, 12, 13, 30, 200, 257, 500, 2000})
    for (std::size_t nb : {2, 3, 8}) {
      std::size_t next = 0;
      double largest = 0.0;
      for (std::size_t b = 0; b < nb; ++b) {
        const auto [lo, hi] = par::triangle_strip(c, nb, b);
        ASSERT_EQ(lo, next) << c << " " << nb << " " << b;
        ASSERT_LE(lo, hi);
        ASSERT_TRUE(lo % panel == 0 || lo == c) << c << " " << nb << " " << b;
        next = hi;
        largest = std::max(largest, (static_cast<double>(hi) * hi - static_cast<double>(lo) * lo) / 2.0);
      }
      ASSERT_EQ(next, c) << c << " " << nb;
      const double share = static_cast<double>(c) * static_cast<double>(c) / 2.0 / static_cast<double>(nb);
      // Rounding to panels moves a boundary by half a panel at most.
      if (c >= 40 * panel) EXPECT_LE(largest, 1.25 * share) << c << " " << nb;
    }
}

// Under the fast kernels the lower-triangle Gram of a few columns over a long
// inner dimension (more strips than register panels, some strips empty)
// has the bits of the full product at every thread count.
TEST(Linalg, GramLowerOfFewColumnsEqualsTheFullProduct) {
  if (!gram_lower_available()) GTEST_SKIP() << "baseline kernel set: Eigen's own shape rules";
  for (Eigen::Index c : {5, 30, 200}) {
    const Eigen::MatrixXd f = gaussian_matrix(20000 / c * 10, c, 70 + static_cast<std::uint64_t>(c));
    const Eigen::MatrixXd full = mat_mul(transpose(MatView::of(f)), MatView::of(f), Par::Parallel);
    for (int threads : {1, 4}) {
      Eigen::MatrixXd lower = Eigen::MatrixXd::Zero(c, c);
      in_arena(threads, [&] {
        gram_lower_acc(lower, MatView::of(f), Par::Parallel);
        return 0;
      });
      for (Eigen::Index j = 0; j < c; ++j)
        for (Eigen::Index i = j; i < c; ++i)
          ASSERT_TRUE(same_bits(lower(i, j), full(i, j))) << c << " (" << i << ", " << j << ")";
    }
  }
}
