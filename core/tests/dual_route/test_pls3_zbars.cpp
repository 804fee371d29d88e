// The n-space route of the PLS3 split z-bars against the primal route on the
// same splits and permutations, its pending cases, and restricted_sweeps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "../signal_test/fixtures.h"
#include "dual_route.h"
#include "pls3_signal_test/primal_split.h"
#include "signal_test/splits.h"

using namespace zarnet;
using namespace zarnet::dual_route;
using signal_test::SplitIdx;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Data {
  MatrixXd x, y;
};

// Y related to the first two X columns, plus noise.
Data related(std::size_t n, std::size_t p, std::size_t q, std::uint32_t seed) {
  Data d{zarnet_test::gaussian(n, p, seed), zarnet_test::gaussian(n, q, seed + 1)};
  d.y.col(0) += 1.5 * d.x.col(0);
  if (q > 1) d.y.col(1) += 0.8 * d.x.col(1);
  return d;
}

std::vector<std::vector<std::size_t>> perms_of(std::size_t n, std::size_t count, std::uint32_t seed) {
  std::mt19937_64 g(seed);
  std::vector<std::vector<std::size_t>> out;
  for (std::size_t c = 0; c < count; ++c) {
    std::vector<std::size_t> p(n);
    std::iota(p.begin(), p.end(), std::size_t{0});
    std::shuffle(p.begin(), p.end(), g);
    out.push_back(std::move(p));
  }
  return out;
}

// Random splits with n_train training rows.
std::vector<SplitIdx> splits_of(std::size_t n, std::size_t n_train, std::size_t count, std::uint32_t seed) {
  std::mt19937_64 g(seed);
  std::vector<SplitIdx> out;
  for (std::size_t c = 0; c < count; ++c) {
    std::vector<std::size_t> rows(n);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    std::shuffle(rows.begin(), rows.end(), g);
    SplitIdx s;
    s.train.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n_train));
    s.test.assign(rows.begin() + static_cast<std::ptrdiff_t>(n_train), rows.end());
    out.push_back(std::move(s));
  }
  return out;
}

MatrixXd sym(std::initializer_list<std::initializer_list<double>> rows) {
  MatrixXd m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.size()));
  Eigen::Index i = 0;
  for (auto r : rows) {
    Eigen::Index j = 0;
    for (double v : r) m(i, j++) = v;
    ++i;
  }
  return m;
}

}  // namespace

TEST(Pls3Zbars, RestrictedSweepsOnTheSupport) {
  // Support {0, 2}: the restricted matrix [[4, 1], [1, 2]] has eigenvalues
  // 3 +- sqrt(2).
  const MatrixXd a = sym({{4, 7, 1}, {7, 9, 7}, {1, 7, 2}});
  const double l1 = 3 + std::sqrt(2.0), l2 = 3 - std::sqrt(2.0);
  struct Case {
    std::vector<double> v;
    double want;
  };
  const std::vector<Case> cases = {
      {{0.6, 0.0, -0.8}, l1 / (l1 - l2)},
      {{kNaN, 0.0, 1.0}, l1 / (l1 - l2)},  // NaN counts as non-zero
      {{0.0, 1.0, 0.0}, 0.0},              // support below 2
      {{0.0, 0.0, 0.0}, 0.0},
      {{0.0, -0.0, 0.0}, 0.0},
  };
  for (const Case& c : cases) {
    const double got = restricted_sweeps(MatView::of(a), VecView(c.v));
    EXPECT_NEAR(got, c.want, 1e-12 * std::max(1.0, c.want));
  }
  // No positive top eigenvalue, or a failed decomposition: +inf.
  const MatrixXd neg = sym({{-1, 0}, {0, -2}});
  const std::vector<double> both = {1.0, 1.0};
  EXPECT_EQ(restricted_sweeps(MatView::of(neg), VecView(both)), kInf);
  const MatrixXd bad = sym({{kNaN, 1}, {1, 1}});
  EXPECT_EQ(restricted_sweeps(MatView::of(bad), VecView(both)), kInf);
  // Equal top eigenvalues: an unbounded ratio.
  const MatrixXd eq = sym({{2, 0}, {0, 2}});
  EXPECT_EQ(restricted_sweeps(MatView::of(eq), VecView(both)), kInf);
}

TEST(Pls3Zbars, EqualsPrimalZbars) {
  const Data d = related(40, 60, 3, 11);
  const auto splits = splits_of(40, 20, 4, 3);
  const auto perms = perms_of(40, 9, 5);
  for (std::optional<std::uint64_t> ky : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{2}}) {
    const Pls3ZbarsOpts o{ky, {100, 1e-8}};
    const auto got = pls3_split_zbars_columns(MatView::of(d.x), MatView::of(d.y), splits, perms, o);
    const auto want = pls3_signal_test::pls3_split_zbars_columns_primal(
        MatView::of(d.x), MatView::of(d.y), splits, perms, {std::nullopt, ky, o.iter});
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], want[j], 1e-10) << j;
  }
}
