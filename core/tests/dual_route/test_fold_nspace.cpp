// The n-space route of one cross-validation fold against its primal refit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "common/signal_fixtures.h"
#include "cv_fold.h"
#include "dual_route/multi_k.h"

using namespace zarnet;
using namespace zarnet::dual_route::multi_k;
using cv_fold::CvFold;
using cv_fold::FoldContribution;
using zarnet::error::Kind;

namespace {

// Row i goes to fold floor(i * k / n), so the folds are contiguous and their sizes differ by at
// most one. For example, n = 30 and k = 5 put rows 0 to 5 in fold 0, since 5 * 5 / 30 is 0 and 6 *
// 5 / 30 is 1.
std::vector<std::vector<std::size_t>> folds_of(std::size_t n, std::size_t k) {
  std::vector<std::vector<std::size_t>> f(k);
  for (std::size_t i = 0; i < n; ++i) f[i * k / n].push_back(i);
  return f;
}

}  // namespace

// The n-space route of every fold must give the refit's SST bit for bit and its SSE to 1e-10 of
// SST. This is checked on one wide shape, one moderately wide shape and one narrow shape (p = 8),
// with k from 1 to 3.
TEST(FoldNspace, AgreesWithPrimalOrFallsBackToItsBits) {
  struct Case {
    int n, p;
    unsigned seed;
  };
  // Counts the column and k pairs the kernel itself fitted, so the agreement cannot pass only
  // because every pair fell back to the primal refit.
  std::size_t fitted = 0;
  for (const Case c : {Case{30, 200, 1}, Case{40, 60, 2}, Case{25, 8, 3}}) {
    const MatrixXd x = zarnet_test::gaussian(c.n, c.p, c.seed);
    MatrixXd cols(c.n, 3);
    // Column 0 tracks feature 0 plus noise, column 1 is pure noise, and column 2 is an exact
    // difference of two features.
    cols.col(0) = x.col(0) + 0.3 * zarnet_test::gaussian(c.n, 1, c.seed + 10).col(0);
    cols.col(1) = zarnet_test::gaussian(c.n, 1, c.seed + 20).col(0);
    cols.col(2) = x.col(1) - x.col(2);
    const auto folds = folds_of(static_cast<std::size_t>(c.n), 5);
    for (std::size_t a = 0; a < folds.size(); ++a) {
      auto f = cv_fold::prepare_cv_fold(MatView::of(x), folds, std::nullopt, a);
      ASSERT_TRUE(f);
      // Built once per fold and shared by all three columns and every k.
      const NspaceFold nf(*f, linalg::Par::Parallel);
      // The rounding bounds' norm is that of the training block.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(nf.gram.frob),
                std::bit_cast<std::uint64_t>(linalg::fro_norm(MatView::of(f->x_train))));
      for (int j = 0; j < 3; ++j) {
        const VectorXd col = cols.col(j);
        for (std::uint64_t k : {1u, 2u, 3u}) {
          auto r = fold_column_nspace(*f, nf, as_view(col), k);
          const cv_fold::CvTargets t = cv_fold::cv_fold_targets(*f, as_view(col));
          // Runs the kernel directly on the fold's training targets to learn whether this pair
          // took the kernel or the fallback. There are 3 cases * 5 folds * 3 columns * 3 values of
          // k = 135 pairs.
          fitted += nspace_kernel_cols(nf.gram, MatView::col_major(t.train.data(), f->train.size(), 1), k)[0].is_fitted() ? 1 : 0;
          auto q = cv_fold::cv_fold_contribution(*f, as_view(col), k, std::nullopt);
          ASSERT_TRUE(r && q);
          EXPECT_EQ(r->sst, q->sst);
          EXPECT_LE(std::fabs(r->sse - q->sse), 1e-10 * q->sst) << c.n << " " << c.p << " " << j << " " << k;
        }
      }
      // k out of the kernel's range is the primal refit, bit for bit.
      const VectorXd col = cols.col(0);
      // k equal to the training row count is past the kernel's range. The check is skipped when
      // that exceeds p, as for n = 25 (20 training rows > p = 8).
      const std::uint64_t k_big = f->train.size();
      if (k_big <= static_cast<std::uint64_t>(c.p)) {
        auto r = fold_column_nspace(*f, nf, as_view(col), k_big);
        auto q = cv_fold::cv_fold_contribution(*f, as_view(col), k_big, std::nullopt);
        ASSERT_TRUE(r && q);
        EXPECT_EQ(r->sse, q->sse);
        EXPECT_EQ(r->sst, q->sst);
      }
    }
  }
  EXPECT_GT(fitted, 60u);  // of 135: the comparison exercises the kernel
}

TEST(FoldNspace, ZeroResponseAndErrors) {
  const MatrixXd x = zarnet_test::gaussian(20, 50, 4);
  const auto folds = folds_of(20, 4);
  auto f = cv_fold::prepare_cv_fold(MatView::of(x), folds, std::nullopt, 0);
  ASSERT_TRUE(f);
  const NspaceFold nf(*f, linalg::Par::Sequential);
  // Zero on the training rows: zero predictions, SSE = sum of the squared
  // validation targets (training mean 0, scale 1).
  VectorXd col = VectorXd::Zero(20);
  for (std::size_t i : folds[0]) col[static_cast<Eigen::Index>(i)] = 1.0 + static_cast<double>(i);
  auto r = fold_column_nspace(*f, nf, as_view(col), 2);
  ASSERT_TRUE(r);
  double sse = 0.0;
  for (std::size_t i : folds[0]) sse += col[static_cast<Eigen::Index>(i)] * col[static_cast<Eigen::Index>(i)];
  EXPECT_DOUBLE_EQ(r->sse, sse);
  // The validation rows of fold 0 are rows 0 to 4, holding 1 to 5. SSE is 1 + 4 + 9 + 16 + 25 =
  // 55, and SST is 4 + 1 + 0 + 1 + 4 = 10.
  EXPECT_DOUBLE_EQ(r->sst, 10.0);  // 1..5 about their mean 3
  // A non-finite training value: the primal fallback's error.
  col[10] = NAN;
  auto e = fold_column_nspace(*f, nf, as_view(col), 1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), Kind::NonFiniteInput);
}
