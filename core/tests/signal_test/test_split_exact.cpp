// The split_exact permutation test: p-value, split Gram route, drivers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "signal_test/split_exact.h"

using namespace zarnet;
using namespace zarnet::signal_test;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(PermPvalue, LatticeTiesAndNonFinite) {
  struct Case {
    double observed;
    std::vector<double> permuted;
    double p;
  };
  const Case cases[] = {
      {0.3, {0.1}, 0.5},                        // one permutation: 0.5 ...
      {0.3, {0.5}, 1.0},                        // ... or 1
      {0.3, {0.3}, 1.0},                        // a tie counts
      {0.3, {0.1, 0.2, 0.3, 0.4}, 3.0 / 5.0},   // E = 2
      {0.3, {-1.0, -2.0, 0.0, 0.29}, 1.0 / 5.0},
      {0.3, {kNaN, 0.1, kInf, -kInf}, 4.0 / 5.0},  // every non-finite permuted value counts
      {0.3, {kNaN, kNaN, kNaN}, 1.0},           // all permuted failed, observed finite
      {kNaN, {0.1, 0.2, 0.3}, 1.0},             // a failed observation never gets a small p
      {kNaN, {kNaN, 0.1}, 1.0},
      {kInf, {0.1, 0.2}, 1.0},
      {-0.0, {0.0}, 1.0},                       // -0 and +0 tie
      {0.3, {}, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(perm_pvalue(c.observed, c.permuted), c.p) << c.observed << " n_perm " << c.permuted.size();
  }
}

TEST(PermPvalue, OnTheLatticeForEveryRank) {
  // 999 permutations 0.001 .. 0.999; the observed value moves through them.
  std::vector<double> perm(999);
  for (std::size_t j = 0; j < perm.size(); ++j) perm[j] = static_cast<double>(j + 1) / 1000.0;
  for (std::size_t above : {0u, 1u, 10u, 500u, 999u}) {
    const double obs = above == 999 ? 0.0 : perm[999 - above - 1] + 0.0005;
    EXPECT_EQ(perm_pvalue(obs, perm), static_cast<double>(above + 1) / 1000.0) << above;
  }
}
