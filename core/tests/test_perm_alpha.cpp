// Permutation alpha columns: the one-component n-space coefficients against
// their closed form and the primal fit, the Gram checks with their messages,
// and the all-zero, zero-column and empty cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/data.h"
#include "fit.h"
#include "format.h"
#include "perm_alpha.h"
#include "standardize.h"

using namespace zarnet;
using namespace zarnet::perm_alpha;
using zarnet::fmt::num_exp;

namespace {

constexpr double kEps = 2.220446049250313e-16;

MatrixXd standardized_x(std::size_t n, std::size_t p, std::uint32_t seed) {
  const MatrixXd x = zarnet_test::gaussian_matrix(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p), seed);
  return linalg::standardize_weighted(MatView::of(x), std::nullopt).values;
}

Result<PermAlphaOutput> call(const MatrixXd& g, const MatrixXd& y, std::uint64_t k, std::uint64_t p) {
  return pls1_perm_alpha(MatView::of(g), MatView::of(y), k, p);
}

}  // namespace

// The closed form for one component is alpha = ys * (ys'G ys) / |G ys|^2, with G = X X^T. Mapping
// alpha back through X^T gives p coefficients. The test requires both the closed form and the
// primal one-component fit to agree with pls1_perm_alpha.
TEST(PermAlpha, ClosedFormAndPrimalCoefficients) {
  const std::size_t n = 20, p = 100;
  const MatrixXd xs = standardized_x(n, p, 4);
  // The Gram is n x n over the standardized rows, so here it is 20 x 20 whatever the feature
  // count.
  const MatrixXd g = xs * xs.transpose();
  std::mt19937_64 rg(8);
  std::normal_distribution<double> z(0.0, 1.0);
  MatrixXd y(n, 4);
  for (Eigen::Index j = 0; j < 4; ++j)
    for (Eigen::Index i = 0; i < static_cast<Eigen::Index>(n); ++i) y(i, j) = 3.0 + 2.0 * xs(i, j) + z(rg);
  y.col(3).setZero();  // a zero response
  // k = 1 is the only component count accepted, as the message checked in
  // ChecksInOrderWithTheirMessages states.
  auto out = call(g, y, 1, p);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->alpha.rows(), 20);
  ASSERT_EQ(out->alpha.cols(), 4);
  EXPECT_EQ(out->k, 1u);
  EXPECT_EQ(out->n_features, p);
  for (Eigen::Index j = 0; j < 3; ++j) {
    ASSERT_TRUE(out->resolved[j]);
    EXPECT_EQ(out->k_used[j], 1u);
    // The expected alpha uses the unweighted standardized response, which is the same vector the
    // primal fit below receives as pre-standardized.
    const VectorXd ys = linalg::standardize1_weighted(as_view(VectorXd(y.col(j))), std::nullopt).values;
    const VectorXd gy = g * ys;
    const VectorXd want = ys * (ys.dot(gy) / gy.dot(gy));
    EXPECT_LE((out->alpha.col(j) - want).norm(), 1e-10 * want.norm()) << j;
    fit::FitOpts fo;
    fo.pre_standardized = true;
    auto model = fit::pls1_fit_impl(MatView::of(xs), as_view(ys), 1, std::nullopt, fo);
    ASSERT_TRUE(model);
    // beta = X^T alpha must match the primal coefficients to 1e-8 relative, which ties the n-space
    // result to the ordinary fit.
    const VectorXd beta = xs.transpose() * out->alpha.col(j);
    EXPECT_LE((beta - model->coef).norm(), 1e-8 * model->coef.norm()) << j;
  }
  // A zero response still counts as resolved, with zero components used and an exactly zero
  // column, since a tolerance of 0.0 demands exact zeros.
  EXPECT_TRUE(out->resolved[3]);
  EXPECT_EQ(out->k_used[3], 0u);
  EXPECT_TRUE(out->alpha.col(3).isZero(0.0));
}

TEST(PermAlpha, AllZeroGramAndEmptyY) {
  const MatrixXd g = MatrixXd::Zero(3, 3);
  MatrixXd y(3, 2);
  y << 1, 2, 3, 4, 5, 7;
  // n_features is 5 while the gram is 3 x 3, and the call still succeeds: the feature count is not
  // tied to the gram size.
  auto out = call(g, y, 1, 5);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->alpha.isZero(0.0));
  EXPECT_EQ(out->alpha.cols(), 2);
  EXPECT_EQ(out->k_used, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(out->resolved, (std::vector<bool>{true, true}));

  const MatrixXd xs = standardized_x(6, 10, 2);
  // Y with no columns still gives alpha with the gram's 6 rows and empty per-column vectors.
  auto empty = call(xs * xs.transpose(), MatrixXd(6, 0), 1, 10);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->alpha.rows(), 6);
  EXPECT_EQ(empty->alpha.cols(), 0);
  EXPECT_TRUE(empty->k_used.empty());
  EXPECT_TRUE(empty->resolved.empty());
}

// The checks run in a fixed order: k first, then n_features, the shape, the row count of Y, k
// against its maximum, finiteness, and then the Gram properties. Each expectation below feeds
// input that breaks a later rule as well, to pin down that order.
TEST(PermAlpha, ChecksInOrderWithTheirMessages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  MatrixXd g2(2, 2), y2(2, 1);
  y2 << 1, 2;
  auto text = [](const Result<PermAlphaOutput>& r) { return r ? std::string("ok") : r.error().text(); };
  auto kind = [](const Result<PermAlphaOutput>& r) { return r ? error::Kind{} : r.error().kind(); };

  // k before anything about gram.
  const MatrixXd g34(3, 4);
  // g34 is not square, yet the k errors are reported first.
  EXPECT_EQ(text(call(g34, y2, 0, 1)), "k must be >= 1");
  EXPECT_EQ(text(call(g34, y2, 2, 1)), "pls1_perm_alpha supports k = 1 only, got k = 2");
  EXPECT_EQ(kind(call(g34, y2, 2, 1)), error::Kind::InvalidArgument);
  EXPECT_EQ(text(call(g34, y2, 1, 0)), "n_features must be >= 1");
  // 2^53 is the largest accepted n_features. 2^53 + 1 is refused with both numbers printed, while
  // 2^53 itself passes on to the shape check.
  const std::uint64_t two53 = std::uint64_t{1} << 53;
  EXPECT_EQ(text(call(g34, y2, 1, two53 + 1)), "n_features must be <= 9007199254740992, got 9007199254740993");
  auto sq = call(g34, y2, 1, two53);
  EXPECT_EQ(kind(sq), error::Kind::ShapeMismatch);
  EXPECT_EQ(text(sq), "gram must be square, got 3 x 4");
  EXPECT_EQ(text(call(MatrixXd::Zero(3, 3), MatrixXd::Zero(4, 1), 1, 1)), "Y has 4 rows, gram is 3 x 3");
  // A 1 x 1 input is refused as k = 1 against a maximum of 0.
  auto one = call(MatrixXd::Ones(1, 1), MatrixXd::Ones(1, 1), 1, 1);
  ASSERT_EQ(kind(one), error::Kind::KExceedsMax);
  EXPECT_EQ(one.error(), ZarnetError::k_exceeds_max(1, 0));

  // This gram has both a NaN and a negative diagonal entry; getting NonFiniteInput shows the
  // finiteness check runs before the diagonal check.
  g2 << -1, 0, 0, nan;  // NaN wins over the negative diagonal
  EXPECT_EQ(kind(call(g2, y2, 1, 1)), error::Kind::NonFiniteInput);
  // The gram is now finite and valid, so the NaN in Y alone triggers NonFiniteInput.
  g2 << 1, -1, -1, 1;
  MatrixXd ybad = y2;
  ybad(1, 0) = nan;
  EXPECT_EQ(kind(call(g2, ybad, 1, 1)), error::Kind::NonFiniteInput);

  // Each case pairs a gram with an n_features value and the exact expected text. All cases run
  // with a Y of ones and must fail as InvalidInput.
  struct Case {
    MatrixXd g;
    std::uint64_t p;
    std::string want;
  };
  std::vector<Case> cases;
  {
    MatrixXd g(2, 2);
    g << 1, 0, 0, -0.5;
    cases.push_back({g, 1, "gram[1, 1] = -5e-1 is negative; the diagonal of a Gram matrix is a sum of squares"});
  }
  {
    MatrixXd g(2, 2);
    g << 4, 1, 1.5, 1;  // gram(1, 0) = 1.5, gram(0, 1) = 1
    // The bound is rebuilt with the arithmetic the expected text uses, so num_exp prints the same
    // digits; the asymmetry of 0.5 is far above it.
    const double t = ((1.0 + 3.0) * 8.0) * kEps;
    const double bound = 1.0 * t * 2.0;
    cases.push_back({g, 3,
                     "gram is not symmetric: gram[1, 0] and gram[0, 1] differ by 5e-1, more than the rounding of a "
                     "Gram matrix allows (" +
                         num_exp(bound) + ")"});
  }
  {
    MatrixXd g(2, 2);
    g << 1, 2, 2, 1;
    // u is a relative slack just above 1. |2| exceeds sqrt(1 * 1) = 1 by far more than u * 1 * 1.
    const double u = 1.0 + ((1.0 + 2.0) * 8.0) * kEps;
    cases.push_back({g, 2,
                     "|gram[1, 0]| = 2e0 exceeds sqrt(gram[1, 1] * gram[0, 0]) = 1e0 by more than the rounding of a "
                     "Gram matrix allows (bound " +
                         num_exp(u * 1.0 * 1.0) + "): gram is not the Gram matrix of real columns"});
  }
  {
    const MatrixXd xs = standardized_x(8, 2, 9);
    // Scaling a valid Gram by 1.01 keeps it symmetric and within the Cauchy–Schwarz bound, but
    // pushes the trace past n * n_features = 8 * 2 = 16.
    const MatrixXd g = (xs * xs.transpose()) * 1.01;
    double tr = -0.0;
    // The trace is summed in index order so that num_exp formats the value the message is expected
    // to carry.
    for (Eigen::Index i = 0; i < 8; ++i) tr += g(i, i);
    cases.push_back({g, 2,
                     "trace(gram) = " + num_exp(tr) + " exceeds n * n_features = 1.6e1 by more than rounding: the "
                     "columns summed into gram have sums of squares above n, or n_features is smaller than the "
                     "number of columns summed into gram"});
  }
  {
    // One column of ones: sum of squares n, but not centred.
    const MatrixXd g = MatrixXd::Ones(4, 4);
    // A 4 x 4 matrix of ones is symmetric and has diagonal 4 = n, so its trace equals n *
    // n_features. Its rows sum to 4 instead of about 0, so only the centring check rejects it.
    const double n = 4.0, p = 1.0;
    const double f = 4.0 * kEps * (2.0 * n + p + 2.0 + 1e6 * n) * n * std::sqrt(p);
    cases.push_back({g, 1,
                     "row 0 of gram sums to 4e0, more than rounding allows (" + num_exp(1.0 * f) +
                         "): gram must be the Gram matrix of centred columns"});
  }
  for (const Case& c : cases) {
    const MatrixXd y = MatrixXd::Ones(c.g.rows(), 1);
    auto r = call(c.g, y, 1, c.p);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().kind(), error::Kind::InvalidInput);
    EXPECT_EQ(r.error().text(), c.want);
  }

  // A valid Gram of centred columns passes every check.
  const MatrixXd xs = standardized_x(8, 2, 9);
  // The Gram of standardized 8 x 2 data with n_features 2 passes every check.
  EXPECT_TRUE(call(xs * xs.transpose(), MatrixXd::Ones(8, 1), 1, 2));
}
