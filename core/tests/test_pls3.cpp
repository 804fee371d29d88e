/*
 * Tests the PLS3 dense fit, its sparse variant and the transform against references written out
 * independently: population standardization and a Jacobi SVD of the standardized cross-covariance
 * Xs'Ys. Helpers in the anonymous namespace build correlated X and Y with unequal means and
 * scales, standardize them, compare matrices and check the sign-pinning rule. The tests cover the
 * order of argument checks with their exact error kinds and texts, and numerical agreement of the
 * raw-X and materialized routes. They also check bit-for-bit equality across layouts, thread
 * counts and parallel settings, sparse selection counts and iteration bookkeeping, and transform
 * shapes. One test sets ZARNET_NUM_THREADS and unsets it again before it ends, so later tests see
 * the default.
 */
#include <gtest/gtest.h>

#include <Eigen/SVD>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <stdlib.h>
#include <string>
#include <vector>

#include "common/data.h"
#include "common/sweep.h"
#include "implicit_x.h"
#include "pls3.h"

using zarnet::MatrixXd;
using zarnet::MatView;
using zarnet::RowMatrixXd;
using zarnet::VectorXd;
using zarnet::VecView;
using zarnet::error::Kind;
using namespace zarnet::pls3;

namespace {

using zarnet_test::gaussian_matrix;

// Used to plant non-finite entries in X or Y and to feed invalid tol values to the sparse checks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// X and Y sharing a few latent directions, so several components carry signal.
struct Data {
  // Both matrices share their row count n; X is n x p and Y is n x q.
  MatrixXd X, Y;
};
// Draws r latent columns t and maps them into X and Y through separate random loadings plus noise
// scaled by 0.5. Each gaussian_matrix call gets its own seed offset, so the noise in X and Y is
// independent while both share t. Roughly r singular values of Xs'Ys should stand above the noise.
Data latent_data(int n, int p, int q, int r, unsigned seed) {
  MatrixXd t = gaussian_matrix(n, r, seed);
  MatrixXd X = t * gaussian_matrix(r, p, seed + 1) + 0.5 * gaussian_matrix(n, p, seed + 2);
  MatrixXd Y = t * gaussian_matrix(r, q, seed + 3) + 0.5 * gaussian_matrix(n, q, seed + 4);
  // Unequal means and scales, so standardization matters.
  for (int j = 0; j < p; ++j) X.col(j) = X.col(j) * (1.0 + j % 3) + VectorXd::Constant(n, 3.0 * j);
  // X column j is multiplied by 1 + j % 3 and raised by 3j (for j = 4: times 2, plus 12). Y column
  // j is multiplied by 2 + j % 2 and lowered by 1.5j (for j = 3: times 3, minus 4.5).
  for (int j = 0; j < q; ++j) Y.col(j) = Y.col(j) * (2.0 + j % 2) - VectorXd::Constant(n, 1.5 * j);
  return {X, Y};
}

// Population standardization written out independently.
MatrixXd standardize(const MatrixXd& m) {
  // Divides by n, not n - 1, to match the fit's population scales. A constant column would divide
  // by zero; the tests pass only random or shifted random columns here.
  MatrixXd z = m;
  for (int j = 0; j < m.cols(); ++j) {
    const double mean = m.col(j).mean();
    const double sd = std::sqrt((m.col(j).array() - mean).square().sum() / m.rows());
    z.col(j) = (m.col(j).array() - mean) / sd;
  }
  return z;
}

// The parameter order differs from the aggregate's field order {max_iter, tol, pre_x, pre_y, seq},
// so the defaults give unstandardized inputs, the parallel path, 100 iterations and tol 1e-8.
Pls3Opts opts(bool pre_x = false, bool pre_y = false, bool seq = false, std::uint64_t max_iter = 100,
              double tol = 1e-8) {
  return Pls3Opts{max_iter, tol, pre_x, pre_y, seq};
}

// Shape mismatches are reported through EXPECT, so the test goes on. Empty matrices return 0
// because Eigen's maxCoeff is not defined on an empty matrix.
double max_abs_diff(const MatrixXd& a, const MatrixXd& b) {
  EXPECT_EQ(a.rows(), b.rows());
  EXPECT_EQ(a.cols(), b.cols());
  if (a.size() == 0) return 0.0;
  return (a - b).cwiseAbs().maxCoeff();
}

int count_nonzero(const VectorXd& v) {
  int c = 0;
  // The comparison is exact: the sparse fit leaves true zeros in the entries it does not select,
  // and those are what get counted.
  for (Eigen::Index i = 0; i < v.size(); ++i) c += v[i] != 0.0;
  return c;
}

// For each column, finds the first entry of largest magnitude (strict > keeps the earlier index on
// ties) and requires it to be positive. This is the rule pin_component_signs is tested against
// below.
void expect_signs_pinned(const MatrixXd& u) {
  for (Eigen::Index a = 0; a < u.cols(); ++a) {
    Eigen::Index best = 0;
    for (Eigen::Index j = 1; j < u.rows(); ++j)
      if (std::fabs(u(j, a)) > std::fabs(u(best, a))) best = j;
    EXPECT_GT(u(best, a), 0.0) << "column " << a;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Argument checks.

TEST(Pls3Fit, ChecksInOrderWithKindAndText) {
  // Each case combines two faults, so the error reported shows which check runs first. Row
  // mismatch comes before weights, weights before finiteness and k, finiteness before k, and k = 0
  // before n = 0.
  const MatrixXd x = gaussian_matrix(5, 3, 1), y = gaussian_matrix(5, 2, 2);
  const MatrixXd y4 = gaussian_matrix(4, 2, 3);
  MatrixXd x_nan = x;
  x_nan(2, 1) = kNaN;
  MatrixXd y_inf = y;
  y_inf(0, 0) = -kInf;
  // Zero rows with correct column counts, so only the k or n check can fail.
  const MatrixXd x0(0, 3), y0(0, 2);
  const std::vector<double> w(5, 1.0);
  // Compared byte for byte with the error text.
  const std::string weights_text =
      "invalid argument: observation weights are not implemented for pls3_fit; pass weights=None. The weighted "
      "PLS3 path row-scales (X, Y) by \xe2\x88\x9aw before forming X'Y and is not implemented yet across the "
      "PLS2/PLS3 family.";

  // Holds pointers so the cases share the matrices built above instead of copying them.
  struct Case {
    const char* name;
    const MatrixXd* x;
    const MatrixXd* y;
    std::uint64_t k;
    bool weights;
    Kind kind;
    std::string message;
  };
  // For "k above min(p, q)", p = 3 and q = 2 give a maximum of 2, so k = 3 fails. In the last case
  // k = 2 passes that range check on the 0 x 3 and 0 x 2 inputs, and only then does n = 0 fail.
  const std::vector<Case> cases = {
      {"rows differ, with weights", &x, &y4, 1, true, Kind::DimensionMismatch,
       "dimension mismatch: X has shape (5, 3), y has length 4"},
      {"weights before finiteness", &x_nan, &y, 1, true, Kind::InvalidArgument, weights_text},
      {"weights before k", &x, &y, 0, true, Kind::InvalidArgument, weights_text},
      {"finiteness before k", &x_nan, &y, 0, false, Kind::NonFiniteInput, "non-finite values in input"},
      {"Y finiteness", &x, &y_inf, 1, false, Kind::NonFiniteInput, "non-finite values in input"},
      {"k = 0 before n = 0", &x0, &y0, 0, false, Kind::InvalidArgument, "invalid argument: k must be >= 1"},
      {"k above min(p, q)", &x, &y, 3, false, Kind::KExceedsMax, "k=3 exceeds maximum 2"},
      {"n = 0", &x0, &y0, 2, false, Kind::InvalidArgument,
       "invalid argument: insufficient n: need n >= 1 (got n=0)"},
  };
  for (const auto& c : cases) {
    // The weights view points into w, which outlives the call.
    std::optional<VecView> wv;
    if (c.weights) wv = VecView(w.data(), w.size());
    // Every case uses the default options, so only the inputs decide which check fires.
    auto r = pls3_fit(MatView::of(*c.x), MatView::of(*c.y), c.k, wv, opts());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(Pls3Fit, OverflowingCrossCovarianceOfFiniteInputIsNonFinite) {
  // Entries near 1e155 are finite, but X'Y overflows. Reported as non-finite
  // input instead of an SVD failure or an empty model.
  MatrixXd x = gaussian_matrix(6, 3, 4);
  MatrixXd y = gaussian_matrix(6, 2, 5);
  // Squares of 1e155 are about 1e310, above the double maximum of about 1.8e308. Every input entry
  // is finite, but sums in X'Y overflow to infinity.
  MatrixXd xb = x * 1e155, yb = y * 1e155;
  // Both sides are pre-standardized, so no scaling shrinks the huge values before the product.
  auto both_pre = pls3_fit(MatView::of(xb), MatView::of(yb), 1, std::nullopt, opts(true, true));
  ASSERT_FALSE(both_pre.has_value());
  EXPECT_EQ(both_pre.error().kind(), Kind::NonFiniteInput);
  // Only X pre-standardized near the top of the range; Y standardized.
  MatrixXd xh = MatrixXd::Constant(6, 3, 1.5e308);
  xh(0, 0) = -1.5e308;
  auto x_pre = pls3_fit(MatView::of(xh), MatView::of(y), 1, std::nullopt, opts(true, false));
  ASSERT_FALSE(x_pre.has_value());
  EXPECT_EQ(x_pre.error().kind(), Kind::NonFiniteInput);
  // The sparse fit shares the preparation.
  auto sparse = spls3_fit(MatView::of(xb), MatView::of(yb), 1, 1, 1, std::nullopt, opts(true, true));
  ASSERT_FALSE(sparse.has_value());
  EXPECT_EQ(sparse.error().kind(), Kind::NonFiniteInput);
}

// ---------------------------------------------------------------------------
// The dense fit.

TEST(Pls3Fit, MatchesDirectSvdOfStandardizedCrossCovariance) {
  // Small (raw-X route) and a column mean far above its scale (materialized
  // route).
  for (int variant = 0; variant < 2; ++variant) {
    Data d = latent_data(40, 7, 5, 3, 10 + variant);
    if (variant == 1) d.X.col(2).array() += 5000.0;  // mean/scale ratio above 1000
    // Copies taken before the call; the equality checks afterwards show the fit does not
    // standardize its inputs in place.
    const MatrixXd x_copy = d.X, y_copy = d.Y;
    auto r = pls3_fit(MatView::of(d.X), MatView::of(d.Y), 4, std::nullopt, opts());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(d.X, x_copy);
    EXPECT_EQ(d.Y, y_copy);
    const MatrixXd xs = standardize(d.X), ys = standardize(d.Y);
    const MatrixXd c = xs.transpose() * ys;
    // Reference: a thin SVD of the 7 x 5 standardized cross-covariance.
    Eigen::JacobiSVD<MatrixXd> svd(c, Eigen::ComputeThinU | Eigen::ComputeThinV);
    ASSERT_EQ(r->k_used, 4u);
    ASSERT_EQ(r->singular_values.size(), 4);
    for (int a = 0; a < 4; ++a) {
      // The tolerance is relative to the largest singular value, so it scales with the data.
      EXPECT_NEAR(r->singular_values[a], svd.singularValues()[a], 1e-10 * svd.singularValues()[0]) << a;
      // Same direction up to the sign that pinning chose.
      const double dot_u = r->u_saliences.col(a).dot(svd.matrixU().col(a));
      const double dot_v = r->v_saliences.col(a).dot(svd.matrixV().col(a));
      EXPECT_NEAR(std::fabs(dot_u), 1.0, 1e-8);
      EXPECT_NEAR(dot_u * dot_v, 1.0, 1e-8);  // U and V flipped together
    }
    expect_signs_pinned(r->u_saliences);
    // Scores are the standardized data times the saliences, on each side.
    EXPECT_LT(max_abs_diff(r->x_scores, xs * r->u_saliences), 1e-9);
    EXPECT_LT(max_abs_diff(r->y_scores, ys * r->v_saliences), 1e-9);
    EXPECT_LT((r->x_mean - d.X.colwise().mean().transpose()).cwiseAbs().maxCoeff(), 1e-9);
    // The dense fit leaves the sparse-only fields empty.
    EXPECT_FALSE(r->keep_X.has_value());
    EXPECT_FALSE(r->converged.has_value());
    EXPECT_FALSE(r->n_iter.has_value());
  }
}

TEST(Pls3Fit, ShiftedXGivesTheSameComponentsOnBothRoutes) {
  // The raw-X route centres after the product; a large shift sends X to the
  // materialized route. Both describe the same standardized problem.
  Data d = latent_data(60, 6, 4, 2, 20);
  MatrixXd shifted = d.X;
  // Adding 1e6 to every entry puts each column's mean far above its scale, which selects the
  // materialized route.
  shifted.array() += 1e6;
  auto a = pls3_fit(MatView::of(d.X), MatView::of(d.Y), 2, std::nullopt, opts());
  auto b = pls3_fit(MatView::of(shifted), MatView::of(d.Y), 2, std::nullopt, opts());
  ASSERT_TRUE(a && b);
  EXPECT_LT((a->singular_values - b->singular_values).cwiseAbs().maxCoeff(), 1e-7);
  EXPECT_LT(max_abs_diff(a->u_saliences, b->u_saliences), 1e-7);
  EXPECT_LT(max_abs_diff(a->x_scores, b->x_scores), 1e-7);
  // x_mean records the shift: column 0's mean moves by 1e6 up to rounding.
  EXPECT_NEAR(b->x_mean[0] - a->x_mean[0], 1e6, 1e-6);
}

TEST(Pls3Fit, RawRouteTruncationIsRetriedOnTheMaterializedX) {
  // Means 900 times the scales keep X on the raw route, whose floor is raised
  // by 2 * (900 + 1). A second singular value of about 1e-10 lies between the
  // raised and the plain floor: the raw attempt drops it, the retry on the
  // standardized X keeps it.
  const int n = 50;
  MatrixXd x = gaussian_matrix(n, 4, 37);
  x.array() += 900.0;
  MatrixXd y(n, 2);
  // With pre_y set, Y is used as given. Column 1 keeps a standard deviation of 1e-11, which gives
  // the small second singular value.
  y.col(0) = standardize(gaussian_matrix(n, 1, 38)).col(0);
  y.col(1) = 1e-11 * standardize(gaussian_matrix(n, 1, 39)).col(0);
  for (bool sparse : {false, true}) {
    // The sparse fit uses keep_x = 3 of 4 and keep_y = 2 of 2, so X selection is active on the
    // same data.
    auto r = sparse ? spls3_fit(MatView::of(x), MatView::of(y), 2, 3, 2, std::nullopt, opts(false, true))
                    : pls3_fit(MatView::of(x), MatView::of(y), 2, std::nullopt, opts(false, true));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->k_used, 2u) << sparse;
    if (!sparse) {
      // Reference on standardized X against Y as given, matching the pre-standardized Y.
      Eigen::JacobiSVD<MatrixXd> ref(standardize(x).transpose() * y);
      // A 1e-3 relative tolerance: the point is that the value is kept and roughly right, not its
      // last digits.
      EXPECT_NEAR(r->singular_values[1], ref.singularValues()[1], 1e-3 * ref.singularValues()[1]);
      EXPECT_GT(r->singular_values[1], 1e-11);
    }
  }
}

TEST(Pls3Fit, PinComponentSignsUsesFirstLargestMagnitude) {
  struct Case {
    std::vector<double> u;
    bool flips;
  };
  // Case one has a tie between 0.6 and -0.6; the first of the pair is positive, so nothing flips.
  // Case two puts the negative entry first in the tie, so it flips. In case three -0.9 is the
  // largest, so it flips. An all-zero column has a largest entry of 0, which is not negative, so
  // nothing flips.
  const std::vector<Case> cases = {{{0.6, -0.6, 0.2}, false}, {{-0.6, 0.6, 0.2}, true}, {{0.1, -0.9, 0.3}, true},
                                   {{0.0, 0.0, 0.0}, false}};
  for (const auto& c : cases) {
    MatrixXd u(3, 1), v(2, 1);
    u << c.u[0], c.u[1], c.u[2];
    v << 0.5, -0.25;
    const MatrixXd u0 = u, v0 = v;
    // Flips u and v together, keeping each product u v' unchanged.
    pin_component_signs(u, v);
    EXPECT_EQ(u, c.flips ? MatrixXd(-u0) : u0);
    EXPECT_EQ(v, c.flips ? MatrixXd(-v0) : v0);
  }
  // A u with zero rows leaves v untouched.
  MatrixXd none(0, 2), v(3, 2);
  v.setOnes();
  pin_component_signs(none, v);
  EXPECT_EQ(v, MatrixXd::Ones(3, 2));
}

TEST(Pls3Fit, ConstantYGivesAnEmptyModel) {
  const MatrixXd x = gaussian_matrix(10, 4, 30);
  // Centred Y is all zeros, so X'Y has no nonzero singular value. The fit succeeds with an empty
  // model whose matrices keep their row counts and have zero columns.
  const MatrixXd y = MatrixXd::Constant(10, 3, 2.5);
  auto r = pls3_fit(MatView::of(x), MatView::of(y), 2, std::nullopt, opts());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->k_used, 0u);
  EXPECT_EQ(r->singular_values.size(), 0);
  EXPECT_EQ(r->u_saliences.rows(), 4);
  EXPECT_EQ(r->u_saliences.cols(), 0);
  EXPECT_EQ(r->v_saliences.rows(), 3);
  EXPECT_EQ(r->v_saliences.cols(), 0);
  EXPECT_EQ(r->x_scores.rows(), 10);
  EXPECT_EQ(r->x_scores.cols(), 0);
  EXPECT_EQ(r->y_scores.cols(), 0);
}

TEST(Pls3Fit, RankLimitsTheComponentsKept) {
  // Y has rank one after centring (its columns are multiples of one vector),
  // so X'Y has one nonzero singular value.
  const MatrixXd x = gaussian_matrix(30, 5, 31);
  const VectorXd t = gaussian_matrix(30, 1, 32).col(0);
  MatrixXd y(30, 3);
  // Columns t, 2t and -3t.
  y << t, 2.0 * t, -3.0 * t;
  auto r = pls3_fit(MatView::of(x), MatView::of(y), 3, std::nullopt, opts());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->k_used, 1u);
  EXPECT_EQ(r->u_saliences.cols(), 1);
}

TEST(Pls3Fit, PreStandardizedRowMajorInputsAreUsedAsGiven) {
  const MatrixXd xs = standardize(gaussian_matrix(12, 4, 33));
  const MatrixXd ys = standardize(gaussian_matrix(12, 3, 34));
  // Row-major X checks that a pre-standardized input is read correctly in that layout.
  const RowMatrixXd xr = xs;
  auto r = pls3_fit(MatView::of(xr), MatView::of(ys), 2, std::nullopt, opts(true, true));
  ASSERT_TRUE(r.has_value());
  // With both sides pre-standardized, the recorded moments are exactly zero means and unit scales.
  EXPECT_EQ(r->x_mean, VectorXd::Zero(4));
  EXPECT_EQ(r->x_scale, VectorXd::Ones(4));
  EXPECT_EQ(r->y_mean, VectorXd::Zero(3));
  EXPECT_EQ(r->y_scale, VectorXd::Ones(3));
  EXPECT_TRUE(r->pre_standardized_X);
  EXPECT_TRUE(r->pre_standardized_Y);
  Eigen::JacobiSVD<MatrixXd> svd(xs.transpose() * ys);
  EXPECT_NEAR(r->singular_values[0], svd.singularValues()[0], 1e-10);
  // A tighter bound than on the standardized routes, since the data enter the product unchanged.
  EXPECT_LT(max_abs_diff(r->x_scores, xs * r->u_saliences), 1e-12);
}

TEST(Pls3Fit, FewRowsTakesTheMaterializedRouteAndStillFits) {
  // n <= k: X is standardized in memory directly.
  const MatrixXd x = gaussian_matrix(2, 4, 35), y = gaussian_matrix(2, 3, 36);
  auto r = pls3_fit(MatView::of(x), MatView::of(y), 2, std::nullopt, opts());
  ASSERT_TRUE(r.has_value());
  // Two centred rows span one direction.
  EXPECT_EQ(r->k_used, 1u);
  EXPECT_LT(max_abs_diff(r->x_scores, standardize(x) * r->u_saliences), 1e-12);
}

TEST(Pls3Fit, ParallelAndSequentialGiveTheSameBits) {
  // n * p * q above the parallel threshold, and n * p * k large enough for the
  // score product to be cut into several blocks.
  Data d = latent_data(300, 500, 20, 4, 40);
  const RowMatrixXd xr = d.X;
  // Both layouts of X go through the comparison.
  for (const MatView& xv : {MatView::of(d.X), MatView::of(xr)}) {
    auto par = pls3_fit(xv, MatView::of(d.Y), 3, std::nullopt, opts(false, false, false));
    auto seq = pls3_fit(xv, MatView::of(d.Y), 3, std::nullopt, opts(false, false, true));
    ASSERT_TRUE(par && seq);
    // Exact equality: the parallel path must reproduce the sequential bits, not just come close.
    EXPECT_EQ(par->singular_values, seq->singular_values);
    EXPECT_EQ(par->u_saliences, seq->u_saliences);
    EXPECT_EQ(par->v_saliences, seq->v_saliences);
    EXPECT_EQ(par->x_scores, seq->x_scores);
    EXPECT_EQ(par->y_scores, seq->y_scores);
    EXPECT_LT(max_abs_diff(par->x_scores, standardize(d.X) * par->u_saliences), 1e-10);
  }
  // Sparse case: keep_x = 30 of 500 and keep_y = 5 of 20. Iteration counts must match too.
  auto spar = spls3_fit(MatView::of(d.X), MatView::of(d.Y), 3, 30, 5, std::nullopt, opts(false, false, false));
  auto sseq = spls3_fit(MatView::of(d.X), MatView::of(d.Y), 3, 30, 5, std::nullopt, opts(false, false, true));
  ASSERT_TRUE(spar && sseq);
  EXPECT_EQ(spar->u_saliences, sseq->u_saliences);
  EXPECT_EQ(spar->n_iter, sseq->n_iter);
}

TEST(Pls3Fit, Lv1FromCrossCovarianceHonoursItsFloor) {
  const MatrixXd c = gaussian_matrix(6, 4, 41);
  Eigen::JacobiSVD<MatrixXd> svd(c);
  const double s1 = svd.singularValues()[0];
  // A floor of half of s1 keeps the first latent variable. The outer optional-like result reports
  // errors, and the inner optional is empty when the value is dropped.
  auto kept = pls3_lv1_from_cross_cov(MatView::of(c), s1 * 0.5);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(kept->has_value());
  EXPECT_NEAR((*kept)->s, s1, 1e-12);
  EXPECT_EQ((*kept)->v.size(), 4);
  // A floor of twice s1 drops the latent variable, yet the call still succeeds.
  auto dropped = pls3_lv1_from_cross_cov(MatView::of(c), s1 * 2.0);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_FALSE(dropped->has_value());
  const MatrixXd zero = MatrixXd::Zero(3, 3);
  bool evaluated = false;
  // The floor is passed as a callable, so the test can see whether it is ever evaluated.
  auto z = dense_components(MatView::of(zero), 2, zarnet::linalg::Par::Sequential, [&] {
    evaluated = true;
    return 0.0;
  });
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->k_used(), 0u);
  EXPECT_FALSE(evaluated);  // s1 below 1e-14: the floor is never looked at
}

TEST(Pls3Fit, TallAndWideCrossCovariancesMatchADirectSvd) {
  // Large tall or wide cross-covariances take the blocked QR route; rank
  // deficiency must show as singular values at rounding level.
  const MatrixXd tall_full = gaussian_matrix(4000, 10, 42);
  const MatrixXd tall_rank3 = gaussian_matrix(4000, 3, 43) * gaussian_matrix(3, 10, 44);
  const MatrixXd wide = gaussian_matrix(12, 5000, 45);
  for (const MatrixXd* c : {&tall_full, &tall_rank3, &wide}) {
    Eigen::JacobiSVD<MatrixXd> ref(*c, Eigen::ComputeThinU | Eigen::ComputeThinV);
    // Number of singular values: 10, 10 and 12 for the three matrices.
    const auto r = std::min(c->rows(), c->cols());
    for (auto par : {zarnet::linalg::Par::Sequential, zarnet::linalg::Par::Parallel}) {
      const double s1 = ref.singularValues()[0];
      // All singular vectors requested, with a floor of 1e-12 times the largest value.
      auto comp = dense_components(MatView::of(*c), static_cast<std::uint64_t>(r), par, [&] { return 1e-12 * s1; });
      ASSERT_TRUE(comp.has_value());
      const auto kept = static_cast<Eigen::Index>(comp->k_used());
      for (Eigen::Index a = 0; a < kept; ++a) {
        EXPECT_NEAR(comp->s[a], ref.singularValues()[a], 1e-12 * s1) << a;
        // Vectors are compared only where the next singular value is at least 1e-6 * s1 lower.
        // Nearly equal values leave their vectors poorly determined.
        if (a + 1 < kept && ref.singularValues()[a] - ref.singularValues()[a + 1] > 1e-6 * s1) {
          EXPECT_NEAR(std::fabs(comp->u.col(a).dot(ref.matrixU().col(a))), 1.0, 1e-8) << a;
        }
      }
      // Kept columns of u and of v must be orthonormal to 1e-12.
      EXPECT_LT(max_abs_diff(comp->u.transpose() * comp->u, MatrixXd::Identity(kept, kept)), 1e-12);
      EXPECT_LT(max_abs_diff(comp->v.transpose() * comp->v, MatrixXd::Identity(kept, kept)), 1e-12);
      // U diag(s) V' reproduces the kept part of the matrix.
      if (c == &tall_rank3) {
        // Rank 3 must give exactly three values above the floor; the other seven must come out at
        // rounding level.
        EXPECT_EQ(kept, 3);
        EXPECT_LT(max_abs_diff(comp->u * comp->s.asDiagonal() * comp->v.transpose(), *c), 1e-10 * s1);
      } else {
        EXPECT_EQ(kept, r);
      }
      expect_signs_pinned(comp->u);
      // Asking for fewer components forms fewer singular vectors: the same
      // leading ones.
      auto two = dense_components(MatView::of(*c), 2, par, [&] { return 1e-12 * s1; });
      ASSERT_TRUE(two.has_value());
      ASSERT_EQ(two->k_used(), 2u);
      EXPECT_EQ(two->s, comp->s.head(2));
      EXPECT_LT(max_abs_diff(two->u, comp->u.leftCols(2)), 1e-12);
      EXPECT_LT(max_abs_diff(two->v, comp->v.leftCols(2)), 1e-12);
    }
  }
}

TEST(Pls3Fit, NonFiniteEntriesAnywhereAreFoundBeforeOtherChecks) {
  // Column-major X is scanned by its moment pass, other layouts explicitly;
  // both must find every kind of non-finite value in any position, and the
  // k and n checks must still come after.
  const MatrixXd x = gaussian_matrix(9, 20, 46), y = gaussian_matrix(9, 3, 47);
  struct Spot {
    int i, j;
    double v;
  };
  // Spots at both corners and in the interior, covering NaN, +inf and -inf.
  for (Spot s : {Spot{0, 0, kNaN}, Spot{8, 19, kInf}, Spot{4, 11, -kInf}, Spot{3, 7, kNaN}}) {
    MatrixXd xb = x;
    xb(s.i, s.j) = s.v;
    const RowMatrixXd xr = xb;
    // k = 0 and k = 4 (above min(p, q) = 3) are themselves invalid, so NonFiniteInput shows that
    // finiteness is checked first.
    for (std::uint64_t k : {0u, 1u, 3u, 4u}) {
      for (const MatView& xv : {MatView::of(xb), MatView::of(xr)}) {
        auto r = pls3_fit(xv, MatView::of(y), k, std::nullopt, opts());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), Kind::NonFiniteInput) << s.i << "," << s.j << " k=" << k;
      }
    }
    MatrixXd yb = y;
    // Indices are wrapped into Y's 9 x 3 shape; for example, (8, 19) becomes (8, 1).
    yb(s.i % 9, s.j % 3) = s.v;
    // k = 0 is invalid, and k = 2 is valid; both must report the non-finite Y.
    for (std::uint64_t k : {0u, 2u}) {
      auto r = pls3_fit(MatView::of(x), MatView::of(yb), k, std::nullopt, opts());
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), Kind::NonFiniteInput);
    }
  }
  // A value near the top of the double range is finite and fits.
  MatrixXd xh = x;
  // 1.7e308 is below the double maximum of about 1.8e308, so it counts as finite.
  xh(2, 2) = 1.7e308;
  auto ok = pls3_fit(MatView::of(xh), MatView::of(y), 2, std::nullopt, opts());
  EXPECT_TRUE(ok.has_value());
}

TEST(Pls3Fit, FusedPassGivesTheMomentPassBitsForEveryLayout) {
  // The fit's one pass over X must give exactly the means, scales and norm of
  // the library's moment pass, whatever the layout, the chunking, the row
  // blocks of the product and the threads; X'Ys must be the product.
  using zarnet::linalg::Par;
  struct Shape {
    int n, p, q;
  };
  // 2000 rows: several column chunks, a ragged last chunk, several row blocks
  // of the product; 5 rows: one chunk with column and Y-block tails.
  for (Shape sh : {Shape{2000, 150, 7}, Shape{5, 37, 3}, Shape{300, 9, 1}}) {
    MatrixXd x = gaussian_matrix(sh.n, sh.p, 60, 0.0, 1.0);
    // Spreads column means between -7 and 8. Columns 0 to 4 are then overwritten with the special
    // cases below.
    for (int j = 0; j < sh.p; ++j) x.col(j).array() += 5.0 * (j % 4) - 7.0;
    // Columns the prescale and the scale rule treat specially.
    x.col(0).setConstant(3.25);                // constant: scale max(|mean|, 1)
    x.col(1) *= 1e300;                         // huge
    x.col(2) *= 1e-300;                        // tiny, some squares subnormal
    x.col(3).setZero();                        // all zero
    x(sh.n / 2, 3) = -2.0;                     // one nonzero entry
    x.col(4) = x.col(4) * 1e-9 + VectorXd::Constant(sh.n, 1e6);  // spread at rounding level
    const MatrixXd ys = gaussian_matrix(sh.n, sh.q, 61);
    // Reference moments from the library's moment pass, run sequentially.
    const zarnet::linalg::FitX ref =
        zarnet::linalg::fit_x_moments(MatView::of(x), std::nullopt, std::nullopt, Par::Sequential);
    const RowMatrixXd xr = x;
    // Padded row-major storage, so the distance between rows is p + 3 rather than p.
    RowMatrixXd wide = RowMatrixXd::Zero(sh.n, sh.p + 3);  // rows with a stride above p
    wide.leftCols(sh.p) = x;
    // Row stride p + 3 and column stride 1, viewing only the first p columns of each padded row.
    const MatView wide_view{wide.data(), static_cast<std::size_t>(sh.n), static_cast<std::size_t>(sh.p),
                            static_cast<std::ptrdiff_t>(sh.p + 3), 1};
    // X'Ys with every entry summed in row order: the fused product must give
    // exactly these bits on both of its kernels.
    MatrixXd xty_ref(sh.p, sh.q);
    for (int j = 0; j < sh.p; ++j)
      for (int c = 0; c < sh.q; ++c) {
        double acc = 0.0;
        for (int i = 0; i < sh.n; ++i) acc += x(i, j) * ys(i, c);
        xty_ref(j, c) = acc;
      }
    // Every layout is checked under both parallel settings and both kernels.
    for (const MatView& xv : {MatView::of(x), MatView::of(xr), wide_view}) {
      for (Par par : {Par::Sequential, Par::Parallel}) {
        for (bool wide_vectors : {true, false}) {
          // The flag switches between the two kernels of the fused product.
          const detail::FusedPass f = detail::moments_cross(xv, MatView::of(ys), std::nullopt, par, wide_vectors);
          EXPECT_EQ(f.means, ref.means) << sh.n << " x " << sh.p;
          EXPECT_EQ(f.scales, ref.scales) << sh.n << " x " << sh.p;
          EXPECT_EQ(f.fro, ref.fro) << sh.n << " x " << sh.p;
          EXPECT_EQ(f.xty, xty_ref) << sh.n << " x " << sh.p;
        }
        // With the column sums of Ys the pass returns Xs'Ys, centred entry by
        // entry from the raw product.
        VectorXd g(sh.q);
        MatrixXd centred(sh.p, sh.q);
        for (int c = 0; c < sh.q; ++c) {
          // Starting at -0.0 is the exact IEEE additive identity, so the first addition returns
          // ys(0, c) unchanged, even when that entry is -0.0.
          double sum = -0.0;
          for (int i = 0; i < sh.n; ++i) sum += ys(i, c);
          g[c] = sum;
          // Since sum_i (x_ij - m_j) y_ic = (X'Ys)_jc - m_j g_c, centring the raw product and
          // dividing by the scale gives Xs'Ys entry by entry.
          for (int j = 0; j < sh.p; ++j) centred(j, c) = (xty_ref(j, c) - ref.means[j] * g[c]) / ref.scales[j];
        }
        // Passing the column sums asks the pass to return the centred and scaled product; the
        // result must equal the reference computed above.
        const detail::FusedPass fg = detail::moments_cross(xv, MatView::of(ys), VecView(g.data(), g.size()), par);
        EXPECT_EQ(fg.xty, centred) << sh.n << " x " << sh.p;
      }
    }
  }
}

TEST(Pls3Fit, TallXTakesTheSeparatePassesWithTheSameMoments) {
  // Beyond the row count of the fused pass the moments come from the moment
  // pass itself; the fit must agree with the fused one on the same columns.
  using zarnet::linalg::Par;
  // The two row counts sit on either side of 2^15.
  for (int n : {32768, 32769}) {
    MatrixXd x = gaussian_matrix(n, 3, 70, 2.0, 3.0);
    // Y depends on X, so both requested components carry signal.
    const MatrixXd y = x * gaussian_matrix(3, 2, 71) + gaussian_matrix(n, 2, 72);
    const RowMatrixXd xr = x;
    const zarnet::linalg::FitX ref =
        zarnet::linalg::fit_x_moments(MatView::of(x), std::nullopt, std::nullopt, Par::Sequential);
    for (const MatView& xv : {MatView::of(x), MatView::of(xr)}) {
      auto r = pls3_fit(xv, MatView::of(y), 2, std::nullopt, opts());
      ASSERT_TRUE(r.has_value()) << n;
      // Exact equality with the moment pass on both layouts.
      EXPECT_EQ(r->x_mean, ref.means) << n;
      EXPECT_EQ(r->x_scale, ref.scales) << n;
      EXPECT_EQ(r->k_used, 2u);
      EXPECT_LT(max_abs_diff(r->x_scores, standardize(x) * r->u_saliences), 1e-9) << n;
    }
    MatrixXd xb = x;
    // A NaN in the very last entry must still be found on the separate-pass route.
    xb(n - 1, 2) = kNaN;
    auto bad = pls3_fit(MatView::of(xb), MatView::of(y), 2, std::nullopt, opts());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), Kind::NonFiniteInput);
  }
}

TEST(Pls3Fit, LayoutOfXDoesNotChangeTheMoments) {
  // Column-major and row-major X go through their own fused passes; the means
  // and scales are the same bits.
  Data d = latent_data(50, 40, 5, 3, 48);
  const RowMatrixXd xr = d.X;
  auto a = pls3_fit(MatView::of(d.X), MatView::of(d.Y), 3, std::nullopt, opts());
  auto b = pls3_fit(MatView::of(xr), MatView::of(d.Y), 3, std::nullopt, opts());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->x_mean, b->x_mean);
  EXPECT_EQ(a->x_scale, b->x_scale);
  // Moments must match bit for bit; the products downstream only need to agree closely.
  EXPECT_LT((a->singular_values - b->singular_values).cwiseAbs().maxCoeff(), 1e-10);
  EXPECT_LT(max_abs_diff(a->x_scores, b->x_scores), 1e-10);
}

TEST(Pls3Fit, EntrySettingsComeFirstAndThreadCountsDoNotChangeBits) {
  Data d = latent_data(300, 500, 20, 4, 49);
  // Y has 3 rows against X's 300. Getting the settings error instead shows the environment is read
  // before any argument check.
  const MatrixXd bad_y(3, 2);  // wrong row count: would fail the body's first check
  // Both variables are cleared, so the base run uses the defaults.
  unsetenv("ZARNET_NUM_THREADS");
  unsetenv("ZARNET_MEMORY_BUDGET");
  auto base = pls3_fit(MatView::of(d.X), MatView::of(d.Y), 3, std::nullopt, opts());
  ASSERT_TRUE(base.has_value());

  // A non-numeric thread count must be rejected with the quoted value in the message.
  setenv("ZARNET_NUM_THREADS", "many", 1);
  for (bool sparse : {false, true}) {
    auto r = sparse ? spls3_fit(MatView::of(d.X), MatView::of(bad_y), 1, 0, 0, std::nullopt, opts())
                    : pls3_fit(MatView::of(d.X), MatView::of(bad_y), 1, std::nullopt, opts());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::InvalidArgument);
    EXPECT_EQ(r.error().message(), "invalid argument: ZARNET_NUM_THREADS must be a positive integer or 0, got \"many\"");
  }
  // Under each thread count 1, 2 and 3 the dense fit must reproduce the base bits.
  zarnet_test::for_each_setting({.threads = {1, 2, 3}, .budgets = {}}, [&](const zarnet_test::Setting& at) {
    auto r = pls3_fit(MatView::of(d.X), MatView::of(d.Y), 3, std::nullopt, opts());
    ASSERT_TRUE(r.has_value()) << at.threads;
    EXPECT_EQ(r->singular_values, base->singular_values) << at.threads;
    EXPECT_EQ(r->u_saliences, base->u_saliences) << at.threads;
    EXPECT_EQ(r->x_scores, base->x_scores) << at.threads;
  });
  // Restores the default so later tests are unaffected.
  unsetenv("ZARNET_NUM_THREADS");
}

// ---------------------------------------------------------------------------
// The sparse fit.

TEST(Spls3Fit, SparseChecksComeFirstWithExactTexts) {
  const MatrixXd x = gaussian_matrix(6, 4, 50), y = gaussian_matrix(6, 3, 51);
  const MatrixXd y5 = gaussian_matrix(5, 3, 52);
  struct Case {
    const char* name;
    const MatrixXd* y;
    std::uint64_t keep_x, keep_y, max_iter;
    double tol;
    std::string message;  // empty: success
  };
  // Expected order: keep_x first (reported even with mismatched rows), then keep_y, then max_iter
  // and tol, and the row check last. The tol cases use keep_x = 4 = p with keep_y = 2 < 3, so
  // selection on Y alone is enough to validate tol. The last case selects nothing, so max_iter 0
  // and a NaN tol are accepted.
  const std::vector<Case> cases = {
      {"keep_x 0 before rows", &y5, 0, 3, 100, 1e-8,
       "invalid argument: keep_x must be >= 1 (keep_x=0 would produce an empty component)"},
      {"keep_x above p", &x, 5, 3, 100, 1e-8, "invalid argument: keep_x=5 exceeds n_features=4"},
      {"keep_y 0", &y, 2, 0, 100, 1e-8,
       "invalid argument: keep_y must be >= 1 (keep_y=0 would produce an empty component)"},
      {"keep_y above q", &y, 2, 4, 100, 1e-8, "invalid argument: keep_y=4 exceeds n_targets=3"},
      {"max_iter 0 with selection", &y, 2, 3, 0, 1e-8,
       "invalid argument: max_iter must be >= 1 when keep_x or keep_y selects fewer than all columns "
       "(max_iter=0 would skip selection entirely)"},
      {"negative tol", &y, 4, 2, 100, -1.0,
       "invalid argument: tol must be finite and >= 0 when keep_x or keep_y selects fewer than all columns "
       "(got tol=-1)"},
      {"NaN tol", &y, 4, 2, 100, kNaN,
       "invalid argument: tol must be finite and >= 0 when keep_x or keep_y selects fewer than all columns "
       "(got tol=NaN)"},
      {"infinite tol", &y, 4, 2, 100, kInf,
       "invalid argument: tol must be finite and >= 0 when keep_x or keep_y selects fewer than all columns "
       "(got tol=inf)"},
      {"rows differ after sparse checks", &y5, 2, 3, 100, 1e-8,
       "dimension mismatch: X has shape (6, 4), y has length 5"},
      {"no selection ignores max_iter and tol", &y, 4, 3, 0, kNaN, ""},
  };
  for (const auto& c : cases) {
    // Every case asks for one component.
    auto r = spls3_fit(MatView::of(x), MatView::of(*c.y), 1, c.keep_x, c.keep_y, std::nullopt,
                       opts(false, false, false, c.max_iter, c.tol));
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  // validate_sparse on its own with absent keeps: nothing selects, so
  // max_iter and tol are not looked at.
  EXPECT_TRUE(validate_sparse(std::nullopt, std::nullopt, 4, 3, SparseOpts{0, kNaN}).has_value());
  EXPECT_EQ(validate_sparse(std::nullopt, 2, 4, 3, SparseOpts{5, -0.5}).error().message(),
            "invalid argument: tol must be finite and >= 0 when keep_x or keep_y selects fewer than all columns "
            "(got tol=-0.5)");
  // -0.0 >= 0 holds in IEEE arithmetic, so a tol of -0.0 is accepted while keep_x = 2 selects.
  EXPECT_TRUE(validate_sparse(2, std::nullopt, 4, 3, SparseOpts{1, -0.0}).has_value());
}

TEST(Spls3Fit, KeepEqualToDimensionsIsTheDenseFit) {
  Data d = latent_data(50, 8, 5, 3, 60);
  auto dense = pls3_fit(MatView::of(d.X), MatView::of(d.Y), 3, std::nullopt, opts());
  // Keeps equal to p = 8 and q = 5 with max_iter 0 and a NaN tol: no selection, so these are never
  // checked.
  auto sparse = spls3_fit(MatView::of(d.X), MatView::of(d.Y), 3, 8, 5, std::nullopt, opts(false, false, false, 0, kNaN));
  ASSERT_TRUE(dense && sparse);
  EXPECT_EQ(sparse->u_saliences, dense->u_saliences);
  EXPECT_EQ(sparse->singular_values, dense->singular_values);
  EXPECT_EQ(sparse->keep_X, std::optional<std::uint64_t>(8));
  EXPECT_EQ(sparse->keep_Y, std::optional<std::uint64_t>(5));
  // With no selection, every component is reported converged after zero iterations.
  EXPECT_EQ(sparse->converged, std::optional<std::vector<bool>>(std::vector<bool>(3, true)));
  EXPECT_EQ(sparse->n_iter, std::optional<std::vector<std::uint64_t>>(std::vector<std::uint64_t>(3, 0)));
}

TEST(Spls3Fit, PowerIterationWithoutThresholdRecoversTheDenseComponents) {
  // The sparse machinery itself (iteration, s, deflation, pinning) with keep
  // equal to the dimensions must land on the singular triplets.
  const MatrixXd c = gaussian_matrix(9, 6, 61);
  auto dense = dense_components(MatView::of(c), 3, zarnet::linalg::Par::Sequential, [] { return 0.0; });
  // Keeps equal to the matrix dimensions (9 and 6), with a generous iteration cap and a tight tol
  // so the power iteration can settle.
  auto sparse = sparse_components(MatView::of(c), 3, 9, 6, SparseOpts{10000, 1e-14},
                                  zarnet::linalg::Par::Sequential, [] { return 0.0; });
  ASSERT_TRUE(dense && sparse);
  ASSERT_EQ(sparse->k_used(), 3u);
  EXPECT_LT((sparse->s - dense->s).cwiseAbs().maxCoeff(), 1e-9);
  // Vectors get a looser bound than singular values.
  EXPECT_LT(max_abs_diff(sparse->u, dense->u), 1e-6);
  EXPECT_LT(max_abs_diff(sparse->v, dense->v), 1e-6);
  for (bool cv : sparse->converged) EXPECT_TRUE(cv);
}

TEST(Spls3Fit, SelectsExactlyKeepEntriesPerComponent) {
  Data d = latent_data(80, 12, 6, 3, 70);
  // (12, 1) selects only in Y and (5, 6) only in X; the other pairs select in both.
  for (auto [kx, ky] : {std::pair<std::uint64_t, std::uint64_t>{3, 2}, {1, 1}, {5, 6}, {12, 1}}) {
    auto r = spls3_fit(MatView::of(d.X), MatView::of(d.Y), 3, kx, ky, std::nullopt, opts());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_GE(r->k_used, 1u);
    ASSERT_EQ(r->converged->size(), r->k_used);
    ASSERT_EQ(r->n_iter->size(), r->k_used);
    EXPECT_EQ(r->keep_X, std::optional<std::uint64_t>(kx));
    expect_signs_pinned(r->u_saliences);
    for (Eigen::Index a = 0; a < static_cast<Eigen::Index>(r->k_used); ++a) {
      // Exactly keep nonzero entries in every kept component, on both sides.
      EXPECT_EQ(count_nonzero(r->u_saliences.col(a)), static_cast<int>(kx)) << kx << " comp " << a;
      EXPECT_EQ(count_nonzero(r->v_saliences.col(a)), static_cast<int>(ky)) << ky << " comp " << a;
      // Each sparse salience is rescaled to unit length after selection.
      EXPECT_NEAR(r->u_saliences.col(a).norm(), 1.0, 1e-12);
      EXPECT_NEAR(r->v_saliences.col(a).norm(), 1.0, 1e-12);
      EXPECT_TRUE((*r->converged)[static_cast<std::size_t>(a)]);
    }
    // The first singular value is u' Cxy v of the undeflated cross-covariance.
    const MatrixXd c = standardize(d.X).transpose() * standardize(d.Y);
    const double s0 = r->u_saliences.col(0).dot(c * r->v_saliences.col(0));
    // Compared in absolute value, so the check does not depend on signs.
    EXPECT_NEAR(std::fabs(r->singular_values[0]), std::fabs(s0), 1e-9 * std::fabs(s0));
    EXPECT_LT(max_abs_diff(r->x_scores, standardize(d.X) * r->u_saliences), 1e-9);
  }
}

TEST(Spls3Fit, ZeroToleranceRunsEveryComponentToMaxIter) {
  Data d = latent_data(40, 6, 4, 2, 80);
  // keep_x = 2 of 6 and keep_y = 4 of 4, with max_iter 7 and tol 0. A zero tolerance is never met,
  // so every component stops at the cap.
  auto r = spls3_fit(MatView::of(d.X), MatView::of(d.Y), 2, 2, 4, std::nullopt, opts(false, false, false, 7, 0.0));
  ASSERT_TRUE(r.has_value());
  ASSERT_GE(r->k_used, 1u);
  for (std::size_t a = 0; a < r->k_used; ++a) {
    EXPECT_FALSE((*r->converged)[a]);
    EXPECT_EQ((*r->n_iter)[a], 7u);
  }
}

// ---------------------------------------------------------------------------
// Transform.

TEST(Pls3Transform, TrainingRowsReproduceTheFitScores) {
  for (double shift : {0.0, 1e5}) {  // raw-X route and materialized route
    Data d = latent_data(35, 6, 4, 2, 90);
    d.X.array() += shift;
    auto m = pls3_fit(MatView::of(d.X), MatView::of(d.Y), 2, std::nullopt, opts());
    ASSERT_TRUE(m.has_value());
    // Transforming the training data must give back the fit's own scores on both sides.
    auto s = pls3_transform(*m, MatView::of(d.X), MatView::of(d.Y), Which::Both);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->x_scores && s->y_scores);
    // The tolerance grows with the size of the scores, since shifted X gives larger intermediate
    // values.
    const double tol = 1e-9 * (1.0 + m->x_scores.cwiseAbs().maxCoeff());
    EXPECT_LT(max_abs_diff(*s->x_scores, m->x_scores), tol);
    EXPECT_LT(max_abs_diff(*s->y_scores, m->y_scores), tol);
  }
}

TEST(Pls3Transform, ChecksInOrderWithKindAndText) {
  Data d = latent_data(20, 5, 3, 2, 91);
  auto fit = pls3_fit(MatView::of(d.X), MatView::of(d.Y), 2, std::nullopt, opts());
  ASSERT_TRUE(fit.has_value());
  const Pls3Model& m = *fit;
  // Copies of a valid model, each with one inconsistency: k_used below the number of salience
  // columns, an x_scale of the wrong length, and a y_mean of the wrong length.
  Pls3Model bad_k = m;
  bad_k.k_used = 1;
  Pls3Model bad_moments = m;
  bad_moments.x_scale = VectorXd::Ones(4);
  Pls3Model bad_y_moments = m;
  bad_y_moments.y_mean = VectorXd::Zero(2);
  // x4 has one column too few, y2 one too few, and y3 has a different row count from x5. That row
  // difference is not checked.
  const MatrixXd x4 = gaussian_matrix(3, 4, 92), x5 = gaussian_matrix(3, 5, 93), y3 = gaussian_matrix(2, 3, 94);
  const MatrixXd y2 = gaussian_matrix(2, 2, 95);
  MatrixXd x_nan = x5;
  x_nan(1, 1) = kNaN;

  struct Case {
    const char* name;
    const Pls3Model* model;
    const MatrixXd* x;
    const MatrixXd* y;
    Which which;
    Kind kind;
    std::string message;
  };
  // Expected order: required inputs present, then x columns, u columns against k_used, x moment
  // lengths and x finiteness. The y column and y moment checks come after all of these.
  const std::vector<Case> cases = {
      {"both without either", &m, nullptr, nullptr, Which::Both, Kind::InvalidArgument,
       "invalid argument: which='both' requires x_new, which was not supplied"},
      {"x_scores without x", &m, nullptr, &y3, Which::XScores, Kind::InvalidArgument,
       "invalid argument: which='x_scores' requires x_new, which was not supplied"},
      {"both without y", &m, &x5, nullptr, Which::Both, Kind::InvalidArgument,
       "invalid argument: which='both' requires y_new, which was not supplied"},
      {"y_scores without y", &m, &x5, nullptr, Which::YScores, Kind::InvalidArgument,
       "invalid argument: which='y_scores' requires y_new, which was not supplied"},
      {"x columns", &m, &x4, &y3, Which::Both, Kind::ShapeMismatch,
       "shape mismatch: x_new has 4 columns, model was fit on 5"},
      {"u columns vs k_used", &bad_k, &x5, &y3, Which::Both, Kind::ShapeMismatch,
       "shape mismatch: model u_saliences has 2 columns, k_used is 1"},
      {"x moments", &bad_moments, &x5, &y3, Which::XScores, Kind::ShapeMismatch,
       "shape mismatch: model x_mean/x_scale have lengths 5/4, expected 5"},
      {"non-finite x", &m, &x_nan, &y3, Which::Both, Kind::NonFiniteInput, "non-finite values in input"},
      {"y columns", &m, &x5, &y2, Which::Both, Kind::ShapeMismatch,
       "shape mismatch: y_new has 2 columns, model was fit on 3"},
      {"y moments", &bad_y_moments, &x5, &y3, Which::YScores, Kind::ShapeMismatch,
       "shape mismatch: model y_mean/y_scale have lengths 2/3, expected 3"},
  };
  for (const auto& c : cases) {
    // Absent inputs are passed as empty optionals.
    std::optional<MatView> xv, yv;
    if (c.x) xv = MatView::of(*c.x);
    if (c.y) yv = MatView::of(*c.y);
    auto r = pls3_transform(*c.model, xv, yv, c.which);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }

  // A side that is not requested is not read, even when it is non-finite.
  auto y_only = pls3_transform(m, MatView::of(x_nan), MatView::of(y3), Which::YScores);
  ASSERT_TRUE(y_only.has_value());
  EXPECT_FALSE(y_only->x_scores.has_value());
  EXPECT_EQ(y_only->y_scores->rows(), 2);
  EXPECT_EQ(y_only->y_scores->cols(), 2);
}

TEST(Pls3Transform, ShapesOfEdgeInputs) {
  Data d = latent_data(20, 5, 3, 2, 96);
  auto m = pls3_fit(MatView::of(d.X), MatView::of(d.Y), 2, std::nullopt, opts());
  ASSERT_TRUE(m.has_value());
  // Zero rows in x give a 0 x 2 score matrix, while y still gets its 7 rows.
  const MatrixXd x0(0, 5), y7 = gaussian_matrix(7, 3, 97);
  auto s = pls3_transform(*m, MatView::of(x0), MatView::of(y7), Which::Both);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->x_scores->rows(), 0);
  EXPECT_EQ(s->x_scores->cols(), 2);
  EXPECT_EQ(s->y_scores->rows(), 7);

  const MatrixXd yc = MatrixXd::Constant(20, 3, 1.0);
  // Constant Y gives an empty model; the transform must still return 20 x 0 x scores and no y
  // scores.
  auto empty = pls3_fit(MatView::of(d.X), MatView::of(yc), 1, std::nullopt, opts());
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->k_used, 0u);
  auto se = pls3_transform(*empty, MatView::of(d.X), std::nullopt, Which::XScores);
  ASSERT_TRUE(se.has_value());
  EXPECT_EQ(se->x_scores->rows(), 20);
  EXPECT_EQ(se->x_scores->cols(), 0);
  EXPECT_FALSE(se->y_scores.has_value());
}
