#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "common/data.h"
#include "common/sweep.h"
#include "fit.h"
#include "linalg.h"
#include "rng.h"
#include "subsample.h"

using namespace zarnet;
using namespace zarnet::subsample;

namespace {

struct Data {
  MatrixXd x;
  VectorXd y;
  std::optional<VectorXd> w;
};

Data linear(Eigen::Index n, Eigen::Index p, unsigned seed, std::vector<double> beta, double noise) {
  zarnet_test::XY xy = zarnet_test::gaussian_xy(n, p, seed, [&](const MatrixXd& x, Eigen::Index i, double z) {
    double v = noise * z;
    for (std::size_t j = 0; j < beta.size(); ++j) v += beta[j] * x(i, static_cast<Eigen::Index>(j));
    return v;
  });
  return Data{std::move(xy.x), std::move(xy.y), std::nullopt};
}

SubsampleOpts opts(std::uint64_t n_boot, double m_rate = 0.7, double level = 0.95) {
  return {n_boot, m_rate, level, 0.01, 0.01, false};
}

// The full-data references the interval is centred on.
struct Refs {
  VectorXd beta;
  VectorXd lev;
};

Refs refs(const Data& d, std::uint64_t k, bool pre = false) {
  fit::FitOpts fo;
  fo.pre_standardized = pre;
  fo.strict = true;
  std::optional<VecView> wv;
  if (d.w) wv = as_view(*d.w);
  auto m = fit::pls1_fit_impl(MatView::of(d.x), as_view(d.y), k, wv, fo);
  if (!m) {
    ADD_FAILURE() << m.error().message();
    return {VectorXd::Zero(d.x.cols()), VectorXd::Zero(d.x.cols())};
  }
  return {m->beta, linalg::leverage_diag(MatView::of(m->W))};
}

Result<ConfirmatoryCI> run(const Data& d, std::uint64_t k, const SubsampleOpts& o, std::uint64_t seed,
                           const Refs& r) {
  std::optional<VecView> wv;
  if (d.w) wv = as_view(*d.w);
  rng::Rng g(seed);
  const CIInput in{MatView::of(d.x), as_view(d.y), k, as_view(r.beta), as_view(r.lev), wv};
  return pls1_subsample_inference_confirmatory(in, o, g);
}

void expect_same_bits(const ConfirmatoryCI& a, const ConfirmatoryCI& b) {
  auto same = [](const std::vector<double>& u, const std::vector<double>& v) {
    ASSERT_EQ(u.size(), v.size());
    for (std::size_t i = 0; i < u.size(); ++i) {
      EXPECT_EQ(std::memcmp(&u[i], &v[i], sizeof(double)), 0) << i << ": " << u[i] << " vs " << v[i];
    }
  };
  EXPECT_EQ(a.n_boot, b.n_boot);
  EXPECT_EQ(a.m, b.m);
  same(a.beta_sign_z_signed, b.beta_sign_z_signed);
  same(a.beta_ci_lower, b.beta_ci_lower);
  same(a.beta_ci_upper, b.beta_ci_upper);
  same(a.beta_se, b.beta_se);
  same(a.leverage_ci_lower, b.leverage_ci_lower);
  same(a.leverage_ci_upper, b.leverage_ci_upper);
  same(a.leverage_se, b.leverage_se);
  same({a.holdout_corr.point, a.holdout_corr.lower, a.holdout_corr.upper, a.holdout_corr.sd},
       {b.holdout_corr.point, b.holdout_corr.lower, b.holdout_corr.upper, b.holdout_corr.sd});
  EXPECT_EQ(a.n_boot_finite, b.n_boot_finite);
  EXPECT_EQ(a.n_boot_finite_holdout_corr, b.n_boot_finite_holdout_corr);
}

TEST(SubsampleInterval, ShapesOrderingAndGeneratorUse) {
  const Data d = linear(100, 5, 1, {1.0, -0.5}, 1.0);
  const Refs r = refs(d, 2);
  rng::Rng g(7);
  const CIInput in{MatView::of(d.x), as_view(d.y), 2, as_view(r.beta), as_view(r.lev), std::nullopt};
  auto ci = pls1_subsample_inference_confirmatory(in, opts(200), g);
  ASSERT_TRUE(ci.has_value()) << ci.error().message();
  EXPECT_EQ(g.words_used(), 2u * 200);  // the n_boot child seeds alone
  EXPECT_EQ(ci->n_boot, 200u);
  EXPECT_EQ(ci->m, 26u);  // ceil(100^0.7)
  EXPECT_EQ(ci->m_rate, 0.7);
  EXPECT_EQ(ci->level, 0.95);
  EXPECT_EQ(ci->n_boot_finite, 200u);
  EXPECT_EQ(ci->n_boot_finite_holdout_corr, 200u);
  for (const auto* v : {&ci->beta_sign_z, &ci->beta_sign_z_signed, &ci->leverage_ci_lower, &ci->leverage_ci_upper,
                        &ci->leverage_se, &ci->beta_ci_lower, &ci->beta_ci_upper, &ci->beta_se}) {
    EXPECT_EQ(v->size(), 5u);
  }
  for (std::size_t j = 0; j < 5; ++j) {
    SCOPED_TRACE(j);
    EXPECT_LE(0.0, ci->leverage_ci_lower[j]);
    EXPECT_LE(ci->leverage_ci_lower[j], ci->leverage_ci_upper[j]);
    EXPECT_LE(ci->leverage_ci_upper[j], 1.0);
    EXPECT_LE(ci->beta_ci_lower[j], r.beta[static_cast<Eigen::Index>(j)]);
    EXPECT_GE(ci->beta_ci_upper[j], r.beta[static_cast<Eigen::Index>(j)]);
    EXPECT_EQ(ci->beta_sign_z_signed[j], r.beta[static_cast<Eigen::Index>(j)] / ci->beta_se[j]);
    EXPECT_EQ(ci->beta_sign_z[j], std::fabs(ci->beta_sign_z_signed[j]));
  }
  // Strong signal in the first two predictors.
  EXPECT_GT(ci->beta_sign_z[0], 3.0);
  EXPECT_GT(ci->beta_sign_z[1], 2.0);
  EXPECT_LE(ci->holdout_corr.lower, ci->holdout_corr.point);
  EXPECT_LE(ci->holdout_corr.point, ci->holdout_corr.upper);
  EXPECT_GT(ci->holdout_corr.point, 0.5);

  // A lower level gives an interval inside the first, from the same draws.
  rng::Rng g2(7);
  auto narrow = pls1_subsample_inference_confirmatory(in, opts(200, 0.7, 0.8), g2);
  ASSERT_TRUE(narrow.has_value());
  for (std::size_t j = 0; j < 5; ++j) {
    EXPECT_GE(narrow->beta_ci_lower[j], ci->beta_ci_lower[j]);
    EXPECT_LE(narrow->beta_ci_upper[j], ci->beta_ci_upper[j]);
    EXPECT_GE(narrow->leverage_ci_lower[j], ci->leverage_ci_lower[j]);
    EXPECT_LE(narrow->leverage_ci_upper[j], ci->leverage_ci_upper[j]);
  }
  EXPECT_GE(narrow->holdout_corr.lower, ci->holdout_corr.lower);
  EXPECT_LE(narrow->holdout_corr.upper, ci->holdout_corr.upper);
}

TEST(SubsampleInterval, OptionAndSizeErrorsComeFirst) {
  const Data d = linear(10, 8, 2, {1.0}, 1.0);
  const Refs r{VectorXd::Zero(8), VectorXd::Zero(8)};
  SubsampleOpts bad = opts(99);
  auto e1 = run(d, 1, bad, 1, r);
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(e1.error().text(), "n_boot must be \u2265 100, got 99");
  auto e2 = run(d, 7, opts(100, 0.9), 1, r);  // m = 8 < 7 + 2
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e2.error().text(),
            "resolved m = 8 (from n=10, m_rate=0.9) is too small for k=7; need m \u2265 k+2");
}

TEST(SubsampleInterval, SkipCheckThenFailureCheck) {
  // Three rows carry almost all the weight: a row set holding one or two of
  // them has an effective size below k + 1 = 3, and its draw is skipped.
  {
    Data d = linear(30, 4, 3, {1.0, 1.0}, 1.0);
    d.w = VectorXd::Ones(30);
    (*d.w)[0] = (*d.w)[1] = (*d.w)[2] = 1000.0;
    const Refs r = refs(d, 2);
    auto e = run(d, 2, opts(100), 5, r);
    ASSERT_FALSE(e.has_value());
    const ZarnetError& err = e.error();
    ASSERT_EQ(err.kind(), error::Kind::ResamplingDegenerate);
    const auto& pl = err.payload<error::ResamplingDegeneratePayload>();
    EXPECT_GT(pl.skipped, 50u);
    EXPECT_EQ(pl.total, 100u);
    EXPECT_EQ(pl.skip_rate, static_cast<double>(pl.skipped) / 100.0);
    EXPECT_EQ(pl.threshold, 0.01);
    EXPECT_EQ(err.message().rfind("Resampling degenerate: " + std::to_string(pl.skipped) + "/100 draws", 0), 0u);

    // Tolerating every skip still leaves the failure check.
    SubsampleOpts o = opts(100);
    o.max_skip_rate = 1.0;
    auto f = run(d, 2, o, 5, r);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind(), error::Kind::ResampleFailureRateExceeded);
  }
  // One holdout row (n 9, m_rate 0.94: m = 8): no draw has a correlation.
  {
    const Data d = linear(9, 3, 4, {1.0}, 1.0);
    const Refs r = refs(d, 1);
    SubsampleOpts o = opts(100, 0.94);
    auto e = run(d, 1, o, 6, r);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(),
              "resample failure rate exceeded: observed_holdout_corr=1.000 (= 100/100), observed_worker=0.000 "
              "(= 0/100), max_failure_rate=0.010");
    const auto& pl = e.error().payload<error::ResampleFailureRateExceededPayload>();
    EXPECT_EQ(pl.holdout_failed, 100u);
    EXPECT_EQ(pl.worker_failed, 0u);
    EXPECT_EQ(pl.total, 100u);
    EXPECT_EQ(pl.observed_holdout_corr, 1.0);
    EXPECT_EQ(pl.observed_worker, 0.0);
    EXPECT_EQ(pl.max_failure_rate, 0.01);
    // A rate equal to its threshold passes.
    o.max_failure_rate = 1.0;
    auto ok = run(d, 1, o, 6, r);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->m, 8u);
    EXPECT_EQ(ok->n_boot_finite, 100u);
    EXPECT_EQ(ok->n_boot_finite_holdout_corr, 0u);
    EXPECT_EQ(ok->holdout_corr, (CIScalar{0, 0, 0, 0}));
  }
  // max_skip_rate 0: a single skipped draw is too many.
  {
    Data d = linear(30, 4, 3, {1.0, 1.0}, 1.0);
    d.w = VectorXd::Ones(30);
    (*d.w)[0] = 30.0;  // a subsample holding row 0 has n_eff below 2
    const Refs r = refs(d, 2);
    SubsampleOpts o = opts(100);
    o.max_skip_rate = 1.0;
    o.max_failure_rate = 1.0;
    auto lenient = run(d, 2, o, 8, r);
    ASSERT_TRUE(lenient.has_value());
    const std::uint64_t skipped = 100 - lenient->n_boot_finite;
    o.max_skip_rate = 0.0;
    auto strict = run(d, 2, o, 8, r);
    ASSERT_GT(skipped, 0u);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().kind(), error::Kind::ResamplingDegenerate);
    const auto& pl = strict.error().payload<error::ResamplingDegeneratePayload>();
    EXPECT_EQ(pl.skipped, skipped);
    EXPECT_EQ(pl.skip_rate, static_cast<double>(skipped) / 100.0);
  }
}

TEST(SubsampleInterval, SkipRateTieRoundsHalfToEven) {
  // 10/160 = 0.0625 exactly: three decimals round the tie to the even digit.
  const ZarnetError e = ZarnetError::resampling_degenerate(
      {.skipped = 10, .total = 160, .skip_rate = 10.0 / 160.0, .threshold = 0.01});
  EXPECT_NE(e.message().find("10/160 draws (skip_rate=0.062)"), std::string::npos) << e.message();
  EXPECT_NE(e.message().find("(threshold=0.010)"), std::string::npos) << e.message();
}

// The cases of the sweep below, each its own test (and so its own process
// under ctest, which runs them side by side).
struct SweepCase {
  const char* name;
  Data d;
  std::uint64_t k;
  SubsampleOpts o;
  bool streams;  // a budget of 0 cannot hold the draw tables whole
};

constexpr int kSweepCases = 6;

SweepCase sweep_case(int i) {
  switch (i) {
    case 0:
      return {"100 x 5", linear(100, 5, 11, {1.0, 0.3}, 1.0), 2, opts(100), false};
    case 1: {
      Data w = linear(100, 5, 12, {0.5, 0.5}, 1.0);
      w.w = VectorXd(100);
      for (Eigen::Index r = 0; r < 100; ++r) (*w.w)[r] = 0.5 + static_cast<double>(r % 5) * 0.25;
      return {"100 x 5 weighted", std::move(w), 2, opts(100), false};
    }
    case 2:
      // Bootstrap fits above the size where a fit's products run in parallel.
      return {"2000 x 500", linear(2000, 500, 13, {1.0, 0.5, 0.25}, 1.0), 2, opts(100), false};
    case 3:
      // Wide enough that small budgets stream the tables in column blocks: at
      // budget 0 the blocks of 2621 columns take a full pass, a leverage-only
      // pass, a mixed pass and two coefficient passes, and recompute the first
      // 4484 coefficient columns after the attenuation; at 6M the blocks differ.
      return {"50 x 6000", linear(50, 6000, 14, {1.0, 0.5}, 1.0), 1, opts(100), true};
    case 4: {
      // Constant columns in several table blocks: their no-spread flags must
      // follow their columns into whichever block holds them.
      Data flat = linear(50, 6000, 16, {1.0, 0.5}, 1.0);
      for (const Eigen::Index j : {Eigen::Index{7}, Eigen::Index{2700}, Eigen::Index{5999}})
        flat.x.col(j).setConstant(5.0);
      return {"50 x 6000 with constant columns", std::move(flat), 1, opts(100), true};
    }
    default: {
      // The same with skipped draws: a subsample holding row 0 has n_eff below
      // k + 1, so the recomputed rows are not the draw indices.
      Data s = linear(40, 6000, 15, {1.0, 0.5}, 1.0);
      s.w = VectorXd::Ones(40);
      (*s.w)[0] = 40.0;
      SubsampleOpts lenient = opts(100);
      lenient.max_skip_rate = 1.0;
      lenient.max_failure_rate = 1.0;
      return {"40 x 6000 with skipped draws", std::move(s), 1, lenient, true};
    }
  }
}

class SubsampleIntervalSweep : public ::testing::TestWithParam<int> {};

TEST_P(SubsampleIntervalSweep, SameBitsForAnyBudgetAndThreadCount) {
  const SweepCase c = sweep_case(GetParam());
  SCOPED_TRACE(c.name);
  const auto n = static_cast<std::uint64_t>(c.d.x.rows());
  const auto p = static_cast<std::uint64_t>(c.d.x.cols());
  const TablePlan at0 = plan_draw_tables({c.o.n_boot, p, draw_bytes(n, p, c.k), 0, 8});
  EXPECT_EQ(at0.cols < 2 * p, c.streams);
  const Refs r = refs(c.d, c.k);
  std::optional<ConfirmatoryCI> base;
  const zarnet_test::Sweep sweep{.budgets = {std::nullopt, "0", "1K", "6M"}, .via = zarnet_test::ThreadsVia::Arena};
  zarnet_test::for_each_setting(sweep, [&](const zarnet_test::Setting&) {
    Result<ConfirmatoryCI> ci = run(c.d, c.k, c.o, 21, r);
    ASSERT_TRUE(ci.has_value()) << ci.error().message();
    if (!base) {
      base = *ci;
      if (std::string(c.name).find("constant") != std::string::npos) {
        for (const std::size_t j : {std::size_t{7}, std::size_t{2700}, std::size_t{5999}}) {
          EXPECT_EQ(ci->beta_sign_z_signed[j], 0.0) << j;
        }
      }
      if (c.o.max_skip_rate == 1.0) {
        EXPECT_LT(ci->n_boot_finite, 90u);
        EXPECT_GT(ci->n_boot_finite, 10u);
      }
    } else {
      expect_same_bits(*base, *ci);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(SubsampleInterval, SubsampleIntervalSweep, ::testing::Range(0, kSweepCases));

// Coverage of the population coefficients: X ~ N(0, I), y = X beta + noise,
// one component (whose population coefficients are beta). Slow; prints the
// per-coordinate coverage.
TEST(SubsampleInterval, CoverageOfPopulationCoefficients) {
  const std::vector<double> beta = {1.0, 0.5, 0.0, 0.0, 0.0};
  const int n_sets = 200;
  std::vector<int> hits(5, 0);
  for (int s = 0; s < n_sets; ++s) {
    const Data d = linear(200, 5, 1000u + static_cast<unsigned>(s), beta, 1.0);
    const Refs r = refs(d, 1);
    auto ci = run(d, 1, {200, 0.7, 0.9, 0.01, 0.01, false}, 5000u + static_cast<unsigned>(s), r);
    ASSERT_TRUE(ci.has_value());
    for (std::size_t j = 0; j < 5; ++j) {
      if (ci->beta_ci_lower[j] <= beta[j] && beta[j] <= ci->beta_ci_upper[j]) ++hits[j];
    }
  }
  int total = 0;
  for (std::size_t j = 0; j < 5; ++j) {
    const double cov = static_cast<double>(hits[j]) / n_sets;
    std::printf("coverage of beta[%zu] at level 0.9: %.3f\n", j, cov);
    EXPECT_GE(cov, 0.70) << j;
    total += hits[j];
  }
  const double pooled = static_cast<double>(total) / (5.0 * n_sets);
  std::printf("pooled coverage: %.3f\n", pooled);
  EXPECT_GE(pooled, 0.80);
  EXPECT_LE(pooled, 0.99);
}

}  // namespace
