/*
 * Tests the weight checks and normalization. Entries are scanned in order, so the first non-finite
 * or negative entry decides the error, and check_entries and normalize must report the same one.
 * Normalize also rejects empty or all-zero input, rescales the weights to mean one and gives their
 * Kish effective size. Ordinary inputs must match the plain formulas bit for bit, while inputs
 * that are extremely small or large must stay finite and give the same bits at any power-of-two
 * scale. Further tests cover mean_one and the effective-size rule.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/bits.h"
#include "weights.h"

namespace w = zarnet::weights;
using zarnet::VecView;
using zarnet::error::Kind;

namespace {

using zarnet_test::same_bits;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The plain formulas without any scaling: what ordinary weights must match
// bit for bit.
struct Plain {
  std::vector<double> normalized;
  double n_eff;
};
// Both sums start at -0.0, the additive identity, so the first entry comes back unchanged. The
// result follows the plain formulas x * n / s and s² / q. For example, {1, 0, 3} gives s = 4, q =
// 10 and n = 3, so the normalized weights are 0.75, 0 and 2.25 and n_eff is 16 / 10 = 1.6.
Plain plain(const std::vector<double>& v) {
  double s = -0.0, q = -0.0;
  for (double x : v) s += x;
  for (double x : v) q += x * x;
  const double n = static_cast<double>(v.size());
  Plain p;
  for (double x : v) p.normalized.push_back((x * n) / s);
  p.n_eff = (s * s) / q;
  return p;
}

}  // namespace

// Order decides the error: {1, NaN, -1} reports the NaN, and {1, -1, NaN} reports the negative.
// The empty case passes this scan, because only normalize rejects it as all_zero. For cases that
// pass, the kind and reason fields are ignored.
TEST(Weights, EntryScanFirstOffenderDecides) {
  struct Case {
    std::vector<double> v;
    bool ok;
    Kind kind;
    const char* reason;
  } cases[] = {
      {{1.0, -0.0, 2.0}, true, Kind::NonFiniteInput, ""},  // -0.0 is not negative
      {{1.0, kNaN, -1.0}, false, Kind::NonFiniteInput, ""},
      {{1.0, -1.0, kNaN}, false, Kind::InvalidWeights, "negative"},
      {{-kInf}, false, Kind::NonFiniteInput, ""},  // non-finite tested before sign
      {{kInf, -2.0}, false, Kind::NonFiniteInput, ""},
      {{0.5, -1e-300}, false, Kind::InvalidWeights, "negative"},
      {{}, true, Kind::NonFiniteInput, ""},
  };
  for (const auto& c : cases) {
    auto r = w::check_entries(VecView(c.v));
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_STREQ(r.error().reason(), c.reason);
      // normalize reports the same first failure.
      auto n = w::normalize(VecView(c.v));
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error(), r.error());
    }
  }
}

TEST(Weights, AllZeroAndEmpty) {
  // -0.0 plus 0.0 sums to zero, so a mix of signed zeros is treated the same as all zeros.
  for (std::vector<double> v : {std::vector<double>{}, {0.0, 0.0, 0.0}, {-0.0, 0.0}}) {
    auto r = w::normalize(VecView(v));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::InvalidWeights);
    EXPECT_STREQ(r.error().reason(), "all_zero");
    EXPECT_EQ(r.error().message(), "invalid weights: all_zero");
  }
}

TEST(Weights, NormalizedValuesAndKish) {
  {
    std::vector<double> v{1.0, 0.0, 3.0};
    auto r = w::normalize(VecView(v));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->weights[0], 0.75);
    EXPECT_EQ(r->weights[1], 0.0);
    EXPECT_EQ(r->weights[2], 2.25);
    EXPECT_EQ(r->n_eff, 1.6);
    EXPECT_FALSE(r->all_equal);
  }
  {
    std::vector<double> v{2.0, 2.0, 2.0};
    auto r = w::normalize(VecView(v));
    ASSERT_TRUE(r.has_value());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r->weights[i], 1.0);
    EXPECT_EQ(r->n_eff, 3.0);
    EXPECT_TRUE(r->all_equal);
  }
}

TEST(Weights, EqualWeightsToleranceIsStrict) {
  // 1 and 1 + 1e-13 normalize to within 1e-12 of one: equal, n_eff = n.
  std::vector<double> close{1.0, 1.0 + 1e-13};
  auto r = w::normalize(VecView(close));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->all_equal);
  EXPECT_EQ(r->n_eff, 2.0);

  // Normalized values 1 -/+ 2e-12 are not equal; the Kish size is used.
  std::vector<double> apart{1.0, 1.0 + 4e-12};
  auto a = w::normalize(VecView(apart));
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->all_equal);
  // Once the tolerance is exceeded, the size must carry the exact bits of the plain Kish ratio.
  EXPECT_EQ(a->n_eff, plain(apart).n_eff);
}

TEST(Weights, OrdinaryWeightsKeepThePlainBits) {
  const std::vector<std::vector<double>> inputs = {
      {0.1, 0.7, 1.3, 2.9, 0.0, 5.5},
      {1e-100, 3e-101, 7e-99},
      {1e100, 2.5e99, 3.3e101, 0.0},
      {1.0, 1e-300, 2.0},  // tiny entries relative to the largest are fine
      {0.3},
      {3.0e120, 1.0},
  };
  for (const auto& v : inputs) {
    auto r = w::normalize(VecView(v));
    ASSERT_TRUE(r.has_value());
    Plain p = plain(v);
    for (std::size_t i = 0; i < v.size(); ++i)
      EXPECT_TRUE(same_bits(r->weights[static_cast<Eigen::Index>(i)], p.normalized[i])) << i;
    // When all_equal is set, n_eff is n itself rather than the ratio, so the plain bits are only
    // required otherwise.
    if (!r->all_equal) {
      EXPECT_TRUE(same_bits(r->n_eff, p.n_eff)) << r->n_eff << " vs " << p.n_eff;
    }
  }
}

TEST(Weights, ExtremeMagnitudesStayFinite) {
  // The plain sums give 0/0 here (the squares underflow to zero).
  std::vector<double> tiny{1e-200, 2e-200, 3e-200};
  auto t = w::normalize(VecView(tiny));
  ASSERT_TRUE(t.has_value());
  // In units of 1e-200 the sum is 6 and the sum of squares is 14, so n_eff is 36 / 14, and the
  // weights are 1·3/6, 2·3/6 and 3·3/6.
  EXPECT_EQ(t->n_eff, 2.5714285714285716);
  EXPECT_EQ(t->n_eff, 36.0 / 14.0);
  EXPECT_EQ(t->weights[0], 0.5);
  EXPECT_EQ(t->weights[1], 1.0);
  EXPECT_EQ(t->weights[2], 1.5);

  // The plain sums overflow to infinity here.
  std::vector<double> huge{1e308, 1.7e308, 5e307};
  auto h = w::normalize(VecView(huge));
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(std::isfinite(h->n_eff));
  // In units of 1e308 the entries are 1, 1.7 and 0.5, which sum to 3.2.
  EXPECT_NEAR(h->n_eff, (3.2 * 3.2) / (1.0 + 1.7 * 1.7 + 0.25), 1e-14);
  EXPECT_NEAR(h->weights[1], 1.7 * 3 / 3.2, 1e-15);

  // Scaling a vector by any power of two leaves every result bit unchanged,
  // whether or not the scaled vector falls in the range used as given.
  std::vector<double> base{0.25, 1.5, 3.0, 0.0, 0.875};
  auto ref = w::normalize(VecView(base));
  ASSERT_TRUE(ref.has_value());
  // Every base entry is a multiple of 1/8, so even 2^-1070 gives exact subnormal values, and 3 ·
  // 2^1020 stays below the largest double.
  for (int e : {-1070, -1000, -700, -401, -400, 0, 400, 401, 700, 1020}) {
    std::vector<double> v;
    for (double x : base) v.push_back(std::ldexp(x, e));
    auto r = w::normalize(VecView(v));
    ASSERT_TRUE(r.has_value()) << e;
    EXPECT_TRUE(same_bits(r->n_eff, ref->n_eff)) << e;
    for (Eigen::Index i = 0; i < r->weights.size(); ++i) EXPECT_TRUE(same_bits(r->weights[i], ref->weights[i])) << e;
  }

  // The smallest positive weights: still a valid, finite result.
  std::vector<double> sub{4.9e-324, 0.0, 9.9e-324};
  auto s = w::normalize(VecView(sub));
  ASSERT_TRUE(s.has_value());
  // 4.9e-324 is the smallest subnormal and 9.9e-324 is twice it. That makes a sum of 3 units over
  // n = 3, so the weights are 1, 0 and 2, and n_eff is 9 / 5.
  EXPECT_EQ(s->weights[0], 1.0);
  EXPECT_EQ(s->weights[2], 2.0);
  EXPECT_EQ(s->n_eff, 1.8);
}

TEST(Weights, MeanOneMatchesNormalize) {
  std::vector<double> v{1e-200, 0.0, 2e-200};
  auto r = w::normalize(VecView(v));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(w::mean_one(VecView(v)), r->weights);
  std::vector<double> zero{0.0, 0.0};
  // On all-zero input, mean_one throws a Panic rather than returning an error value.
  EXPECT_THROW(w::mean_one(VecView(zero)), zarnet::Panic);
}

TEST(Weights, EffectiveSizeRule) {
  // These cases fit the rule n_eff ≥ k + 1: 3 reaches 3, while 2 and 1.6 fall short of 3 and 2.
  EXPECT_TRUE(w::effective_n_reaches(3.0, 2));
  EXPECT_FALSE(w::effective_n_reaches(2.0, 2));
  EXPECT_FALSE(w::effective_n_reaches(1.6, 1));
  EXPECT_FALSE(w::effective_n_reaches(kNaN, 0));  // NaN never passes
  EXPECT_TRUE(w::effective_n_reaches(kInf, 5));
}
