// Argument checks, weight validation and the element-wise helpers of the
// PLS1 fit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base.h"
#include "fit.h"

using namespace zarnet;
using zarnet::error::Kind;

namespace {

// Non-finite values placed in y and weight vectors to trigger the finiteness checks.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The view is built from the vector's pointer and size, so the vector must stay alive while the
// view is used.
VecView v(const std::vector<double>& x) { return VecView(x.data(), x.size()); }

}  // namespace

// Each case pairs two faults to show which check runs first: non-finite y before k, then k before
// keep. n_features is 4 in every case.
TEST(FitChecks, CheckFitYAndKOrderAndTexts) {
  struct Case {
    const char* name;
    std::vector<double> y;
    std::uint64_t k;
    std::optional<std::uint64_t> keep;
    std::optional<Kind> kind;  // nullopt: passes
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ok", {1, 2, 3}, 2, std::nullopt, std::nullopt, ""},
      {"nan y beats k=0", {1, kNaN, 3}, 0, 0, Kind::NonFiniteInput, "non-finite values in input"},
      {"inf y", {kInf, 1, 2}, 1, std::nullopt, Kind::NonFiniteInput, "non-finite values in input"},
      {"k=0 beats keep=0", {1, 2, 3}, 0, 0, Kind::InvalidArgument, "invalid argument: k must be >= 1"},
      {"k>p beats keep", {1, 2, 3}, 5, 0, Kind::KExceedsMax, "k=5 exceeds maximum 4"},
      {"keep=0", {1, 2, 3}, 2, 0, Kind::InvalidArgument,
       "invalid argument: keep must be >= 1 (keep=0 would produce an empty component)"},
      {"keep>p", {1, 2, 3}, 2, 5, Kind::InvalidArgument, "invalid argument: keep=5 exceeds n_features=4"},
      {"keep=p passes", {1, 2, 3}, 4, 4, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 4 passed first is n_features and serves as the upper bound for both k and keep, as the
    // "maximum 4" and "n_features=4" texts show.
    auto r = fit::check_fit_y_and_k(4, v(c.y), c.k, c.keep);
    if (!c.kind) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), *c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // validate_keep alone uses the same texts.
  EXPECT_EQ(fit::validate_keep(0, 4).error().text(), "keep must be >= 1 (keep=0 would produce an empty component)");
  // validate_keep's text() omits the "invalid argument: " prefix that message() adds.
  EXPECT_EQ(fit::validate_keep(7, 4).error().text(), "keep=7 exceeds n_features=4");
  EXPECT_TRUE(fit::validate_keep(4, 4).has_value());
}

// Entries are checked in order and the first bad one decides, so NaN before a negative gives
// NonFiniteInput, and the reverse order gives the negative reason. A length mismatch is reported
// before any entry is read.
TEST(FitChecks, WeightValidationTable) {
  struct Case {
    const char* name;
    std::vector<double> w;
    std::size_t n;
    std::optional<Kind> kind;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"length mismatch", {1, 2}, 3, Kind::InvalidWeights, "length_mismatch"},
      {"nan before negative", {1, kNaN, -1}, 3, Kind::NonFiniteInput, ""},
      {"negative before nan", {1, -1, kNaN}, 3, Kind::InvalidWeights, "negative"},
      {"inf", {kInf, 1, 1}, 3, Kind::NonFiniteInput, ""},
      {"all zero", {0, 0, 0}, 3, Kind::InvalidWeights, "all_zero"},
      {"negative zero is not negative", {-0.0, 1, 2}, 3, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fit::validate_and_normalize_weights(v(c.w), c.n);
    if (!c.kind) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), *c.kind);
    // Non-finite cases expect an empty reason string, because that kind carries no weights reason.
    EXPECT_STREQ(r.error().reason(), c.reason);
  }
}

TEST(FitChecks, NormalizedWeightsAndEffectiveSize) {
  // With no weights given, the result holds no weights and n_eff is n as a double.
  auto none = fit::validate_and_normalize_weights(std::nullopt, 7);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->weights.has_value());
  EXPECT_EQ(none->n_eff, 7.0);

  // All equal: dropped, n_eff exactly n.
  std::vector<double> twos(5, 2.0);
  auto eq = fit::validate_and_normalize_weights(v(twos), 5);
  ASSERT_TRUE(eq.has_value());
  EXPECT_FALSE(eq->weights.has_value());
  EXPECT_EQ(eq->n_eff, 5.0);

  // Within 1e-12 of one: dropped; one at 1e-12 or more: kept.
  std::vector<double> close = {1.0, 1.0 + 1e-13};
  EXPECT_FALSE(fit::validate_and_normalize_weights(v(close), 2)->weights.has_value());
  std::vector<double> apart = {1.0, 1.0 + 4e-12};
  EXPECT_TRUE(fit::validate_and_normalize_weights(v(apart), 2)->weights.has_value());

  // Weights 1 and 3: normalized to sum n, n_eff = 16 / 10.
  std::vector<double> w13 = {1.0, 3.0};
  // Scaling to sum n = 2 multiplies by 2 / 4, giving 0.5 and 1.5. n_eff is the squared sum 16 over
  // the sum of squares 10.
  auto r = fit::validate_and_normalize_weights(v(w13), 2);
  ASSERT_TRUE(r.has_value() && r->weights.has_value());
  EXPECT_EQ((*r->weights)[0], 0.5);
  EXPECT_EQ((*r->weights)[1], 1.5);
  EXPECT_EQ(r->n_eff, 1.6);

  // Tiny weights keep a finite effective size (the plain sums underflow).
  std::vector<double> tiny = {1e-200, 2e-200, 3e-200};
  // Squares near 1e-400 would flush to zero. The expected n_eff is still (1+2+3)^2 / (1+4+9), and
  // the third weight is 3 * 3 / 6 = 1.5.
  auto t = fit::validate_and_normalize_weights(v(tiny), 3);
  ASSERT_TRUE(t.has_value());
  EXPECT_NEAR(t->n_eff, 36.0 / 14.0, 1e-14);
  ASSERT_TRUE(t->weights.has_value());
  EXPECT_NEAR((*t->weights)[2], 1.5, 1e-15);
}

// Each case checks that n, or n_eff for real weights, reaches k + 1.
TEST(FitChecks, StrictEffectiveSize) {
  // Unweighted: n = 3, k = 2 passes; n = 2, k = 2 fails with the n message.
  EXPECT_TRUE(fit::validate_weights_for_k(std::nullopt, 3, 2).has_value());
  auto r = fit::validate_weights_for_k(std::nullopt, 2, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::InvalidArgument);
  EXPECT_EQ(r.error().message(), "invalid argument: insufficient n for k=2: need n >= k + 1 (got n=2)");

  // Equal weights count as unweighted, so the n message applies.
  std::vector<double> eq = {3.0, 3.0};
  auto e = fit::validate_weights_for_k(v(eq), 2, 2);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text(), "insufficient n for k=2: need n >= k + 1 (got n=2)");

  // n_eff = 1.6 fails for every k >= 1.
  std::vector<double> w13 = {1.0, 3.0};
  // For both k = 1 and k = 2, n_eff of 1.6 falls short of k + 1.
  for (std::uint64_t k : {1u, 2u}) {
    auto s = fit::validate_weights_for_k(v(w13), 2, k);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), Kind::InvalidWeights);
    EXPECT_STREQ(s.error().reason(), "insufficient_effective_n");
  }

  // Errors of the plain validation pass through unchanged.
  std::vector<double> zero = {0.0, 0.0, 0.0};
  EXPECT_STREQ(fit::validate_weights_for_k(v(zero), 3, 1).error().reason(), "all_zero");

  // Tiny weights: n_eff = 36/14 ~ 2.57 reaches k + 1 for k = 1 only.
  std::vector<double> tiny = {1e-200, 2e-200, 3e-200};
  // For k = 1, 2.57 reaches 2; for k = 2 the check fails because 2.57 is below 3.
  EXPECT_TRUE(fit::validate_weights_for_k(v(tiny), 3, 1).has_value());
  EXPECT_STREQ(fit::validate_weights_for_k(v(tiny), 3, 2).error().reason(), "insufficient_effective_n");
}

TEST(FitChecks, RowScaleAndElementwise) {
  std::vector<double> w = {1.0, 3.0, 0.0, 4.0};
  // Each entry is sqrt(w * n / S). A zero weight maps to 0.
  VectorXd d = fit::fit_row_scale(v(w));
  ASSERT_EQ(d.size(), 4);
  // S = 8, n = 4: sqrt(w * 4 / 8).
  EXPECT_EQ(d[0], std::sqrt(0.5));
  EXPECT_EQ(d[1], std::sqrt(1.5));
  EXPECT_EQ(d[2], 0.0);
  EXPECT_EQ(d[3], std::sqrt(2.0));

  std::vector<double> empty, zeros = {0.0, 0.0};
  // Both vectors sum to zero, the empty one because it has no entries, and each must raise the
  // same Panic.
  for (const auto* bad : {&empty, &zeros}) {
    try {
      fit::fit_row_scale(v(*bad));
      FAIL() << "expected a panic";
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), "fit_row_scale: positive weight sum");
    }
  }

  std::vector<double> a = {1, 2, 3}, b = {4, 5, -6};
  VectorXd ab = fit::scale_col(v(a), v(b));
  // Multiplies entry by entry, keeping signs.
  EXPECT_EQ(ab, (VectorXd(3) << 4, 10, -18).finished());

  // scale_rows from a row-major view gives an owned column-major copy.
  RowMatrixXd x(2, 3);
  x << 1, 2, 3, 4, 5, 6;
  std::vector<double> s = {2.0, -1.0};
  // Each row i is multiplied by s[i]: row 0 is doubled and row 1 is negated.
  MatrixXd sx = fit::scale_rows(MatView::of(x), v(s));
  MatrixXd expect(2, 3);
  expect << 2, 4, 6, -4, -5, -6;
  EXPECT_EQ(sx, expect);
}

TEST(FitChecks, ParallelismRuleAndBytes) {
  using linalg::Par;
  // With the first flag false, a product of the three sizes at or above one million gives
  // Parallel, and 999,999 gives Sequential. With the flag true the result is Sequential even at
  // one billion.
  EXPECT_EQ(fit::fit_par(false, 100, 100, 100), Par::Parallel);  // exactly 1,000,000
  EXPECT_EQ(fit::fit_par(false, 999999, 1, 1), Par::Sequential);
  EXPECT_EQ(fit::fit_par(true, 1000, 1000, 1000), Par::Sequential);
  // Saturating products never wrap back below the threshold.
  EXPECT_EQ(fit::fit_par(false, std::uint64_t{1} << 40, std::uint64_t{1} << 40, 2), Par::Parallel);

  // Zero for a zero first size, and results that would overflow saturate to kU64Max.
  EXPECT_EQ(fit::pls1_fit_bytes(0, 5), 0u);
  EXPECT_EQ(fit::pls1_fit_bytes(1, 1), 576u);
  EXPECT_EQ(fit::pls1_fit_bytes(9, 2), 40u * 16 * 2 + 32u * 16);
  EXPECT_EQ(fit::pls1_fit_bytes(kU64Max, 1), kU64Max);
  EXPECT_EQ(fit::pls1_fit_bytes(std::uint64_t{1} << 40, std::uint64_t{1} << 30), kU64Max);
}
