// Random splits, split preparation and the refit of one split.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <optional>
#include <vector>

#include "fit.h"
#include "fixtures.h"
#include "predict.h"
#include "signal_test/split_refit.h"
#include "signal_test/splits.h"

using namespace zarnet;
using namespace zarnet::signal_test;
using zarnet::error::Kind;

TEST(Splits, SizesAndTooSmall) {
  struct Case {
    std::uint64_t n, k;
    std::size_t n_train, n_test;
  };
  for (const Case& c : {Case{100, 1, 50, 50}, Case{101, 1, 50, 51}, Case{6, 1, 3, 3}, Case{12, 7, 9, 3},
                        Case{20, 3, 10, 10}, Case{10, 4, 6, 4}}) {
    auto s = split_sizes(c.n, c.k);
    ASSERT_TRUE(s) << c.n;
    EXPECT_EQ(s->n_train, c.n_train) << c.n << " " << c.k;
    EXPECT_EQ(s->n_test, c.n_test) << c.n << " " << c.k;
  }
  rng::Rng g(5);
  auto bad = draw_splits(11, 7, 10, g);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::InvalidArgument);
  EXPECT_EQ(bad.error().text(), "n=11 too small for k=7 under split methods (need n ≥ k+5)");
  EXPECT_EQ(g.words_used(), 0u);
}

TEST(Splits, DrawsTwoWordsPerSplitAndPartitionsRows) {
  for (std::uint64_t n : {7u, 100u, 1001u}) {
    rng::Rng g(11);
    auto s = draw_splits(n, 2, 2, g);
    ASSERT_TRUE(s);
    EXPECT_EQ(g.words_used(), 4u);
    ASSERT_EQ(s->size(), 2u);
    for (const SplitIdx& sp : *s) {
      std::vector<std::size_t> all = sp.train;
      all.insert(all.end(), sp.test.begin(), sp.test.end());
      std::sort(all.begin(), all.end());
      std::vector<std::size_t> want(n);
      std::iota(want.begin(), want.end(), 0);
      EXPECT_EQ(all, want);
    }
  }
  // Split i is one_split of child seed i.
  rng::Rng g(3), h(3);
  auto s = draw_splits(30, 1, 3, g);
  const auto seeds = rng::child_seeds(h, 3);
  for (std::size_t i = 0; i < 3; ++i) {
    rng::Rng c = rng::child_rng(seeds[i]);
    EXPECT_EQ((*s)[i], resample::one_split(30, 15, c));
  }
}

TEST(Splits, BlockBytes) {
  std::vector<SplitIdx> two(2);
  for (auto& s : two) {
    s.train.assign(50, 0);
    s.test.assign(50, 0);
  }
  EXPECT_EQ(split_blocks_bytes(two, 10), 8960u);
  EXPECT_EQ(split_blocks_bytes({}, 10), 0u);
  EXPECT_EQ(split_blocks_bytes(two, kU64Max / 4), kU64Max);
}

TEST(Splits, PrepareWeightsAndEqualWeights) {
  const MatrixXd x = zarnet_test::gaussian(20, 4, 1);
  rng::Rng g(2);
  const SplitIdx sp = (*draw_splits(20, 1, 1, g))[0];
  const PreparedSplit plain = prepare_split(MatView::of(x), sp, std::nullopt);
  const VectorXd ones = VectorXd::Constant(20, 1.0);
  const PreparedSplit eq = prepare_split(MatView::of(x), sp, as_view(ones));
  EXPECT_FALSE(eq.w_train);
  EXPECT_FALSE(eq.w_test);
  EXPECT_EQ(eq.x_train, plain.x_train);
  EXPECT_EQ(eq.x_test, plain.x_test);
  EXPECT_EQ(eq.x_train_fro, plain.x_train_fro);
  EXPECT_TRUE(plain.finite);

  // A test half whose weights sum to zero: no test weights, rows unscaled.
  VectorXd w = zarnet_test::uniform_weights(20, 3);
  for (std::size_t i : sp.test) w[static_cast<Eigen::Index>(i)] = 0.0;
  const PreparedSplit z = prepare_split(MatView::of(x), sp, as_view(w));
  ASSERT_TRUE(z.w_train);
  EXPECT_FALSE(z.w_test);
  EXPECT_NEAR(z.w_train->mean(), 1.0, 1e-15);
  EXPECT_FALSE(renormalized_slice_weights(as_view(w), std::span<const std::size_t>()));
}

TEST(Splits, ConstantColumnStaysFinite) {
  MatrixXd x = zarnet_test::gaussian(12, 3, 4);
  rng::Rng g(9);
  const SplitIdx sp = (*draw_splits(12, 1, 1, g))[0];
  for (std::size_t i : sp.train) x(static_cast<Eigen::Index>(i), 1) = 2.5;
  for (std::size_t i : sp.test) x(static_cast<Eigen::Index>(i), 1) = 7.0;
  const PreparedSplit ps = prepare_split(MatView::of(x), sp, std::nullopt);
  EXPECT_TRUE(ps.finite);
  EXPECT_EQ(ps.x_train.col(1).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_NEAR(ps.x_test(0, 1), (7.0 - 2.5) / 2.5, 1e-15);
}

namespace {

// The split's correlation by a plain fit on the training rows and a
// prediction of the test rows.
double reference_r(const MatrixXd& x, const VectorXd& y, std::uint64_t k, const SplitIdx& sp,
                   const std::optional<VectorXd>& w) {
  const MatrixXd xt = linalg::row_subset(MatView::of(x), sp.train);
  const MatrixXd xs = linalg::row_subset(MatView::of(x), sp.test);
  const VectorXd yt = linalg::col_row_subset(as_view(y), sp.train);
  const VectorXd ys = linalg::col_row_subset(as_view(y), sp.test);
  std::optional<VectorXd> wt, ws;
  if (w) {
    wt = linalg::col_row_subset(as_view(*w), sp.train);
    ws = linalg::col_row_subset(as_view(*w), sp.test);
  }
  fit::FitOpts o;
  auto m = fit::pls1_fit_impl(MatView::of(xt), as_view(yt), k,
                              wt ? std::optional<VecView>(as_view(*wt)) : std::nullopt, o);
  EXPECT_TRUE(m);
  VectorXd pred = *predict::pls1_predict(*m, MatView::of(xs));
  double ybar = yt.mean();
  if (wt) ybar = wt->dot(yt) / wt->sum();
  VectorXd a = pred.array() - ybar, b = ys;
  if (ws) {
    a = a.cwiseProduct(ws->cwiseSqrt());
    b = b.cwiseProduct(ws->cwiseSqrt());
  }
  const double ma = a.mean(), mb = b.mean();
  return (a.array() - ma).matrix().dot((b.array() - mb).matrix()) /
         std::sqrt((a.array() - ma).square().sum() * (b.array() - mb).square().sum());
}

}  // namespace

TEST(SplitRefit, MatchesFitAndPredict) {
  const MatrixXd x = zarnet_test::gaussian(40, 6, 21);
  VectorXd y = x.col(0) + 0.7 * x.col(2) + zarnet_test::gaussian_vec(40, 22);
  const VectorXd w = zarnet_test::uniform_weights(40, 23);
  rng::Rng g(4);
  const auto splits = *draw_splits(40, 2, 4, g);
  for (std::uint64_t k : {1u, 2u, 3u}) {
    for (const SplitIdx& sp : splits) {
      const double r = split_half_r(MatView::of(x), as_view(y), k, sp, std::nullopt, std::nullopt);
      EXPECT_NEAR(r, reference_r(x, y, k, sp, std::nullopt), 1e-10);
      const VectorXd wn = w * (40.0 / w.sum());
      const double rw = split_half_r(MatView::of(x), as_view(y), k, sp, as_view(wn), std::nullopt);
      EXPECT_NEAR(rw, reference_r(x, y, k, sp, wn), 1e-10);
    }
  }
}

TEST(SplitRefit, ZeroScores) {
  const MatrixXd x = zarnet_test::gaussian(16, 4, 31);
  rng::Rng g(6);
  const SplitIdx sp = (*draw_splits(16, 1, 1, g))[0];
  // Constant response on the test half.
  VectorXd y = zarnet_test::gaussian_vec(16, 32);
  for (std::size_t i : sp.test) y[static_cast<Eigen::Index>(i)] = 1.0;
  EXPECT_EQ(split_half_r(MatView::of(x), as_view(y), 1, sp, std::nullopt, std::nullopt), 0.0);
  // Constant training response: the fit's checks pass but no component; or a
  // non-finite training target: 0 either way.
  VectorXd y2 = zarnet_test::gaussian_vec(16, 33);
  for (std::size_t i : sp.train) y2[static_cast<Eigen::Index>(i)] = 3.0;
  EXPECT_EQ(split_half_r(MatView::of(x), as_view(y2), 1, sp, std::nullopt, std::nullopt), 0.0);
  // Non-finite X block.
  MatrixXd xb = x;
  xb(static_cast<Eigen::Index>(sp.test[0]), 0) = std::numeric_limits<double>::infinity();
  EXPECT_EQ(split_half_r(MatView::of(xb), as_view(y2), 1, sp, std::nullopt, std::nullopt), 0.0);
}
