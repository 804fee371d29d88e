#include "special.h"

#include <cmath>

namespace zarnet::linalg {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kLnSqrtTwoPi = 0.9189385332046727;

// Lentz's guard against a vanishing denominator, and its reciprocal written
// out as the double that 1 / 1e-30 rounds to.
constexpr double kFpMin = 1e-30;
constexpr double kInvFpMin = 9.999999999999999e+29;

constexpr int kMaxSteps = 200;
constexpr double kStopTol = 1e-14;

// One Lentz update of the D and C terms for the coefficient aa; returns the
// factor C * D by which the fraction's value is multiplied.
inline double lentz_step(double aa, double& dr, double& cr) {
  const double d = 1.0 + aa * dr;
  dr = std::fabs(d) < kFpMin ? kInvFpMin : 1.0 / d;
  cr = 1.0 + aa / cr;
  if (std::fabs(cr) < kFpMin) cr = kFpMin;
  return cr * dr;
}

}  // namespace

double lanczos_lgamma(double x) {
  // Written as `x < 0.5` so that NaN falls through to the series (and yields
  // NaN there) instead of recursing.
  if (x < 0.5) return std::log(kPi / std::sin(x * kPi)) - lanczos_lgamma(1.0 - x);
  const double z = x + (-1.0);
  // The series is summed in this exact order; reordering changes the bits.
  double s = 0.9999999999998099 + 676.5203681218851 / (z + 1.0);
  s = s + (-1259.1392167224028) / (z + 2.0);
  s = s + 771.3234287776531 / (z + 3.0);
  s = s + (-176.6150291621406) / (z + 4.0);
  s = s + 12.507343278686905 / (z + 5.0);
  s = s + (-0.13857109526572012) / (z + 6.0);
  s = s + 9.984369578019572e-06 / (z + 7.0);
  s = s + 1.5056327351493116e-07 / (z + 8.0);
  const double t = (z + 7.0) + 0.5;
  return std::log(s) + ((std::log(t) * (z + 0.5) + kLnSqrtTwoPi) - t);
}

namespace {

// I_x(a, b) by the continued fraction alone, without the symmetry step.
double betainc_fraction(double a, double b, double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;

  const double lbeta = lanczos_lgamma(b) + lanczos_lgamma(a) - lanczos_lgamma(a + b);
  const double front = std::exp(std::log(1.0 - x) * b + std::log(x) * a - lbeta) / a;

  double cr = 1.0;
  const double d0 = 1.0 - (a + b) * x / (a + 1.0);
  double dr = std::fabs(d0) < kFpMin ? kInvFpMin : 1.0 / d0;
  double h = dr;

  for (int mi = 1; mi <= kMaxSteps; ++mi) {
    const double m = static_cast<double>(mi);
    const double m2 = 2.0 * m;
    // Even coefficient d_{2m}.
    double aa = ((b - m) * m) * x / (((a - 1.0) + m2) * (a + m2));
    h = h * lentz_step(aa, dr, cr);
    // Odd coefficient d_{2m+1}.
    aa = ((m + (a + b)) * (-(a + m))) * x / (((a + 1.0) + m2) * (a + m2));
    const double delta = lentz_step(aa, dr, cr);
    h = h * delta;
    if (std::fabs(delta - 1.0) < kStopTol) break;
  }
  return front * h;
}

}  // namespace

double betainc(double a, double b, double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  // The continued fraction converges fast only below the mean-like threshold;
  // above it use the symmetry I_x(a, b) = 1 - I_{1-x}(b, a). The symmetric
  // call evaluates its fraction directly: the two thresholds are rounded
  // separately, so for some a, b an x just above the first has 1 - x just
  // above the second too, and testing again would swap back and forth until
  // the stack runs out.
  if (x > (a + 1.0) / (a + b + 2.0)) {
    const double one_minus_x = 1.0 - x;
    return 1.0 - betainc_fraction(b, a, one_minus_x);
  }
  return betainc_fraction(a, b, x);
}

}  // namespace zarnet::linalg
