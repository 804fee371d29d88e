// The root-free QL / QR iteration for the eigenvalues of a symmetric
// tridiagonal matrix. It works on the squares of the off-diagonal entries, so
// a rotation costs three divisions and no square root (the Pal-Walker-Kahan
// recurrences); the square root is taken once per sweep, for the shift. The
// scheme, constants and tests are LAPACK's dsterf with its helpers dlae2
// (2 x 2 blocks), dlapy2 (the shift's hypotenuse) and dlascl (block scaling).
#include "kernels/tridiag_values.h"

#include <algorithm>
#include <cmath>

namespace zarnet::kernels {

namespace {

// Unit roundoff and its square: the rotations work on squared entries, so
// their negligibility test compares against eps^2.
constexpr double kEps = 0x1p-53;
constexpr double kEps2 = kEps * kEps;
// Smallest normal number; its reciprocal does not overflow.
constexpr double kSafeMin = 0x1p-1022;
// Each block is scaled so that its largest entry lies in [kSsfMin, kSsfMax]
// when it does not already: squares of entries of that size neither overflow
// nor lose their precision to underflow. sqrt(1 / kSafeMin) / 3 and
// sqrt(kSafeMin) / eps^2, exact powers of two but for the 3.
constexpr double kSsfMax = 0x1p511 / 3.0;
constexpr double kSsfMin = 0x1p-511 / kEps2;
constexpr std::ptrdiff_t kSweepsPerOrder = 30;

// sqrt(1 + x^2) without overflow or harmful underflow.
double hypot_one(double x) {
  const double ax = std::fabs(x);
  const double w = std::max(ax, 1.0);
  const double z = std::min(ax, 1.0);
  const double q = z / w;
  return w * std::sqrt(1.0 + q * q);
}

// Eigenvalues of [[a, b], [b, c]]: `big` of larger magnitude, `small` the
// other. The smaller one comes from the product of the eigenvalues over the
// larger one, not from a difference that would cancel.
struct Pair2 {
  double big, small;
};
Pair2 eigenvalues_2x2(double a, double b, double c) {
  const double sm = a + c;
  const double adf = std::fabs(a - c);
  const double ab = std::fabs(b + b);
  const bool a_larger = std::fabs(a) > std::fabs(c);
  const double acmx = a_larger ? a : c;
  const double acmn = a_larger ? c : a;
  double rt;
  if (adf > ab) {
    const double q = ab / adf;
    rt = adf * std::sqrt(1.0 + q * q);
  } else if (adf < ab) {
    const double q = adf / ab;
    rt = ab * std::sqrt(1.0 + q * q);
  } else {
    rt = ab * std::sqrt(2.0);  // includes ab = adf = 0
  }
  if (sm < 0.0) {
    const double big = 0.5 * (sm - rt);
    return {big, (acmx / big) * acmn - (b / big) * b};
  }
  if (sm > 0.0) {
    const double big = 0.5 * (sm + rt);
    return {big, (acmx / big) * acmn - (b / big) * b};
  }
  return {0.5 * rt, -0.5 * rt};
}

// The shift for a sweep from the end `p` = d[l] with neighbour `next` and
// squared off-diagonal e2 between them: the eigenvalue of that 2 x 2 corner
// nearer to p.
double corner_shift(double p, double next, double e2) {
  const double rte = std::sqrt(e2);
  const double sigma = (next - p) / (2.0 * rte);
  const double r = hypot_one(sigma);
  return p - rte / (sigma + std::copysign(r, sigma));
}

// Multiplies x[0..n) by to / from in one step. For the scalings done here (a
// block maximum, finite and nonzero, subnormal included, against kSsfMax or
// kSsfMin, and back) the ratio lies between 2^-669 and 2^669, so it is a
// normal number and dlascl's guarded stepwise scaling reduces to this.
void rescale(double* x, std::ptrdiff_t n, double from, double to) {
  const double mul = to / from;
  for (std::ptrdiff_t i = 0; i < n; ++i) x[i] *= mul;
}

// One unreduced block d[lo..hi], e[lo..hi) of finite entries whose squares
// are safe (e already squared), solved in place. `sweeps` counts the sweeps
// done in all; false when one more would pass max_sweeps.
//
// QL deflates at the top end of the block, QR at the bottom end; the end whose
// diagonal entry is of smaller magnitude picks, so that a graded block is
// swept from its large entries toward its small ones, the direction in which
// the iteration keeps the small eigenvalues' accuracy.
bool solve_block(double* d, double* e, std::ptrdiff_t lo, std::ptrdiff_t hi, std::ptrdiff_t& sweeps,
                 std::ptrdiff_t max_sweeps) {
  if (std::fabs(d[hi]) >= std::fabs(d[lo])) {
    // QL: l moves down from lo to hi.
    std::ptrdiff_t l = lo;
    const std::ptrdiff_t lend = hi;
    while (l <= lend) {
      std::ptrdiff_t m = l;
      while (m < lend && !(std::fabs(e[m]) <= kEps2 * std::fabs(d[m] * d[m + 1]))) ++m;
      if (m < lend) e[m] = 0.0;
      if (m == l) {
        ++l;
        continue;
      }
      if (m == l + 1) {
        const Pair2 r = eigenvalues_2x2(d[l], std::sqrt(e[l]), d[l + 1]);
        d[l] = r.big;
        d[l + 1] = r.small;
        e[l] = 0.0;
        l += 2;
        continue;
      }
      if (sweeps == max_sweeps) return false;
      ++sweeps;
      const double sigma = corner_shift(d[l], d[l + 1], e[l]);
      double c = 1.0, s = 0.0;
      double gamma = d[m] - sigma;
      double p = gamma * gamma;
      for (std::ptrdiff_t i = m - 1; i >= l; --i) {
        const double bb = e[i];
        const double r = p + bb;
        if (i != m - 1) e[i + 1] = s * r;
        const double oldc = c;
        c = p / r;
        s = bb / r;
        const double oldgam = gamma;
        const double alpha = d[i];
        gamma = c * (alpha - sigma) - s * oldgam;
        d[i + 1] = oldgam + (alpha - gamma);
        p = c != 0.0 ? (gamma * gamma) / c : oldc * bb;
      }
      e[l] = s * p;
      d[l] = sigma + gamma;
    }
  } else {
    // QR: l moves up from hi to lo.
    std::ptrdiff_t l = hi;
    const std::ptrdiff_t lend = lo;
    while (l >= lend) {
      std::ptrdiff_t m = l;
      while (m > lend && !(std::fabs(e[m - 1]) <= kEps2 * std::fabs(d[m] * d[m - 1]))) --m;
      if (m > lend) e[m - 1] = 0.0;
      if (m == l) {
        --l;
        continue;
      }
      if (m == l - 1) {
        const Pair2 r = eigenvalues_2x2(d[l], std::sqrt(e[l - 1]), d[l - 1]);
        d[l] = r.big;
        d[l - 1] = r.small;
        e[l - 1] = 0.0;
        l -= 2;
        continue;
      }
      if (sweeps == max_sweeps) return false;
      ++sweeps;
      const double sigma = corner_shift(d[l], d[l - 1], e[l - 1]);
      double c = 1.0, s = 0.0;
      double gamma = d[m] - sigma;
      double p = gamma * gamma;
      for (std::ptrdiff_t i = m; i < l; ++i) {
        const double bb = e[i];
        const double r = p + bb;
        if (i != m) e[i - 1] = s * r;
        const double oldc = c;
        c = p / r;
        s = bb / r;
        const double oldgam = gamma;
        const double alpha = d[i + 1];
        gamma = c * (alpha - sigma) - s * oldgam;
        d[i] = oldgam + (alpha - gamma);
        p = c != 0.0 ? (gamma * gamma) / c : oldc * bb;
      }
      e[l - 1] = s * p;
      d[l] = sigma + gamma;
    }
  }
  return true;
}

// Ascending with NaN greatest: a strict weak order on all doubles, so NaN
// values split off as blocks of order 1 can be sorted safely.
bool ascending_nan_last(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

}  // namespace

namespace detail {

bool tridiag_eigenvalues(std::ptrdiff_t n, double* d, double* e, std::ptrdiff_t max_sweeps) {
  if (n <= 1) return true;
  std::ptrdiff_t sweeps = 0;
  std::ptrdiff_t next = 0;
  while (next < n) {
    // The next unreduced block starts at `next` and ends at the first
    // negligible off-diagonal entry. An exact zero splits even beside a NaN,
    // which the relative test alone would not do.
    const std::ptrdiff_t lo = next;
    if (lo > 0) e[lo - 1] = 0.0;
    std::ptrdiff_t hi = lo;
    while (hi < n - 1 && e[hi] != 0.0 &&
           !(std::fabs(e[hi]) <= (std::sqrt(std::fabs(d[hi])) * std::sqrt(std::fabs(d[hi + 1]))) * kEps))
      ++hi;
    if (hi < n - 1) e[hi] = 0.0;
    next = hi + 1;
    if (hi == lo) continue;

    double anorm = 0.0;
    bool finite = true;
    for (std::ptrdiff_t i = lo; i <= hi; ++i) {
      finite = finite && std::isfinite(d[i]);
      anorm = std::max(anorm, std::fabs(d[i]));
    }
    for (std::ptrdiff_t i = lo; i < hi; ++i) {
      finite = finite && std::isfinite(e[i]);
      anorm = std::max(anorm, std::fabs(e[i]));
    }
    // NaN never deflates and infinity turns into NaN in the first sweep.
    if (!finite) return false;
    if (anorm == 0.0) continue;
    const std::ptrdiff_t len = hi - lo + 1;
    double scaled_to = anorm;
    if (anorm > kSsfMax) {
      scaled_to = kSsfMax;
    } else if (anorm < kSsfMin) {
      scaled_to = kSsfMin;
    }
    if (scaled_to != anorm) {
      rescale(d + lo, len, anorm, scaled_to);
      rescale(e + lo, len - 1, anorm, scaled_to);
    }
    for (std::ptrdiff_t i = lo; i < hi; ++i) e[i] *= e[i];

    if (!solve_block(d, e, lo, hi, sweeps, max_sweeps)) return false;
    if (scaled_to != anorm) rescale(d + lo, len, scaled_to, anorm);
  }
  std::sort(d, d + n, ascending_nan_last);
  return true;
}

}  // namespace detail

bool tridiag_eigenvalues(std::ptrdiff_t n, double* d, double* e) {
  return detail::tridiag_eigenvalues(n, d, e, kSweepsPerOrder * n);
}

namespace {

// Multiplication by a power of two s in two exact steps, (x s1) s2 with
// s = s1 s2: when T's largest entry lies below 2^-1024, s itself is beyond
// the largest double, while each step stays finite. Otherwise s1 = 1, and
// (x 1) s is x s bit for bit.
struct Scale {
  double s1 = 1.0, s2 = 1.0;
  double operator()(double x) const { return (x * s1) * s2; }
};

// The number of eigenvalues of s T below x, s a power of two: the negative
// pivots of the LDL' factorization of s T - x I. A pivot within pivmin of zero
// is moved to -pivmin, which keeps the next quotient finite
// (e^2 / pivmin <= 2^1022) and counts an eigenvalue at x as below it.
std::ptrdiff_t count_below(std::ptrdiff_t n, const double* d, const double* e, Scale s, double x, double pivmin) {
  std::ptrdiff_t count = 0;
  double q = s(d[0]) - x;
  if (std::fabs(q) <= pivmin) q = -pivmin;
  if (q < 0.0) ++count;
  for (std::ptrdiff_t i = 1; i < n; ++i) {
    const double ei = s(e[i - 1]);
    q = (s(d[i]) - x) - (ei * ei) / q;
    if (std::fabs(q) <= pivmin) q = -pivmin;
    if (q < 0.0) ++count;
  }
  return count;
}

}  // namespace

bool tridiag_largest_eigenvalue(std::ptrdiff_t n, const double* d, const double* e, double* largest) {
  bool finite = true;
  for (std::ptrdiff_t i = 0; i < n; ++i) finite = finite && std::isfinite(d[i]);
  for (std::ptrdiff_t i = 0; i + 1 < n; ++i) finite = finite && std::isfinite(e[i]);
  if (!finite) return false;
  if (n == 1) {
    *largest = d[0];
    return true;
  }
  // The counts run on s T, s the power of two that brings the largest entry
  // into [1/2, 1): squares of entries that size neither overflow nor drown
  // in underflow, and the scaling is exact both ways (but for entries that
  // fall below the normal range, far under the accuracy asked).
  double anorm = 0.0;
  for (std::ptrdiff_t i = 0; i < n; ++i) anorm = std::max(anorm, std::fabs(d[i]));
  for (std::ptrdiff_t i = 0; i + 1 < n; ++i) anorm = std::max(anorm, std::fabs(e[i]));
  if (anorm == 0.0) {
    *largest = 0.0;
    return true;
  }
  int exponent = 0;
  (void)std::frexp(anorm, &exponent);
  // 2^-exponent overflows for an all-subnormal T (exponent <= -1024): then
  // 2^600 first, which brings every entry into the normal range exactly.
  const int first = -exponent > 1000 ? 600 : 0;
  const Scale s{std::ldexp(1.0, first), std::ldexp(1.0, -exponent - first)};
  // Gershgorin's interval holds the whole spectrum; it is widened by the
  // error of the counts themselves, as dstebz does.
  double gl = s(d[0]), gu = s(d[0]), emax2 = 0.0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double r = (i > 0 ? std::fabs(s(e[i - 1])) : 0.0) + (i + 1 < n ? std::fabs(s(e[i])) : 0.0);
    gl = std::min(gl, s(d[i]) - r);
    gu = std::max(gu, s(d[i]) + r);
    if (i + 1 < n) emax2 = std::max(emax2, s(e[i]) * s(e[i]));
  }
  constexpr double kUlp = 0x1p-52;
  constexpr double kFudge = 2.1;
  const double pivmin = kSafeMin * std::max(1.0, emax2);
  const double tnorm = std::max(std::fabs(gl), std::fabs(gu));
  const double widen = kFudge * tnorm * kUlp * static_cast<double>(n);
  // count_below(lo) = 0 < n and count_below(hi) = n: the largest eigenvalue
  // lies in [lo, hi) and stays there.
  double lo = gl - widen - 2.0 * kFudge * pivmin;
  double hi = gu + widen + kFudge * pivmin;
  for (;;) {
    const double tol = std::max(2.0 * pivmin, kUlp * std::max(std::fabs(lo), std::fabs(hi)));
    if (hi - lo <= tol) break;
    const double mid = lo + 0.5 * (hi - lo);
    // Also ends the loop should a bound ever be NaN, where no comparison
    // holds.
    if (!(mid > lo && mid < hi)) break;
    if (count_below(n, d, e, s, mid, pivmin) == n) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  *largest = std::ldexp(lo + 0.5 * (hi - lo), exponent);
  return true;
}

}  // namespace zarnet::kernels
