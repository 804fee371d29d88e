// The p-space Gram route: certified replicate fits agree with the explicit
// and implicit routes, and fits the bounds cannot certify come back
// unresolved instead of wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "common/data.h"
#include "fit.h"
#include "gram_p.h"
#include "standardize.h"

using namespace zarnet;

namespace {

VecView v(const VectorXd& x) { return as_view(x); }

struct Problem {
  MatrixXd xs;  // standardized X
  VectorXd ys;  // standardized y
  double fro = 0.0;
};

Problem make_problem(int n, int p, unsigned seed) {
  const zarnet_test::XY d = zarnet_test::gaussian_xy(
      n, p, seed, [&](const MatrixXd& x, Eigen::Index i, double z) { return x(i, 0) - 0.5 * x(i, p - 1) + z; },
      {.chain = 0.4});
  const MatrixXd& x = d.x;
  const VectorXd& y = d.y;
  Problem pr;
  auto s = linalg::standardize_columns(MatView::of(x), std::nullopt, std::nullopt, std::nullopt);
  pr.xs = s.values;
  pr.fro = s.fro;
  pr.ys = linalg::standardize1_weighted(v(y), std::nullopt).values;
  return pr;
}

VectorXd permuted(const VectorXd& y, unsigned seed) {
  std::vector<int> idx(y.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::shuffle(idx.begin(), idx.end(), std::mt19937_64(seed));
  VectorXd out(y.size());
  for (Eigen::Index i = 0; i < y.size(); ++i) out[i] = y[idx[i]];
  return out;
}

}  // namespace

TEST(GramP, CertifiedReplicatesAgreeWithTheXRoutes) {
  const Problem pr = make_problem(120, 7, 1);
  const gram_p::GramPBlock block(MatView::of(pr.xs), linalg::Par::Sequential, true);
  int resolved = 0;
  for (unsigned rep = 0; rep < 12; ++rep) {
    const VectorXd y = rep == 0 ? pr.ys : permuted(pr.ys, rep);
    for (std::uint64_t k : {1u, 2u, 4u}) {
      for (std::optional<std::uint64_t> keep : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{3}}) {
        SCOPED_TRACE(::testing::Message() << "rep " << rep << " k " << k << " keep " << keep.value_or(0));
        auto g = block.fit_replicate_full(v(y), k, keep);
        auto e = fit::pls1_fit_prepared_fro(MatView::of(pr.xs), v(y), k, keep, pr.fro, true);
        if (!g) continue;
        ++resolved;
        ASSERT_EQ(g->k_used, e.k_used);
        ASSERT_EQ(g->coef.size(), 7);
        EXPECT_GE(g->coef_err, 0.0);
        // The certified bound holds, and the bound itself is small here.
        const double diff = (g->coef - e.coef).cwiseAbs().maxCoeff();
        EXPECT_LE(diff, g->coef_err + 1e-15);
        EXPECT_LT(diff, 1e-9 * std::max(1.0, e.coef.cwiseAbs().maxCoeff()));
        // The driver (implicit route) on the same data.
        fit::FitOpts o;
        o.keep = keep;
        auto m = fit::pls1_fit_impl(MatView::of(pr.xs), v(y), k, std::nullopt, o);
        ASSERT_TRUE(m.has_value());
        EXPECT_LT((g->coef - m->coef).cwiseAbs().maxCoeff(), 1e-9);
      }
    }
  }
  // Well-conditioned data: the route certifies nearly every replicate.
  EXPECT_GE(resolved, 60) << resolved;
}

TEST(GramP, OrthogonalResponseIsACertifiedEmptyModel) {
  MatrixXd x(6, 2);
  x << -2, 1, -1, 0, 0, 0, 1, 0, 2, -1, 0, 0;
  VectorXd y(6);
  y << 2, -1, -2, -1, 2, 0;
  const gram_p::GramPBlock block(MatView::of(x), linalg::Par::Sequential, false);
  for (std::uint64_t k : {1u, 2u}) {
    auto g = block.fit_replicate_full(v(y), k, std::nullopt);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->k_used, 0u);
    EXPECT_EQ(g->coef, VectorXd::Zero(2));
    EXPECT_EQ(g->coef_err, 0.0);
  }
}

TEST(GramP, FitsTheBoundsCannotCertifyAreUnresolved) {
  std::mt19937_64 gen(7);
  std::normal_distribution<double> nd;
  const int n = 40;
  VectorXd a(n), b(n), z(n), y(n);
  for (int i = 0; i < n; ++i) a[i] = nd(gen), b[i] = nd(gen), z[i] = nd(gen);
  y = 3.0 * a + b + 0.1 * z;

  // Rank 2 and k = 3: the explicit route truncates at the second component;
  // the Gram route never returns 0 < k_used < k.
  MatrixXd r2(n, 4);
  r2 << a, b, a + b, a - 2.0 * b;
  const gram_p::GramPBlock rank2(MatView::of(r2), linalg::Par::Sequential, true);
  EXPECT_EQ(fit::pls1_fit_prepared_fro(MatView::of(r2), v(y), 3, std::nullopt, r2.norm(), true).k_used, 2u);
  EXPECT_FALSE(rank2.fit_replicate_full(v(y), 3, std::nullopt).has_value());

  // Two identical columns tie at the keep = 1 boundary from the second
  // component on: the selection gap cannot be certified.
  MatrixXd tie(n, 4);
  tie << a, b, b, 0.2 * z;
  const gram_p::GramPBlock tied(MatView::of(tie), linalg::Par::Sequential, true);
  EXPECT_TRUE(tied.fit_replicate_full(v(y), 1, 1).has_value());
  EXPECT_FALSE(tied.fit_replicate_full(v(y), 2, 1).has_value());

  // Non-finite data never come back as a fit.
  VectorXd ynan = y;
  ynan[3] = std::numeric_limits<double>::quiet_NaN();
  MatrixXd xf(n, 2);
  xf << a, b;
  const gram_p::GramPBlock fin(MatView::of(xf), linalg::Par::Sequential, true);
  EXPECT_FALSE(fin.fit_replicate_full(v(ynan), 1, std::nullopt).has_value());
  EXPECT_FALSE(fin.fit_replicate_full(v(ynan), 2, std::nullopt).has_value());
}

TEST(GramP, SpectralNormEstimate) {
  // Orthonormal columns: G = I, the iteration stops at its second step.
  for (int p : {1, 3, 5}) {
    MatrixXd x = MatrixXd::Identity(8, p);
    const gram_p::GramPBlock block(MatView::of(x), linalg::Par::Sequential, false);
    EXPECT_NEAR(block.c2, std::min(p, 2), 1e-15);
    EXPECT_EQ(block.x_fro, std::sqrt(static_cast<double>(p)));
  }
  const gram_p::GramPBlock zero(MatView::of(MatrixXd::Zero(5, 3).eval()), linalg::Par::Sequential, false);
  EXPECT_EQ(zero.c2, 0.0);
  // Never above ||X||_F^2, and close to the largest eigenvalue when it stands out.
  MatrixXd g(2, 2);
  g << 10, 0, 0, 1;
  const double c2 = gram_p::c2_norm_estimate(g, std::sqrt(11.0));
  EXPECT_LE(c2, 11.0);
  EXPECT_GE(c2, 10.0 * 0.99);
}

TEST(GramP, ResultsDoNotDependOnParallelism) {
  const Problem pr = make_problem(3000, 40, 3);  // n * p * k >= 1e6 for k >= 9
  const gram_p::GramPBlock seq(MatView::of(pr.xs), linalg::Par::Sequential, true);
  const gram_p::GramPBlock par(MatView::of(pr.xs), linalg::Par::Parallel, false);
  ASSERT_EQ(std::memcmp(seq.gram.data(), par.gram.data(), sizeof(double) * seq.gram.size()), 0);
  auto a = seq.fit_replicate_full(v(pr.ys), 9, std::nullopt);
  auto b = par.fit_replicate_full(v(pr.ys), 9, std::nullopt);
  ASSERT_EQ(a.has_value(), b.has_value());
  if (a) {
    EXPECT_EQ(std::memcmp(a->coef.data(), b->coef.data(), sizeof(double) * 40), 0);
    EXPECT_EQ(a->coef_err, b->coef_err);
  }
}
