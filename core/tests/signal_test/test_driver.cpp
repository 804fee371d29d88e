// The confirmatory test driver: check order, method resolution, presence of
// the optional result fields and the steps not built yet.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/signal_fixtures.h"
#include "signal_test.h"

using namespace zarnet;
using namespace zarnet::signal_test;
using zarnet::error::Kind;

namespace {

// Built once on first use from seed 101 and shared by every Call. y40 is column 0 of this matrix
// plus noise.
const MatrixXd& x40() {
  static const MatrixXd x = zarnet_test::gaussian(40, 6, 101);
  return x;
}
const VectorXd& y40() {
  static const VectorXd y = x40().col(0) + zarnet_test::gaussian_vec(40, 102);
  return y;
}

// A run of the driver on variations of one small, valid problem.
struct Call {
  MatrixXd x = x40();
  VectorXd y = y40();
  std::uint64_t k = 1;
  std::optional<VectorXd> weights;
  ConfirmatoryTestOptions o;
  bool resolved = false;

  Call() {
    o.seed = 1;
    o.test_method = TestMethod::split_nb(4, true);
    o.n_boot = 1000;
    o.m_rate = 0.7;
    o.level = 0.95;
    o.max_failure_rate = 0.01;
    o.max_skip_rate = 0.01;
  }
  // The input holds views into this Call's x, y and weights, so run must be called on a Call that
  // is still alive. Weights are attached only when set.
  Result<ConfirmatoryTestOutput> run() const {
    ConfirmatoryInput in{MatView::of(x), as_view(y), k, std::nullopt};
    if (weights) in.weights = as_view(*weights);
    return confirmatory_test_impl(in, o, resolved);
  }
};

// Turns a result into comparable text: "ok" on success, otherwise the error message.
std::string text_of(const Result<ConfirmatoryTestOutput>& r) {
  if (r) return "ok";
  return r.error().message();
}

const double kNaN = std::nan("");

}  // namespace

// Each case plants faults for two checks, and the expected message shows which check fires first.
// The order seen is: y length, non-finite X, non-finite y, method settings, k, weights, keep, keep
// with ci, then the interval settings (checked only with ci), and finally the split-size check.
TEST(Driver, CheckOrderWithTwoFaults) {
  struct Case {
    const char* name;
    void (*setup)(Call&);
    std::string want;
  };
  const std::vector<Case> cases = {
      {"y length before non-finite X",
       [](Call& c) {
         c.y = VectorXd::Ones(39);
         c.x(0, 0) = kNaN;
       },
       "dimension mismatch: X has shape (40, 6), y has length 39"},
      {"non-finite X before settings",
       [](Call& c) {
         c.x(2, 3) = kNaN;
         c.o.test_method = TestMethod::split_nb(1, false);
       },
       "non-finite values in input"},
      {"non-finite y before settings",
       [](Call& c) {
         c.y[5] = INFINITY;
         c.o.test_method = TestMethod::raw_perm(0, 1);
       },
       "non-finite values in input"},
      {"settings before k = 0",
       [](Call& c) {
         c.k = 0;
         c.o.test_method = TestMethod::split_nb(1, false);
       },
       "invalid argument: n_splits must be ≥ 2, got 1"},
      {"n_folds 1", [](Call& c) { c.o.test_method = TestMethod::raw_perm(0, 1); },
       "invalid argument: n_folds must be ≥ 2, got 1"},
      {"n_folds = n", [](Call& c) { c.o.test_method = TestMethod::raw_perm(0, 40); },
       "invalid argument: n_folds must be < n (got n_folds=40, n=40): n_folds >= n is leave-one-out (n_folds > n "
       "leaves empty folds plus one-row folds, which is still leave-one-out), where every validation fold is a "
       "single row with zero spread, so the pooled CV R² is undefined"},
      {"raw_perm n_perm 0", [](Call& c) { c.o.test_method = TestMethod::raw_perm(0, 5); },
       "invalid argument: n_perm must be ≥ 1, got 0"},
      {"split_exact n_splits before n_perm", [](Call& c) { c.o.test_method = TestMethod::split_exact(0, 1); },
       "invalid argument: n_splits must be ≥ 2, got 1"},
      {"auto n_perm", [](Call& c) { c.o.test_method = TestMethod::auto_(0, 2); },
       "invalid argument: n_perm must be ≥ 1, got 0"},
      {"k = 0 before weights",
       [](Call& c) {
         c.k = 0;
         c.weights = VectorXd::Ones(3);
       },
       "invalid argument: k must be >= 1"},
      {"k > p before weights",
       [](Call& c) {
         c.k = 7;
         c.weights = VectorXd::Ones(3);
       },
       "k=7 exceeds maximum 6"},
      {"weights before keep",
       [](Call& c) {
         c.weights = VectorXd::Ones(3);
         c.o.keep = 0;
       },
       "ANY:length_mismatch"},
      {"keep before keep with ci",
       [](Call& c) {
         c.o.keep = 9;
         c.o.ci = true;
       },
       "ANY:keep"},
      {"keep with ci before interval settings",
       [](Call& c) {
         c.o.keep = 2;
         c.o.ci = true;
         c.o.m_rate = 2.0;
       },
       "invalid argument: keep does not combine with ci: per-coordinate subsample CIs under selection are "
       "post-selection inference, which zarnet does not implement"},
      {"m_rate before n_boot",
       [](Call& c) {
         c.o.ci = true;
         c.o.m_rate = 2.0;
         c.o.n_boot = 5;
       },
       "invalid argument: m_rate must satisfy 0.5 < m_rate < 0.95, got 2"},
      {"level", [](Call& c) { c.o.ci = true, c.o.level = kNaN; },
       "invalid argument: level must satisfy 0.5 ≤ level ≤ 0.99, got NaN"},
      {"n_boot before rates",
       [](Call& c) {
         c.o.ci = true;
         c.o.n_boot = 99;
         c.o.max_skip_rate = 2.0;
       },
       "invalid argument: n_boot must be ≥ 100, got 99"},
      {"max_failure_rate", [](Call& c) { c.o.ci = true, c.o.max_failure_rate = -0.5; },
       "invalid argument: max_failure_rate must be in [0.0, 1.0], got -0.5"},
      {"max_skip_rate", [](Call& c) { c.o.ci = true, c.o.max_skip_rate = 1.5; },
       "invalid argument: max_skip_rate must be in [0.0, 1.0], got 1.5"},
      {"resolved m too small for k",
       [](Call& c) {
         c.o.ci = true;
         // 40^0.51 is about 6.56, giving a resolved m of 7, which is below k + 2 = 8 for k = 6.
         c.o.m_rate = 0.51;
         c.k = 6;
       },
       "invalid argument: resolved m = 7 (from n=40, m_rate=0.51) is too small for k=6; need m ≥ k+2"},
      {"interval settings ignored without ci",
       [](Call& c) {
         c.o.m_rate = 2.0;
         c.o.n_boot = 5;
         c.o.max_skip_rate = 7.0;
       },
       "ok"},
      {"keep without ci never checks the interval",
       [](Call& c) {
         c.o.keep = 3;
         c.o.m_rate = 2.0;
       },
       "ok"},
      {"too small for splits after the checks",
       [](Call& c) {
         // n = 9 with k = 5 passes every earlier check but fails the split rule n >= k + 5 = 10.
         c.x = x40().topRows(9);
         c.y = y40().head(9);
         c.k = 5;
       },
       "invalid argument: n=9 too small for k=5 under split methods (need n ≥ k+5)"},
      {"interval after the method", [](Call& c) { c.o.ci = true; }, "ok"},
      {"raw_perm runs after the checks", [](Call& c) { c.o.test_method = TestMethod::raw_perm(10, 5); }, "ok"},
      {"auto unresolved",
       [](Call& c) {
         c.o.test_method = TestMethod::auto_(10, 2);
         // Passing resolved = true tells the driver the method is already resolved, so an auto
         // method still present there is reported as an internal error.
         c.resolved = true;
       },
       "internal error: test_method='auto' reached dispatch unresolved"},
  };
  for (const Case& c : cases) {
    Call call;
    c.setup(call);
    const auto r = call.run();
    const std::string got = text_of(r);
    // A want starting with "ANY:" is matched as a substring once the four-character prefix is
    // stripped; any other want must equal the whole text.
    if (c.want.rfind("ANY:", 0) == 0) {
      EXPECT_NE(got.find(c.want.substr(4)), std::string::npos) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(Driver, ResolutionTable) {
  const MatrixXd spread = zarnet_test::gaussian(40, 10, 7);
  // Each column is a multiple of column 0, so after standardization the columns are identical.
  MatrixXd low = spread;  // rank one after standardization: the gate fires
  for (Eigen::Index j = 1; j < low.cols(); ++j) low.col(j) = low.col(0) * (1.0 + static_cast<double>(j));
  // Here p = 400 exceeds 100 times n = 300.
  const MatrixXd wide = zarnet_test::gaussian(3, 400, 8);
  const MatrixXd narrow = spread.leftCols(4);
  struct Case {
    const char* name;
    const MatrixXd* x;
    std::uint64_t k;
    std::optional<std::uint64_t> keep;
    TestMethod m;
    double n_eff;
    TestMethod want;
    bool rank;
  };
  // Auto goes straight to split_exact(n_perm, n_splits) when n_eff < 250, when p < 5, or when p >
  // 100n at k = 1 without keep. Otherwise it computes the stable rank and picks split_nb unless
  // the gate fires. An unforced split_nb with low rank becomes split_exact with 1000 permutations;
  // raw_perm and split_exact pass through unchanged without a rank.
  const std::vector<Case> cases = {
      {"auto, n_eff < 250", &spread, 1, {}, TestMethod::auto_(50, 7), 249.9, TestMethod::split_exact(50, 7), false},
      {"auto, p < 5", &narrow, 1, {}, TestMethod::auto_(50, 7), 300, TestMethod::split_exact(50, 7), false},
      {"auto, p > 100 n at k 1", &wide, 1, {}, TestMethod::auto_(50, 7), 300, TestMethod::split_exact(50, 7), false},
      {"auto, p > 100 n with keep: the gate", &wide, 1, 2, TestMethod::auto_(50, 7), 300,
       TestMethod::split_exact(50, 7), true},
      {"auto, gate passes", &spread, 2, {}, TestMethod::auto_(50, 7), 300, TestMethod::split_nb(7, false), true},
      {"auto, NaN n_eff is not small", &spread, 1, {}, TestMethod::auto_(50, 7), kNaN,
       TestMethod::split_nb(7, false), true},
      {"auto, gate fires", &low, 1, {}, TestMethod::auto_(50, 7), 300, TestMethod::split_exact(50, 7), true},
      {"split_nb rerouted", &low, 1, {}, TestMethod::split_nb(9, false), 40, TestMethod::split_exact(1000, 9), true},
      {"split_nb forced", &low, 1, {}, TestMethod::split_nb(9, true), 40, TestMethod::split_nb(9, true), true},
      {"split_nb passes", &spread, 1, {}, TestMethod::split_nb(9, false), 40, TestMethod::split_nb(9, false), true},
      {"raw_perm as is", &low, 1, {}, TestMethod::raw_perm(5, 3), 40, TestMethod::raw_perm(5, 3), false},
      {"split_exact as is", &low, 1, {}, TestMethod::split_exact(5, 3), 40, TestMethod::split_exact(5, 3), false},
  };
  for (const Case& c : cases) {
    // n_eff is passed directly rather than derived from weights, so the table can use values like
    // 249.9 and NaN.
    const ResolvedMethod r = resolve_method(MatView::of(*c.x), std::nullopt, c.k, c.keep, c.m, c.n_eff);
    EXPECT_EQ(r.method, c.want) << c.name;
    EXPECT_EQ(r.stable_rank.has_value(), c.rank) << c.name;
  }
}

TEST(Driver, PresenceOfOptionalFields) {
  // Forced split_nb through the gate: n_splits, rho_hat, stable_rank.
  Call c;
  // The default forced split_nb still runs the gate, so stable_rank is reported, and rho_hat
  // appears for unweighted data.
  auto out = c.run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->test_method, "split_nb");
  EXPECT_EQ(out->n_splits, 4u);
  EXPECT_FALSE(out->n_perm);
  EXPECT_TRUE(out->rho_hat);
  EXPECT_TRUE(out->stable_rank);
  EXPECT_FALSE(out->ci);
  EXPECT_EQ(out->k, 1u);
  EXPECT_EQ(out->seed, 1u);
  EXPECT_EQ(out->n_eff, 40.0);
  // Already resolved: no gate, no stable rank; the same draws and p-value.
  Call r;
  r.resolved = true;
  auto rout = r.run();
  ASSERT_TRUE(rout);
  EXPECT_FALSE(rout->stable_rank);
  EXPECT_EQ(rout->pvalue, out->pvalue);
  // Weighted: no rho_hat; all-equal weights count as none.
  Call w;
  // Unequal weights give no rho_hat and an n_eff below n.
  w.weights = zarnet_test::uniform_weights(40, 5);
  auto wout = w.run();
  ASSERT_TRUE(wout);
  EXPECT_FALSE(wout->rho_hat);
  EXPECT_LT(wout->n_eff, 40.0);
  Call e;
  // Constant weights are treated as no weights, giving the same rho_hat presence and the identical
  // p-value.
  e.weights = VectorXd::Constant(40, 3.0);
  auto eout = e.run();
  ASSERT_TRUE(eout);
  EXPECT_TRUE(eout->rho_hat);
  EXPECT_EQ(eout->pvalue, out->pvalue);
  // n = 6, k = 1: n_test 3, no rho_hat.
  Call s;
  s.x = x40().topRows(6);
  s.y = y40().head(6);
  auto sout = s.run();
  ASSERT_TRUE(sout);
  EXPECT_FALSE(sout->rho_hat);
  // auto resolved to split_nb by the gate: its stable rank, its n_splits.
  Call a;
  // With n = 260 the effective size is not below 250 and p = 8 is at least 5, so auto reaches the
  // gate. It passes, giving split_nb with auto's 3 splits and no n_perm.
  a.x = zarnet_test::gaussian(260, 8, 55);
  a.y = a.x.col(1) + zarnet_test::gaussian_vec(260, 56);
  a.o.test_method = TestMethod::auto_(100, 3);
  auto aout = a.run();
  ASSERT_TRUE(aout);
  EXPECT_EQ(aout->test_method, "split_nb");
  EXPECT_EQ(aout->n_splits, 3u);
  EXPECT_FALSE(aout->n_perm);
  EXPECT_TRUE(aout->stable_rank);
}

TEST(Driver, ReroutedSplitNbReachesSplitExact) {
  Call c;
  // Every column becomes a multiple of column 0, which drives the stable rank below 3. Unforced,
  // split_nb is rerouted to split_exact with 1000 permutations and keeps n_splits 4; forced, it
  // stays split_nb but still reports the rank.
  for (Eigen::Index j = 1; j < c.x.cols(); ++j) c.x.col(j) = c.x.col(0) * 2.0;
  c.o.test_method = TestMethod::split_nb(4, false);
  auto rerouted = c.run();
  ASSERT_TRUE(rerouted);
  EXPECT_EQ(rerouted->test_method, "split_exact");
  EXPECT_EQ(rerouted->n_perm, 1000u);
  EXPECT_EQ(rerouted->n_splits, 4u);
  ASSERT_TRUE(rerouted->stable_rank);
  EXPECT_LT(*rerouted->stable_rank, 3.0);
  c.o.test_method = TestMethod::split_nb(4, true);
  auto out = c.run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->test_method, "split_nb");
  ASSERT_TRUE(out->stable_rank);
  EXPECT_LT(*out->stable_rank, 3.0);
}

TEST(Driver, SameSeedSameResultAndEntropySeed) {
  Call a, b;
  auto ra = a.run(), rb = b.run();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->pvalue, rb->pvalue);
  Call e;
  // Without a seed the driver picks one and reports it in seed. Running again with that reported
  // seed must reproduce the p-value.
  e.o.seed.reset();
  auto re = e.run();
  ASSERT_TRUE(re);
  Call again;
  again.o.seed = re->seed;
  EXPECT_EQ(again.run()->pvalue, re->pvalue);
}
