// The score and e tests through the confirmatory test's driver: seeds,
// calibration under the null, power, and independence of the thread count
// and the memory budget.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/bits.h"
#include "common/sweep.h"
#include "common/signal_fixtures.h"
#include "signal_test.h"

using zarnet::MatrixXd;
using zarnet::MatView;
using zarnet::VecView;
using zarnet::VectorXd;
using zarnet::signal_test::ConfirmatoryInput;
using zarnet::signal_test::ConfirmatoryTestOptions;
using zarnet::signal_test::ConfirmatoryTestOutput;
using zarnet::signal_test::TestMethod;

namespace {

using zarnet_test::same_bits;
using Data = zarnet_test::WeightedData;

// Standard normal X; y = signal * x_0 + noise; weights 0.3 + (i mod 5).
Data make(int n, int p, double signal, std::uint64_t seed) {
  return zarnet_test::weighted_data(n, p, {.signal = signal, .noise_sd = 1.0, .w_base = 0.3, .w_period = 5}, seed);
}

ConfirmatoryTestOutput run(const Data& d, TestMethod m, std::uint64_t k, std::uint64_t seed, bool weighted = false) {
  ConfirmatoryInput in{MatView::of(d.x), VecView(d.y.data(), static_cast<std::size_t>(d.y.size())), k,
                       std::nullopt};
  if (weighted) in.weights = VecView(d.w.data(), static_cast<std::size_t>(d.w.size()));
  ConfirmatoryTestOptions o;
  o.seed = seed;
  o.test_method = m;
  auto r = zarnet::signal_test::pls1_confirmatory_test(in, o);
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? *r : ConfirmatoryTestOutput{};
}

TEST(ScoreEDriver, RecordsAndSeeds) {
  const Data d = make(30, 4, 0.5, 1);
  const ConfirmatoryTestOutput a = run(d, TestMethod::score(), 2, 1);
  const ConfirmatoryTestOutput b = run(d, TestMethod::score(), 2, 2);
  EXPECT_EQ(a.test_method, "score");
  EXPECT_EQ(a.seed, 1u);
  EXPECT_EQ(b.seed, 2u);
  EXPECT_TRUE(same_bits(a.pvalue, b.pvalue));
  EXPECT_TRUE(same_bits(a.statistic, b.statistic));
  EXPECT_EQ(a.k, 2u);
  EXPECT_FALSE(a.n_perm || a.n_splits || a.rho_hat || a.stable_rank || a.ci);
  EXPECT_EQ(a.n_eff, 30.0);

  const ConfirmatoryTestOutput e = run(d, TestMethod::e(), 2, 5);
  EXPECT_EQ(e.test_method, "e");
  EXPECT_EQ(e.seed, 5u);
  EXPECT_FALSE(e.n_perm || e.n_splits || e.rho_hat || e.stable_rank || e.ci);
  const double want_p = e.statistic > 0 ? std::exp(-e.statistic) : 1.0;
  EXPECT_NEAR(e.pvalue, want_p, 1e-15 * want_p);
}

// 200 null data sets of 40 x 8: the score test keeps its level, the e test is
// conservative (p = 1 whenever the trained model does not beat the mean).
TEST(ScoreEDriver, NullCalibration) {
  int score_hits = 0, e_hits = 0, e_ones = 0;
  double score_sum = 0.0;
  for (int s = 0; s < 200; ++s) {
    const Data d = make(40, 8, 0.0, 1000 + s);
    const ConfirmatoryTestOutput sc = run(d, TestMethod::score(), 1, s);
    const ConfirmatoryTestOutput e = run(d, TestMethod::e(), 1, s);
    score_hits += sc.pvalue <= 0.05;
    score_sum += sc.pvalue;
    e_hits += e.pvalue <= 0.05;
    e_ones += e.pvalue == 1.0;
  }
  EXPECT_GE(score_hits, 2);
  EXPECT_LE(score_hits, 24);
  EXPECT_GE(score_sum / 200, 0.38);
  EXPECT_LE(score_sum / 200, 0.62);
  EXPECT_LE(e_hits, 22);
  EXPECT_GE(e_ones, 160);
}

TEST(ScoreEDriver, Power) {
  // y = x_1 + 0.5 noise, p = 8. With a standardized y, S / c cannot exceed
  // about n, so at n = 60 the score p-value sits near 1e-8 (the NumPy / SciPy
  // reference gives a median of 2e-8 and a maximum of 1e-6 over 200 such
  // data sets).
  Data d = make(60, 8, 0.0, 42);
  d.y = d.x.col(0) + 0.5 * d.y;
  EXPECT_LT(run(d, TestMethod::score(), 1, 3).pvalue, 1e-6);
  Data e = make(200, 8, 0.0, 43);
  e.y = e.x.col(0) + 0.5 * e.y;
  EXPECT_LT(run(e, TestMethod::e(), 1, 3).pvalue, 0.01);
}

// Records bit-identical for every thread count and memory budget: score on a
// tall design (p x p Gram), a wide one (n x n Gram) and weighted; e with k 2
// and 3 on a design whose fit runs its products in parallel blocks.
TEST(ScoreEDriver, BitsIndependentOfThreadsAndBudget) {
  const Data tall = make(2000, 500, 0.2, 1);
  const Data wide = make(100, 3000, 0.2, 2);
  struct Case {
    const Data* d;
    TestMethod m;
    std::uint64_t k;
    bool weighted;
  };
  const Case cases[] = {{&tall, TestMethod::score(), 1, false},
                        {&wide, TestMethod::score(), 1, false},
                        {&tall, TestMethod::score(), 1, true},
                        {&tall, TestMethod::e(), 2, false},
                        {&tall, TestMethod::e(), 3, true}};
  for (const Case& c : cases) {
    zarnet_test::expect_same_everywhere(
        zarnet_test::Sweep{}, [&] { return run(*c.d, c.m, c.k, 99, c.weighted); },
        [&](const ConfirmatoryTestOutput& ref, const ConfirmatoryTestOutput& o, const zarnet_test::Setting& at) {
          EXPECT_TRUE(same_bits(o.pvalue, ref.pvalue)) << c.m.name() << " threads " << at.threads;
          EXPECT_TRUE(same_bits(o.statistic, ref.statistic)) << c.m.name() << " threads " << at.threads;
          EXPECT_TRUE(same_bits(o.n_eff, ref.n_eff));
        });
  }
}

}  // namespace
