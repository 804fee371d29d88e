// split_nb's no-refit route for one component: the same correlations as the
// refit route on the same splits, and the exact refit on every split the
// kernel leaves pending.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/sweep.h"
#include "common/signal_fixtures.h"
#include "rng.h"
#include "signal_test/methods.h"
#include "signal_test/no_refit.h"
#include "signal_test/split_nb.h"
#include "signal_test/split_nb_nr.h"
#include "signal_test/split_refit.h"
#include "splits.h"

using namespace zarnet;
using namespace zarnet::signal_test;

// The no-refit correlations must match the refit route on the same 25 splits, weighted and
// unweighted.
TEST(SplitNbNoRefit, AgreesWithTheRefitRouteOnTheSameSeed) {
  const MatrixXd x = zarnet_test::gaussian(80, 150, 61);
  const VectorXd y = 0.4 * x.col(2) + zarnet_test::gaussian_vec(80, 62);
  VectorXd w = zarnet_test::uniform_weights(80, 63);
  // The weights are rescaled to mean 1.
  w = w / w.mean();
  for (bool weighted : {false, true}) {
    MethodData data{MatView::of(x), as_view(y), 1, std::nullopt, std::nullopt};
    if (weighted) data.weights = as_view(w);
    // Three generators with one seed give each route the same stream. This works only if
    // split_nb_correlations draws its splits as draw_splits(80, 1, 25) does; a shared generator
    // would hand each route different splits.
    rng::Rng g1(71), g2(71), g3(71);
    auto fast = split_nb_correlations(data, 25, g1);
    ASSERT_TRUE(fast);
    const auto splits = *splits::draw_splits(80, 1, 25, g2);
    const std::vector<double> slow = split_half_correlations(data.x, data.y, 1, splits, data.weights, std::nullopt);
    ASSERT_EQ(fast->r.size(), slow.size());
    // The two routes compute by different arithmetic, so they agree to 1e-10 rather than bit for
    // bit.
    for (std::size_t b = 0; b < slow.size(); ++b) EXPECT_NEAR(fast->r[b], slow[b], 1e-10) << weighted << " " << b;
    auto res = run_split_nb(data, 25, g3);
    ASSERT_TRUE(res);
    // The whole run_split_nb result is checked against nb_test on the refit correlations with the
    // fast route's split sizes.
    const resample_stats::NbTestResult ref = resample_stats::nb_test(slow, fast->sizes.n_train, fast->sizes.n_test);
    EXPECT_NEAR(res->pvalue, ref.pvalue, 1e-10);
    EXPECT_NEAR(res->statistic, ref.statistic, 1e-10);
  }
}

// Splits that the no-refit kernel cannot certify must come back with exactly the bits of
// split_half_r.
TEST(SplitNbNoRefit, PendingSplitsGetTheExactRefit) {
  const std::size_t n = 30;
  const MatrixXd base = zarnet_test::gaussian(n, 10, 81);
  const VectorXd y = base.col(0) + zarnet_test::gaussian_vec(n, 82);
  rng::Rng g(83);
  const auto splits = *splits::draw_splits(n, 1, 6, g);
  VectorXd w = zarnet_test::uniform_weights(n, 84);
  w = w / w.mean();
  const splits::SplitSizes sizes = *splits::split_sizes(n, 1);
  // y0 is the prescaled response column, so split_half_r on it is the exact refit the kernel falls
  // back to.
  const MatrixXd outcome = nr_outcome_matrix(as_view(y), nr_prescale(as_view(y)));
  const VectorXd y0 = outcome.col(0);
  // Unweighted, X constant on the test rows of split 2: the prediction has no
  // spread there, so that split cannot be certified. Weighted, a NaN in X
  // leaves every split pending (the refit scores them 0).
  MatrixXd x_flat = base;
  // Every test row of split 2 is copied from its first test row.
  const std::size_t r0 = splits[2].test.front();
  for (std::size_t i : splits[2].test) x_flat.row(static_cast<Eigen::Index>(i)) = base.row(static_cast<Eigen::Index>(r0));
  MatrixXd x_nan = base;
  x_nan(4, 3) = std::nan("");
  struct Case {
    const MatrixXd* x;
    std::optional<VecView> w;
    std::vector<std::size_t> pending;
  };
  // Each case lists the splits expected to stay pending. Every other split must be certified and
  // match only to tolerance.
  for (const Case& c : {Case{&x_flat, std::nullopt, {2}}, Case{&x_nan, as_view(w), {0, 1, 2, 3, 4, 5}}}) {
    for (std::size_t b : c.pending) {
      for (bool cross : {false, true}) {
        // Called directly with cross off and on, the kernel must leave slot 0 empty for every
        // listed split.
        const auto direct = nr_split_r({MatView::of(*c.x), MatView::of(outcome), &splits[b], c.w, cross});
        ASSERT_FALSE(direct[0].has_value()) << b << cross;
      }
    }
    // This route fills each pending slot by refitting.
    const std::vector<double> r = split_nb_correlations_nr(MatView::of(*c.x), as_view(y), splits, c.w, sizes);
    for (std::size_t b = 0; b < splits.size(); ++b) {
      const double exact = split_half_r(MatView::of(*c.x), as_view(y0), 1, splits[b], c.w, std::nullopt);
      if (std::find(c.pending.begin(), c.pending.end(), b) != c.pending.end()) {
        // Pending splits take the exact refit, so their bits must match.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(r[b]), std::bit_cast<std::uint64_t>(exact)) << b;
      } else {
        EXPECT_NEAR(r[b], exact, 1e-10) << b;
      }
    }
  }
}

// Splits 3 and 7 are made pending, so the refit fill-in also runs under every Sweep setting and
// must not change any bits.
TEST(SplitNbNoRefit, SameBitsForThreadsAndBudgetsWithPendingSplits) {
  const std::size_t n = 40;
  MatrixXd x = zarnet_test::gaussian(n, 30, 91);
  const VectorXd y = x.col(1) + zarnet_test::gaussian_vec(n, 92);
  rng::Rng g(93);
  const auto splits = *splits::draw_splits(n, 1, 12, g);
  // Flatten X on the test rows of two splits so the pending refill runs too.
  for (std::size_t s : {3u, 7u}) {
    const std::size_t r0 = splits[s].test.front();
    for (std::size_t i : splits[s].test) x.row(static_cast<Eigen::Index>(i)) = x.row(static_cast<Eigen::Index>(r0));
  }
  VectorXd w = zarnet_test::uniform_weights(n, 94);
  w = w / w.mean();
  const splits::SplitSizes sizes = *splits::split_sizes(n, 1);
  for (bool weighted : {false, true}) {
    // The same weight view, or none, is captured for every setting.
    const std::optional<VecView> wv = weighted ? std::optional<VecView>(as_view(w)) : std::nullopt;
    zarnet_test::expect_same_everywhere(
        zarnet_test::Sweep{}, [&] { return split_nb_correlations_nr(MatView::of(x), as_view(y), splits, wv, sizes); },
        [](const std::vector<double>& first, const std::vector<double>& r, const zarnet_test::Setting& at) {
          for (std::size_t i = 0; i < r.size(); ++i) {
            // The thread count is printed so a mismatch names the setting that broke.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(r[i]), std::bit_cast<std::uint64_t>(first[i])) << at.threads;
          }
        });
  }
}
