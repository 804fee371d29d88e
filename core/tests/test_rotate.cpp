#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/data.h"
#include "rotate.h"

using zarnet::MatView;
using zarnet::MatrixXd;
using zarnet::error::Kind;
using zarnet::rotate::rotate;
using zarnet::rotate::VarimaxArgs;

namespace {

using zarnet_test::gaussian_matrix;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The varimax criterion written out from its definition, independently of
// the implementation: sum over columns of mean(a^4) - mean(a^2)^2.
double varimax_value(const MatrixXd& a) {
  double v = 0.0;
  for (int j = 0; j < a.cols(); ++j) {
    double m4 = 0.0, m2 = 0.0;
    for (int i = 0; i < a.rows(); ++i) {
      m4 += std::pow(a(i, j), 4);
      m2 += a(i, j) * a(i, j);
    }
    m4 /= a.rows();
    m2 /= a.rows();
    v += m4 - m2 * m2;
  }
  return v;
}

MatrixXd kaiser(const MatrixXd& w) {
  MatrixXd a = w;
  for (int i = 0; i < a.rows(); ++i) {
    const double h = a.row(i).norm();
    if (h > 1e-12) a.row(i) /= h;
  }
  return a;
}

VarimaxArgs args(std::uint64_t max_iter, double tol, bool kaiser_normalize) {
  return VarimaxArgs{max_iter, tol, kaiser_normalize};
}

}  // namespace

TEST(Rotate, ChecksInOrderWithKindAndText) {
  MatrixXd nan_w(3, 2);
  nan_w << 1, kNaN, 0, 1, 2, 3;
  MatrixXd good_w = gaussian_matrix(4, 2, 1);
  MatrixXd l3 = gaussian_matrix(5, 3, 2);
  MatrixXd l_inf = gaussian_matrix(5, 2, 3);
  l_inf(2, 1) = kInf;
  MatrixXd no_cols(3, 0);
  MatrixXd no_rows(0, 2);
  MatrixXd nan_no_cols(0, 0);

  struct Case {
    const char* name;
    MatrixXd w;
    std::optional<MatrixXd> l;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"K=0 comes first", no_cols, l_inf, Kind::InvalidInput, "invalid input: W has K=0"},
      {"empty W reports K=0", nan_no_cols, std::nullopt, Kind::InvalidInput, "invalid input: W has K=0"},
      {"non-finite W before L shape", nan_w, l3, Kind::InvalidInput, "invalid input: W contains non-finite values"},
      {"L columns", good_w, l3, Kind::ShapeMismatch, "shape mismatch: L.ncols=3 but W.ncols=2"},
      {"non-finite L", good_w, l_inf, Kind::InvalidInput, "invalid input: L contains non-finite values"},
      {"W without rows", no_rows, std::nullopt, Kind::InvalidInput, "invalid input: W has no rows"},
      {"L without rows", good_w, no_rows, Kind::InvalidInput, "invalid input: L has no rows"},
  };
  for (const auto& c : cases) {
    std::optional<MatView> lv;
    if (c.l) lv = MatView::of(*c.l);
    auto r = rotate(MatView::of(c.w), args(50, 1e-8, true), lv);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(Rotate, WithoutRowsButWithLRowsIsAccepted) {
  // The criterion is computed on L; an empty W just gives an empty W_rot.
  MatrixXd w(0, 2);
  MatrixXd l = gaussian_matrix(6, 2, 4);
  auto r = rotate(MatView::of(w), args(50, 1e-8, true), MatView::of(l));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->W_rot.rows(), 0);
  EXPECT_EQ(r->W_rot.cols(), 2);
  EXPECT_TRUE(std::isfinite(r->criterion));
}

TEST(Rotate, IdentityStopsAfterOneSweepWithoutGain) {
  MatrixXd w = MatrixXd::Identity(2, 2);
  auto r = rotate(MatView::of(w), args(50, 1e-8, true));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sweeps, 1u);
  EXPECT_EQ(r->R, MatrixXd::Identity(2, 2));
  EXPECT_EQ(r->W_rot, w);
  EXPECT_DOUBLE_EQ(r->criterion, 0.5);
}

TEST(Rotate, FortyFiveDegreeExampleTurnsBackToAxes) {
  // W = [[1, 1], [1, -1]] / sqrt(2): every column has criterion 0; the first
  // pair angle is atan2(0, -2) / 4 = pi / 4, which makes W_rot = diag(1, -1)
  // with criterion 0.5; the second sweep gains nothing.
  const double s = 1.0 / std::sqrt(2.0);
  MatrixXd w(2, 2);
  w << s, s, s, -s;
  auto r = rotate(MatView::of(w), args(50, 1e-8, false));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sweeps, 2u);
  EXPECT_NEAR(r->criterion, 0.5, 1e-12);
  MatrixXd expect(2, 2);
  expect << 1, 0, 0, -1;
  EXPECT_LT((r->W_rot - expect).cwiseAbs().maxCoeff(), 1e-12);
  const double c = std::cos(std::numbers::pi / 4), sn = std::sin(std::numbers::pi / 4);
  MatrixXd r_expect(2, 2);
  r_expect << c, -sn, sn, c;
  EXPECT_LT((r->R - r_expect).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(Rotate, WhichSweepTheReportedCriterionBelongsTo) {
  // The 45-degree example gains 0.5 in its first sweep. A sweep that gains
  // less than tol ends the loop with its rotation kept but the criterion from
  // before it; a sweep that reaches max_iter reports the criterion after it;
  // with a negative tol a sweep that gains nothing does not stop the loop.
  const double s = 1.0 / std::sqrt(2.0);
  MatrixXd w(2, 2);
  w << s, s, s, -s;
  MatrixXd axes(2, 2);
  axes << 1, 0, 0, -1;
  struct Case {
    std::uint64_t max_iter;
    double tol;
    std::uint64_t sweeps;
    double criterion;
  };
  for (Case c : {Case{50, 1.0, 1, 0.0}, Case{1, 1e-8, 1, 0.5}, Case{1, 1.0, 1, 0.0}, Case{50, -0.1, 50, 0.5}}) {
    auto r = rotate(MatView::of(w), args(c.max_iter, c.tol, false));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->sweeps, c.sweeps) << c.max_iter << " " << c.tol;
    EXPECT_NEAR(r->criterion, c.criterion, 1e-12) << c.max_iter << " " << c.tol;
    EXPECT_LT((r->W_rot - axes).cwiseAbs().maxCoeff(), 1e-12) << c.max_iter << " " << c.tol;
  }
}

TEST(Rotate, SingleColumnIsReturnedUnchanged) {
  MatrixXd w(3, 1);
  w << 3, -4, 0;
  for (bool kn : {true, false}) {
    auto r = rotate(MatView::of(w), args(50, 1e-8, kn));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->W_rot, w);
    EXPECT_EQ(r->R, MatrixXd::Identity(1, 1));
    EXPECT_EQ(r->sweeps, 0u);
    // Kaiser rows of a single column are +-1 (or 0): mean a^4 = mean a^2 = 2/3.
    const double expect = kn ? 2.0 / 3.0 - 4.0 / 9.0 : varimax_value(w);
    EXPECT_NEAR(r->criterion, expect, 1e-12);
  }
}

TEST(Rotate, MaxIterZeroKeepsIdentity) {
  MatrixXd w = gaussian_matrix(7, 3, 5);
  auto r = rotate(MatView::of(w), args(0, 1e-8, false));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sweeps, 0u);
  EXPECT_EQ(r->R, MatrixXd::Identity(3, 3));
  EXPECT_LT((r->W_rot - w).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_NEAR(r->criterion, varimax_value(w), 1e-12);
}

TEST(Rotate, RotationIsOrthogonalAndCriterionMatchesRotatedMatrix) {
  for (bool kn : {false, true}) {
    MatrixXd w = gaussian_matrix(30, 4, 6);
    const MatrixXd w_copy = w;
    auto r = rotate(MatView::of(w), args(200, 1e-12, kn));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(w, w_copy);  // input untouched
    EXPECT_LT((r->R.transpose() * r->R - MatrixXd::Identity(4, 4)).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((r->W_rot - w * r->R).cwiseAbs().maxCoeff(), 1e-12);
    // The criterion belongs to the rotated working matrix (within the last
    // sweep's negligible gain).
    const MatrixXd a = kn ? MatrixXd(kaiser(w) * r->R) : MatrixXd(w * r->R);
    EXPECT_NEAR(r->criterion, varimax_value(a), 1e-9);
    EXPECT_GT(r->criterion, varimax_value(kn ? kaiser(w) : w));
    EXPECT_LT(r->sweeps, 200u);
  }
}

TEST(Rotate, CriterionNeverDecreasesBetweenSweeps) {
  // With tol = -inf the loop runs exactly max_iter sweeps and reports the
  // criterion after the last one, so increasing max_iter walks the sweeps.
  MatrixXd w = gaussian_matrix(25, 5, 7);
  double prev = -kInf;
  for (std::uint64_t s = 1; s <= 15; ++s) {
    auto r = rotate(MatView::of(w), args(s, -kInf, true));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->sweeps, s);
    EXPECT_GE(r->criterion, prev - 1e-14) << "sweep " << s;
    prev = r->criterion;
  }
}

TEST(Rotate, NanToleranceRunsToMaxIter) {
  MatrixXd w = gaussian_matrix(10, 3, 8);
  auto r = rotate(MatView::of(w), args(9, kNaN, false));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sweeps, 9u);
}

TEST(Rotate, TwoColumnOptimumMatchesBruteForceAngle) {
  // For K = 2 every rotation is a planar angle; scan it finely and check the
  // sweeps found the best one (up to the grid step).
  for (unsigned seed : {11u, 12u, 13u}) {
    MatrixXd w = gaussian_matrix(12, 2, seed);
    auto r = rotate(MatView::of(w), args(100, 1e-14, false));
    ASSERT_TRUE(r.has_value());
    double best = -kInf;
    const int steps = 20000;
    for (int t = 0; t < steps; ++t) {
      const double th = std::numbers::pi / 2 * t / steps;
      MatrixXd rot(2, 2);
      rot << std::cos(th), -std::sin(th), std::sin(th), std::cos(th);
      best = std::max(best, varimax_value(w * rot));
    }
    EXPECT_GE(r->criterion, best - 1e-8) << seed;
    EXPECT_LE(r->criterion, best + 1e-6) << seed;
  }
}

TEST(Rotate, KaiserNormalizationOnEqualsOffOnNormalizedTarget) {
  // Rows of very different lengths: Kaiser normalization changes R.
  MatrixXd w = gaussian_matrix(15, 3, 9);
  for (int i = 0; i < 15; i += 3) w.row(i) *= 50.0;
  w.row(4).setZero();  // a zero row is divided by 1 and stays zero
  auto on = rotate(MatView::of(w), args(100, 1e-10, true));
  const MatrixXd a = kaiser(w);
  auto off_on_a = rotate(MatView::of(w), args(100, 1e-10, false), MatView::of(a));
  auto off = rotate(MatView::of(w), args(100, 1e-10, false));
  ASSERT_TRUE(on && off_on_a && off);
  EXPECT_LT((on->R - off_on_a->R).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_EQ(on->sweeps, off_on_a->sweeps);
  EXPECT_GT((on->R - off->R).cwiseAbs().maxCoeff(), 1e-3);
  // W_rot is W * R with the unnormalized W; the zero row stays zero.
  EXPECT_LT((on->W_rot - w * on->R).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_EQ(on->W_rot.row(4).cwiseAbs().maxCoeff(), 0.0);
}

TEST(Rotate, TargetLWithOtherRowCountDrivesTheRotation) {
  MatrixXd w = gaussian_matrix(6, 3, 10);
  MatrixXd l = gaussian_matrix(20, 3, 14);
  auto with_l = rotate(MatView::of(w), args(100, 1e-10, true), MatView::of(l));
  auto l_alone = rotate(MatView::of(l), args(100, 1e-10, true));
  ASSERT_TRUE(with_l && l_alone);
  EXPECT_EQ(with_l->R, l_alone->R);
  EXPECT_EQ(with_l->criterion, l_alone->criterion);
  EXPECT_LT((with_l->W_rot - w * with_l->R).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(Rotate, RowMajorAndStridedViewsGiveTheSameBits) {
  MatrixXd w = gaussian_matrix(9, 3, 15);
  zarnet::RowMatrixXd wr = w;
  auto a = rotate(MatView::of(w), args(50, 1e-8, true));
  auto b = rotate(MatView::of(wr), args(50, 1e-8, true));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->R, b->R);
  EXPECT_EQ(a->criterion, b->criterion);
  EXPECT_LT((a->W_rot - b->W_rot).cwiseAbs().maxCoeff(), 1e-15);
}
