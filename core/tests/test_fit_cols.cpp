// PLS1 fits of several responses on one X, advanced together: every fit must
// have the bits of the one-response fit of its column (scores, loadings,
// weights, y-loadings, coefficients and the number of components), whatever
// the other columns hold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/bits.h"
#include "fit.h"
#include "fit_cols.h"

using namespace zarnet;

namespace {

using zarnet_test::same_bits;

// X (n x p) of the given rank (full rank when rank is 0) plus responses: a
// signal column, noise, and, when `specials`, a zero column (no component),
// a NaN column and a copy of X's first column (a response X explains at
// once).
struct Case {
  std::size_t n, p, m;
  std::uint64_t k;
  std::optional<std::uint64_t> keep;
  std::size_t rank;
  bool specials;
  bool row_major;
};

MatrixXd make_x(const Case& c, std::mt19937_64& gen) {
  std::normal_distribution<double> nd;
  const auto n = static_cast<Eigen::Index>(c.n), p = static_cast<Eigen::Index>(c.p);
  MatrixXd x(n, p);
  if (c.rank == 0) {
    for (Eigen::Index j = 0; j < p; ++j)
      for (Eigen::Index i = 0; i < n; ++i) x(i, j) = nd(gen) + 0.3 * std::sin(static_cast<double>(i + j));
    return x;
  }
  const auto r = static_cast<Eigen::Index>(c.rank);
  MatrixXd u(n, r), v(r, p);
  for (Eigen::Index j = 0; j < r; ++j)
    for (Eigen::Index i = 0; i < n; ++i) u(i, j) = nd(gen);
  for (Eigen::Index j = 0; j < p; ++j)
    for (Eigen::Index i = 0; i < r; ++i) v(i, j) = nd(gen);
  return u * v;
}

MatrixXd make_y(const Case& c, const MatrixXd& x, std::mt19937_64& gen) {
  std::normal_distribution<double> nd;
  const auto n = static_cast<Eigen::Index>(c.n);
  MatrixXd y(n, static_cast<Eigen::Index>(c.m));
  for (Eigen::Index j = 0; j < y.cols(); ++j)
    for (Eigen::Index i = 0; i < n; ++i) y(i, j) = 0.4 * x(i, j % x.cols()) + nd(gen);
  if (c.specials && c.m >= 4) {
    y.col(1).setZero();
    y(n / 2, 2) = std::numeric_limits<double>::quiet_NaN();
    y.col(3) = x.col(0);
  }
  return y;
}

void expect_same_fit(const fit::PreparedFit& got, const fit::PreparedFit& want, const std::string& where) {
  EXPECT_EQ(got.k_used, want.k_used) << where;
  EXPECT_TRUE(same_bits(got.T, want.T)) << where << ": scores";
  EXPECT_TRUE(same_bits(got.P, want.P)) << where << ": loadings";
  EXPECT_TRUE(same_bits(got.W, want.W)) << where << ": weights";
  EXPECT_TRUE(same_bits(got.Q, want.Q)) << where << ": y-loadings";
  EXPECT_TRUE(same_bits(got.coef, want.coef)) << where << ": coefficients";
}

// Column counts off the kernels' groups of four and eight; more components
// than a low-rank X carries (fits that stop early at different components);
// a sparse fit; more than 512 columns (the one-response fit then takes two
// passes over X instead of one sweep); a product large enough for the
// parallel fit; a row-major X (the columns fitted one by one).
const Case kCases[] = {
    {60, 40, 11, 3, std::nullopt, 0, true, false},   {40, 600, 5, 2, std::nullopt, 0, false, false},
    {120, 90, 9, 2, 7, 0, true, false},              {50, 30, 13, 4, std::nullopt, 2, true, false},
    {700, 800, 3, 2, std::nullopt, 0, false, false}, {45, 35, 6, 2, std::nullopt, 0, true, true},
    {3, 2, 2, 1, std::nullopt, 0, false, false},
};

TEST(FitCols, EveryColumnHasTheBitsOfItsOwnFit) {
  for (const Case& c : kCases) {
    std::mt19937_64 gen(1000 + c.n + c.p);
    const MatrixXd x_cm = make_x(c, gen);
    const MatrixXd y = make_y(c, x_cm, gen);
    const RowMatrixXd x_rm = x_cm;
    const MatView x = c.row_major ? MatView::of(x_rm) : MatView::of(x_cm);
    const double fro = x_cm.norm();
    const std::vector<fit::PreparedFit> got = fit::pls1_fit_prepared_cols(x, MatView::of(y), c.k, c.keep, fro, false);
    ASSERT_EQ(got.size(), c.m);
    for (std::size_t j = 0; j < c.m; ++j) {
      const VectorXd yj = y.col(static_cast<Eigen::Index>(j));
      const fit::PreparedFit want = fit::pls1_fit_prepared_fro(x, as_view(yj), c.k, c.keep, fro, false);
      expect_same_fit(got[j], want,
                      std::to_string(c.n) + " x " + std::to_string(c.p) + " k " + std::to_string(c.k) + ", column " +
                          std::to_string(j));
    }
  }
}

// The specials of the table do what they are there for: the zero column has
// no component and the low-rank X stops fits before k (so the tests above
// cover responses that leave the shared products at different components).
TEST(FitCols, FixturesReachTheEarlyStops) {
  const Case c = kCases[3];
  std::mt19937_64 gen(1000 + c.n + c.p);
  const MatrixXd x = make_x(c, gen);
  const MatrixXd y = make_y(c, x, gen);
  const std::vector<fit::PreparedFit> got =
      fit::pls1_fit_prepared_cols(MatView::of(x), MatView::of(y), c.k, c.keep, x.norm(), false);
  EXPECT_EQ(got[1].k_used, 0u);
  std::size_t short_fits = 0;
  for (const fit::PreparedFit& f : got) short_fits += f.k_used > 0 && f.k_used < c.k ? 1 : 0;
  EXPECT_GT(short_fits, 0u);
}

}  // namespace
