#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "subsample.h"

using namespace zarnet;
using namespace zarnet::subsample;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows are draws, columns predictors.
MatrixXd table(std::initializer_list<std::initializer_list<double>> rows) {
  const auto r = static_cast<Eigen::Index>(rows.size());
  const auto c = static_cast<Eigen::Index>(rows.begin()->size());
  MatrixXd m(r, c);
  Eigen::Index i = 0;
  for (const auto& row : rows) {
    Eigen::Index j = 0;
    for (const double v : row) m(i, j++) = v;
    ++i;
  }
  return m;
}

void expect_rel(double got, double want, double rel) {
  EXPECT_NEAR(got, want, rel * std::fabs(want)) << "want " << want;
}

TEST(StandardNormalInv, CriticalValuesAndEveryBranchAgainstScipy) {
  struct Case {
    double prob, want;
  };
  // The four critical values the intervals use, then scipy.special.ndtri:
  // central region, first tail (r <= 5) on both sides, far tail (r > 5).
  const Case cases[] = {
      {0.975, 1.9599639845400536}, {0.995, 2.5758293035489004}, {0.95, 1.6448536269514722},
      {0.75, 0.6744897501960817},  {0.6, 0.2533471031357997},   {0.3, -0.5244005127080409},
      {0.9, 1.2815515655446004},   {0.99, 2.3263478740408408},  {0.01, -2.3263478740408408},
      {0.999, 3.090232306167813},  {1e-15, -7.941345326170998}, {1e-300, -37.0470962993612},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prob);
    expect_rel(standard_normal_inv(c.prob), c.want, 2e-15);
  }
  EXPECT_EQ(standard_normal_inv(0.5), 0.0);
  EXPECT_EQ(critical_value(0.95), standard_normal_inv(0.975));
  EXPECT_EQ(standard_normal_inv(0.0), -kInf);
  EXPECT_EQ(standard_normal_inv(1.0), kInf);
  EXPECT_TRUE(std::isnan(standard_normal_inv(kNaN)));
}

TEST(ReduceCenteredScaled, Table) {
  struct Case {
    const char* name;
    std::vector<double> draws;
    double point, scale, level;
    CIScalar want;
  };
  const Case cases[] = {
      {"basic interval", {1, 2, 3, 4, 5}, 3, 1, 0.5, {3, 2, 4, 1.5811388300841898}},
      {"scaled by 2", {1, 2, 3, 4, 5}, 3, 2, 0.5, {3, 1, 5, 3.1622776601683795}},
      // The order of the draws and NaN among them do not matter.
      {"unsorted with NaN", {5, kNaN, 1, 4, 2, kNaN, 3}, 3, 1, 0.5, {3, 2, 4, 1.5811388300841898}},
      // Reflected about the point: lower = P - q_hi, upper = P - q_lo.
      {"skewed draws", {0, 0, 0, 10}, 1, 1, 0.5, {1, -0.5, 2, 5}},
      {"empty", {}, 7, 1, 0.9, {7, 7, 7, 0}},
      {"NaN only", {kNaN, kNaN}, -2, 3, 0.9, {-2, -2, -2, 0}},
      {"one draw", {kNaN, 5}, 2, 2, 0.9, {2, -4, -4, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CIScalar got = reduce_centered_scaled(c.draws, c.point, c.scale, c.level);
    EXPECT_DOUBLE_EQ(got.point, c.want.point);
    EXPECT_DOUBLE_EQ(got.lower, c.want.lower);
    EXPECT_DOUBLE_EQ(got.upper, c.want.upper);
    EXPECT_DOUBLE_EQ(got.sd, c.want.sd);
  }
}

TEST(ReduceCenteredScaled, InfiniteDrawsStay) {
  // Positions 1 and 3 of five sorted draws land exactly on order statistics:
  // the largest draw being infinite leaves the quantiles finite.
  const std::vector<double> d = {1, 2, 3, 4, kInf};
  const CIScalar got = reduce_centered_scaled(d, 3, 1, 0.5);
  EXPECT_EQ(got.lower, 2.0);
  EXPECT_EQ(got.upper, 4.0);
  EXPECT_TRUE(std::isnan(got.sd));  // the spread of an infinite draw
  // Between two order statistics next to an infinite one the end is infinite.
  const std::vector<double> d2 = {1, 2, 3, kInf};
  const CIScalar got2 = reduce_centered_scaled(d2, 0, 1, 0.5);
  EXPECT_EQ(got2.lower, -kInf);
  EXPECT_DOUBLE_EQ(got2.upper, -1.75);
}

TEST(LeverageRule, NormalIntervalClampedToUnitRange) {
  // Values from NumPy (np.std(ddof=1), z = ndtri(0.95)). Column 1 is clamped
  // at 1, column 2 has a single non-NaN draw, column 3 no draw at all and a
  // reference above 1, column 4 a lower end below 0.
  const MatrixXd draws = table({{0.2, 0.9, kNaN, kNaN, 0.0},
                                {0.3, 0.95, kNaN, kNaN, 0.4},
                                {0.25, 1.0, 0.5, kNaN, 0.1},
                                {0.35, 0.99, kNaN, kNaN, 0.3}});
  const std::vector<double> ref = {0.28, 0.97, 0.4, 1.2, 0.05};
  const CoordIntervals got = leverage_rule(draws, ref, 1.6448536269514722);
  expect_rel(got.lower[0], 0.1738251549311347, 1e-14);
  expect_rel(got.upper[0], 0.38617484506886535, 1e-14);
  expect_rel(got.se[0], 0.06454972243679027, 1e-14);
  expect_rel(got.lower[1], 0.8952239579022988, 1e-14);
  EXPECT_EQ(got.upper[1], 1.0);
  expect_rel(got.se[1], 0.04546060565661951, 1e-14);
  EXPECT_EQ(got.lower[2], 0.4);
  EXPECT_EQ(got.upper[2], 0.4);
  EXPECT_EQ(got.se[2], 0.0);
  EXPECT_EQ(got.lower[3], 1.0);
  EXPECT_EQ(got.upper[3], 1.0);
  EXPECT_EQ(got.se[3], 0.0);
  EXPECT_EQ(got.lower[4], 0.0);
  EXPECT_GT(got.upper[4], 0.05);
  EXPECT_GT(got.se[4], 0.1);  // se itself is not clamped

  // No successful draw at all.
  const CoordIntervals none = leverage_rule(MatrixXd(0, 2), std::vector<double>{0.3, -0.1}, 1.96);
  EXPECT_EQ(none.lower, (std::vector<double>{0.3, 0.0}));
  EXPECT_EQ(none.upper, (std::vector<double>{0.3, 0.0}));
  EXPECT_EQ(none.se, (std::vector<double>{0.0, 0.0}));
}

TEST(CoefficientRule, AttenuatedScaledIntervals) {
  // Reference from a NumPy transcription (np.quantile linear, ddof 1):
  // a = 0.7806421373330209, scale sqrt(12/8), level 0.8.
  const MatrixXd draws = table({{1.0, -0.5, 0.1},
                                {1.2, -0.4, kNaN},
                                {0.8, -0.7, 0.0},
                                {0.9, -0.6, -0.2},
                                {1.1, -0.3, 0.3}});
  const std::vector<double> beta = {1.3, -0.6, 0.05};
  const CoefIntervals got = coefficient_rule(draws, beta, 20, 12, 0.8);
  expect_rel(got.attenuation, 0.7806421373330209, 1e-14);
  const double lower[] = {1.0722511353235133, -0.8014229166753948, -0.26529734901363833};
  const double upper[] = {1.5742972587678037, -0.2993767932311045, 0.3308824225764565};
  const double se[] = {0.24806394383468994, 0.24806394383468997, 0.32659135791804883};
  const double sz[] = {5.24058426188016, -2.4187311977908426, 0.15309651889976356};
  for (std::size_t j = 0; j < 3; ++j) {
    SCOPED_TRACE(j);
    expect_rel(got.lower[j], lower[j], 1e-13);
    expect_rel(got.upper[j], upper[j], 1e-13);
    expect_rel(got.se[j], se[j], 1e-13);
    expect_rel(got.sign_z_signed[j], sz[j], 1e-13);
    EXPECT_EQ(got.sign_z[j], std::fabs(got.sign_z_signed[j]));
  }
}

TEST(CoefficientRule, AttenuationEdgeCases) {
  // Every draw at the full-data value: sd1 = 0 everywhere, a = 1, collapsed
  // intervals with se 0, sign z NaN except for a zero coefficient.
  {
    const MatrixXd d = table({{0.5, 0.0}, {0.5, 0.0}, {0.5, 0.0}});
    const CoefIntervals got = coefficient_rule(d, std::vector<double>{0.5, 0.0}, 10, 6, 0.95);
    EXPECT_EQ(got.attenuation, 1.0);
    EXPECT_EQ(got.lower, (std::vector<double>{0.5, 0.0}));
    EXPECT_EQ(got.upper, (std::vector<double>{0.5, 0.0}));
    EXPECT_EQ(got.se, (std::vector<double>{0.0, 0.0}));
    EXPECT_TRUE(std::isnan(got.sign_z_signed[0]));
    EXPECT_TRUE(std::isnan(got.sign_z[0]));
    EXPECT_EQ(got.sign_z_signed[1], 0.0);
  }
  // Mean subsample coefficients opposite to the full-data ones: a = 0, the
  // intervals stay unbounded and the sign z is 0.
  {
    const MatrixXd d = table({{-1.0, 2.0}, {-1.2, 2.2}, {-0.8, 1.8}});
    const CoefIntervals got = coefficient_rule(d, std::vector<double>{1.0, -2.0}, 10, 6, 0.95);
    EXPECT_EQ(got.attenuation, 0.0);
    EXPECT_EQ(got.lower, (std::vector<double>{-kInf, -kInf}));
    EXPECT_EQ(got.upper, (std::vector<double>{kInf, kInf}));
    EXPECT_EQ(got.se, (std::vector<double>{kInf, kInf}));
    EXPECT_EQ(got.sign_z, (std::vector<double>{0.0, 0.0}));
  }
  // Means twice the full-data values: the slope 2 is clamped to 1, so the
  // draws are not rescaled (NumPy values, scale sqrt(10/30), level 0.9).
  // A non-finite reference coefficient takes no part in a and has a NaN
  // sign z.
  {
    const MatrixXd d = table({{2.0, 1.0, 3.0}, {2.4, 0.8, -7.0}, {1.6, 1.2, 5.0}});
    const CoefIntervals got = coefficient_rule(d, std::vector<double>{1.0, 0.5, kNaN}, 40, 10, 0.9);
    EXPECT_EQ(got.attenuation, 1.0);
    expect_rel(got.lower[0], 0.2148036339021091, 1e-14);
    expect_rel(got.upper[0], 0.6304958277186394, 1e-14);
    expect_rel(got.se[0], 0.23094010767585024, 1e-14);
    expect_rel(got.lower[1], 0.10740181695105455, 1e-14);
    expect_rel(got.upper[1], 0.3152479138593197, 1e-14);
    expect_rel(got.se[1], 0.11547005383792512, 1e-14);
    EXPECT_TRUE(std::isnan(got.sign_z_signed[2]));
    EXPECT_TRUE(std::isnan(got.sign_z[2]));
  }
  // No successful draw: every mean NaN, a = 1, intervals collapse to the
  // reference values.
  {
    const CoefIntervals got = coefficient_rule(MatrixXd(0, 2), std::vector<double>{0.3, -0.4}, 10, 6, 0.9);
    EXPECT_EQ(got.attenuation, 1.0);
    EXPECT_EQ(got.lower, (std::vector<double>{0.3, -0.4}));
    EXPECT_EQ(got.upper, (std::vector<double>{0.3, -0.4}));
    EXPECT_EQ(got.se, (std::vector<double>{0.0, 0.0}));
  }
}

TEST(CoefficientRule, ColumnWithoutSpreadLeavesTheOthersAlone) {
  // Predictor 2 is a constant column: its full-data coefficient is rounding
  // noise and its draws are exactly 0 (col a) or noise with a spread near
  // 1e-33 (col b). Flagged, it leaves a, the other intervals and their sign z
  // exactly as without it, and its own sign z is 0.
  const MatrixXd base = table({{1.0, -0.5}, {1.2, -0.4}, {0.8, -0.7}, {0.9, -0.6}, {1.1, -0.3}});
  const std::vector<double> beta2 = {1.3, -0.6};
  const CoefIntervals want = coefficient_rule(base, beta2, 20, 12, 0.8);
  const double noise[] = {1e-33, -2e-33, 0.0, 3e-34, -1e-33};
  for (const bool zeros : {true, false}) {
    SCOPED_TRACE(zeros);
    MatrixXd d(5, 3);
    d.leftCols(2) = base;
    for (Eigen::Index i = 0; i < 5; ++i) d(i, 2) = zeros ? 0.0 : noise[i];
    const std::vector<double> beta3 = {1.3, -0.6, 7.1473080234594087e-18};
    const std::vector<std::uint8_t> mask = {0, 0, 1};
    const CoefIntervals got = coefficient_rule(d, beta3, 20, 12, 0.8, mask);
    EXPECT_EQ(got.attenuation, want.attenuation);
    for (std::size_t j = 0; j < 2; ++j) {
      EXPECT_EQ(got.lower[j], want.lower[j]);
      EXPECT_EQ(got.upper[j], want.upper[j]);
      EXPECT_EQ(got.se[j], want.se[j]);
      EXPECT_EQ(got.sign_z_signed[j], want.sign_z_signed[j]);
    }
    EXPECT_EQ(got.sign_z_signed[2], 0.0);
    EXPECT_EQ(got.sign_z[2], 0.0);
    EXPECT_LT(std::fabs(got.upper[2]), 1e-15);
    EXPECT_LT(std::fabs(got.lower[2]), 1e-15);
  }
  // Unflagged draws that all equal 0 about a nonzero reference value (a
  // column that no subsample saw vary): no spread, so no weight in a and a
  // collapsed interval with se 0 and sign z NaN rather than an sd made of
  // the rounding of their mean.
  {
    MatrixXd d(5, 3);
    d.leftCols(2) = base;
    d.col(2).setZero();
    const CoefIntervals got = coefficient_rule(d, std::vector<double>{1.3, -0.6, 0.1}, 20, 12, 0.8);
    EXPECT_EQ(got.attenuation, want.attenuation);
    EXPECT_EQ(got.lower[0], want.lower[0]);
    EXPECT_EQ(got.se[2], 0.0);
    EXPECT_TRUE(std::isnan(got.sign_z_signed[2]));
  }
}

TEST(ReduceCenteredScaled, EqualDrawsHaveZeroSpread) {
  // 0 - 0.1 repeated: the rounded mean of the e misses them, yet sd is 0.
  const std::vector<double> d(7, 0.0);
  EXPECT_EQ(reduce_centered_scaled(d, 0.1, 2.0, 0.9).sd, 0.0);
  const std::vector<double> inf(3, kInf);
  EXPECT_TRUE(std::isnan(reduce_centered_scaled(inf, 0.0, 1.0, 0.9).sd));
}

TEST(NoSpreadColumns, FlagsTheColumnsTheStandardizationTreatsAsConstant) {
  // Column-major 6 x 4: varying, constant 0.1 (inexact mean), constant 5,
  // varying at 1e-300 scale (normal deviations, so not flagged).
  MatrixXd x(6, 4);
  x << 1, 0.1, 5, 1e-300, 2, 0.1, 5, 2e-300, 0, 0.1, 5, 1e-300, 3, 0.1, 5, 3e-300, 1, 0.1, 5, 4e-300, 5, 0.1, 5,
      2e-300;
  const std::vector<std::uint8_t> want = {0, 1, 1, 0};
  EXPECT_EQ(no_spread_columns(MatView::of(x), std::nullopt), want);
  const RowMatrixXd xr = x;
  EXPECT_EQ(no_spread_columns(MatView::of(xr), std::nullopt), want);
  // Weights that zero every varying row but two equal ones make column 0
  // flat as well.
  const std::vector<double> w = {1, 0, 0, 0, 1, 0};
  EXPECT_EQ(no_spread_columns(MatView::of(x), VecView(w)), (std::vector<std::uint8_t>{1, 1, 1, 0}));
}

TEST(HoldoutRule, Table) {
  // NumPy: point mean r, se = sqrt((1/N + 20/30) var(arctanh r, ddof 1)),
  // ends tanh(arctanh(mean) -/+ 1.96 se). NaN and +-1 are not valid draws.
  {
    const std::vector<double> d = {0.3, kNaN, 0.5, 1.0, 0.1, -0.2};
    const CIScalar got = holdout_rule(d, 50, 30, 1.9599639845400536);
    expect_rel(got.point, 0.175, 1e-14);
    expect_rel(got.lower, -0.3987497692370874, 1e-13);
    expect_rel(got.upper, 0.6502902598446653, 1e-13);
    expect_rel(got.sd, 0.30560840380638815, 1e-13);
  }
  struct Case {
    const char* name;
    std::vector<double> draws;
    CIScalar want;
  };
  const Case cases[] = {
      {"equal draws", {0.5, 0.5}, {0.5, 0.5, 0.5, 0.0}},
      {"only +-1", {1.0, kNaN, -1.0, 1.0}, {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0, 0.0}},
      {"NaN only", {kNaN, kNaN}, {0, 0, 0, 0}},
      {"no draw", {}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CIScalar got = holdout_rule(c.draws, 10, 7, 1.96);
    EXPECT_DOUBLE_EQ(got.point, c.want.point);
    EXPECT_DOUBLE_EQ(got.lower, c.want.lower);
    EXPECT_DOUBLE_EQ(got.upper, c.want.upper);
    EXPECT_EQ(got.sd, c.want.sd);
  }
  // One valid draw: s^2 = 0, so the interval collapses near its point.
  const CIScalar one = holdout_rule(std::vector<double>{kNaN, -0.25}, 10, 7, 1.96);
  EXPECT_EQ(one.point, -0.25);
  EXPECT_EQ(one.sd, 0.0);
  EXPECT_DOUBLE_EQ(one.lower, -0.25);
  EXPECT_EQ(one.lower, one.upper);
}

}  // namespace
