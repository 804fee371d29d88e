#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "special.h"

using zarnet::linalg::betainc;
using zarnet::linalg::lanczos_lgamma;

namespace {

// Each row: arguments, SciPy's value (scipy.special.betainc / gammaln, a
// different algorithm, so agreement is to a tolerance), and the exact double
// that the fixed sequence of operations yields (from a separate step-by-step
// Python transcription using the same IEEE operations and the same libm), to
// catch any change in the order of the arithmetic.
struct BetaCase {
  double a, b, x, scipy, exact;
};
const BetaCase kBeta[] = {
    {1, 1, 0.3, 0.3, 0.3000000000000005},
    {2, 3, 0.4, 0.5247999999999999, 0.5247999999999986},
    {0.5, 0.5, 0.2, 0.2951672353008665, 0.29516723530086664},
    {5, 2, 0.9, 0.885735, 0.8857349999999996},
    {10, 10, 0.5, 0.5, 0.49999999999999506},
    {0.1, 3, 0.01, 0.7274341927166094, 0.7274341927166088},
    {50, 60, 0.45, 0.4642352914306031, 0.46423529143062403},
    {3, 4, 0.5, 0.65625, 0.6562499999999998},
    {3, 4, 0.3, 0.2556899999999999, 0.25568999999999975},
    {2.5, 7.5, 0.7, 0.9985299667141149, 0.9985299667141149},
    {100, 0.5, 0.99, 0.1567758654244408, 0.1567758654244884},
    {0.5, 100, 0.001, 0.34495648367557025, 0.3449564836755505},
    {20, 30, 0.2, 0.0006877276287415903, 0.0006877276287415863},
    {0.001, 0.001, 0.5, 0.49999999999999994, 0.49999999999999967},
    {7, 0.8, 0.95, 0.5980509578077604, 0.5980509578077589},
    {4, 4, 0.5, 0.5, 0.5000000000000022},
    {0.5, 12.5, 0.05, 0.7377910464211084, 0.7377910464211077},
    {15.0, 0.5, 0.3, 2.4456010369958765e-09, 2.4456010369958785e-09},
};

struct LgammaCase {
  double x, scipy, exact;
};
const LgammaCase kLgamma[] = {
    {0.5, 0.5723649429247, 0.5723649429246995},
    {1, 0.0, -8.881784197001252e-16},
    {2, 0.0, 0.0},
    {3, 0.6931471805599453, 0.6931471805599463},
    {0.25, 1.2880225246980774, 1.288022524698077},
    {0.1, 2.252712651734206, 2.252712651734206},
    {1.5, -0.12078223763524526, -0.12078223763524498},
    {2.5, 0.2846828704729192, 0.28468287047292096},
    {10, 12.801827480081469, 12.801827480081474},
    {100, 359.1342053695754, 359.13420536957534},
    {171.5, 709.1431630309283, 709.1431630309281},
    {1e-05, 11.512919692895826, 11.512919692895824},
    {10000000000.0, 220258509288.81058, 220258509288.8106},
    {7.7, 7.926541356269006, 7.9265413562690075},
    {0.75, 0.20328095143129538, 0.20328095143129588},
};

}  // namespace

TEST(Special, BetaincAgainstReference) {
  for (const auto& c : kBeta) {
    const double got = betainc(c.a, c.b, c.x);
    EXPECT_EQ(got, c.exact) << c.a << " " << c.b << " " << c.x;
    EXPECT_NEAR(got, c.scipy, 1e-12 * std::fabs(c.scipy)) << c.a << " " << c.b << " " << c.x;
  }
}

TEST(Special, LgammaAgainstReference) {
  for (const auto& c : kLgamma) {
    const double got = lanczos_lgamma(c.x);
    EXPECT_EQ(got, c.exact) << c.x;
    EXPECT_NEAR(got, c.scipy, 4e-15 * std::fmax(1.0, std::fabs(c.scipy))) << c.x;
  }
}

TEST(Special, LgammaBranches) {
  // 0.5 is not below the reflection threshold: main branch, ln(sqrt(pi)).
  EXPECT_NEAR(lanczos_lgamma(0.5), std::log(std::sqrt(std::numbers::pi)), 1e-15);
  // 0.25 reflects onto 0.75, written out the same way.
  EXPECT_EQ(lanczos_lgamma(0.25),
            std::log(3.141592653589793 / std::sin(0.25 * 3.141592653589793)) - lanczos_lgamma(0.75));
  EXPECT_NEAR(lanczos_lgamma(1.0), 0.0, 1e-15);
  EXPECT_NEAR(lanczos_lgamma(2.0), 0.0, 1e-15);
  EXPECT_TRUE(std::isnan(lanczos_lgamma(std::numeric_limits<double>::quiet_NaN())));
}

TEST(Special, BetaincBoundsAndNaN) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double a : {0.3, 1.0, 7.5}) {
    for (double b : {0.2, 2.0, 40.0}) {
      EXPECT_EQ(betainc(a, b, 0.0), 0.0);
      EXPECT_EQ(betainc(a, b, -0.5), 0.0);
      EXPECT_EQ(betainc(a, b, -inf), 0.0);
      EXPECT_EQ(betainc(a, b, 1.0), 1.0);
      EXPECT_EQ(betainc(a, b, 1.5), 1.0);
      EXPECT_EQ(betainc(a, b, inf), 1.0);
    }
  }
  EXPECT_TRUE(std::isnan(betainc(2.0, 3.0, std::numeric_limits<double>::quiet_NaN())));
}

TEST(Special, BetaincIdentities) {
  for (double x : {1e-9, 0.01, 0.25, 0.5, 0.77, 0.999}) EXPECT_NEAR(betainc(1.0, 1.0, x), x, 1e-14 * std::fmax(x, 1e-3));
  const double ab[][2] = {{0.5, 0.5}, {2.0, 3.0}, {10.0, 1.5}, {0.2, 30.0}, {60.0, 45.0}};
  for (const auto& p : ab) {
    for (double x : {0.05, 0.3, 0.5, 0.71, 0.95}) {
      EXPECT_NEAR(betainc(p[0], p[1], x) + betainc(p[1], p[0], 1.0 - x), 1.0, 1e-13) << p[0] << " " << p[1] << " " << x;
    }
  }
}

TEST(Special, BetaincThresholdTakesTheDirectBranch) {
  // At x0 = (a + 1) / (a + b + 2) exactly, the continued fraction is used
  // directly; one ulp above, the symmetric form 1 - I_{1-x}(b, a). The two
  // forms differ in the last bits, so the exact values tell them apart.
  struct Case {
    double a, b, at, above;
  } cases[] = {
      {1.0, 2.0, 0.6400000000000011, 0.6399999999999995},
      {3.0, 4.0, 0.5472216106773851, 0.5472216106773843},
      {2.5, 7.5, 0.6589329978708786, 0.6589329978708766},
  };
  for (const auto& c : cases) {
    const double x0 = (c.a + 1.0) / (c.a + c.b + 2.0);
    const double up = std::nextafter(x0, 2.0);
    EXPECT_EQ(betainc(c.a, c.b, x0), c.at);
    EXPECT_EQ(betainc(c.a, c.b, up), c.above);
    EXPECT_EQ(betainc(c.a, c.b, up), 1.0 - betainc(c.b, c.a, 1.0 - up));
  }
}

TEST(Special, BetaincSymmetryNeverSwapsBack) {
  // The two thresholds (a + 1) / (a + b + 2) and (b + 1) / (a + b + 2) are
  // rounded separately, so for these x both x and 1 - x lie above their own
  // threshold. The symmetric form must evaluate its fraction directly instead
  // of swapping back (which recursed until the stack overflowed). SciPy's
  // value as the reference; with a in the thousands the log-gamma terms of
  // the prefactor cost a few digits.
  struct Case {
    double a, b, x, scipy;
  } cases[] = {
      {0.1, 2.2, 0.2558139534883721, 0.9444847868007489},
      {0.1, 14.0, 0.068322981366459645, 0.9742369426162989},
      {0.2, 2.6, 0.24999999999999997, 0.9061076150577809},
      {5.7263885231378249e-05, 1.1911351471913101, 0.31338043435239449, 0.9999457306455675},
      {8373.76331595181, 467.97478688788129, 0.94697097749453985, 0.4774350913028759},
  };
  for (const auto& c : cases) {
    const double t1 = (c.a + 1.0) / (c.a + c.b + 2.0), t2 = (c.b + 1.0) / (c.a + c.b + 2.0);
    ASSERT_GT(c.x, t1);
    ASSERT_GT(1.0 - c.x, t2);
    ASSERT_GT(1.0 - (1.0 - c.x), t1);
    EXPECT_NEAR(betainc(c.a, c.b, c.x), c.scipy, 1e-10) << c.a << " " << c.b << " " << c.x;
    EXPECT_NEAR(betainc(c.b, c.a, 1.0 - c.x), 1.0 - c.scipy, 1e-10) << c.a << " " << c.b << " " << c.x;
  }
}
