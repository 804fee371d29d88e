// The confirmatory test with its subsample interval: the interval runs after
// the method on its own generator and never changes the method's result.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "common/bits.h"
#include "common/data.h"
#include "fit.h"
#include "linalg.h"
#include "rng.h"
#include "signal_test.h"
#include "subsample.h"

using namespace zarnet;
using namespace zarnet::signal_test;

namespace {

using zarnet_test::same_bits;

using Data = zarnet_test::XY;

Data linear(Eigen::Index n, Eigen::Index p, unsigned seed) {
  return zarnet_test::gaussian_xy(
      n, p, seed, [](const MatrixXd& x, Eigen::Index i, double z) { return x(i, 0) - 0.5 * x(i, 1) + z; });
}

ConfirmatoryTestOptions with_ci(TestMethod m, std::uint64_t seed) {
  ConfirmatoryTestOptions o;
  o.seed = seed;
  o.test_method = m;
  o.ci = true;
  o.n_boot = 100;
  o.m_rate = 0.7;
  o.level = 0.95;
  o.max_failure_rate = 0.01;
  o.max_skip_rate = 0.01;
  return o;
}

TEST(DriverInterval, DrawnAfterTheMethodOnItsOwnGenerator) {
  const Data d = linear(80, 6, 1);
  const ConfirmatoryInput in{MatView::of(d.x), as_view(d.y), 2, std::nullopt};
  const TestMethod method = TestMethod::split_nb(10, true);
  ConfirmatoryTestOptions o = with_ci(method, 17);
  auto got = confirmatory_test_impl(in, o, true);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->ci.has_value());

  o.ci = false;
  auto plain = confirmatory_test_impl(in, o, true);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->ci.has_value());
  EXPECT_TRUE(same_bits(plain->pvalue, got->pvalue));
  EXPECT_TRUE(same_bits(plain->statistic, got->statistic));
  EXPECT_EQ(plain->seed, got->seed);

  // The same interval by hand: split_nb draws its 10 child seeds from the
  // root generator, the interval's generator is child_rng of the next draw.
  rng::Rng root(17);
  (void)rng::child_seeds(root, 10);
  rng::Rng ci_rng = rng::child_rng(root.next_u64());
  fit::FitOpts fo;
  fo.strict = true;
  auto model = fit::pls1_fit_impl(in.x, in.y, 2, std::nullopt, fo);
  ASSERT_TRUE(model.has_value());
  const VectorXd lev = linalg::leverage_diag(MatView::of(model->W));
  auto want = subsample::pls1_subsample_inference_confirmatory(
      {in.x, in.y, 2, as_view(model->beta), as_view(lev), std::nullopt}, {100, 0.7, 0.95, 0.01, 0.01, false}, ci_rng);
  ASSERT_TRUE(want.has_value());
  const subsample::ConfirmatoryCI& ci = *got->ci;
  EXPECT_EQ(ci.m, 22u);  // ceil(80^0.7)
  EXPECT_EQ(ci.beta_se, want->beta_se);
  EXPECT_EQ(ci.beta_ci_lower, want->beta_ci_lower);
  EXPECT_EQ(ci.leverage_ci_upper, want->leverage_ci_upper);
  EXPECT_TRUE(same_bits(ci.holdout_corr.point, want->holdout_corr.point));
  EXPECT_TRUE(same_bits(ci.holdout_corr.lower, want->holdout_corr.lower));
  // The signed sign z divides the full-data coefficient by its se.
  for (std::size_t j = 0; j < 6; ++j) {
    EXPECT_TRUE(same_bits(ci.beta_sign_z_signed[j], model->beta[static_cast<Eigen::Index>(j)] / ci.beta_se[j]));
  }

  // Another method seed gives another interval.
  auto other = confirmatory_test_impl(in, with_ci(method, 18), true);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->ci->beta_se, ci.beta_se);
}

TEST(DriverInterval, IntervalFailuresDiscardTheMethodsResult) {
  // Pre-standardized X with two equal columns: the strict full-data fit
  // stops short of k = 2 components.
  {
    Data d = linear(60, 4, 2);
    d.x.col(1) = d.x.col(0);
    d.x.col(2) = d.x.col(0);
    d.x.col(3) = d.x.col(0);
    const ConfirmatoryInput in{MatView::of(d.x), as_view(d.y), 2, std::nullopt};
    ConfirmatoryTestOptions o = with_ci(TestMethod::split_nb(5, true), 3);
    o.pre_standardized = true;
    o.ci = false;
    ASSERT_TRUE(confirmatory_test_impl(in, o, true).has_value());
    o.ci = true;
    auto e = confirmatory_test_impl(in, o, true);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), error::Kind::InvalidInput);
  }
  // One holdout row: the failure-rate check of the draws.
  {
    const Data d = linear(9, 3, 3);
    const ConfirmatoryInput in{MatView::of(d.x), as_view(d.y), 1, std::nullopt};
    ConfirmatoryTestOptions o = with_ci(TestMethod::split_nb(5, true), 4);
    o.m_rate = 0.94;
    auto e = confirmatory_test_impl(in, o, true);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(),
              "resample failure rate exceeded: observed_holdout_corr=1.000 (= 100/100), observed_worker=0.000 "
              "(= 0/100), max_failure_rate=0.010");
  }
}

}  // namespace
