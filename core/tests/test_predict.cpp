// PLS1 prediction: X_new beta + intercept, with its two checks in order.
#include <gtest/gtest.h>

#include <limits>

#include "fit.h"
#include "predict.h"

using namespace zarnet;
using zarnet::error::Kind;

namespace {

fit::Pls1Model model_with(VectorXd beta, double intercept) {
  fit::Pls1Model m;
  m.beta = std::move(beta);
  m.intercept = intercept;
  return m;
}

}  // namespace

TEST(Predict, LinearPredictorOfAFittedModel) {
  MatrixXd x(8, 3);
  x << 1, 2, 0.5, -1, 0, 2, 3, 1, -1, 0, -2, 1, 2, 2, 2, -3, 1, 0, 0.5, 0.5, 4, 1, -1, -1;
  VectorXd y(8);
  y << 1, 0, 3, -2, 4, -1, 2, 0.5;
  auto m = fit::pls1_fit_impl(MatView::of(x), as_view(y), 2, std::nullopt, fit::FitOpts{});
  ASSERT_TRUE(m.has_value());
  MatrixXd x_new(3, 3);
  x_new << 0, 0, 0, 1, -1, 2, 10, 5, -3;
  auto p = predict::pls1_predict(*m, MatView::of(x_new));
  ASSERT_TRUE(p.has_value());
  VectorXd expect = (x_new * m->beta).array() + m->intercept;
  ASSERT_EQ(p->size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR((*p)[i], expect[i], 1e-13);
  EXPECT_EQ((*p)[0], m->intercept);

  // A row-major X_new gives the same predictions.
  RowMatrixXd xr = x_new;
  auto pr = predict::pls1_predict(*m, MatView::of(xr));
  ASSERT_TRUE(pr.has_value());
  EXPECT_LT((*pr - *p).cwiseAbs().maxCoeff(), 1e-13);
}

TEST(Predict, EdgeCases) {
  // No rows: an empty vector.
  auto m = model_with((VectorXd(2) << 1.5, -2).finished(), 0.25);
  MatrixXd none(0, 2);
  auto e = predict::pls1_predict(m, MatView::of(none));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->size(), 0);

  // k_used = 0: beta all zeros, every prediction is the intercept.
  auto m0 = model_with(VectorXd::Zero(2), 3.5);
  MatrixXd x(2, 2);
  x << 1, 2, -7, 9;
  auto p0 = predict::pls1_predict(m0, MatView::of(x));
  ASSERT_TRUE(p0.has_value());
  EXPECT_EQ(*p0, VectorXd::Constant(2, 3.5));

  // Intercept 0 (pre-standardized): exactly X_new beta.
  auto ms = model_with((VectorXd(2) << 0.5, 0.25).finished(), 0.0);
  auto ps = predict::pls1_predict(ms, MatView::of(x));
  EXPECT_EQ(*ps, (VectorXd(2) << 1.0, -1.25).finished());

  // Non-finite model values propagate without an error.
  auto mn = model_with((VectorXd(2) << std::numeric_limits<double>::quiet_NaN(), 1).finished(), 0.0);
  auto pn = predict::pls1_predict(mn, MatView::of(x));
  ASSERT_TRUE(pn.has_value());
  EXPECT_TRUE(std::isnan((*pn)[0]));
}

TEST(Predict, ChecksInOrder) {
  auto m = model_with((VectorXd(2) << 1, 1).finished(), 0.0);
  MatrixXd wide(2, 3);
  wide << 1, 2, std::numeric_limits<double>::quiet_NaN(), 4, 5, 6;
  auto r = predict::pls1_predict(m, MatView::of(wide));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::DimensionMismatch);
  EXPECT_EQ(r.error().message(), "dimension mismatch: X has shape (2, 3), y has length 2");

  MatrixXd bad(2, 2);
  bad << 1, std::numeric_limits<double>::infinity(), 3, 4;
  auto f = predict::pls1_predict(m, MatView::of(bad));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().kind(), Kind::NonFiniteInput);
}

// The product and the finiteness check share one pass: a non-finite entry is
// reported whatever its coefficient (zero included), row and layout, and
// also where an infinity and its negative meet in one row; an overflowing
// product of finite entries is a prediction, not an error.
TEST(Predict, ANonFiniteEntryIsReportedWhereverItSits) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto m = model_with((VectorXd(3) << 0.0, 2.0, -1.0).finished(), 0.5);
  struct Case {
    Eigen::Index i, j;
    double v;
  };
  const Case cases[] = {{0, 0, inf}, {20, 0, nan}, {39, 2, -inf}, {7, 1, nan}};
  for (const Case& c : cases) {
    MatrixXd x = MatrixXd::Constant(40, 3, 1.0);
    x(c.i, c.j) = c.v;
    const RowMatrixXd xr = x;
    for (const MatView& v : {MatView::of(x), MatView::of(xr)}) {
      auto r = predict::pls1_predict(m, v);
      ASSERT_FALSE(r.has_value()) << c.i << "," << c.j;
      EXPECT_EQ(r.error().kind(), Kind::NonFiniteInput);
    }
  }
  MatrixXd both = MatrixXd::Constant(40, 3, 1.0);
  both(5, 1) = inf;
  both(5, 2) = inf;  // 2 inf - inf is NaN
  EXPECT_FALSE(predict::pls1_predict(m, MatView::of(both)).has_value());

  MatrixXd big = MatrixXd::Constant(40, 3, 1.0);
  big(3, 1) = std::numeric_limits<double>::max();
  auto r = predict::pls1_predict(m, MatView::of(big));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[3], inf);
  EXPECT_EQ((*r)[0], 1.0 * 2.0 - 1.0 + 0.5);
}
