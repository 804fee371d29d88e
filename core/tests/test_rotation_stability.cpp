/*
 * Tests the rotation-stability diagnostic at three levels: the interval builder
 * `build_ciscalar_from_bootstrap`, the reducer `reduce_variance_ratio` that turns per-subsample
 * rows of unrotated and rotated per-axis values into ratios and intervals, and the full
 * `pls1_rotation_stability` entry point with its argument checks and seeded reproducibility. The
 * reducer test rebuilds the bootstrap from `child_rng(bootstrap_seed)` and requires bit-identical
 * intervals, so the order of draws and sums is part of the contract. Helpers below build synthetic
 * data, inputs with Kaiser-normalized varimax, and bitwise comparisons of outputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/bits.h"
#include "common/data.h"
#include "common/sweep.h"
#include "rng.h"
#include "rotation_stability.h"

using zarnet::MatrixXd;
using zarnet::MatView;
using zarnet::VectorXd;
using zarnet::error::Kind;
using zarnet::error::ResamplingDegeneratePayload;
using zarnet::subsample::CIScalar;
using namespace zarnet::rotation_stability;

namespace {

using zarnet_test::same_bits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Data = zarnet_test::XY;

// The response for row i weights every third column (j = 0, 3, 6, ...) by 1.0 and the others by
// 0.3, then adds 0.5 times the noise value z; for p = 9 the weights are 1, 0.3, 0.3, 1, 0.3, 0.3,
// 1, 0.3, 0.3.
Data make_data(int n, int p, unsigned seed) {
  return zarnet_test::gaussian_xy(n, p, seed, [&](const MatrixXd& x, Eigen::Index i, double z) {
    double s = 0.0;
    for (int j = 0; j < p; ++j) s += (j % 3 == 0 ? 1.0 : 0.3) * x(i, j);
    return s + 0.5 * z;
  });
}

zarnet::rotate::VarimaxArgs varimax() { return {.max_iter = 1000, .tol = 1e-8, .kaiser_normalize = true}; }

RotationStabilityOpts opts(std::uint64_t seed) {
  return {.seed = seed, .n_boot = 100, .m_rate = 0.7, .level = 0.95, .max_skip_rate = 0.01};
}

// Weights and L are left unset; tests that need them assign the fields afterwards.
RotationStabilityInputs inputs(const Data& d, std::uint64_t k) {
  RotationStabilityInputs in;
  in.x = MatView::of(d.x);
  in.y = zarnet::as_view(d.y);
  in.k = k;
  in.args = varimax();
  return in;
}

// Compares with `same_bits` rather than ==, so intervals whose fields are NaN can still be matched
// exactly.
void expect_ci_bits(const CIScalar& a, const CIScalar& b) {
  EXPECT_TRUE(same_bits(a.point, b.point));
  EXPECT_TRUE(same_bits(a.lower, b.lower));
  EXPECT_TRUE(same_bits(a.upper, b.upper));
  EXPECT_TRUE(same_bits(a.sd, b.sd));
}

// The per-axis variance vectors are compared with exact double equality, so any change in
// summation order shows up here.
void expect_same_output(const RotationStabilityOutput& a, const RotationStabilityOutput& b) {
  EXPECT_EQ(a.seed, b.seed);
  EXPECT_EQ(a.m, b.m);
  EXPECT_EQ(a.n_boot_finite, b.n_boot_finite);
  EXPECT_EQ(a.degenerate_baseline, b.degenerate_baseline);
  expect_ci_bits(a.variance_ratio, b.variance_ratio);
  ASSERT_EQ(a.variance_ratio_per_axis.size(), b.variance_ratio_per_axis.size());
  for (std::size_t i = 0; i < a.variance_ratio_per_axis.size(); ++i)
    expect_ci_bits(a.variance_ratio_per_axis[i], b.variance_ratio_per_axis[i]);
  EXPECT_TRUE(same_bits(a.variance_unrot, b.variance_unrot));
  EXPECT_TRUE(same_bits(a.variance_rot, b.variance_rot));
  EXPECT_EQ(a.variance_unrot_per_axis, b.variance_unrot_per_axis);
  EXPECT_EQ(a.variance_rot_per_axis, b.variance_rot_per_axis);
}

}  // namespace

// Worked cases: an empty sample keeps the point and gives NaN bounds and sd; one value gives both
// bounds equal to it and sd 0. For {3, 1} with alpha 0.2 the sample is sorted to {1, 3} and the
// type-7 positions 0.1 and 0.9 give 1.2 and 2.8; the sd divides by n - 1, giving sqrt(2). For four
// values with alpha 0.1 the positions are 0.15 and 2.85, and the squared deviations from 2.5 sum
// to 5, so sd = sqrt(5/3).
TEST(RotationStabilityCI, SmallSampleCountsAndTheWorkedExample) {
  std::vector<double> none;
  CIScalar c = build_ciscalar_from_bootstrap(none, 0.7, 0.05);
  EXPECT_EQ(c.point, 0.7);
  EXPECT_TRUE(std::isnan(c.lower) && std::isnan(c.upper) && std::isnan(c.sd));

  std::vector<double> one{2.5};
  EXPECT_EQ(build_ciscalar_from_bootstrap(one, 0.7, 0.05), (CIScalar{0.7, 2.5, 2.5, 0.0}));

  std::vector<double> two{3.0, 1.0};
  c = build_ciscalar_from_bootstrap(two, kNaN, 0.2);
  EXPECT_TRUE(std::isnan(c.point));
  EXPECT_DOUBLE_EQ(c.lower, 1.0 + 2.0 * 0.1);
  EXPECT_DOUBLE_EQ(c.upper, 1.0 + 2.0 * 0.9);
  EXPECT_DOUBLE_EQ(c.sd, std::sqrt(2.0));
  EXPECT_EQ(two, (std::vector<double>{1.0, 3.0}));  // sorted in place

  std::vector<double> four{4.0, 1.0, 3.0, 2.0};
  const double alpha = 0.1;
  c = build_ciscalar_from_bootstrap(four, 1.5, alpha);
  const double hl = (alpha / 2) * 3, hu = (1 - alpha / 2) * 3;  // type-7 positions
  EXPECT_EQ(c.point, 1.5);
  EXPECT_DOUBLE_EQ(c.lower, 1.0 + (hl - std::floor(hl)));
  EXPECT_DOUBLE_EQ(c.upper, 3.0 + (hu - std::floor(hu)));
  EXPECT_DOUBLE_EQ(c.sd, std::sqrt(5.0 / 3.0));
}

TEST(RotationStabilityReduce, SkipTestPointsAndDegenerateBaseline) {
  // Dyadic values: the sums and means of equal rows are exact.
  const RotationStabilityWorkerRow good{{0.5, 0.25}, {0.125, 0.375}};
  const RotationStabilityWorkerRow bad{{kNaN, 0.25}, {0.125, 0.375}};
  const RotationStabilityWorkerRow inf_row{{0.5, 0.25}, {0.125, std::numeric_limits<double>::infinity()}};
  auto rows_with = [&](int n_bad) {
    std::vector<RotationStabilityWorkerRow> rows(100, good);
    for (int i = 0; i < n_bad; ++i) rows[static_cast<std::size_t>(99 - i)] = i % 2 ? inf_row : bad;
    return rows;
  };
  struct Case {
    const char* name;
    int n_bad;
    double threshold;
    bool fails;
  };
  const Case cases[] = {
      {"skip rate equals threshold", 2, 0.02, false},
      {"one more failed row", 3, 0.02, true},
      {"every row failed, huge threshold", 100, 5.0, true},
      {"NaN threshold", 60, kNaN, false},
      {"negative threshold, no failure", 0, -0.5, true},
  };
  for (const Case& c : cases) {
    const auto rows = rows_with(c.n_bad);
    ReduceSettings s{.k = 2, .n_boot = 100, .m = 10, .m_rate = 0.7, .level = 0.9, .n_eff = 50,
                     .threshold = c.threshold, .seed = 1, .bootstrap_seed = 2};
    auto r = reduce_variance_ratio(rows, s);
    ASSERT_EQ(!r.has_value(), c.fails) << c.name;
    if (c.fails) {
      ASSERT_EQ(r.error().kind(), Kind::ResamplingDegenerate) << c.name;
      const auto& pl = r.error().payload<ResamplingDegeneratePayload>();
      EXPECT_EQ(pl.skipped, static_cast<std::uint64_t>(c.n_bad)) << c.name;
      EXPECT_EQ(pl.total, 100u);
      EXPECT_EQ(pl.skip_rate, c.n_bad / 100.0);
      EXPECT_TRUE(same_bits(pl.threshold, c.threshold));
    } else {
      EXPECT_EQ(r->n_boot_finite, static_cast<std::uint64_t>(100 - c.n_bad)) << c.name;
      // Every finite row is the same: means are that row, sums left to right.
      EXPECT_EQ(r->variance_unrot_per_axis, (std::vector<double>{0.5, 0.25}));
      EXPECT_EQ(r->variance_rot_per_axis, (std::vector<double>{0.125, 0.375}));
      EXPECT_EQ(r->variance_unrot, 0.75);
      EXPECT_EQ(r->variance_rot, 0.5);
      // The ratio point uses the sums of axis means: rotated 0.125 + 0.375 = 0.5 over unrotated
      // 0.5 + 0.25 = 0.75.
      EXPECT_EQ(r->variance_ratio.point, 0.5 / 0.75);
      EXPECT_EQ(r->variance_ratio_per_axis[1].point, 0.375 / 0.25);
      EXPECT_FALSE(r->degenerate_baseline);
      EXPECT_EQ(r->n_eff, 50);
      EXPECT_EQ(r->method, "varimax");
    }
  }

  // Unrotated distances all zero: no draw, NaN points and intervals.
  const std::vector<RotationStabilityWorkerRow> zero(100, RotationStabilityWorkerRow{{0.0, 0.0}, {0.1, 0.0}});
  // When every unrotated value is zero the baseline is degenerate: every point, bound and sd is
  // NaN even though the rotated values are not zero.
  auto r = reduce_variance_ratio(zero, {.k = 2, .n_boot = 100, .level = 0.95, .threshold = 0.0});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->degenerate_baseline);
  for (const CIScalar& c : {r->variance_ratio, r->variance_ratio_per_axis[0], r->variance_ratio_per_axis[1]}) {
    EXPECT_TRUE(std::isnan(c.point) && std::isnan(c.lower) && std::isnan(c.upper) && std::isnan(c.sd));
  }
}

TEST(RotationStabilityReduce, BootstrapReplaysFromTheBootstrapSeed) {
  std::mt19937_64 g(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<RotationStabilityWorkerRow> rows(120);
  for (auto& r : rows) r = {{u(g), u(g), u(g)}, {u(g), u(g), u(g)}};
  // Row 7 fails, so the finite rows number f = 119 and the draws index only those.
  rows[7].rot[1] = kNaN;  // one failed row, dropped before the draws
  const ReduceSettings s{.k = 3, .n_boot = 120, .level = 0.9, .threshold = 0.5, .bootstrap_seed = 99};
  auto out = reduce_variance_ratio(rows, s);
  ASSERT_TRUE(out.has_value());

  std::vector<const RotationStabilityWorkerRow*> fin;
  for (const auto& r : rows)
    if (!std::isnan(r.rot[1])) fin.push_back(&r);
  const std::uint64_t f = fin.size();
  zarnet::rng::Rng bg = zarnet::rng::child_rng(99);
  std::vector<double> tot;
  std::vector<std::vector<double>> axis(3);
  // 1000 resamples are drawn whatever n_boot is. Each one takes all f indices from the child
  // generator before any sum, then sums each axis left to right over the drawn indices, which
  // matches the reducer bit for bit.
  for (int b = 0; b < 1000; ++b) {
    std::vector<std::uint64_t> idx(f);
    for (auto& i : idx) i = zarnet::rng::index_below(bg, f);
    double mu[3], mr[3];
    for (int a = 0; a < 3; ++a) {
      double su = 0, sr = 0;
      for (auto i : idx) {
        su += fin[i]->unrot[a];
        sr += fin[i]->rot[a];
      }
      mu[a] = su / static_cast<double>(f);
      mr[a] = sr / static_cast<double>(f);
    }
    // rr is the unrotated total and uu the rotated one; a resample whose denominator is not
    // positive is dropped, so tot and axis[a] can hold fewer than 1000 values.
    const double rr = mu[0] + mu[1] + mu[2], uu = mr[0] + mr[1] + mr[2];
    if (rr > 0) tot.push_back(uu / rr);
    for (int a = 0; a < 3; ++a)
      if (mu[a] > 0) axis[a].push_back(mr[a] / mu[a]);
  }
  expect_ci_bits(out->variance_ratio, build_ciscalar_from_bootstrap(tot, out->variance_ratio.point, 1.0 - 0.9));
  for (int a = 0; a < 3; ++a)
    expect_ci_bits(out->variance_ratio_per_axis[a],
                   build_ciscalar_from_bootstrap(axis[a], out->variance_ratio_per_axis[a].point, 1.0 - 0.9));
}

TEST(RotationStability, ArgumentErrorsInOrder) {
  const Data d = make_data(40, 9, 1);
  const Data small = make_data(10, 9, 2);
  const Data tiny = make_data(4, 3, 3);
  VectorXd short_y = d.y.head(39);
  MatrixXd x_nan = d.x;
  x_nan(3, 3) = kNaN;
  VectorXd y_nan = d.y;
  y_nan(0) = kNaN;
  const MatrixXd l2 = MatrixXd::Ones(5, 2);
  MatrixXd l_nan = MatrixXd::Ones(5, 2);
  l_nan(0, 0) = kNaN;
  VectorXd neg_w = VectorXd::Ones(40);
  neg_w(2) = -1.0;

  struct Case {
    const char* name;
    RotationStabilityInputs in;
    RotationStabilityOpts o;
    Kind kind;
    std::string message;  // empty: not compared
  };
  auto o = opts(3);
  auto with = [&](auto f) {
    auto c = o;
    f(c);
    return c;
  };
  auto in = [&](const Data& dd, std::uint64_t k) { return inputs(dd, k); };
  auto in_y = [&](const MatrixXd& x, const VectorXd& y, std::uint64_t k) {
    RotationStabilityInputs i;
    i.x = MatView::of(x);
    i.y = zarnet::as_view(y);
    i.k = k;
    i.args = varimax();
    return i;
  };
  auto in_l = [&](RotationStabilityInputs i, const MatrixXd& l) {
    i.L = MatView::of(l);
    return i;
  };
  auto in_w = [&](RotationStabilityInputs i, const VectorXd& w) {
    i.weights = zarnet::as_view(w);
    return i;
  };
  // Each case carries a later fault that must not be reported first: L columns precede the bad
  // m_rate, m_rate and n_boot precede non-finite X, X precedes y, and a non-finite L precedes the
  // m check. For n = 10 and m_rate 0.7, m = ceil(10^0.7) = ceil(5.01) = 6, below k + 2 = 7 for k =
  // 5; for n = 4 and m_rate 0.9, m = ceil(3.48) = 4, which equals n.
  const std::vector<Case> cases = {
      {"y length", in_y(d.x, short_y, 0), with([](auto& c) { c.n_boot = 1; }), Kind::DimensionMismatch, ""},
      {"k zero", in(d, 0), with([](auto& c) { c.n_boot = 1; }), Kind::InvalidArgument, "k must be >= 1"},
      {"k above p", in(tiny, 4), o, Kind::KExceedsMax, ""},
      {"k one", in(d, 1), o, Kind::InvalidArgument,
       "k=1: rotation indeterminacy diagnostic is meaningless on a 1-D subspace"},
      {"k eight", in(d, 8), o, Kind::InvalidArgument,
       "k>7 (8): signed-permutation enumeration is not tractable for k > 7 (2^k * k! candidates per replicate). "
       "Use k <= 7, or reduce the subspace dimension before calling this function."},
      {"L columns", in_l(in(d, 3), l2), with([](auto& c) { c.m_rate = 2.0; }), Kind::ShapeMismatch,
       "L.ncols=2 but k=3"},
      {"m_rate", in_y(x_nan, d.y, 3), with([](auto& c) { c.m_rate = 0.5; }), Kind::InvalidArgument, ""},
      {"n_boot", in_y(x_nan, d.y, 3), with([](auto& c) { c.n_boot = 99; }), Kind::InvalidArgument,
       "n_boot must be ≥ 100, got 99"},
      {"X before y", in_y(x_nan, y_nan, 3), o, Kind::NonFiniteInput, ""},
      {"y", in_y(d.x, y_nan, 3), o, Kind::NonFiniteInput, ""},
      {"weights", in_w(in(d, 3), neg_w), o, Kind::InvalidWeights, ""},
      {"k = 5 with m = 6", in(small, 5), o, Kind::InvalidArgument,
       "resolved m = 6 (from n=10, m_rate=0.7) is too small for k=5; need m ≥ k+2"},
      {"m = n", in(tiny, 2), with([](auto& c) { c.m_rate = 0.9; }), Kind::InvalidArgument,
       "resolved m = 4 (from n=4, m_rate=0.9) equals n; need m < n"},
      {"reference rotation before m", in_l(in(tiny, 2), l_nan), with([](auto& c) { c.m_rate = 0.9; }),
       Kind::InvalidInput, "L contains non-finite values"},
  };
  for (const Case& c : cases) {
    auto r = pls1_rotation_stability(c.in, c.o);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    if (!c.message.empty()) {
      // The expected strings carry no kind prefix, so text() is compared rather than message().
      EXPECT_EQ(r.error().text(), c.message) << c.name;
    }
  }

  // n = 10, m_rate 0.7: m = 6, enough for k = 4.
  auto r = pls1_rotation_stability(in(small, 4), with([](auto& c) { c.max_skip_rate = 1.0; }));
  // max_skip_rate is 1.0 here so failed subsamples cannot turn this valid call into an error.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->m, 6u);
}

// The worker is called directly with a reference of only k - 1 = 2 columns while k = 3, which
// surfaces as an Internal alignment error rather than a skipped row.
TEST(RotationStability, ShortReferenceIsASolverErrorAndRankDeficiencyDegenerates) {
  const Data d = make_data(50, 6, 4);
  MatrixXd w_ref = MatrixXd::Identity(6, 3).leftCols(2);  // k - 1 columns
  const SubsampleContext ctx{.x = MatView::of(d.x), .y = zarnet::as_view(d.y), .k = 3, .m = 20,
                             .W_ref = MatView::of(w_ref), .W_rot_ref = MatView::of(w_ref), .args = varimax(),
                             .L = std::nullopt, .weights = std::nullopt};
  zarnet::rng::Rng g = zarnet::rng::child_rng(1);
  auto row = run_one_rotation_stability(ctx, g);
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().kind(), Kind::Internal);
  EXPECT_EQ(row.error().text().rfind("procrustes alignment failed: source is 6x3 but target is 6x2", 0), 0u)
      << row.error().message();

  // Rank one X: the reference fit stops after one component and every
  // subsample fails.
  Data rank1 = d;
  // Column j becomes (j + 1) times column 0, making X rank one; every one of the 100 subsamples is
  // then skipped.
  for (int j = 1; j < 6; ++j) rank1.x.col(j) = (j + 1.0) * rank1.x.col(0);
  auto r = pls1_rotation_stability(inputs(rank1, 3), opts(8));
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind(), Kind::ResamplingDegenerate) << r.error().message();
  const auto& pl = r.error().payload<ResamplingDegeneratePayload>();
  EXPECT_EQ(pl.skipped, 100u);
  EXPECT_EQ(pl.total, 100u);
}

// The same seeded call runs under each setting of the sweep and must match the first result field
// by field; max_skip_rate 0.5 lets a few failed subsamples through without an error.
TEST(RotationStability, SeededResultsIgnoreThreadsAndBudget) {
  const Data d = make_data(80, 10, 6);
  auto o = opts(12345);
  o.max_skip_rate = 0.5;
  const auto first = zarnet_test::expect_same_everywhere(
      zarnet_test::Sweep{}, [&] { return pls1_rotation_stability(inputs(d, 3), o); },
      [](const auto& want, const auto& r, const zarnet_test::Setting&) {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        ASSERT_TRUE(want.has_value());
        expect_same_output(*want, *r);
      });
  ASSERT_TRUE(first && first->has_value()) << (first ? first->error().message() : "no run");
  const std::optional<RotationStabilityOutput> ref = **first;
  EXPECT_EQ(ref->seed, 12345u);
  // m = ceil(80^0.7) = ceil(21.49) = 22.
  EXPECT_EQ(ref->m, static_cast<std::uint64_t>(std::ceil(std::pow(80.0, 0.7))));
  EXPECT_EQ(ref->variance_ratio_per_axis.size(), 3u);
  EXPECT_GT(ref->n_boot_finite, 50u);
  EXPECT_LE(ref->variance_ratio.lower, ref->variance_ratio.upper);
  EXPECT_EQ(ref->n_eff, 80.0);
  // Another seed gives other draws.
  auto other = pls1_rotation_stability(inputs(d, 3), opts(1));
  // With its default skip threshold of 0.01 this run may fail, so it is compared only when it
  // succeeds.
  if (other) {
    EXPECT_NE(other->variance_unrot, ref->variance_unrot);
  }
}

// With a shared target L the rotated-to-unrotated ratio point must not exceed 1, allowing 1e-12
// for rounding.
TEST(RotationStability, SharedLGivesRatioAtMostOne) {
  const Data d = make_data(70, 8, 9);
  const MatrixXd l = zarnet_test::gaussian_matrix(12, 3, 3u);
  auto in = inputs(d, 3);
  in.L = MatView::of(l);
  auto o = opts(77);
  o.max_skip_rate = 0.5;
  auto r = pls1_rotation_stability(in, o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_LE(r->variance_ratio.point, 1.0 + 1e-12);
}
