// The k = 1 sample-space route of the cross-validated permutation test
// against the refitting routes on the same folds and columns.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/signal_fixtures.h"
#include "common/bits.h"
#include "cv_fold.h"
#include "dual_route.h"
#include "resample.h"
#include "signal_test/raw_perm.h"
#include "stream.h"

using namespace zarnet;
using namespace zarnet::dual_route;
using cv_fold::FoldContribution;
using signal_test::FoldResult;
using signal_test::RawPermRoute;
using zarnet::error::Kind;

namespace {

using zarnet_test::same_bits;

// Contiguous folds of near-equal size (the first n % k one row longer).
std::vector<std::vector<std::size_t>> folds_of(std::size_t n, std::size_t k) {
  std::vector<std::vector<std::size_t>> f(k);
  std::size_t row = 0;
  for (std::size_t a = 0; a < k; ++a) {
    const std::size_t len = n / k + (a < n % k ? 1 : 0);
    for (std::size_t i = 0; i < len; ++i) f[a].push_back(row++);
  }
  return f;
}

MatrixXd columns_matrix(const resample::Columns& cols, std::size_t n) {
  MatrixXd y(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(cols.count()));
  for (std::size_t j = 0; j < cols.count(); ++j) y.col(static_cast<Eigen::Index>(j)) = cols.column(j);
  return y;
}

struct Fixture {
  std::string name;
  MatrixXd x;
  VectorXd y;
  std::size_t n_folds;
  bool expect_pending;  // the observed column must be pending in some fold
  bool gram_p = true;   // also compare the Gram route (p x p Gram per fold)
};

// The fixtures the certificates exist for, plus plain data.
std::vector<Fixture> fixtures() {
  std::vector<Fixture> out;
  {
    MatrixXd x = zarnet_test::gaussian(40, 120, 1);
    VectorXd y = x.col(0) + 0.5 * x.col(1) + 0.3 * zarnet_test::gaussian(40, 1, 2).col(0);
    out.push_back({"signal", x, y, 4, false});
  }
  {
    // Rows in identical pairs, folds of whole pairs, and a response of +d, -d
    // on each pair: on every fold's training rows y is centred exactly and
    // X'y is zero up to rounding.
    const MatrixXd half = zarnet_test::gaussian(20, 30, 3);
    MatrixXd x(40, 30);
    VectorXd y(40);
    for (int i = 0; i < 20; ++i) {
      x.row(2 * i) = half.row(i);
      x.row(2 * i + 1) = half.row(i);
      y[2 * i] = 1.0 + (i % 3);
      y[2 * i + 1] = -y[2 * i];
    }
    out.push_back({"y orthogonal to X", x, y, 4, true});
  }
  {
    MatrixXd x = zarnet_test::gaussian(40, 60, 4);
    x.col(0) *= 1e150;
    x.col(1) *= 1e-150;
    VectorXd y = x.col(0) / 1e150 + x.col(1) * 1e150 + 0.5 * zarnet_test::gaussian(40, 1, 5).col(0);
    out.push_back({"columns at 1e150 and 1e-150", x, y, 5, false});
  }
  {
    MatrixXd x = zarnet_test::gaussian(30, 50, 6);
    for (int j = 1; j < 50; j += 2) x.col(j) = x.col(0);
    VectorXd y = x.col(0) + 0.2 * zarnet_test::gaussian(30, 1, 7).col(0);
    out.push_back({"duplicated columns", x, y, 3, false});
  }
  {
    MatrixXd x = zarnet_test::gaussian(24, 40, 8);
    out.push_back({"constant response", x, VectorXd::Constant(24, 3.0), 4, false});
  }
  {
    // Tiny training values next to one huge value overflow on standardizing
    // the fold that validates row 0: that fold fails whole on both routes.
    MatrixXd x = zarnet_test::gaussian(40, 30, 9);
    for (int i = 0; i < 40; ++i) x(i, 2) = 1e-300 * (1.0 + 0.01 * i);
    x(0, 2) = 1e300;
    VectorXd y = x.col(0) + zarnet_test::gaussian(40, 1, 10).col(0);
    out.push_back({"overflow in one fold", x, y, 4, false});
  }
  {
    // 100 training rows stream X in blocks of 2,616 columns: two blocks.
    MatrixXd x = zarnet_test::gaussian(125, 2700, 15);
    VectorXd y = x.col(0) - x.col(2650) + 0.5 * zarnet_test::gaussian(125, 1, 16).col(0);
    out.push_back({"two column blocks", x, y, 5, false, false});
  }
  return out;
}

}  // namespace

// Every cell of the sample-space route is either certified, and then agrees
// with the primal refit to 1e-10 of SST, or pending, and then holds the
// refit's bits; the Gram route (k 1) agrees the same way, and all three pool
// to the same p-value.
TEST(CvColumns, CertifiedOrPendingNeverAnotherValue) {
  const std::vector<std::uint64_t> seeds{21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
  ASSERT_EQ(stream::stream_block_width(100), 2616u);  // the two-block fixture streams two blocks
  for (const Fixture& fx : fixtures()) {
    SCOPED_TRACE(fx.name);
    const std::size_t n = static_cast<std::size_t>(fx.x.rows());
    const auto folds = folds_of(n, fx.n_folds);
    const resample::Columns cols{as_view(fx.y), seeds};
    const MatrixXd ymat = columns_matrix(cols, n);
    const CvPendingGrid first = pls1_cv_fold_pass(MatView::of(fx.x), MatView::of(ymat), folds);
    const CvGrid grid = pls1_cv_r2_columns(MatView::of(fx.x), MatView::of(ymat), folds);
    ASSERT_EQ(first.size(), folds.size());
    ASSERT_EQ(grid.size(), folds.size());

    signal_test::MethodData data;
    data.x = MatView::of(fx.x);
    data.y = as_view(fx.y);
    data.k = 1;
    std::vector<FoldResult> primal, gram, dual;
    std::size_t pending_obs = 0, certified = 0;
    for (std::size_t a = 0; a < folds.size(); ++a) {
      primal.push_back(signal_test::pooled_cv_r2_columns(RawPermRoute::Primal, data, folds, cols, a));
      gram.push_back(fx.gram_p ? signal_test::pooled_cv_r2_columns(RawPermRoute::GramP, data, folds, cols, a)
                               : primal.back());
      dual.emplace_back(grid[a]);
      ASSERT_EQ(grid[a].size(), cols.count());
      if (!primal[a]) {
        // The fold failed whole: every dual cell carries the same error.
        EXPECT_FALSE(gram[a]);
        for (const CvCell& c : grid[a]) {
          ASSERT_FALSE(c);
          EXPECT_EQ(c.error().kind(), primal[a].error().kind());
        }
        continue;
      }
      for (std::size_t j = 0; j < cols.count(); ++j) {
        const CvCell& d = grid[a][j];
        const auto& p = (*primal[a])[j];
        const auto& g = (*gram[a])[j];
        ASSERT_TRUE(d && p && g) << a << " " << j;
        EXPECT_EQ(d->sst, p->sst);
        EXPECT_LE(std::fabs(g->sse - p->sse), 1e-10 * p->sst) << a << " " << j;
        if (!first[a][j]) {
          pending_obs += j == 0 ? 1 : 0;
          EXPECT_TRUE(same_bits(d->sse, p->sse)) << a << " " << j;
        } else {
          ++certified;
          EXPECT_LE(std::fabs(d->sse - p->sse), 1e-10 * p->sst) << a << " " << j << " " << d->sse << " " << p->sse;
        }
      }
    }
    if (fx.expect_pending) {
      EXPECT_GT(pending_obs, 0u);
    }
    EXPECT_GT(certified, 0u);

    const std::size_t n_cols = cols.count();
    auto pd = signal_test::pool_cv_r2(dual, n_cols);
    auto pp = signal_test::pool_cv_r2(primal, n_cols);
    auto pg = signal_test::pool_cv_r2(gram, n_cols);
    ASSERT_EQ(bool(pd), bool(pp));
    ASSERT_EQ(bool(pg), bool(pp));
    if (!pp) {
      EXPECT_EQ(pd.error().kind(), pp.error().kind());
      continue;
    }
    EXPECT_EQ(pd->pvalue, pp->pvalue);
    EXPECT_EQ(pg->pvalue, pp->pvalue);
    EXPECT_NEAR(pd->statistic, pp->statistic, 1e-10);
  }
}

// A cell made pending by hand is refitted to the primal route's exact bits;
// every other cell keeps its bits through the pending pass.
TEST(CvColumns, ForcedPendingCellsTakeTheRefitBits) {
  const MatrixXd x = zarnet_test::gaussian(36, 90, 11);
  const VectorXd y = x.col(3) - x.col(4) + zarnet_test::gaussian(36, 1, 12).col(0);
  // 53 columns: about 17 pending per fold, more than one group of refits.
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t s = 5; s < 57; ++s) seeds.push_back(s);
  const resample::Columns cols{as_view(y), seeds};
  const MatrixXd ymat = columns_matrix(cols, 36);
  const auto folds = folds_of(36, 5);
  CvPendingGrid g = pls1_cv_fold_pass(MatView::of(x), MatView::of(ymat), folds);
  const CvPendingGrid before = g;
  for (std::size_t a = 0; a < g.size(); ++a) {
    for (std::size_t j = 0; j < g[a].size(); ++j) {
      ASSERT_TRUE(g[a][j] && *g[a][j]) << a << " " << j;  // plain data: all certified
      if ((a + j) % 3 == 0) g[a][j].reset();
    }
  }
  const CvGrid filled = pls1_cv_fill_pending(MatView::of(x), MatView::of(ymat), folds, g);
  for (std::size_t a = 0; a < folds.size(); ++a) {
    const auto fold = cv_fold::prepare_cv_fold(MatView::of(x), folds, std::nullopt, a);
    ASSERT_TRUE(fold);
    for (std::size_t j = 0; j < cols.count(); ++j) {
      const CvCell& c = filled[a][j];
      ASSERT_TRUE(c);
      const VectorXd col = ymat.col(static_cast<Eigen::Index>(j));
      const FoldContribution want = (a + j) % 3 == 0
                                        ? *cv_fold::cv_fold_contribution(*fold, as_view(col), 1, std::nullopt)
                                        : **before[a][j];
      EXPECT_TRUE(same_bits(c->sse, want.sse) && same_bits(c->sst, want.sst)) << a << " " << j;
    }
  }
}

// The whole test on the Dual route against the refitting routes on the same
// draws; the route the test picks for a wide k = 1 shape is the Dual one.
TEST(CvColumns, RawPermDualMatchesTheRefittingRoutes) {
  const MatrixXd x = zarnet_test::gaussian(50, 150, 13);
  const VectorXd y = 0.4 * x.col(0) + zarnet_test::gaussian(50, 1, 14).col(0);
  signal_test::MethodData data;
  data.x = MatView::of(x);
  data.y = as_view(y);
  data.k = 1;
  rng::Rng r(8);
  const signal_test::RawPermDraws d = signal_test::raw_perm_draws(50, 5, 99, r);
  const resample::Columns cols{as_view(y), d.seeds};
  auto dual = signal_test::raw_perm_dual(data, d.folds, cols);
  ASSERT_TRUE(dual);
  for (RawPermRoute route : {RawPermRoute::Primal, RawPermRoute::GramP}) {
    auto other = signal_test::raw_perm_refit(route, data, d.folds, cols);
    ASSERT_TRUE(other);
    EXPECT_EQ(dual->pvalue, other->pvalue);
    EXPECT_NEAR(dual->statistic, other->statistic, 1e-10);
    for (std::size_t j = 0; j < dual->r2.size(); ++j) EXPECT_NEAR(dual->r2[j], other->r2[j], 1e-10) << j;
  }
  // run_raw_perm takes the Dual route here (c1 p = 15,000 > 250 * 40).
  rng::Rng r2(8);
  auto run = signal_test::run_raw_perm(data, 99, 5, r2);
  ASSERT_TRUE(run);
  EXPECT_TRUE(same_bits(run->statistic, dual->statistic));
  EXPECT_EQ(run->pvalue, dual->pvalue);
}

// A validation value near the top of the double range stays finite once
// standardized, but K_te y sums its products with the training rows and
// overflows (to inf, or NaN from inf - inf), where the refit's X_te beta
// stays finite and only its square overflows. Those cells are the refit's:
// the fold validating that row holds the primal bits, and the pooled test
// ends as on the primal route instead of counting the permuted columns as
// failed fits.
TEST(CvColumns, OverflowingValidationProductIsPending) {
  MatrixXd x = zarnet_test::gaussian(40, 200, 5);
  const VectorXd y = x.col(5) + zarnet_test::gaussian(40, 1, 6).col(0);
  x(0, 5) = 1e308;
  const std::vector<std::uint64_t> seeds{1, 2, 3};
  const resample::Columns cols{as_view(y), seeds};
  const MatrixXd ymat = columns_matrix(cols, 40);
  const auto folds = folds_of(40, 5);
  const CvGrid grid = pls1_cv_r2_columns(MatView::of(x), MatView::of(ymat), folds);
  signal_test::MethodData data;
  data.x = MatView::of(x);
  data.y = as_view(y);
  data.k = 1;
  std::vector<FoldResult> primal, dual;
  for (std::size_t a = 0; a < folds.size(); ++a) {
    primal.push_back(signal_test::pooled_cv_r2_columns(RawPermRoute::Primal, data, folds, cols, a));
    dual.emplace_back(grid[a]);
    ASSERT_TRUE(primal[a]);
  }
  // Fold 0 validates row 0: every refit SSE there overflows to inf.
  for (std::size_t j = 0; j < cols.count(); ++j) {
    ASSERT_TRUE(grid[0][j] && (*primal[0])[j]);
    EXPECT_EQ((*primal[0])[j]->sse, std::numeric_limits<double>::infinity()) << j;
    EXPECT_TRUE(same_bits(grid[0][j]->sse, (*primal[0])[j]->sse)) << j << " " << grid[0][j]->sse;
  }
  auto pd = signal_test::pool_cv_r2(dual, cols.count());
  auto pp = signal_test::pool_cv_r2(primal, cols.count());
  ASSERT_TRUE(pp);
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->pvalue, pp->pvalue);
  EXPECT_TRUE(same_bits(pd->statistic, pp->statistic));
}
