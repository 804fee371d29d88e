// The split_nb gate: its stable rank against a direct computation, the
// firing rules, the public gate's checks and bit-identity of the wide route.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <string>

#include "common/sweep.h"
#include "common/signal_fixtures.h"
#include "signal_test.h"
#include "signal_test/gate.h"

using namespace zarnet;
using namespace zarnet::signal_test;
using zarnet::error::Kind;

namespace {

// ||Z||_F^2 / ||Z||_2^2 of the weighted standardization (weights to mean one,
// population moments, no row scaling) computed directly.
double reference_stable_rank(const MatrixXd& x, const std::optional<VectorXd>& w0) {
  const Eigen::Index n = x.rows();
  // Scales the weights by n over their sum so they have mean one; a vector summing to 10 with n =
  // 20 is doubled, and no weights means all ones.
  VectorXd w = w0 ? VectorXd(*w0 * (static_cast<double>(n) / w0->sum())) : VectorXd::Ones(n);
  MatrixXd z(n, x.cols());
  for (Eigen::Index j = 0; j < x.cols(); ++j) {
    // Because the weights sum to n, dividing the weighted dot product by n gives the weighted
    // mean.
    const double m = w.dot(x.col(j)) / n;
    const VectorXd c = x.col(j).array() - m;
    // Population scale: the weighted mean of squared deviations, again divided by n rather than n
    // - 1.
    const double sd = std::sqrt(w.dot(c.cwiseProduct(c)) / n);
    z.col(j) = c / sd;
  }
  // Z Z' and Z'Z share their nonzero eigenvalues, so the smaller Gram matrix gives the same
  // largest eigenvalue, which is ||Z||_2^2.
  const MatrixXd g = z.rows() < z.cols() ? MatrixXd(z * z.transpose()) : MatrixXd(z.transpose() * z);
  Eigen::SelfAdjointEigenSolver<MatrixXd> es(g);
  // squaredNorm is the squared Frobenius norm, the sum of all eigenvalues, so the ratio lies
  // between 1 and the rank for nonzero Z.
  return z.squaredNorm() / es.eigenvalues().maxCoeff();
}

}  // namespace

TEST(Gate, StableRankMatchesDirectComputationOnBothRoutes) {
  for (std::size_t p : {19u, 20u, 60u}) {  // n = 20: direct route, then the Gram route
    const MatrixXd x = zarnet_test::gaussian(20, p, 40 + static_cast<std::uint32_t>(p));
    const VectorXd w = zarnet_test::uniform_weights(20, 9);
    for (bool weighted : {false, true}) {
      std::optional<VectorXd> wo;
      if (weighted) wo = w;
      const double want = reference_stable_rank(x, wo);
      const double got =
          standardized_stable_rank(MatView::of(x), weighted ? std::optional<VecView>(as_view(w)) : std::nullopt);
      EXPECT_NEAR(got, want, 1e-9 * want) << "p " << p;
    }
  }
  // Many column blocks on the wide route (strided, row-major input).
  const MatrixXd wide = zarnet_test::gaussian(300, 2000, 8);
  const RowMatrixXd rm = wide;
  const double want = reference_stable_rank(wide, std::nullopt);
  EXPECT_NEAR(standardized_stable_rank(MatView::of(rm), std::nullopt), want, 1e-9 * want);
}

TEST(Gate, OrthogonalAndConstantDesigns) {
  // Seven orthogonal centred +-1 columns of a Hadamard matrix: stable rank p.
  MatrixXd h(8, 7);
  // Entry (i, j) is (-1)^popcount(i & j); skipping j = 0, the all-ones column, leaves seven
  // columns that each sum to zero and are mutually orthogonal, so Z'Z = 8I, giving 56 / 8 = 7.
  for (int i = 0; i < 8; ++i)
    for (int j = 1; j < 8; ++j) h(i, j - 1) = (std::popcount(static_cast<unsigned>(i & j)) % 2) ? -1.0 : 1.0;
  EXPECT_NEAR(standardized_stable_rank(MatView::of(h), std::nullopt), 7.0, 1e-12);
  // Integer constants standardize to exact zeros: stable rank 0, the gate fires.
  MatrixXd c(30, 6);
  for (Eigen::Index j = 0; j < 6; ++j) c.col(j).setConstant(static_cast<double>(j + 2));
  // With the third argument false a firing gate also reroutes; the 0.1 case below passes true and
  // fires without rerouting.
  const SplitNbResolution r = resolve_split_nb(MatView::of(c), std::nullopt, false, 30.0);
  EXPECT_EQ(r.stable_rank, 0.0);
  EXPECT_TRUE(r.fires);
  EXPECT_TRUE(r.reroute);
  // Constants like 0.1 leave a rounding residue of rank one: about 1, fires.
  c.setConstant(0.1);
  const SplitNbResolution r1 = resolve_split_nb(MatView::of(c), std::nullopt, true, 30.0);
  EXPECT_LT(r1.stable_rank, 1.5);
  EXPECT_TRUE(r1.fires);
  EXPECT_FALSE(r1.reroute);
}

TEST(Gate, FiringRules) {
  const MatrixXd x5 = zarnet_test::gaussian(60, 5, 3);
  const MatrixXd x4 = x5.leftCols(4);
  struct Case {
    const MatrixXd* x;
    double n_eff;
    bool fires;
  };
  // Five Gaussian columns fire at n_eff 24.9 but not at 25.0, four columns fire even at n_eff 60,
  // and a NaN n_eff never fires.
  for (const Case& c : {Case{&x5, 24.9, true}, Case{&x5, 25.0, false}, Case{&x4, 60.0, true},
                        Case{&x5, 60.0, false}, Case{&x5, std::nan(""), false}}) {
    const SplitNbResolution r = resolve_split_nb(MatView::of(*c.x), std::nullopt, false, c.n_eff);
    // Sixty Gaussian rows keep the stable rank well above 3, so only the column count and n_eff
    // decide firing.
    EXPECT_GE(r.stable_rank, 3.0);
    EXPECT_EQ(r.fires, c.fires) << c.n_eff << " p " << c.x->cols();
    EXPECT_EQ(r.reroute, c.fires);
  }
}

TEST(Gate, PublicGateChecksAndResult) {
  MatrixXd x = zarnet_test::gaussian(30, 6, 12);
  const VectorXd short_w = VectorXd::Ones(29);
  auto bad_w = split_nb_gate(MatView::of(x), as_view(short_w));
  ASSERT_FALSE(bad_w);
  EXPECT_EQ(bad_w.error().kind(), Kind::InvalidWeights);
  EXPECT_STREQ(bad_w.error().reason(), "length_mismatch");
  MatrixXd xn = x;
  xn(3, 2) = std::nan("");
  // Both X and the weights are bad here; the error returned is the non-finite X, so X is checked
  // first.
  auto nf = split_nb_gate(MatView::of(xn), as_view(short_w));  // non-finite X before the weights
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().kind(), Kind::NonFiniteInput);

  auto ok = split_nb_gate(MatView::of(x), std::nullopt);
  ASSERT_TRUE(ok);
  // Without weights the effective size is the row count.
  EXPECT_EQ(ok->n_eff, 30.0);
  EXPECT_FALSE(ok->fires);
  EXPECT_NEAR(ok->stable_rank, reference_stable_rank(x, std::nullopt), 1e-9);
  VectorXd w = VectorXd::Ones(30);
  // Shrinking a third of the weights lowers the effective size below 25, enough for six columns to
  // fire.
  w.head(10).setConstant(0.05);
  auto wt = split_nb_gate(MatView::of(x), as_view(w));
  ASSERT_TRUE(wt);
  EXPECT_LT(wt->n_eff, 25.0);
  EXPECT_TRUE(wt->fires);
  EXPECT_NEAR(wt->stable_rank, reference_stable_rank(x, w), 1e-9 * wt->stable_rank);
}

TEST(Gate, WideRouteSameBitsForThreadsAndBudgets) {
  const MatrixXd x = zarnet_test::gaussian(120, 3000, 5);
  // Reruns the gate under each thread count and budget in the sweep and compares each result with
  // the first one.
  const auto first = zarnet_test::expect_same_everywhere(
      zarnet_test::Sweep{}, [&] { return split_nb_gate(MatView::of(x), std::nullopt); },
      [](const auto& want, const auto& out, const zarnet_test::Setting& at) {
        ASSERT_TRUE(out);
        ASSERT_TRUE(want);
        // Comparing through bit_cast demands identical bits, so even a last-place rounding
        // difference between settings fails.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(out->stable_rank), std::bit_cast<std::uint64_t>(want->stable_rank))
            << at.threads;
      });
  ASSERT_TRUE(first && *first);
}
