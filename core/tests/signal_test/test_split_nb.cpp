// The split_nb test: nb_test and nb_rho_hat by formula, the null level and
// the power of the whole test, and bit-identity across threads and budgets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/sweep.h"
#include "common/signal_fixtures.h"
#include "correlation.h"
#include "signal_test.h"
#include "signal_test/split_nb.h"

using namespace zarnet;
using namespace zarnet::signal_test;

namespace {

// Used only by the df 1 closed form in the first test.
const double kPi = 3.14159265358979323846;

// Fisher-z summary of a set of split correlations: zbar is the mean of atanh(r) and s2 is its
// sample variance.
struct Ref {
  double zbar, s2;
};
// Each r is clamped to ±0.9999 before atanh so that r = ±1 gives a finite z. s2 divides by size −
// 1, so callers pass at least two correlations.
Ref moments(const std::vector<double>& r) {
  double zs = 0;
  for (double v : r) zs += std::atanh(std::clamp(v, -0.9999, 0.9999));
  const double zbar = zs / r.size();
  double s = 0;
  // The second pass recomputes atanh with the same clamp, so each term is centred on the zbar from
  // the first pass.
  for (double v : r) s += std::pow(std::atanh(std::clamp(v, -0.9999, 0.9999)) - zbar, 2);
  return {zbar, s / (r.size() - 1)};
}

}  // namespace

TEST(NbTest, StudentTailsForOneAndTwoDegreesOfFreedom) {
  // df 1: P(T >= t) = 0.5 - atan(t)/pi; df 2: 0.5 - t / (2 sqrt(t^2 + 2)).
  const std::vector<std::vector<double>> cases = {{0.3, 0.1}, {-0.2, 0.05}, {0.5, 0.45}, {0.1, 0.2, 0.4},
                                                  {-0.3, -0.1, 0.05}};
  // Cases of sizes 2 and 3 give df 1 and df 2, the two Student tails with closed forms.
  for (const auto& r : cases) {
    const std::size_t n_train = 20, n_test = 30;
    const resample_stats::NbTestResult res = resample_stats::nb_test(r, n_train, n_test);
    const Ref m = moments(r);
    const double b = static_cast<double>(r.size());
    // The variance factor is 1/B + n_test/n_train. For B = 2 it is 0.5 + 1.5 = 2, so t = zbar /
    // (sqrt(2) · sd z). For B = 3 it is about 1.833.
    const double t = m.zbar / (std::sqrt(1.0 / b + 30.0 / 20.0) * std::sqrt(m.s2));
    EXPECT_NEAR(res.t, t, 1e-12 * std::fabs(t));
    EXPECT_EQ(res.df, b - 1.0);
    // Both closed forms are upper tails, so the p-value is one-sided and falls as t grows.
    const double want = r.size() == 2 ? 0.5 - std::atan(t) / kPi : 0.5 - t / (2.0 * std::sqrt(t * t + 2.0));
    EXPECT_NEAR(res.pvalue, want, 1e-12);
    // The statistic is the mean z mapped back through tanh, which is not the plain mean of r.
    EXPECT_NEAR(res.statistic, std::tanh(m.zbar), 1e-15);
  }
}

// Zero variance is the edge case throughout. All zeros gives exactly 0.5, equal positive values
// give p near 0, and equal negative values give p near 1. Pairs of 1.0 give a statistic equal to
// the clamp bound, and a NaN carries into both outputs.
TEST(NbTest, DegenerateCorrelations) {
  const resample_stats::NbTestResult zero = resample_stats::nb_test(std::vector<double>(5, 0.0), 10, 10);
  EXPECT_EQ(zero.pvalue, 0.5);
  EXPECT_EQ(zero.statistic, 0.0);
  const resample_stats::NbTestResult same = resample_stats::nb_test(std::vector<double>(6, 0.4), 10, 10);
  EXPECT_LT(same.pvalue, 1e-12);
  EXPECT_NEAR(same.statistic, 0.4, 1e-15);
  EXPECT_EQ(resample_stats::nb_test(std::vector<double>{1.0, 1.0}, 10, 10).statistic, 0.9999);
  const resample_stats::NbTestResult neg = resample_stats::nb_test(std::vector<double>(4, -0.3), 10, 10);
  EXPECT_GT(neg.pvalue, 1.0 - 1e-12);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const resample_stats::NbTestResult bad = resample_stats::nb_test(std::vector<double>{0.2, nan, 0.1}, 10, 10);
  EXPECT_TRUE(std::isnan(bad.pvalue));
  EXPECT_TRUE(std::isnan(bad.statistic));
}

// The expected factor on s2 is 17 at 20 and 1 at 4, both 3 below the second argument, and 3 gives
// no value. Widely spread r clamps to 0, and identical r (s2 = 0) gives exactly 1.
TEST(NbRhoHat, FormulaClampAndAbsence) {
  const std::vector<double> r{0.3, 0.35, 0.32, 0.31};
  const Ref m = moments(r);
  ASSERT_TRUE(resample_stats::nb_rho_hat(r, 20));
  EXPECT_NEAR(*resample_stats::nb_rho_hat(r, 20), 1.0 - 17.0 * m.s2, 1e-12);
  EXPECT_EQ(*resample_stats::nb_rho_hat(r, 4), std::clamp(1.0 - m.s2, 0.0, 1.0));
  EXPECT_FALSE(resample_stats::nb_rho_hat(r, 3));
  EXPECT_EQ(*resample_stats::nb_rho_hat(std::vector<double>{0.9, -0.9, 0.5}, 50), 0.0);
  EXPECT_EQ(*resample_stats::nb_rho_hat(std::vector<double>{0.2, 0.2}, 50), 1.0);
}

namespace {

// Options shared by the split_nb tests below: a fixed seed and the number of splits for
// TestMethod::split_nb.
ConfirmatoryTestOptions split_nb_opts(std::uint64_t seed, std::uint64_t n_splits) {
  ConfirmatoryTestOptions o;
  o.seed = seed;
  o.test_method = TestMethod::split_nb(n_splits, true);
  return o;
}

}  // namespace

// Each null run uses independent Gaussian x and y with their own seeds. The seed s also changes
// the splits. With 200 runs the share has a standard deviation near 0.015, so 0.12 lies more than
// four deviations above 0.05.
TEST(SplitNb, NullLevelAndPower) {
  // Under the null the share of p < 0.05 stays near 0.05.
  for (std::uint64_t k : {1u, 2u}) {
    int hits = 0;
    for (std::uint32_t s = 0; s < 200; ++s) {
      const MatrixXd x = zarnet_test::gaussian(40, 8, 1000 + s);
      const VectorXd y = zarnet_test::gaussian_vec(40, 5000 + s);
      auto out = confirmatory_test_impl({MatView::of(x), as_view(y), k, std::nullopt}, split_nb_opts(s, 20), true);
      ASSERT_TRUE(out);
      hits += out->pvalue < 0.05;
    }
    const double share = hits / 200.0;
    EXPECT_GE(share, 0.005) << "k " << k;
    EXPECT_LE(share, 0.12) << "k " << k;
  }
  const MatrixXd x = zarnet_test::gaussian(60, 8, 77);
  // A strong signal: y is column 0 plus noise at half scale.
  const VectorXd y = x.col(0) + 0.5 * zarnet_test::gaussian_vec(60, 78);
  for (std::uint64_t k : {1u, 2u}) {
    auto out = confirmatory_test_impl({MatView::of(x), as_view(y), k, std::nullopt}, split_nb_opts(3, 20), true);
    ASSERT_TRUE(out);
    // The corrected variance factor (1/B + n_test/n_train, about 1 here)
    // bounds t by about mean z / sd z whatever B, so the p-value of this
    // signal sits near 1e-4, not far below.
    EXPECT_LT(out->pvalue, 1e-3);
    // The back-transformed mean split correlation must reflect the signal.
    EXPECT_GT(out->statistic, 0.5);
  }
}

// The same input must give identical bits under every thread count and budget in the Sweep, for
// each k, with and without weights.
TEST(SplitNb, SameBitsForThreadsAndBudgets) {
  const MatrixXd x = zarnet_test::gaussian(50, 12, 91);
  const VectorXd y = x.col(3) + zarnet_test::gaussian_vec(50, 92);
  const VectorXd w = zarnet_test::uniform_weights(50, 93);
  for (std::uint64_t k : {1u, 2u}) {
    for (bool weighted : {false, true}) {
      const auto first = zarnet_test::expect_same_everywhere(
          zarnet_test::Sweep{},
          [&] {
            ConfirmatoryInput in{MatView::of(x), as_view(y), k, std::nullopt};
            if (weighted) in.weights = as_view(w);
            return pls1_confirmatory_test(in, split_nb_opts(17, 30));
          },
          [](const auto& want, const auto& out, const zarnet_test::Setting&) {
            ASSERT_TRUE(out);
            ASSERT_TRUE(want);
            // Comparing raw bits is stricter than ==: it also separates +0 from −0 and any
            // last-ulp drift.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(out->pvalue), std::bit_cast<std::uint64_t>(want->pvalue));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(out->statistic), std::bit_cast<std::uint64_t>(want->statistic));
            EXPECT_EQ(out->rho_hat, want->rho_hat);
            EXPECT_EQ(out->stable_rank, want->stable_rank);
          });
      // The outer optional comes from expect_same_everywhere and the inner one from the test
      // itself; both must hold a value.
      ASSERT_TRUE(first && *first);
      // rho_hat must be present only in the unweighted runs.
      EXPECT_EQ((*first)->rho_hat.has_value(), !weighted);
    }
  }
}
