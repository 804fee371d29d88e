// Subsample settings and the subsample size.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "subsample.h"

using namespace zarnet;
using namespace zarnet::subsample;

namespace {

// Turns a validation result into either "ok" or the error's text, so each table row compares one
// string.
std::string check(const SubsampleOpts& o) {
  auto r = o.validate();
  return r ? "ok" : r.error().text();
}

}  // namespace

// Only the first failing field is reported. The first case breaks every field but names m_rate.
// The later cases show the check order: m_rate, level, n_boot, max_failure_rate, then
// max_skip_rate. The bounds on m_rate are open, and those on level and the two rates are closed.
// NaN fails every range check and is printed as "NaN".
TEST(SubsampleOpts, ChecksInOrderAndBounds) {
  const SubsampleOpts good{1000, 0.7, 0.95, 0.01, 0.01, false};
  EXPECT_EQ(check(good), "ok");
  const double nan = std::nan("");
  struct Case {
    SubsampleOpts o;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{5, 0.5, 2.0, -1, -1, false}, "m_rate must satisfy 0.5 < m_rate < 0.95, got 0.5"},
      {{5, 0.95, 0.95, 0, 0, false}, "m_rate must satisfy 0.5 < m_rate < 0.95, got 0.95"},
      {{5, nan, 0.95, 0, 0, false}, "m_rate must satisfy 0.5 < m_rate < 0.95, got NaN"},
      {{5, 0.7, 0.49, 2, 2, false}, "level must satisfy 0.5 ≤ level ≤ 0.99, got 0.49"},
      {{5, 0.7, nan, 2, 2, false}, "level must satisfy 0.5 ≤ level ≤ 0.99, got NaN"},
      {{99, 0.7, 0.99, 2, 2, false}, "n_boot must be ≥ 100, got 99"},
      {{100, 0.7, 0.5, 1.01, 2, false}, "max_failure_rate must be in [0.0, 1.0], got 1.01"},
      {{100, 0.7, 0.5, nan, 2, false}, "max_failure_rate must be in [0.0, 1.0], got NaN"},
      {{100, 0.7, 0.5, 0.0, -0.0001, false}, "max_skip_rate must be in [0.0, 1.0], got -0.0001"},
      {{100, 0.51, 0.5, 1.0, 1.0, false}, "ok"},
      {{100, 0.7, 0.99, 0.0, 0.0, true}, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.o), c.want);
}

TEST(ResolveCiM, SizeAndRefusals) {
  EXPECT_EQ(*resolve_ci_m(100, 1, 0.7), 26u);  // ceil(100^0.7) = ceil(25.12)
  // 1000^0.9 = 501.19, whose ceiling is 502. With n = 1000 and k = 3 this passes both m < n and m
  // ≥ k+2.
  EXPECT_EQ(*resolve_ci_m(1000, 3, 0.9), 502u);
  // 3^0.94 = 2.81 rounds up to 3. That equals n and leaves no holdout row.
  auto none = resolve_ci_m(3, 1, 0.94);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "resolved m = 3 (from n=3, m_rate=0.94) leaves no holdout; need m < n");
  // 40^0.51 = 6.56 rounds up to 7. k=6 needs at least 8, so this is refused, while k=5 needs only
  // 7 and passes.
  auto small = resolve_ci_m(40, 6, 0.51);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text(), "resolved m = 7 (from n=40, m_rate=0.51) is too small for k=6; need m ≥ k+2");
  EXPECT_EQ(*resolve_ci_m(40, 5, 0.51), 7u);
}
