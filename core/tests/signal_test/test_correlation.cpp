// The guarded correlation and Fisher z.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "correlation.h"

using namespace zarnet;
using zarnet::correlation::fisher_z;
using zarnet::correlation::guarded_pearson;

namespace {

// Passes a's length as n to both views, so only the first a.size() entries of b are read. A b
// shorter than a makes n exceed b's view length, which throws Panic, as the
// NoSpreadIsZeroAndNaNPropagates test shows.
double gp(const std::vector<double>& a, const std::vector<double>& b) {
  return correlation::guarded_pearson(a.size(), VecView(a.data(), a.size()), VecView(b.data(), b.size()));
}

// Two-pass reference in long double: the means first, then centered cross and square sums. The
// differences a[i] - ma are promoted to long double. n = 0 divides by zero, but the tests call it
// only with n >= 3.
long double pearson_ld(const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t n = a.size();
  long double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
  ma /= n, mb /= n;
  long double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

}  // namespace

TEST(GuardedPearson, ExactCasesAndScaleInvariance) {
  const std::vector<double> a{1, 2, 3};
  EXPECT_EQ(gp(a, {2, 4, 6}), 1.0);
  EXPECT_EQ(gp(a, {3, 2, 1}), -1.0);
  // s = 2^40. Multiplying or dividing by a power of two changes only the exponent, so the scaled
  // inputs carry the same mantissas and the result must match r bit for bit, not just within a
  // tolerance.
  const double s = std::ldexp(1.0, 40);
  const std::vector<double> x{0.3, -1.7, 2.2, 0.9, -0.4};
  const std::vector<double> y{1.1, 0.2, -0.5, 2.0, 0.7};
  std::vector<double> xs = x, ys = y;
  for (double& e : xs) e *= s;
  for (double& e : ys) e /= s;
  const double r = gp(x, y);
  EXPECT_EQ(gp(xs, y), r);
  EXPECT_EQ(gp(x, ys), r);
  EXPECT_EQ(gp(xs, ys), r);
}

TEST(GuardedPearson, NoSpreadIsZeroAndNaNPropagates) {
  EXPECT_EQ(gp({}, {}), 0.0);
  EXPECT_EQ(gp({1.5}, {2.0}), 0.0);                         // n = 1
  EXPECT_EQ(gp({1, 2, 3}, {4, 4, 4}), 0.0);                 // constant side
  // The mean of four 0.1 values need not equal 0.1 exactly in double, so naive centering can leave
  // tiny nonzero deviations; the guard must still report no spread.
  EXPECT_EQ(gp({0.1, 0.1, 0.1, 0.1}, {1, 2, 3, 4}), 0.0);   // constant that rounds
  // Squaring deviations of values near 1e300 would overflow, yet a constant side must still give
  // exactly 0.
  EXPECT_EQ(gp({1, 2, 3, 4}, {1e300, 1e300, 1e300, 1e300}), 0.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(gp({1, nan, 3}, {1, 2, 4})));
  EXPECT_TRUE(std::isnan(gp({1, 2, 3}, {1, 2, nan})));
  // Only the first n entries are read.
  const std::vector<double> a{1, 2, 3, 99}, b{2, 4, 6, -5};
  EXPECT_EQ(correlation::guarded_pearson(3, VecView(a.data(), 4), VecView(b.data(), 4)), 1.0);
  // n = 5 exceeds the views' length of 4, which is a Panic exception rather than a value.
  EXPECT_THROW(correlation::guarded_pearson(5, VecView(a.data(), 4), VecView(b.data(), 4)), Panic);
}

// 200 draws with n from 3 to 42 and scale from 2^-30 to 2^29. The +5 offset makes the mean large
// against the spread, which stresses cancellation; the agreement bound is an absolute 1e-14.
TEST(GuardedPearson, AgreesWithLongDoublePearson) {
  std::mt19937_64 gen(7);
  std::normal_distribution<double> d(0.0, 1.0);
  for (int rep = 0; rep < 200; ++rep) {
    const std::size_t n = 3 + rep % 40;
    const double scale = std::ldexp(1.0, rep % 60 - 30);
    std::vector<double> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = (d(gen) + 5.0) * scale;  // an offset far from zero
      // b is built from the unscaled a, so the true correlation does not depend on scale.
      b[i] = 0.3 * a[i] / scale + d(gen);
    }
    const double r = gp(a, b);
    EXPECT_NEAR(r, static_cast<double>(pearson_ld(a, b)), 1e-14) << "rep " << rep;
  }
}

TEST(FisherZ, ClampAndForm) {
  EXPECT_EQ(correlation::fisher_z(0.0), 0.0);
  // |r| is clamped to 0.9999 before the transform, so ±1 gives a finite value instead of infinity.
  EXPECT_EQ(correlation::fisher_z(1.0), correlation::fisher_z(0.9999));
  EXPECT_EQ(correlation::fisher_z(-1.0), correlation::fisher_z(-0.9999));
  // 0.99995 lies beyond the clamp, so it maps to the same value as 0.9999.
  EXPECT_EQ(correlation::fisher_z(0.99995), correlation::fisher_z(0.9999));
  EXPECT_NEAR(correlation::fisher_z(0.9999), std::atanh(0.9999), 1e-12);
  EXPECT_NEAR(correlation::fisher_z(0.9999), 4.95, 0.01);
  EXPECT_NEAR(correlation::fisher_z(-0.3), std::atanh(-0.3), 1e-15);
  // NaN is not clamped and passes straight through.
  EXPECT_TRUE(std::isnan(correlation::fisher_z(std::numeric_limits<double>::quiet_NaN())));
}
