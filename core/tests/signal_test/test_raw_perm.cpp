// Pooling of per-fold contributions into the pooled cross-validated R² test.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <utility>
#include <limits>
#include <random>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "common/data.h"
#include "common/route_oracle.h"
#include "common/sweep.h"
#include "signal_test/raw_perm.h"
#include "signal_test/split_exact.h"

using namespace zarnet;
using namespace zarnet::signal_test;
using zarnet::error::Kind;

namespace {

// ok wraps an SSE and an SST into a successful fold contribution; bad yields an error of kind
// KExceedsMax, which these tests use to mark a failed column.
Result<cv_fold::FoldContribution> ok(double sse, double sst) { return cv_fold::FoldContribution{sse, sst}; }
Result<cv_fold::FoldContribution> bad() { return Err(ZarnetError::k_exceeds_max(3, 2)); }

}  // namespace

// Each FoldResult is one fold's row of per-column contributions. pool_cv_r2 sums a column's SSE
// and SST over the folds and takes R² = 1 - SSE / SST. Column 0 is the observed fit and the later
// columns are permuted fits.
TEST(RawPermPool, PoolsInFoldOrder) {
  // Column 0: (2 + 1) / (10 + 10) -> 0.85; column 1: 0.5; column 2: SST 0 -> 0;
  // column 3 fails in fold 1 (its later fold is dropped); column 4: 0.9.
  std::vector<FoldResult> folds;
  folds.push_back(std::vector<Result<cv_fold::FoldContribution>>{ok(2, 10), ok(5, 4), ok(1, 0), ok(1, 1), ok(1, 10)});
  folds.push_back(std::vector<Result<cv_fold::FoldContribution>>{ok(1, 10), ok(0, 6), ok(1, 0), bad(), ok(1, 10)});
  // The permuted columns 1..4 hold 0.5, 0, NaN and 0.9, and two of them reach 0.85, so p = (1 + 2)
  // / (4 + 1).
  auto r = pool_cv_r2(folds, 5);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->r2[0], 0.85);
  EXPECT_DOUBLE_EQ(r->r2[1], 0.5);
  // A pooled SST of zero gives exactly 0, not NaN and not an error.
  EXPECT_EQ(r->r2[2], 0.0);
  EXPECT_TRUE(std::isnan(r->r2[3]));
  EXPECT_DOUBLE_EQ(r->r2[4], 0.9);
  EXPECT_EQ(r->statistic, r->r2[0]);
  EXPECT_DOUBLE_EQ(r->pvalue, 3.0 / 5.0);  // the NaN and 0.9 exceed
}

TEST(RawPermPool, DegenerateNullAndErrorsInOrder) {
  // grid builds a single fold. Column 0 has R² 1 - 1/10 = 0.9, followed by four permuted columns:
  // the first n_failed of them fail and the rest give R² 1 - 5/10 = 0.5.
  auto grid = [](std::size_t n_failed) {
    std::vector<Result<cv_fold::FoldContribution>> f{ok(1, 10)};
    for (std::size_t j = 0; j < 4; ++j) f.push_back(j < n_failed ? bad() : ok(5, 10));
    return std::vector<FoldResult>{FoldResult(f)};
  };
  // Two failed null fits out of four still give a p-value. The two NaNs count as exceedances and
  // neither 0.5 does, so p = (1 + 2) / (4 + 1).
  auto two = pool_cv_r2(grid(2), 5);
  ASSERT_TRUE(two);
  EXPECT_DOUBLE_EQ(two->pvalue, 3.0 / 5.0);
  // Three failures out of four make the null degenerate, and the message opens with the count of
  // failed fits over the permuted columns.
  auto three = pool_cv_r2(grid(3), 5);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().kind(), Kind::PermNullDegenerate);
  EXPECT_EQ(three.error().message().rfind("permutation null degenerate: 3/4 null fits failed (NaN).", 0), 0u)
      << three.error().message();

  // A fold failed whole ends the test before a later column-0 error; a
  // column-0 error ends it before the degenerate rule.
  std::vector<FoldResult> folds;
  folds.push_back(std::vector<Result<cv_fold::FoldContribution>>{bad(), bad(), bad()});
  folds.push_back(Err(ZarnetError::non_finite_input()));
  // Fold 0 fails in all three columns, so the degenerate rule would also apply. Even so, the
  // KExceedsMax error of its column 0 is returned, before fold 1's whole-fold error is reached.
  auto c0 = pool_cv_r2(folds, 3);
  ASSERT_FALSE(c0);
  EXPECT_EQ(c0.error().kind(), Kind::KExceedsMax);
  // Once swapped, the whole-fold failure comes first in fold order, and its NonFiniteInput error
  // is the result.
  std::swap(folds[0], folds[1]);
  auto whole = pool_cv_r2(folds, 3);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind(), Kind::NonFiniteInput);
}

TEST(RawPermPool, NanObservedAndInfinitePermuted) {
  const double inf = std::numeric_limits<double>::infinity();
  // SSE NaN in column 0: statistic NaN, p = 1.
  std::vector<FoldResult> nan_obs{std::vector<Result<cv_fold::FoldContribution>>{ok(NAN, 10), ok(1, 10), ok(2, 10)}};
  auto r = pool_cv_r2(nan_obs, 3);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::isnan(r->statistic));
  EXPECT_EQ(r->pvalue, 1.0);
  // A permuted R² of -inf is no exceedance here, unlike the split tests' rule.
  std::vector<FoldResult> neg{std::vector<Result<cv_fold::FoldContribution>>{ok(1, 10), ok(inf, 10), ok(inf, 10)}};
  // With one fold, ok(inf, 10) pools to 1 - inf / 10 = -inf for both permuted columns.
  r = pool_cv_r2(neg, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->r2[1], -inf);
  // Neither -inf reaches the observed 0.9, so p = (1 + 0) / (2 + 1).
  EXPECT_DOUBLE_EQ(r->pvalue, 1.0 / 3.0);
  const std::vector<double> perm{-inf, -inf};
  // perm_pvalue counts every non-finite permuted value as an exceedance, so the same two values
  // give (1 + 2) / (2 + 1) = 1.
  EXPECT_DOUBLE_EQ(resample_stats::perm_pvalue(0.9, perm), 1.0);
}

// raw_perm_route chooses the route from the shape. In these cases, weights force Primal where the
// unweighted shape would take Dual or Nspace. With k 1, p 100 takes Dual while p 80 takes Primal.
// The tall 1000 x 50 shape with k 2 takes GramP.
TEST(RawPermRoute, Table) {
  struct Case {
    // The field order is n, n_folds, n_perm, k, p, which differs from RawPermShape's order; the
    // case literals below follow this struct.
    std::uint64_t n, n_folds, n_perm, k, p;
    bool weighted;
    RawPermRoute route;
  };
  // n_max_train and n_min_train of n rows in n_folds near-equal folds.
  auto shape = [](const Case& c) {
    // big is the ceiling and small the floor of n / n_folds, so the largest training block leaves
    // out a smallest fold. For example, n 12 in 5 folds gives big 3 and small 2, so the training
    // sizes are 10 and 9.
    const std::uint64_t big = (c.n + c.n_folds - 1) / c.n_folds, small = c.n / c.n_folds;
    return RawPermShape{c.n, c.p, c.n_perm, c.k, std::nullopt, c.weighted, c.n_folds, c.n - small, c.n - big};
  };
  for (const Case& c : {Case{100, 5, 999, 1, 100, false, RawPermRoute::Dual},
                        Case{100, 5, 999, 1, 80, false, RawPermRoute::Primal},
                        Case{100, 5, 999, 2, 100, false, RawPermRoute::Nspace},
                        Case{100, 5, 999, 2, 100, true, RawPermRoute::Primal},
                        Case{1000, 5, 999, 2, 50, false, RawPermRoute::GramP},
                        Case{12, 5, 99, 1, 3, false, RawPermRoute::Primal},
                        Case{100, 5, 999, 1, 100, true, RawPermRoute::Primal}}) {
    EXPECT_EQ(raw_perm_route(shape(c)), c.route) << c.n << " " << c.k << " " << c.p << " " << c.weighted;
  }
  // Keep rules out both kernel routes.
  RawPermShape s{100, 100, 999, 1, 5, false, 5, 80, 80};
  EXPECT_EQ(raw_perm_route(s), RawPermRoute::Primal);
}

TEST(RawPermFold, RoutesAgreeOnEveryColumn) {
  // The data are wide, with p 120 against n 40, and y is built from the first two columns plus
  // noise. The four folds of ten rows each are assigned by i mod 4.
  const int n = 40, p = 120;
  const zarnet_test::XY xy = zarnet_test::gaussian_xy(
      n, p, 3, [](const Eigen::MatrixXd& x, Eigen::Index i, double z) { return x(i, 0) + 0.5 * x(i, 1) + 0.3 * z; });
  const Eigen::MatrixXd& x = xy.x;
  const Eigen::VectorXd& y = xy.y;
  const std::vector<std::uint64_t> seeds{11, 12, 13, 14, 15, 16};
  // Six seeds give seven columns, the observed response first and then six permuted ones, which is
  // what the size checks below expect.
  const resample::Columns cols{as_view(y), seeds};
  std::vector<std::vector<std::size_t>> folds(4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) folds[i % 4].push_back(i);
  // Every fold a of every k, each holding the Nspace and GramP routes against
  // the primal refit.
  struct Shape {
    std::uint64_t k;
    std::size_t a;
  };
  std::vector<zarnet_test::RouteCase<Shape, RawPermRoute>> cases;
  for (std::uint64_t k : {1u, 2u})
    for (std::size_t a = 0; a < folds.size(); ++a) cases.push_back({{k, a}, {RawPermRoute::Nspace, RawPermRoute::GramP}});
  zarnet_test::check_routes_against_primal(
      RawPermRoute::Primal, cases,
      [&](const Shape& c) {
        MethodData data;
        data.x = MatView::of(x);
        data.y = as_view(y);
        data.k = c.k;
        return std::make_pair(data, c.a);
      },
      [&](const std::pair<MethodData, std::size_t>& ctx, RawPermRoute r) {
        return zarnet_test::Ran{zarnet_test::refit_work_taken(fold_columns, r),
                                pooled_cv_r2_columns(r, ctx.first, folds, cols, ctx.second)};
      },
      [](const Shape& c, RawPermRoute, const FoldResult& primal, const FoldResult& other) {
        ASSERT_TRUE(primal);
        ASSERT_TRUE(other);
        ASSERT_EQ(other->size(), 7u);
        for (std::size_t j = 0; j < 7; ++j) {
          ASSERT_TRUE((*primal)[j] && (*other)[j]);
          const cv_fold::FoldContribution& u = *(*primal)[j];
          const cv_fold::FoldContribution& v = *(*other)[j];
          EXPECT_EQ(u.sst, v.sst);
          // SST must match across routes bit for bit, while SSE may differ by rounding, up to
          // 1e-10 of SST.
          EXPECT_LE(std::fabs(u.sse - v.sse), 1e-10 * u.sst) << c.k << " " << c.a << " " << j;
        }
      },
      [](const Shape&, const auto&, const FoldResult& primal) {
        ASSERT_TRUE(primal);
        ASSERT_EQ(primal->size(), 7u);
      });
  // A fold that fails whole is the fold's result.
  Eigen::MatrixXd xb = x;
  // Column 2 holds values near 1e-300 plus one entry of 1e300. pooled_cv_r2_columns reports this
  // as NonFiniteInput for the whole FoldResult rather than as an error per column.
  for (int i = 0; i < n; ++i) xb(i, 2) = 1e-300 * (1.0 + 0.01 * i);
  xb(0, 2) = 1e300;
  MethodData bad;
  bad.x = MatView::of(xb);
  bad.y = as_view(y);
  bad.k = 1;
  const FoldResult f0 = pooled_cv_r2_columns(RawPermRoute::Primal, bad, folds, cols, 0);
  ASSERT_FALSE(f0);
  EXPECT_EQ(f0.error().kind(), Kind::NonFiniteInput);
}

// The primal route fits a fold's columns in groups sharing the fold's
// products: every contribution keeps the bits of fitting its column alone,
// across more columns than one group holds.
TEST(RawPermFold, PrimalGroupsKeepEachColumnsBits) {
  const int n = 48, p = 30;
  const zarnet_test::XY xy = zarnet_test::gaussian_xy(
      n, p, 5, [](const Eigen::MatrixXd& x, Eigen::Index i, double z) { return x(i, 0) + 0.4 * z; });
  std::vector<std::uint64_t> seeds;
  // The 37 seeds make 38 columns, and fold 1 is the held-out fold in the comparison below.
  for (std::uint64_t s = 100; s < 137; ++s) seeds.push_back(s);
  const resample::Columns cols{as_view(xy.y), seeds};
  std::vector<std::vector<std::size_t>> folds(3);
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) folds[i % 3].push_back(i);
  for (std::uint64_t k : {1u, 2u}) {
    MethodData data;
    data.x = MatView::of(xy.x);
    data.y = as_view(xy.y);
    data.k = k;
    const FoldResult got = pooled_cv_r2_columns(RawPermRoute::Primal, data, folds, cols, 1);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), cols.count());
    // The reference prepares the same held-out fold and fits each column on its own. bit_cast
    // compares raw bits, so a last-bit rounding difference or a -0 against +0 would fail.
    const auto fold = cv_fold::prepare_cv_fold(data.x, folds, std::nullopt, 1);
    ASSERT_TRUE(fold);
    for (std::size_t j = 0; j < cols.count(); ++j) {
      const Eigen::VectorXd col = cols.column(j);
      const auto want = cv_fold::cv_fold_contribution(*fold, as_view(col), k, std::nullopt);
      ASSERT_TRUE(want && (*got)[j]);
      EXPECT_EQ(std::bit_cast<std::uint64_t>((*got)[j]->sse), std::bit_cast<std::uint64_t>(want->sse)) << k << " " << j;
      EXPECT_EQ(std::bit_cast<std::uint64_t>((*got)[j]->sst), std::bit_cast<std::uint64_t>(want->sst)) << k << " " << j;
    }
  }
}

TEST(RawPermDraws, ShuffleThenSeeds) {
  rng::Rng g(42), h(42);
  // raw_perm_draws first shuffles the rows and then draws the child seeds from the same generator.
  // Replaying both steps on h leaves h in g's state, as the matching next words show.
  const RawPermDraws d = raw_perm_draws(12, 5, 7, g);
  const std::vector<std::size_t> perm = rng::permutation(12, h);
  const std::vector<std::uint64_t> seeds = rng::child_seeds(h, 7);
  EXPECT_EQ(d.seeds, seeds);
  EXPECT_EQ(g.next_u64(), h.next_u64());
  std::vector<std::size_t> sizes, rows;
  for (const auto& f : d.folds) {
    sizes.push_back(f.size());
    rows.insert(rows.end(), f.begin(), f.end());
  }
  // Twelve rows in five folds means the first 12 mod 5 = 2 folds take three rows and the rest take
  // two. The folds are consecutive slices of the shuffled order.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 2, 2, 2}));
  EXPECT_EQ(rows, perm);
}

TEST(RawPermRefit, StrongSignalGetsTheSmallestP) {
  const int n = 60, p = 8;
  const zarnet_test::XY xy = zarnet_test::gaussian_xy(
      n, p, 9, [](const Eigen::MatrixXd& x, Eigen::Index i, double z) { return x(i, 0) + 0.5 * z; });
  const Eigen::MatrixXd& x = xy.x;
  const Eigen::VectorXd& y = xy.y;
  MethodData data;
  data.x = MatView::of(x);
  data.y = as_view(y);
  data.k = 1;
  rng::Rng r(1);
  const RawPermDraws dr = raw_perm_draws(n, 5, 99, r);
  const resample::Columns cols{as_view(y), dr.seeds};
  auto res = raw_perm_refit(RawPermRoute::Primal, data, dr.folds, cols);
  ASSERT_TRUE(res);
  // With 99 permutations the smallest reachable p is 1 / (99 + 1) = 0.01, which happens when no
  // permuted R² reaches the observed one.
  EXPECT_DOUBLE_EQ(res->pvalue, 0.01);
  EXPECT_GT(res->statistic, 0.5);
  EXPECT_LE(res->statistic, 1.0);
  // The same folds and seeds through the Gram block give the same p-value.
  auto gp = raw_perm_refit(RawPermRoute::GramP, data, dr.folds, cols);
  ASSERT_TRUE(gp);
  // The p-value must match exactly, even though the statistic only has to agree to 1e-10.
  EXPECT_EQ(gp->pvalue, res->pvalue);
  EXPECT_NEAR(gp->statistic, res->statistic, 1e-10);
}

// There are 200 pure-noise data sets of 40 x 8, each run with 99 permutations and 5 folds. The
// count of p ≤ 0.05 must stay within 2..22 around the expected 10, and the mean p must stay near
// one half.
TEST(RawPermRun, NullLevelOverManyDataSets) {
  std::mt19937_64 g(17);
  std::normal_distribution<double> d;
  int small = 0;
  double sum = 0.0;
  const int n = 40, p = 8, reps = 200;
  for (int rep = 0; rep < reps; ++rep) {
    Eigen::MatrixXd x(n, p);
    Eigen::VectorXd y(n);
    for (int j = 0; j < p; ++j)
      for (int i = 0; i < n; ++i) x(i, j) = d(g);
    for (int i = 0; i < n; ++i) y[i] = d(g);
    MethodData data;
    data.x = MatView::of(x);
    data.y = as_view(y);
    data.k = 1;
    rng::Rng r(static_cast<std::uint64_t>(rep) + 1);
    auto res = run_raw_perm(data, 99, 5, r);
    ASSERT_TRUE(res);
    // run_raw_perm leaves rho_hat empty.
    EXPECT_FALSE(res->rho_hat);
    small += res->pvalue <= 0.05 ? 1 : 0;
    sum += res->pvalue;
  }
  EXPECT_GE(small, 2);
  EXPECT_LE(small, 22);
  EXPECT_GE(sum / reps, 0.43);
  EXPECT_LE(sum / reps, 0.58);
}

// For five shapes, one per route named in the comment below, a fixed seed must give the same
// p-value and statistic bytes under every thread setting the sweep runs.
TEST(RawPermRun, SameBitsForAnyThreadCountAndBudget) {
  std::mt19937_64 g(23);
  std::normal_distribution<double> d;
  struct Case {
    int n, p;
    std::uint64_t k, n_perm;
    bool weighted;
  };
  // Dual (k 1, 100 x 1,000), Primal, Nspace, GramP, weighted Primal.
  for (const Case& c : {Case{100, 1000, 1, 99, false}, Case{60, 200, 1, 19, false}, Case{60, 200, 2, 99, false},
                        Case{1000, 50, 2, 999, false}, Case{60, 10, 2, 19, true}}) {
    Eigen::MatrixXd x(c.n, c.p);
    for (int j = 0; j < c.p; ++j)
      for (int i = 0; i < c.n; ++i) x(i, j) = d(g);
    Eigen::VectorXd y = x.col(0);
    Eigen::VectorXd w(c.n);
    for (int i = 0; i < c.n; ++i) {
      y[i] += d(g);
      // The weights cycle through 0.5, 1.5 and 2.5 and are then rescaled to sum to n, which gives
      // a mean of one.
      w[i] = 0.5 + (i % 3);
    }
    w *= static_cast<double>(c.n) / w.sum();
    MethodData data;
    data.x = MatView::of(x);
    data.y = as_view(y);
    data.k = c.k;
    if (c.weighted) data.weights = as_view(w);
    // once reruns from a fresh generator seeded 5, so every run sees the same draws. A failed run
    // is flagged by EXPECT_TRUE and returns zeros.
    auto once = [&] {
      rng::Rng r(5);
      auto res = run_raw_perm(data, c.n_perm, 5, r);
      EXPECT_TRUE(res);
      return res ? std::pair<double, double>{res->pvalue, res->statistic} : std::pair<double, double>{};
    };
    const auto ref = once();
    zarnet_test::for_each_setting({.via = zarnet_test::ThreadsVia::Arena}, [&](const zarnet_test::Setting& at) {
      const std::pair<double, double> got = once();
      // memcmp compares bytes, so a NaN equals only the same NaN pattern, and -0 differs from +0.
      EXPECT_EQ(std::memcmp(&got.first, &ref.first, sizeof(double)), 0) << c.n << " " << at.threads;
      EXPECT_EQ(std::memcmp(&got.second, &ref.second, sizeof(double)), 0) << c.n << " " << at.threads;
    });
  }
}
