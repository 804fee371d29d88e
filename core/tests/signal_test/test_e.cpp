#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "resample.h"
#include "rng.h"
#include "signal_test/score_e.h"
#include "common/signal_fixtures.h"
#include "splits.h"

using zarnet::MatrixXd;
using zarnet::MatView;
using zarnet::VecView;
using zarnet::VectorXd;
using zarnet::error::Kind;
using zarnet::rng::Rng;
using zarnet::signal_test::MethodData;
using zarnet::signal_test::run_e;
using zarnet_test::view;

namespace {

using Data = zarnet_test::WeightedData;  // w normalized to mean one

// n x p standard normal X, y = x_0 + noise_sd * noise, weights 0.4 + (i mod 4)
// renormalized to mean one.
Data make(int n, int p, double noise_sd, std::uint64_t seed) {
  Data d = zarnet_test::weighted_data(n, p, {.signal = 1.0, .noise_sd = noise_sd, .w_base = 0.4, .w_period = 4}, seed);
  d.w *= n / d.w.sum();
  return d;
}

MethodData method_data(const Data& d, std::uint64_t k, bool weighted) {
  std::optional<VecView> w;
  if (weighted) w = view(d.w);
  return MethodData{MatView::of(d.x), view(d.y), k, w, std::nullopt, false};
}

// Weighted mean and population scale with weights of mean one (or none).
void moments(const VectorXd& v, const std::optional<VectorXd>& w, double& mean, double& sd) {
  const double m = static_cast<double>(v.size());
  const VectorXd ww = w ? *w : VectorXd::Ones(v.size());
  mean = ww.dot(v) / m;
  sd = std::sqrt((ww.array() * (v.array() - mean).square()).sum() / m);
}

// For k = 1 the fit has a closed form on the prepared blocks: w = X'y / |X'y|,
// t = X w, coef = w t'y / t't. log e is rebuilt from it on the split that
// one_split draws from a copy of the generator.
TEST(RunE, OneComponentMatchesClosedForm) {
  for (bool weighted : {false, true}) {
    for (int n : {40, 41, 6}) {
      const Data d = make(n, 5, 1.0, 11 + n);
      const MethodData md = method_data(d, 1, weighted);
      Rng g(2024);
      Rng copy = g;
      auto r = run_e(md, g);
      ASSERT_TRUE(r.has_value()) << r.error().message();

      const std::size_t n_train = std::min<std::size_t>(std::max<std::size_t>(n / 2, 3), n - 3);
      const auto split = zarnet::resample::one_split(n, n_train, copy);
      const auto prep = zarnet::splits::prepare_split(md.x, split, md.weights);
      VectorXd y_tr(split.train.size()), y_te(split.test.size());
      for (std::size_t i = 0; i < split.train.size(); ++i) y_tr[i] = d.y[split.train[i]];
      for (std::size_t i = 0; i < split.test.size(); ++i) y_te[i] = d.y[split.test[i]];
      double mu, sd;
      moments(y_tr, prep.w_train, mu, sd);
      VectorXd t = (y_tr.array() - mu) / sd;
      VectorXd u = (y_te.array() - mu) / sd;
      if (prep.w_train) t.array() *= prep.w_train->array().sqrt();
      if (prep.w_test) u.array() *= prep.w_test->array().sqrt();
      if (weighted) {
        EXPECT_TRUE(prep.w_train.has_value());
      }

      VectorXd w = prep.x_train.transpose() * t;
      w /= w.norm();
      const VectorXd sc = prep.x_train * w;
      const VectorXd coef = w * (sc.dot(t) / sc.dot(sc));
      const double var_a = (t - prep.x_train * coef).squaredNorm() / static_cast<double>(n_train);
      const double m = static_cast<double>(u.size());
      const double ss0 = (u.array() - u.mean()).square().sum();
      const double var0 = ss0 / m;
      const double rss = (u - prep.x_test * coef).squaredNorm();
      const double two_pi = 6.283185307179586;
      const double log_e =
          (-m / 2 * std::log(two_pi * var_a) - rss / (2 * var_a)) - (-m / 2 * std::log(two_pi * var0) - ss0 / (2 * var0));

      EXPECT_LT(std::fabs(r->statistic - log_e), 1e-10 * std::fabs(log_e)) << "n=" << n << " w=" << weighted;
      const double want_p = r->statistic > 0 ? std::min(1.0, std::exp(-r->statistic)) : 1.0;
      EXPECT_LE(std::fabs(r->pvalue - want_p), 1e-15 * want_p);
      EXPECT_FALSE(r->rho_hat.has_value());
    }
  }
}

// The e test draws exactly one full shuffle of the n rows from the caller's
// generator; n = k + 5 runs with a test half of 3.
TEST(RunE, DrawsOneShuffleAndRunsAtTheSmallestN) {
  for (std::uint64_t k : {1, 2}) {
    const int n = static_cast<int>(k) + 5;
    const Data d = make(n, 4, 0.5, 3);
    Rng g(77);
    Rng expect = g;
    (void)zarnet::rng::permutation(static_cast<std::size_t>(n), expect);
    auto r = run_e(method_data(d, k, false), g);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(g == expect);
    EXPECT_TRUE(std::isfinite(r->statistic));
  }
}

TEST(RunE, ErrorsInOrder) {
  // Too small: nothing is drawn.
  {
    const Data d = make(5, 3, 1.0, 5);
    Rng g(9);
    const Rng before = g;
    auto r = run_e(method_data(d, 1, false), g);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::InvalidArgument);
    EXPECT_EQ(r.error().text(), "n=5 too small for k=1 under split methods (need n ≥ k+5)");
    EXPECT_TRUE(g == before);
  }
  // A column whose standardization overflows in whichever half holds the
  // negative row: NonFiniteInput, for every split.
  {
    Data d = make(12, 3, 1.0, 6);
    d.x.col(1).setConstant(1.7e308);
    d.x(4, 1) = -1.7e308;
    for (std::uint64_t seed : {1, 2, 3, 4}) {
      Rng g(seed);
      auto r = run_e(method_data(d, 1, seed % 2 == 0), g);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), Kind::NonFiniteInput);
    }
  }
  // A training response whose standardization overflows: the fit's own
  // refusal of a non-finite response comes back unchanged.
  {
    Data d = make(12, 3, 1.0, 7);
    Rng g(5);
    Rng copy = g;
    const auto split = zarnet::resample::one_split(12, 6, copy);
    d.y.setConstant(1.7e308);
    d.y[static_cast<Eigen::Index>(split.train[0])] = -1.7e308;
    auto r = run_e(method_data(d, 1, false), g);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::NonFiniteInput);
  }
}

// Degenerate halves: a training fit without residuals floors var_a at 1e-30,
// so any test residual makes log e hugely negative and p = 1; a constant test
// response floors var_0 instead and leaves a finite statistic.
TEST(RunE, FloorsDegenerateVariances) {
  Data d = make(20, 1, 0.0, 8);  // y = x_0 exactly: zero training residuals
  Rng g(1);
  Rng copy = g;
  const auto split = zarnet::resample::one_split(20, 10, copy);
  d.y[static_cast<Eigen::Index>(split.test[0])] += 1.0;  // one ordinary test residual
  auto r = run_e(method_data(d, 1, false), g);
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(r->statistic, -1e20);
  EXPECT_EQ(r->pvalue, 1.0);
}

}  // namespace
