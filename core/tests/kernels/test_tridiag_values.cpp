// Eigenvalues of symmetric tridiagonal matrices by the root-free QL / QR
// iteration, against closed forms, a bisection on Sturm counts in long double
// and Eigen's solver, with the error bound of a backward stable method:
// |lambda - lambda_ref| <= c n eps ||T||.
#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/gemm.h"
#include "kernels/gemm_sets.h"
#include "kernels/tridiag_values.h"
#include "reference.h"

namespace zarnet::kernels {
namespace {

using testing::kInf;
using testing::kNaN;

constexpr double kEps = std::numeric_limits<double>::epsilon();

struct Tri {
  std::vector<double> d, e;
  std::size_t n() const { return d.size(); }
};

// Infinity norm (largest absolute row sum).
double norm_inf(const Tri& t) {
  double m = 0.0;
  for (std::size_t i = 0; i < t.n(); ++i) {
    double r = std::fabs(t.d[i]);
    if (i > 0) r += std::fabs(t.e[i - 1]);
    if (i + 1 < t.n()) r += std::fabs(t.e[i]);
    m = std::max(m, r);
  }
  return m;
}

struct Result {
  bool ok;
  std::vector<double> values;
};

Result ours(Tri t) {
  const bool ok = tridiag_eigenvalues(static_cast<std::ptrdiff_t>(t.n()), t.d.data(), t.e.data());
  return {ok, t.d};
}

Result ours_limited(Tri t, std::ptrdiff_t max_sweeps) {
  const bool ok = detail::tridiag_eigenvalues(static_cast<std::ptrdiff_t>(t.n()), t.d.data(), t.e.data(), max_sweeps);
  return {ok, t.d};
}

// Eigen's implicit QR with square roots, on T as given (entries of order 1).
std::vector<double> eigen_reference(const Tri& t) {
  const Eigen::Index n = static_cast<Eigen::Index>(t.n());
  Eigen::VectorXd d = Eigen::Map<const Eigen::VectorXd>(t.d.data(), n);
  Eigen::VectorXd e = Eigen::Map<const Eigen::VectorXd>(t.e.data(), n > 0 ? n - 1 : 0);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es;
  es.computeFromTridiagonal(d, e, Eigen::EigenvaluesOnly);
  EXPECT_EQ(es.info(), Eigen::Success);
  return {es.eigenvalues().data(), es.eigenvalues().data() + n};
}

// Number of eigenvalues of T below x, from the signs of the pivots of
// T - x I = L D L' in long double (a zero pivot moved just below zero).
std::size_t count_below(const Tri& t, long double x) {
  std::size_t c = 0;
  long double q = 1.0L;
  for (std::size_t i = 0; i < t.n(); ++i) {
    const long double di = t.d[i];
    if (i == 0) {
      q = di - x;
    } else {
      const long double ei = t.e[i - 1];
      q = (di - x) - ei * ei / q;
    }
    if (q == 0.0L) q = -std::numeric_limits<long double>::min();
    if (q < 0.0L) ++c;
  }
  return c;
}

// Eigenvalue k (ascending, from 0) by bisection to the last bit of long double.
double bisection_value(const Tri& t, std::size_t k) {
  const long double g = 2.0L * static_cast<long double>(norm_inf(t)) + 1e-300L;
  long double lo = -g, hi = g;
  for (int it = 0; it < 20000; ++it) {
    const long double mid = lo + (hi - lo) / 2.0L;
    if (mid == lo || mid == hi) break;
    (count_below(t, mid) > k ? hi : lo) = mid;
  }
  return static_cast<double>(lo + (hi - lo) / 2.0L);
}

// All eigenvalues, ascending.
std::vector<double> bisection_reference(const Tri& t) {
  std::vector<double> out(t.n());
  for (std::size_t k = 0; k < t.n(); ++k) out[k] = bisection_value(t, k);
  return out;
}

// Checks sortedness and |ours - ref| <= c n eps ||T|| entry by entry.
void expect_close(const std::vector<double>& got, const std::vector<double>& ref, double norm, double c,
                  const std::string& what) {
  ASSERT_EQ(got.size(), ref.size()) << what;
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << what;
  const double tol = c * static_cast<double>(std::max<std::size_t>(got.size(), 1)) * kEps * norm;
  double worst = 0.0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], ref[i], tol) << what << ", eigenvalue " << i;
    worst = std::max(worst, std::fabs(got[i] - ref[i]));
  }
  ::testing::Test::RecordProperty(what + " error / (n eps |T|)", std::to_string(worst / (tol / c)));
}

// Runs f on another thread; one that has not returned after 30 seconds is
// taken to loop for ever, and the process ends with a message.
template <class F>
void within_30_seconds(F f, const std::string& what) {
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "%s: no result after 30 seconds\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  done.get();
}

Tri random_tri(std::size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  Tri t{std::vector<double>(n), std::vector<double>(n > 0 ? n - 1 : 0)};
  for (double& x : t.d) x = nd(g);
  for (double& x : t.e) x = nd(g);
  return t;
}

// Wilkinson's W(2m+1)+ (d_i = |m - i|) or W- (d_i = m - i), off-diagonal 1.
Tri wilkinson(std::size_t m, bool plus) {
  Tri t;
  for (std::size_t i = 0; i <= 2 * m; ++i) {
    const double v = static_cast<double>(m) - static_cast<double>(i);
    t.d.push_back(plus ? std::fabs(v) : v);
  }
  t.e.assign(2 * m, 1.0);
  return t;
}

// `copies` copies of W21+ joined by off-diagonal entries `glue`: clusters of
// `copies` eigenvalues within about glue of each other.
Tri glued_wilkinson(std::size_t copies, double glue) {
  const Tri w = wilkinson(10, true);
  Tri t;
  for (std::size_t k = 0; k < copies; ++k) {
    if (k > 0) t.e.push_back(glue);
    t.d.insert(t.d.end(), w.d.begin(), w.d.end());
    t.e.insert(t.e.end(), w.e.begin(), w.e.end());
  }
  return t;
}

Tri reversed(Tri t) {
  std::reverse(t.d.begin(), t.d.end());
  std::reverse(t.e.begin(), t.e.end());
  return t;
}

Tri scaled(Tri t, double s) {
  for (double& x : t.d) x *= s;
  for (double& x : t.e) x *= s;
  return t;
}

// Orders 0, 1 and 2: nothing to do, the entry itself, and the closed form
// (checked against the formula in long double) for 2 x 2 blocks of every
// shape: split (b = 0) both ways round, equal diagonal, dominant b, mixed
// signs, and magnitudes whose squares overflow or underflow in double.
TEST(TridiagValues, OrdersZeroOneTwo) {
  EXPECT_TRUE(tridiag_eigenvalues(0, nullptr, nullptr));
  double d1 = -3.25;
  EXPECT_TRUE(tridiag_eigenvalues(1, &d1, nullptr));
  EXPECT_EQ(d1, -3.25);

  struct Case {
    double a, b, c;
  };
  const Case cases[] = {{2.0, 0.0, -1.0},  {-1.0, 0.0, 2.0},   {1.0, 1.0, 1.0},       {0.0, 1.0, 0.0},
                        {1.0, 1e-9, 1.0},  {1e-3, 5.0, -2e-3}, {-4.0, 2.0, -7.0},     {3.0, -1e-12, 3.0 + 1e-15},
                        {1e300, 3e299, -2e299}, {1e-300, 4e-301, 2e-300}, {5e-310, 1e-310, -3e-310}, {0.0, 0.0, 0.0}};
  for (const Case& k : cases) {
    const long double a = k.a, b = k.b, c = k.c;
    const long double mid = (a + c) / 2.0L, half = (a - c) / 2.0L;
    const long double r = std::sqrt(half * half + b * b);
    const std::vector<double> ref = {static_cast<double>(mid - r), static_cast<double>(mid + r)};
    const Tri t{{k.a, k.c}, {k.b}};
    const Result got = ours(t);
    ASSERT_TRUE(got.ok);
    const double scale = std::max({std::fabs(k.a), std::fabs(k.b), std::fabs(k.c)});
    for (std::size_t i = 0; i < 2; ++i)
      EXPECT_NEAR(got.values[i], ref[i], 4.0 * kEps * scale) << k.a << " " << k.b << " " << k.c;
  }
}

// With e = 0 the eigenvalues are d itself, sorted, to the bit (nothing may
// touch a split-off entry); a constant diagonal stays exact; the constant
// tridiagonal (Toeplitz) matrix has the eigenvalues a + 2 b cos(k pi / (n + 1)).
TEST(TridiagValues, DiagonalConstantAndToeplitz) {
  Tri diag = random_tri(57, 3);
  std::fill(diag.e.begin(), diag.e.end(), 0.0);
  std::vector<double> sorted = diag.d;
  std::sort(sorted.begin(), sorted.end());
  const Result dr = ours(diag);
  ASSERT_TRUE(dr.ok);
  EXPECT_EQ(dr.values, sorted);

  const Tri flat{std::vector<double>(40, 0.7), std::vector<double>(39, 0.0)};
  const Result fr = ours(flat);
  ASSERT_TRUE(fr.ok);
  EXPECT_EQ(fr.values, flat.d);

  for (const std::size_t n : {std::size_t{3}, std::size_t{100}, std::size_t{1000}}) {
    const double a = 2.0, b = -1.0;
    const Tri toe{std::vector<double>(n, a), std::vector<double>(n - 1, b)};
    std::vector<double> ref(n);
    for (std::size_t k = 1; k <= n; ++k)
      ref[k - 1] = a + 2.0 * b * std::cos(static_cast<double>(k) * M_PI / static_cast<double>(n + 1));
    std::sort(ref.begin(), ref.end());
    const Result got = ours(toe);
    ASSERT_TRUE(got.ok);
    expect_close(got.values, ref, norm_inf(toe), 1.0, "toeplitz n=" + std::to_string(n));
  }
}

// Matrices that are hard for the shifts or the deflation, against bisection:
// Wilkinson's W21+ (pairs of eigenvalues equal to many digits) and W21-,
// glued copies of W21+ (clusters of nearly equal eigenvalues), a cluster
// around 1 of width 1e-9, and each of them reversed (QL and QR swap roles).
TEST(TridiagValues, HardSpectraAgainstBisection) {
  struct Case {
    std::string name;
    Tri t;
  };
  std::vector<Case> cases = {{"W21+", wilkinson(10, true)},
                             {"W21-", wilkinson(10, false)},
                             {"W201+", wilkinson(100, true)},
                             {"glued W21+ 1e-7", glued_wilkinson(5, 1e-7)},
                             {"glued W21+ 1e-14", glued_wilkinson(5, 1e-14)},
                             {"glued W21+ 1e-300", glued_wilkinson(3, 1e-300)}};
  Tri cluster = random_tri(80, 11);
  std::fill(cluster.d.begin(), cluster.d.end(), 1.0);
  for (double& x : cluster.e) x *= 1e-9;
  cases.push_back({"cluster", cluster});
  const std::size_t base = cases.size();
  for (std::size_t i = 0; i < base; ++i) cases.push_back({cases[i].name + " reversed", reversed(cases[i].t)});
  for (const Case& k : cases) {
    const Result got = ours(k.t);
    ASSERT_TRUE(got.ok) << k.name;
    expect_close(got.values, bisection_reference(k.t), norm_inf(k.t), 1.0, k.name);
  }
}

// Random matrices of orders up to 2000 against Eigen's solver; the reversed
// matrix has the same eigenvalues (every block then goes the other way).
TEST(TridiagValues, RandomAgainstEigen) {
  for (const std::size_t n : {std::size_t{3}, std::size_t{17}, std::size_t{200}, std::size_t{500}, std::size_t{2000}}) {
    const Tri t = random_tri(n, static_cast<unsigned>(n));
    const std::vector<double> ref = eigen_reference(t);
    const Result got = ours(t);
    ASSERT_TRUE(got.ok) << n;
    expect_close(got.values, ref, norm_inf(t), 4.0, "random n=" + std::to_string(n));
    const Result rev = ours(reversed(t));
    ASSERT_TRUE(rev.ok) << n;
    expect_close(rev.values, ref, norm_inf(t), 4.0, "random reversed n=" + std::to_string(n));
  }
}

// Zeros in e split T into blocks whose eigenvalues together are T's: at
// either end, in the middle, next to each other (blocks of order 1) and
// everywhere but one place (blocks of order 2, closed form).
TEST(TridiagValues, ZerosInESplitBlocks) {
  struct Case {
    std::string name;
    std::vector<std::size_t> zeros;
  };
  const std::size_t n = 60;
  std::vector<std::size_t> alternate;
  for (std::size_t i = 1; i + 1 < n; i += 2) alternate.push_back(i);
  const Case cases[] = {{"first", {0}},        {"last", {n - 2}},          {"middle", {29}},
                        {"adjacent", {9, 10, 11}}, {"alternate", alternate}};
  for (const Case& k : cases) {
    Tri t = random_tri(n, 21);
    for (const std::size_t z : k.zeros) t.e[z] = 0.0;
    // The blocks on their own, by Eigen.
    std::vector<double> ref;
    std::size_t lo = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 == n || t.e[i] == 0.0) {
        const Tri block{{t.d.begin() + lo, t.d.begin() + i + 1}, {t.e.begin() + lo, t.e.begin() + i}};
        const std::vector<double> v = eigen_reference(block);
        ref.insert(ref.end(), v.begin(), v.end());
        lo = i + 1;
      }
    }
    std::sort(ref.begin(), ref.end());
    const Result got = ours(t);
    ASSERT_TRUE(got.ok) << k.name;
    expect_close(got.values, ref, norm_inf(t), 4.0, k.name);
  }
}

// Entries near the ends of the double range: without the block scaling the
// squared off-diagonal entries overflow (huge) or underflow (tiny). Scaling T
// by a power of two scales its eigenvalues exactly, so s T must give s times
// the eigenvalues of T. Graded matrices: one whose diagonal runs from 1e300
// down to 1e-300 (and back), off-diagonal entries half the geometric means,
// within the bound; one within the safe range, where every eigenvalue must
// keep its own relative accuracy, which holds only when each block is swept
// from its large end (a QL / QR choice the wrong way round fails it).
TEST(TridiagValues, TinyHugeAndGraded) {
  const Tri t = random_tri(150, 5);
  const Result unit = ours(t);
  ASSERT_TRUE(unit.ok);
  for (const int p : {996, 600, -600, -996, -1015}) {
    const double s = std::ldexp(1.0, p);
    std::vector<double> ref = unit.values;
    for (double& x : ref) x *= s;
    const Result got = ours(scaled(t, s));
    ASSERT_TRUE(got.ok) << p;
    // At 2^-1015 the smallest entries are subnormal and lose digits.
    const double c = p < -1000 ? 64.0 : 1.0;
    expect_close(got.values, ref, s * norm_inf(t), c, "scaled 2^" + std::to_string(p));
  }

  const std::size_t n = 41;
  Tri graded{std::vector<double>(n), std::vector<double>(n - 1)};
  for (std::size_t i = 0; i < n; ++i) graded.d[i] = std::pow(10.0, 300.0 - 15.0 * static_cast<double>(i));
  for (std::size_t i = 0; i + 1 < n; ++i) graded.e[i] = 0.5 * std::sqrt(graded.d[i]) * std::sqrt(graded.d[i + 1]);
  for (const Tri& g : {graded, reversed(graded)}) {
    const Result got = ours(g);
    ASSERT_TRUE(got.ok);
    for (const double v : got.values) EXPECT_TRUE(std::isfinite(v));
    expect_close(got.values, bisection_reference(g), norm_inf(g), 1.0, "graded 1e300..1e-300");
  }

  // Graded within the safe range, each eigenvalue to its own relative accuracy.
  Tri mild{std::vector<double>(31), std::vector<double>(30)};
  for (std::size_t i = 0; i < 31; ++i)
    mild.d[i] = std::pow(10.0, -4.0 * static_cast<double>(i)) * (i % 3 == 1 ? -1.0 : 1.0);
  for (std::size_t i = 0; i + 1 < 31; ++i) mild.e[i] = 0.5 * std::sqrt(std::fabs(mild.d[i] * mild.d[i + 1]));
  for (const Tri& g : {mild, reversed(mild)}) {
    const Result got = ours(g);
    ASSERT_TRUE(got.ok);
    const std::vector<double> ref = bisection_reference(g);
    for (std::size_t i = 0; i < ref.size(); ++i)
      EXPECT_NEAR(got.values[i], ref[i], 31.0 * kEps * std::fabs(ref[i])) << "graded, eigenvalue " << i;
  }
}

// The limit on sweeps: the least limit k that succeeds gives the bits of the
// default limit, every smaller one fails, a limit of 0 fails as soon as a
// sweep is needed and blocks of order 2 or less never need one.
TEST(TridiagValues, SweepLimit) {
  const Tri t = glued_wilkinson(3, 1e-9);
  const Result full = ours(t);
  ASSERT_TRUE(full.ok);
  std::ptrdiff_t least = -1;
  for (std::ptrdiff_t k = 0; k <= 30 * static_cast<std::ptrdiff_t>(t.n()); ++k) {
    const Result r = ours_limited(t, k);
    if (r.ok) {
      least = k;
      EXPECT_TRUE(testing::same_bits(r.values, full.values));
      break;
    }
  }
  ASSERT_GT(least, 0);
  EXPECT_TRUE(ours_limited(t, least + 5).ok);
  EXPECT_TRUE(testing::same_bits(ours_limited(t, least + 5).values, full.values));

  Tri pairs = random_tri(30, 8);
  for (std::size_t i = 1; i < pairs.e.size(); i += 2) pairs.e[i] = 0.0;
  const Result none_needed = ours_limited(pairs, 0);
  ASSERT_TRUE(none_needed.ok);
  EXPECT_TRUE(testing::same_bits(none_needed.values, ours(pairs).values));
  EXPECT_FALSE(ours_limited(random_tri(3, 9), 0).ok);
}

// Non-finite entries: a NaN or infinity inside a block of order >= 2 gives
// false; one split off by zeros in e comes back as a value, sorted in the
// order -inf < finite < +inf < NaN.
TEST(TridiagValues, NonFiniteEntries) {
  struct Case {
    std::string name;
    Tri t;
    bool ok;
    std::vector<double> values;  // when ok; NaN compares by NaN-ness
  };
  const Case cases[] = {
      {"NaN on d, split off", {{2.0, kNaN, -1.0}, {0.0, 0.0}}, true, {-1.0, 2.0, kNaN}},
      {"NaN on d at an end", {{kNaN, 1.0, 3.0}, {0.0, 0.0}}, true, {1.0, 3.0, kNaN}},
      {"+inf and -inf split off", {{kInf, 1.0, -kInf, 0.5}, {0.0, 0.0, 0.0}}, true, {-kInf, 0.5, 1.0, kInf}},
      {"NaN beside a 2 x 2 block", {{kNaN, 1.0, 3.0}, {0.0, 0.5}}, true, {},},
      {"NaN on d inside a block", {{1.0, kNaN, 3.0}, {0.5, 0.5}}, false, {}},
      {"NaN on e", {{1.0, 2.0, 3.0}, {kNaN, 0.5}}, false, {}},
      {"inf on e", {{1.0, 2.0, 3.0, 4.0}, {0.5, kInf, 0.5}}, false, {}},
      {"NaN on e of a 2 x 2", {{1.0, 2.0}, {kNaN}}, false, {}},
      {"NaN on d of a 2 x 2", {{kNaN, 2.0}, {1.0}}, false, {}},
  };
  for (const Case& k : cases) {
    const Result got = ours(k.t);
    EXPECT_EQ(got.ok, k.ok) << k.name;
    if (!got.ok || !k.ok) continue;
    ASSERT_EQ(got.values.size(), k.t.n());
    if (k.values.empty()) {
      // The NaN last, the 2 x 2 block's eigenvalues 2 -+ sqrt(1.25) ascending before it.
      EXPECT_NEAR(got.values[0], 2.0 - std::sqrt(1.25), 4 * kEps) << k.name;
      EXPECT_NEAR(got.values[1], 2.0 + std::sqrt(1.25), 4 * kEps) << k.name;
      EXPECT_TRUE(std::isnan(got.values[2])) << k.name;
      continue;
    }
    for (std::size_t i = 0; i < k.values.size(); ++i) {
      if (std::isnan(k.values[i])) {
        EXPECT_TRUE(std::isnan(got.values[i])) << k.name << " " << i;
      } else {
        EXPECT_EQ(got.values[i], k.values[i]) << k.name << " " << i;
      }
    }
  }
}

// The largest eigenvalue alone, by bisection in double, against the last of
// the long-double bisection reference, within a few units of eps ||T||
// whatever the order (the pivots of T - x I carry a componentwise error of a
// few eps, so no factor n), and of the QL / QR iteration within its own bound
// (c n eps ||T||), on random matrices,
// Wilkinson's and glued clusters (the largest eigenvalue in a tight pair),
// a closed form (the second-difference matrix, 2 - 2 cos(n pi / (n + 1))),
// splits, all-zero and negative definite matrices (the largest eigenvalue
// near or below zero), scalings by 2^+-600 (whose squares would overflow
// or vanish unscaled) and all-subnormal matrices (below 2^-1024, where the
// power of two that scales T to order 1 is itself beyond the doubles); near
// zero the tolerances keep a few units of the subnormal spacing. Each call
// runs under a time limit: a bisection that never ends is a failure, not a
// hung suite.
TEST(TridiagValues, LargestByBisection) {
  struct Case {
    std::string name;
    Tri t;
  };
  std::vector<Case> cases = {{"random 2", random_tri(2, 3)},       {"random 3", random_tri(3, 4)},
                             {"random 200", random_tri(200, 5)},   {"random 2000", random_tri(2000, 6)},
                             {"W21+", wilkinson(10, true)},        {"W201-", wilkinson(100, false)},
                             {"glued W21+ 1e-14", glued_wilkinson(5, 1e-14)}};
  Tri laplace{std::vector<double>(500, 2.0), std::vector<double>(499, -1.0)};
  cases.push_back({"second difference 500", laplace});
  Tri split = random_tri(60, 8);
  for (const std::size_t z : {std::size_t{0}, std::size_t{30}, std::size_t{31}, std::size_t{58}}) split.e[z] = 0.0;
  cases.push_back({"split", split});
  cases.push_back({"zero", Tri{std::vector<double>(7, 0.0), std::vector<double>(6, 0.0)}});
  Tri negative = random_tri(100, 9);
  for (double& x : negative.d) x = -std::fabs(x) - 5.0;
  cases.push_back({"negative definite", negative});
  cases.push_back({"random 150 x 2^600", scaled(random_tri(150, 10), std::ldexp(1.0, 600))});
  cases.push_back({"random 150 x 2^-600", scaled(random_tri(150, 10), std::ldexp(1.0, -600))});
  cases.push_back({"subnormal 2, split", Tri{{1e-310, 2e-310}, {0.0}}});
  cases.push_back({"subnormal 3", Tri{{3e-310, -1e-311, 2e-310}, {1e-310, 4e-311}}});
  cases.push_back({"random 40 x 2^-1060", scaled(random_tri(40, 13), std::ldexp(1.0, -1060))});
  cases.push_back({"random 40 x 2^-1025", scaled(random_tri(40, 14), std::ldexp(1.0, -1025))});
  const std::size_t base = cases.size();
  for (std::size_t i = 0; i < base; ++i) cases.push_back({cases[i].name + " reversed", reversed(cases[i].t)});
  for (const Case& k : cases) {
    const auto n = static_cast<std::ptrdiff_t>(k.t.n());
    double got = kNaN;
    bool ok = false;
    within_30_seconds([&] { ok = tridiag_largest_eigenvalue(n, k.t.d.data(), k.t.e.data(), &got); }, k.name);
    ASSERT_TRUE(ok) << k.name;
    const double floor = 4.0 * std::numeric_limits<double>::denorm_min();
    EXPECT_NEAR(got, bisection_value(k.t, k.t.n() - 1), 4.0 * kEps * norm_inf(k.t) + floor) << k.name;
    const Result all = ours(k.t);
    ASSERT_TRUE(all.ok) << k.name;
    EXPECT_NEAR(got, all.values.back(), 4.0 * static_cast<double>(n) * kEps * norm_inf(k.t) + floor) << k.name;
  }
  double top = 0.0;
  ASSERT_TRUE(tridiag_largest_eigenvalue(500, laplace.d.data(), laplace.e.data(), &top));
  EXPECT_NEAR(top, 2.0 - 2.0 * std::cos(500.0 * M_PI / 501.0), 16.0 * kEps);
}

// Order 1 is its entry (e not read); a NaN or infinity anywhere fails and
// leaves the output alone.
TEST(TridiagValues, LargestOrderOneAndNonFinite) {
  const double d1 = -3.5;
  double got = 0.0;
  ASSERT_TRUE(tridiag_largest_eigenvalue(1, &d1, nullptr, &got));
  EXPECT_EQ(got, -3.5);
  for (const double bad : {kNaN, kInf, -kInf}) {
    for (const bool in_d : {true, false}) {
      for (const std::size_t at : {std::size_t{0}, std::size_t{4}}) {
        Tri t = random_tri(6, 12);
        (in_d ? t.d : t.e)[at] = bad;
        double out = 42.0;
        EXPECT_FALSE(tridiag_largest_eigenvalue(6, t.d.data(), t.e.data(), &out)) << bad << in_d << at;
        EXPECT_EQ(out, 42.0);
      }
    }
  }
}

gemm::Index sym_order(std::size_t n) { return static_cast<gemm::Index>(n); }

std::vector<double> symmetric(std::size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::vector<double> a(n * n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = j; i < n; ++i) a[i + j * n] = a[j + i * n] = nd(g);
  return a;
}

// The AVX2 + FMA set's symmetric eigenvalues against the baseline set's
// (Eigen's solver throughout), for finite matrices: the same eigenvalues
// within the error bound, at orders through the one-piece reduction (<= 128)
// and the panelled one, with entries of 1e-200 so that the scaling by the
// largest entry must be undone.
TEST(SymEigenvaluesSets, FiniteMatchesBaseline) {
  if (!gemm::fast_kernels()) GTEST_SKIP() << "the AVX2 + FMA kernel set does not run here";
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{40}, std::size_t{128},
                              std::size_t{129}, std::size_t{300}}) {
    std::vector<double> a = symmetric(n, static_cast<unsigned>(n) + 100);
    for (double& x : a) x *= 1e-200;
    std::vector<double> fast(n), base(n);
    ASSERT_TRUE(gemm::avx2_fma::sym_eigenvalues(sym_order(n), a.data(), sym_order(n), fast.data(), gemm::Blocks{}));
    ASSERT_TRUE(gemm::baseline::sym_eigenvalues(sym_order(n), a.data(), sym_order(n), base.data()));
    double norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double r = 0.0;
      for (std::size_t j = 0; j < n; ++j) r += std::fabs(a[i + j * n]);
      norm = std::max(norm, r);
    }
    expect_close(fast, base, norm, 4.0, "symmetric n=" + std::to_string(n));
    // The largest alone agrees with both sets' last value to rounding.
    double fast_max = kNaN;
    ASSERT_TRUE(gemm::avx2_fma::sym_largest_eigenvalue(sym_order(n), a.data(), sym_order(n), &fast_max, gemm::Blocks{}));
    const double bound = 4.0 * static_cast<double>(n) * kEps * norm;
    EXPECT_NEAR(fast_max, base.back(), bound) << n;
    EXPECT_NEAR(fast_max, fast.back(), bound) << n;
  }
}

// Matrices with a NaN or infinity (on the diagonal at either end, off the
// diagonal, in a diagonal or full matrix): the same outcome as the baseline
// set, failure or values, and then as many NaN and infinite values.
TEST(SymEigenvaluesSets, NonFiniteOutcomeAsBaseline) {
  if (!gemm::fast_kernels()) GTEST_SKIP() << "the AVX2 + FMA kernel set does not run here";
  enum Where { kDiagFirst, kDiagLast, kOffFirst, kTriMiddle };
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{50}, std::size_t{129},
                              std::size_t{200}}) {
    for (const bool diagonal : {true, false}) {
      for (const Where where : {kDiagFirst, kDiagLast, kOffFirst, kTriMiddle}) {
        for (const double bad : {kNaN, kInf, -kInf}) {
          if ((where == kOffFirst && n < 2) || (where == kTriMiddle && n < 3)) continue;
          std::vector<double> a = symmetric(n, 7);
          if (diagonal)
            for (std::size_t j = 0; j < n; ++j)
              for (std::size_t i = 0; i < n; ++i)
                if (i != j) a[i + j * n] = 0.0;
          switch (where) {
            case kDiagFirst: a[0] = bad; break;
            case kDiagLast: a[n * n - 1] = bad; break;
            case kOffFirst: a[1] = bad; break;
            case kTriMiddle: a[1 + n] = bad; break;
          }
          std::vector<double> fast(n), base(n);
          const bool fast_ok = gemm::avx2_fma::sym_eigenvalues(sym_order(n), a.data(), sym_order(n), fast.data(), gemm::Blocks{});
          const bool base_ok = gemm::baseline::sym_eigenvalues(sym_order(n), a.data(), sym_order(n), base.data());
          const std::string what = "n=" + std::to_string(n) + (diagonal ? " diagonal" : " full") + " at " +
                                   std::to_string(static_cast<int>(where)) + " " + std::to_string(bad);
          ASSERT_EQ(fast_ok, base_ok) << what;
          if (!fast_ok) continue;
          const auto nans = [](const std::vector<double>& v) {
            return std::count_if(v.begin(), v.end(), [](double x) { return std::isnan(x); });
          };
          const auto infs = [](const std::vector<double>& v) {
            return std::count_if(v.begin(), v.end(), [](double x) { return std::isinf(x); });
          };
          EXPECT_EQ(nans(fast), nans(base)) << what;
          EXPECT_EQ(infs(fast), infs(base)) << what;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zarnet::kernels
