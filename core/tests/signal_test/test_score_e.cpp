#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernels/gemm.h"
#include "linalg.h"
#include "signal_test/score_e.h"
#include "common/signal_fixtures.h"

using zarnet::MatrixXd;
using zarnet::MatView;
using zarnet::RowMatrixXd;
using zarnet::VecView;
using zarnet::VectorXd;
using zarnet::error::Kind;
using zarnet::signal_test::eigenvalues_symmetric;
using zarnet::signal_test::run_score;
using zarnet::signal_test::upper_gamma_q;
using zarnet_test::view;

namespace {

// run_score on the data as the driver hands them over (k and keep unread).
zarnet::Result<zarnet::signal_test::MethodResult> score(const MatView& x, const VectorXd& y,
                                                        std::optional<VecView> w, bool pre) {
  return run_score(zarnet::signal_test::MethodData{x, VecView(y.data(), static_cast<std::size_t>(y.size())), 1, w,
                                                   std::nullopt, pre});
}

double rel_err(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

// Q(a, x) against scipy.special.gammaincc: both branches (series below
// x = a + 1, the continued fraction from there on), both sides of the switch,
// a = 1/2 and large a, tiny x, and tails down to 1e-300.
TEST(UpperGammaQ, MatchesReferenceTable) {
  struct Case {
    double a, x, q;
  };
  const Case cases[] = {
      {0.5, 1e-300, 1.0},
      {0.5, 1e-12, 0.9999988716208329},
      {0.5, 0.1, 0.6547208460185768},
      {0.5, 1.4999999, 0.08326452694224003},
      {0.5, 1.5, 0.08326451666355042},
      {0.5, 3.0, 0.014305878435429641},
      {0.5, 686.0, 2.5523043092361003e-300},
      {1.0, 1e-10, 0.9999999999},
      {1.0, 1.999, 0.13547068621005245},
      {1.0, 2.0, 0.1353352832366127},
      {1.0, 25.0, 1.3887943864964e-11},
      {3.0, 3.99, 0.23957222283736523},
      {3.0, 4.01, 0.23664171451001595},
      {7.5, 2.0, 0.9977373441529169},
      {7.5, 30.0, 2.522085078696141e-07},
      {50.0, 40.0, 0.9296649333406051},
      {50.0, 50.9, 0.43108353566914354},
      {50.0, 51.1, 0.4201481864576361},
      {50.0, 75.0, 0.0009039320423540184},
      {250.0, 240.0, 0.7323499301459842},
      {250.0, 300.0, 0.001377471877528201},
      {1000.0, 980.0, 0.7343959611178195},
      {1000.0, 1001.5, 0.4768940961069171},
      {1000.0, 1100.0, 0.0010593232539299773},
      {5.0, 700.0, 9.92039147980046e-295},
      {2.5, 675.0, 9.386613063800222e-290},
  };
  for (const Case& c : cases) {
    EXPECT_LT(rel_err(upper_gamma_q(c.a, c.x), c.q), 1e-11) << "a=" << c.a << " x=" << c.x;
  }
}

TEST(EigenvaluesSymmetric, AscendingValuesAndZerosOnFailure) {
  MatrixXd s(3, 3);
  s << 2, 1, 0, 1, 2, 0, 0, 0, 5;
  const VectorXd ev = eigenvalues_symmetric(MatView::of(s));
  ASSERT_EQ(ev.size(), 3);
  EXPECT_NEAR(ev[0], 1.0, 1e-14);
  EXPECT_NEAR(ev[1], 3.0, 1e-14);
  EXPECT_NEAR(ev[2], 5.0, 1e-14);

  // A non-finite matrix gives no usable decomposition: zeros of the same length.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    MatrixXd t = s;
    t(1, 0) = bad;
    t(0, 1) = bad;
    const VectorXd z = eigenvalues_symmetric(MatView::of(t));
    ASSERT_EQ(z.size(), 3);
    EXPECT_TRUE((z.array() == 0.0).all()) << z.transpose();
  }
  EXPECT_EQ(eigenvalues_symmetric(MatView::of(MatrixXd(0, 0))).size(), 0);
}

// A deterministic design shared with the reference script:
// x_ij = sin(1.3 i + 0.7 j^2 + 0.1) + 0.05 i, y_i = cos(0.9 i) + 0.3 x_i0,
// weights 0.5 + 0.4 (i mod 3) renormalized to mean one.
struct Fixture {
  MatrixXd x;
  VectorXd y;
  VectorXd w;
};

Fixture fixture(int n, int p, bool weighted) {
  Fixture f{MatrixXd(n, p), VectorXd(n), VectorXd()};
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < p; ++j) f.x(i, j) = std::sin(1.3 * i + 0.7 * j * j + 0.1) + 0.05 * i;
  for (int i = 0; i < n; ++i) f.y[i] = std::cos(0.9 * i) + 0.3 * f.x(i, 0);
  if (weighted) {
    f.w.resize(n);
    for (int i = 0; i < n; ++i) f.w[i] = 0.5 + (i % 3) * 0.4;
    f.w *= n / f.w.sum();
  }
  return f;
}

// Reference: NumPy standardization (divisor n, weighted moments, rows times
// sqrt(w)), v = Z'y, S = v'v, eigvalsh of the smaller Gram and
// scipy.stats.chi2.sf(S / c, nu). p < n, p = n, p > n, weighted, and
// pre-standardized data (used as given).
TEST(RunScore, MatchesNumpyReference) {
  struct Case {
    int n, p;
    bool weighted, pre;
    double s, pvalue;
  };
  const Case cases[] = {
      {12, 3, false, false, 62.59115639444758, 0.18367058721128807},
      {6, 6, false, false, 87.39950038240862, 0.08803076982665546},
      {5, 9, false, false, 119.14693974968637, 0.07548960310147648},
      {12, 4, true, false, 33.279678116937575, 0.45077430790548567},
      {7, 10, true, false, 240.96071027890102, 0.03523407953272423},
      {10, 3, true, true, 20.353951447380133, 0.2611590449683475},
      {10, 3, false, true, 38.137410585026615, 0.10040913628156325},
      // Gram inner dimensions long enough to be summed in several chunks.
      {600, 500, false, false, 165425043.0347659, 1.629837994586322e-123},
      {20, 8000, true, false, 63812.167320088425, 0.7200617479084717},
  };
  for (const Case& c : cases) {
    const Fixture f = fixture(c.n, c.p, c.weighted);
    std::optional<VecView> w;
    if (c.weighted) w = view(f.w);
    auto r = score(MatView::of(f.x), f.y, w, c.pre);
    ASSERT_TRUE(r.has_value()) << c.n << "x" << c.p;
    EXPECT_LT(rel_err(r->statistic, c.s), 1e-10) << c.n << "x" << c.p;
    EXPECT_LT(rel_err(r->pvalue, c.pvalue), 1e-8) << c.n << "x" << c.p;
    EXPECT_FALSE(r->rho_hat.has_value());

    // The layout of X changes no bit.
    const RowMatrixXd xr = f.x;
    auto rr = score(MatView::of(xr), f.y, w, c.pre);
    ASSERT_TRUE(rr.has_value());
    EXPECT_EQ(rr->statistic, r->statistic);
    EXPECT_EQ(rr->pvalue, r->pvalue);
  }
}

// One predictor: S = n^2 r^2 and the one-degree chi-square tail
// p = erfc(|r| sqrt(n / 2)), r Pearson's correlation.
TEST(RunScore, OnePredictorIsTheChiSquareOneTail) {
  const Fixture f = fixture(30, 1, false);
  const double n = 30.0;
  const double mx = f.x.col(0).mean(), my = f.y.mean();
  const VectorXd dx = f.x.col(0).array() - mx, dy = f.y.array() - my;
  const double r = dx.dot(dy) / std::sqrt(dx.squaredNorm() * dy.squaredNorm());
  auto res = score(MatView::of(f.x), f.y, std::nullopt, false);
  ASSERT_TRUE(res.has_value());
  EXPECT_LT(rel_err(res->statistic, n * n * r * r), 1e-10);
  EXPECT_LT(rel_err(res->pvalue, std::erfc(std::fabs(r) * std::sqrt(n / 2.0))), 1e-9);
}

TEST(RunScore, DegenerateCasesGivePValueOne) {
  // y orthogonal to both standardized columns: S = 0 exactly.
  MatrixXd x(8, 2);
  VectorXd y(8);
  for (int i = 0; i < 8; ++i) {
    x(i, 0) = (i % 2 == 0) ? 1.0 : -1.0;
    x(i, 1) = (i / 2) % 2 == 0 ? 1.0 : -1.0;
    y[i] = x(i, 0) * x(i, 1);
  }
  auto r = score(MatView::of(x), y, std::nullopt, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->statistic, 0.0);
  EXPECT_EQ(r->pvalue, 1.0);

  // Pre-standardized data on a tiny scale: the eigenvalues fall below the
  // absolute thresholds.
  MatrixXd tiny = x * 1e-20;
  r = score(MatView::of(tiny), y, std::nullopt, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pvalue, 1.0);

  // Pre-standardized data so large that the Gram overflows: the
  // decomposition is unusable, p = 1 (never a small p from NaN).
  MatrixXd huge(6, 2);
  VectorXd yh(6);
  for (int i = 0; i < 6; ++i) {
    huge(i, 0) = (i % 2 == 0 ? 1.0 : -1.0) * 1e300;
    huge(i, 1) = static_cast<double>(i) * 1e300;
    yh[i] = 1e-300 * i;
  }
  r = score(MatView::of(huge), yh, std::nullopt, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pvalue, 1.0);
}

TEST(RunScore, OverflowingStandardizationIsNonFiniteInput) {
  // x - mean overflows in the second column.
  MatrixXd x(6, 2);
  VectorXd y(6);
  for (int i = 0; i < 6; ++i) {
    x(i, 0) = 0.3 * i;
    x(i, 1) = 1.7e308;
    y[i] = std::sin(1.0 + i);
  }
  x(2, 1) = -1.7e308;
  VectorXd w = VectorXd::Ones(6);
  for (std::optional<VecView> wv : {std::optional<VecView>(), std::optional<VecView>(view(w))}) {
    auto r = score(MatView::of(x), y, wv, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::NonFiniteInput);
  }
}

}  // namespace

namespace {

// The eigenvalues alone are the values of the full decomposition, bit for bit.
// Bit for bit under the baseline kernel set; the AVX2 + FMA set runs the same
// algorithm with other rounding (kernels/gemm.h).
TEST(EigenvaluesSymmetric, SameBitsAsTheFullDecomposition) {
  const int p = 60;
  MatrixXd a(80, p);
  for (int i = 0; i < 80; ++i)
    for (int j = 0; j < p; ++j) a(i, j) = std::sin(0.37 * i * (j + 1) + 0.11 * j);
  const MatrixXd g = a.transpose() * a;
  const auto full = zarnet::linalg::self_adjoint_eigen(MatView::of(g), zarnet::linalg::Par::Sequential);
  ASSERT_TRUE(full.has_value());
  const VectorXd ev = eigenvalues_symmetric(MatView::of(g));
  ASSERT_EQ(ev.size(), p);
  const double scale = full->values.cwiseAbs().maxCoeff();
  for (int i = 0; i < p; ++i) {
    if (zarnet::kernels::gemm::fast_kernels())
      EXPECT_NEAR(ev[i], full->values[i], 1e-13 * scale) << i;
    else
      EXPECT_EQ(ev[i], full->values[i]) << i;
  }
}

}  // namespace
