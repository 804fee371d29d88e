// Sequential per-component tests: the stop rule through the test seam, the
// deflation, the method resolution, the draws and the errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/bits.h"
#include "common/data.h"
#include "fit.h"
#include "linalg.h"
#include "rng.h"
#include "sequential.h"
#include "signal_test.h"
#include "standardize.h"

using namespace zarnet;
using zarnet::error::Kind;
using zarnet::sequential::SequenceMethod;
using zarnet::sequential::SequenceOptions;
using zarnet::signal_test::ConfirmatoryInput;
using zarnet::signal_test::ConfirmatoryTestOptions;
using zarnet::signal_test::ConfirmatoryTestOutput;
using zarnet::signal_test::MethodTag;
using zarnet_test::latent_data;
using zarnet_test::LatentData;

namespace {

using zarnet_test::same_bits;

// Serves both as a scripted answer and as the expected p-value of a component that is never
// tested. Expectations are compared with same_bits because NaN never compares equal to itself.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Options for method E with the given seed, alpha and test_all; every other field keeps the
// SequenceOptions default.
SequenceOptions opts_e(std::uint64_t seed, double alpha, bool test_all) {
  SequenceOptions o;
  o.seed = seed;
  o.method = SequenceMethod::E;
  o.alpha = alpha;
  o.test_all = test_all;
  return o;
}

// What the seam saw of one component's test.
struct Seen {
  // Owned copies of what the seam received, taken so they can be inspected after the sequence
  // returns. w stays empty unless the sequence passed weights.
  MatrixXd x;
  VectorXd y;
  std::optional<VectorXd> w;
  ConfirmatoryTestOptions opts;
  std::uint64_t k = 0;
};

// A seam that records every call and answers with the given p-values in turn.
struct Scripted {
  // The i-th call returns answers.at(i), so a call beyond the script throws std::out_of_range
  // rather than reading past the end.
  std::vector<double> answers;
  std::vector<Seen>* seen = nullptr;
  std::size_t* calls = nullptr;
  // The operator is const, yet it records and counts through the pointers. That is why a temporary
  // Scripted handed to the sequence still updates the test's own vector and counter; calls must
  // never be null.
  Result<ConfirmatoryTestOutput> operator()(const ConfirmatoryInput& in, const ConfirmatoryTestOptions& o) const {
    if (seen) {
      Seen s{in.x.to_owned(), as_map(in.y), std::nullopt, o, in.k};
      if (in.weights) s.w = VectorXd(as_map(*in.weights));
      seen->push_back(std::move(s));
    }
    const std::size_t i = (*calls)++;
    ConfirmatoryTestOutput out;
    out.pvalue = answers.at(i);
    out.test_method = o.test_method.name();
    return out;
  }
};

}  // namespace

// Each case scripts the p-values and gives the expected k_star, the reported p-values (NaN where
// untested) and the number of tests. With alpha 0.05, a p below alpha counts, while one at or
// above it stops the sequence unless test_all is set. NaN neither counts nor stops: in {0.01, NaN,
// 0.02} the third component counts, so k_star is 3.
TEST(SequenceStopRule, Table) {
  struct Case {
    const char* name;
    std::vector<double> answers;
    bool test_all;
    std::optional<std::uint64_t> k_star;
    std::vector<double> pvalues;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"stops at the first p >= alpha", {0.01, 0.3, 0.001}, false, 1, {0.01, 0.3, kNaN}, 2},
      {"test_all tests every component", {0.01, 0.3, 0.001}, true, 3, {0.01, 0.3, 0.001}, 3},
      {"NaN first goes on and does not count", {kNaN, 0.3, 0.001}, false, std::nullopt, {kNaN, 0.3, kNaN}, 2},
      {"NaN in between: a later component counts", {0.01, kNaN, 0.02}, false, 3, {0.01, kNaN, 0.02}, 3},
      {"none below alpha", {0.2, 0.01, 0.01}, false, std::nullopt, {0.2, kNaN, kNaN}, 1},
      {"none below alpha, test_all", {0.06, 0.5, 0.05}, true, std::nullopt, {0.06, 0.5, 0.05}, 3},
      {"p equal to alpha stops and does not count", {0.05, 0.01, 0.01}, false, std::nullopt, {0.05, kNaN, kNaN}, 1},
  };
  // One data set serves every case, since the scripted answers ignore the data. Its 30 rows match
  // the n_eff of 30.0 passed below.
  const auto d = latent_data(30, 5, 2, 0.5, 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t calls = 0;
    // The seam stands in for the confirmatory test, so only the stop rule decides how far the
    // three components go.
    const auto r = sequential::run_incremental_sequence(MatView::of(d.x), as_view(d.y), 3, std::nullopt,
                                                        opts_e(7, 0.05, c.test_all), 30.0,
                                                        Scripted{c.answers, nullptr, &calls});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->k_star, c.k_star);
    EXPECT_TRUE(same_bits(r->pvalues, c.pvalues));
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(r->test_method, "e");
    EXPECT_EQ(r->seed, 7u);
    EXPECT_FALSE(r->stable_rank.has_value());
  }
}

// The first test answers 0.001, below alpha, so the sequence goes on. The second returns an error,
// which becomes the call's result with no third test made, hence exactly two calls.
TEST(SequenceStopRule, TestErrorEndsTheCall) {
  const auto d = latent_data(30, 5, 2, 0.5, 12);
  std::size_t calls = 0;
  auto seam = [&](const ConfirmatoryInput&, const ConfirmatoryTestOptions&) -> Result<ConfirmatoryTestOutput> {
    if (calls++ == 1) return Err(ZarnetError::invalid_argument("second test fails"));
    ConfirmatoryTestOutput out;
    out.pvalue = 0.001;
    return out;
  };
  const auto r = sequential::run_incremental_sequence(MatView::of(d.x), as_view(d.y), 3, std::nullopt,
                                                      opts_e(1, 0.05, false), 30.0, seam);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid argument: second test fails");
  EXPECT_EQ(calls, 2u);
}

// The residual data of component D are orthogonal, in the weighted inner
// product, to the scores of the D - 1 component fit on the base data; rows of
// weight 0 keep their base values; every test gets k = 1, the weights and
// the flat options.
TEST(SequenceDeflation, ResidualsAreOrthogonalToEarlierScores) {
  const std::size_t n = 40, p = 7;
  const auto d = latent_data(n, p, 3, 0.3, 21);
  VectorXd raw_w(static_cast<Eigen::Index>(n));
  // The weights cycle 0.5, 0.9, 1.3, 1.7, 2.1 by i mod 5. Rows 3 and 17 get weight 0 and are
  // checked at the end.
  for (std::size_t i = 0; i < n; ++i) raw_w[static_cast<Eigen::Index>(i)] = 0.5 + static_cast<double>(i % 5) * 0.4;
  raw_w[3] = 0.0;
  raw_w[17] = 0.0;
  // Yields the normalized weights and n_eff for the weighted pass; the unweighted pass uses n
  // itself as n_eff.
  const auto nw = fit::validate_weights_for_k(as_view(raw_w), n, 3);
  ASSERT_TRUE(nw.has_value());
  ASSERT_TRUE(nw->weights.has_value());

  for (const bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "weighted" : "unweighted");
    const std::optional<VecView> w = weighted ? std::optional<VecView>(as_view(*nw->weights)) : std::nullopt;
    const double n_eff = weighted ? nw->n_eff : static_cast<double>(n);
    std::vector<Seen> seen;
    std::size_t calls = 0;
    // Four answers of 0.5, all above alpha, together with test_all make every component tested.
    // Clearing keep means no selection applies to the deflating fits.
    SequenceOptions o = opts_e(3, 0.05, true);
    o.keep = std::nullopt;
    ASSERT_TRUE(sequential::run_incremental_sequence(MatView::of(d.x), as_view(d.y), 4, w, o, n_eff,
                                                     Scripted{{0.5, 0.5, 0.5, 0.5}, &seen, &calls})
                    .has_value());
    ASSERT_EQ(seen.size(), 4u);

    // Component 1 is tested on the standardized data themselves, standardized with the same
    // weights.
    const MatrixXd x0 = linalg::standardize_weighted(MatView::of(d.x), w).values;
    const VectorXd y0 = linalg::standardize1_weighted(as_view(d.y), w).values;
    EXPECT_EQ(seen[0].x, x0);
    EXPECT_EQ(seen[0].y, y0);
    // sw holds the square roots of the weights (ones when unweighted), the scaling under which the
    // residuals are checked against the scores.
    VectorXd sw = VectorXd::Ones(static_cast<Eigen::Index>(n));
    if (weighted) sw = nw->weights->cwiseSqrt();

    // Index dd is component dd + 1, whose data were deflated by a fit of dd components. For
    // example, dd = 2 checks component 3 against two score columns.
    for (std::size_t dd = 1; dd < 4; ++dd) {
      SCOPED_TRACE("component " + std::to_string(dd + 1));
      const Seen& s = seen[dd];
      // Every test gets k = 1, the weights exactly when the sequence has them, and fixed options:
      // no ci, max_skip_rate 0.01, pre-standardized data and method E.
      EXPECT_EQ(s.k, 1u);
      EXPECT_EQ(s.w.has_value(), weighted);
      EXPECT_FALSE(s.opts.ci);
      EXPECT_EQ(s.opts.max_skip_rate, 0.01);
      EXPECT_TRUE(s.opts.pre_standardized);
      EXPECT_EQ(s.opts.test_method.tag, MethodTag::E);
      // The reference fit runs on the already standardized x0 and y0, so it must not standardize
      // again. k_used must equal dd so that all dd scores enter the check.
      fit::FitOpts fo;
      fo.pre_standardized = true;
      const auto m = fit::pls1_fit_impl(MatView::of(x0), as_view(y0), dd, w, fo);
      ASSERT_TRUE(m.has_value());
      ASSERT_EQ(m->k_used, dd);
      // These are the weighted inner products of the scores with every residual column and with
      // the residual y; each must vanish to within 1e-10.
      const MatrixXd tx = m->T.transpose() * sw.asDiagonal() * s.x;
      const VectorXd ty = m->T.transpose() * sw.asDiagonal() * s.y;
      EXPECT_LT(tx.cwiseAbs().maxCoeff(), 1e-10);
      EXPECT_LT(ty.cwiseAbs().maxCoeff(), 1e-10);
      // Something was removed.
      EXPECT_GT((s.x - x0).cwiseAbs().maxCoeff(), 1e-3);
      // Rows of weight 0 keep their base values exactly, in X and in y.
      if (weighted) {
        for (const Eigen::Index i : {3, 17}) {
          EXPECT_EQ(s.x.row(i), x0.row(i));
          EXPECT_EQ(s.y[i], y0[i]);
        }
      }
    }
  }
}

// Pre-standardized data are neither standardized nor scaled by the weights;
// the weights still reach the fits and tests.
TEST(SequenceDeflation, PreStandardizedBaseIsTheDataItself) {
  const std::size_t n = 30, p = 5;
  const auto d = latent_data(n, p, 2, 0.5, 23);
  const RowMatrixXd xr = d.x;  // a row-major X is copied column by column
  VectorXd w = VectorXd::Constant(static_cast<Eigen::Index>(n), 1.0);
  w[0] = 2.0;
  // Row 1 has weight 0, so component 2's data must leave it untouched.
  w[1] = 0.0;
  const auto nw = fit::validate_weights_for_k(as_view(w), n, 2);
  ASSERT_TRUE(nw.has_value());
  std::vector<Seen> seen;
  std::size_t calls = 0;
  SequenceOptions o = opts_e(3, 0.05, true);
  o.pre_standardized = true;
  ASSERT_TRUE(sequential::run_incremental_sequence(MatView::of(xr), as_view(d.y), 2, as_view(*nw->weights), o,
                                                   nw->n_eff, Scripted{{0.5, 0.5}, &seen, &calls})
                  .has_value());
  ASSERT_EQ(seen.size(), 2u);
  // Equality with the column-major d.x shows the row-major input was only copied, neither
  // standardized nor scaled by the weights.
  EXPECT_EQ(seen[0].x, d.x);
  EXPECT_EQ(seen[0].y, d.y);
  ASSERT_TRUE(seen[0].w.has_value());
  EXPECT_EQ(*seen[0].w, *nw->weights);
  EXPECT_EQ(seen[1].x.row(1), d.x.row(1));
}

// Component D's test seed is the root generator's draw 2D, and its p-value is
// the confirmatory test's on its own residual data with that seed.
TEST(SequenceSeeds, ComponentSeedIsTheSecondDrawOfItsPair) {
  const std::size_t n = 40, p = 6;
  const auto d = latent_data(n, p, 2, 0.5, 31);
  SequenceOptions o;
  o.seed = 99;
  o.method = SequenceMethod::SplitExact;
  o.settings = {49, 4};
  o.alpha = 0.05;
  o.test_all = true;
  // Without a seam argument the sequence runs the real confirmatory test; its p-values are the
  // reference for everything below.
  const auto prod = sequential::run_incremental_sequence(MatView::of(d.x), as_view(d.y), 3, std::nullopt, o, 40.0);
  ASSERT_TRUE(prod.has_value()) << prod.error().message();
  EXPECT_EQ(prod->test_method, "split_exact");

  std::vector<Seen> seen;
  // The recording seam calls the same confirmatory_test_impl. Bit-identical p-values therefore
  // show the seam receives exactly the inputs the direct run uses.
  auto recording = [&](const ConfirmatoryInput& in, const ConfirmatoryTestOptions& to) {
    seen.push_back(Seen{in.x.to_owned(), as_map(in.y), std::nullopt, to, in.k});
    return signal_test::confirmatory_test_impl(in, to, true);
  };
  const auto via_seam =
      sequential::run_incremental_sequence(MatView::of(d.x), as_view(d.y), 3, std::nullopt, o, 40.0, recording);
  ASSERT_TRUE(via_seam.has_value());
  EXPECT_TRUE(same_bits(prod->pvalues, via_seam->pvalues));
  ASSERT_EQ(seen.size(), 3u);

  // This replays the root generator from seed 99. For each component the first draw of its pair is
  // skipped and the second becomes its seed, so components 1, 2 and 3 take draws 2, 4 and 6.
  auto root = rng::resolve_seed(99);
  ASSERT_TRUE(root.has_value());
  for (std::size_t dd = 0; dd < 3; ++dd) {
    SCOPED_TRACE("component " + std::to_string(dd + 1));
    (void)root->rng.next_u64();
    const std::uint64_t want = root->rng.next_u64();
    EXPECT_EQ(seen[dd].opts.seed, want);
    // Rerunning the test alone on the recorded residual data, with that seed and k = 1, must
    // reproduce the sequence's p-value bit for bit.
    ConfirmatoryTestOptions to = seen[dd].opts;
    to.seed = want;
    const auto alone = signal_test::confirmatory_test_impl(
        ConfirmatoryInput{MatView::of(seen[dd].x), as_view(seen[dd].y), 1, std::nullopt}, to, true);
    ASSERT_TRUE(alone.has_value());
    EXPECT_TRUE(same_bits(alone->pvalue, prod->pvalues[dd]));
    EXPECT_EQ(alone->test_method, "split_exact");
  }

  // Component 1 independently of the seam: the standardized data.
  auto again = rng::resolve_seed(99);
  (void)again->rng.next_u64();
  // The options are rebuilt by hand as the sequence sets them, so component 1 is reproduced
  // without anything the seam recorded.
  ConfirmatoryTestOptions to;
  to.seed = again->rng.next_u64();
  to.test_method = signal_test::TestMethod::split_exact(49, 4);
  to.max_skip_rate = 0.01;
  to.pre_standardized = true;
  const MatrixXd x0 = linalg::standardize_weighted(MatView::of(d.x), std::nullopt).values;
  const VectorXd y0 = linalg::standardize1_weighted(as_view(d.y), std::nullopt).values;
  const auto first =
      signal_test::confirmatory_test_impl(ConfirmatoryInput{MatView::of(x0), as_view(y0), 1, std::nullopt}, to, true);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(same_bits(first->pvalue, prod->pvalues[0]));
}

// The method each test runs, by request and data.
TEST(SequenceResolution, Table) {
  // n_eff is passed as the row count below, so few_rows gives n_eff 30, under 250, while small_p
  // has p = 4, under 5.
  const auto small_p = latent_data(300, 4, 1, 1.0, 41);
  const auto wide_enough = zarnet_test::noise_data(300, 10, 42);
  const auto few_rows = latent_data(30, 10, 1, 1.0, 43);
  struct Case {
    const char* name;
    const LatentData* data;
    SequenceMethod method;
    bool force;
    std::optional<std::uint64_t> keep;
    SequenceMethod want;
    signal_test::TestMethod want_test;
    bool stable_rank;
  };
  using TM = signal_test::TestMethod;
  // Under auto, split_exact is chosen when p < 5 or n_eff < 250; otherwise auto consults the
  // split_nb gate. A requested split_nb whose gate fires becomes split_exact(1000, 77), while
  // force keeps split_nb with its flag set. raw_perm takes 5 in place of the second setting. A
  // stable rank is expected exactly in the cases that reach the gate.
  const std::vector<Case> cases = {
      {"auto with p < 5", &small_p, SequenceMethod::Auto, false, std::nullopt, SequenceMethod::SplitExact,
       TM::split_exact(77, 6), false},
      {"auto with n_eff < 250", &few_rows, SequenceMethod::Auto, false, std::nullopt, SequenceMethod::SplitExact,
       TM::split_exact(77, 6), false},
      {"auto where the gate passes", &wide_enough, SequenceMethod::Auto, false, std::nullopt,
       SequenceMethod::SplitNb, TM::split_nb(6, false), true},
      {"split_nb whose gate fires", &small_p, SequenceMethod::SplitNb, false, std::nullopt,
       SequenceMethod::SplitExact, TM::split_exact(1000, 77), true},
      {"split_nb forced", &small_p, SequenceMethod::SplitNb, true, std::nullopt, SequenceMethod::SplitNb,
       TM::split_nb(77, true), true},
      {"split_nb whose gate passes", &wide_enough, SequenceMethod::SplitNb, false, std::nullopt,
       SequenceMethod::SplitNb, TM::split_nb(77, false), true},
      {"raw_perm", &small_p, SequenceMethod::RawPerm, false, std::nullopt, SequenceMethod::RawPerm,
       TM::raw_perm(77, 5), false},
      {"split_exact", &small_p, SequenceMethod::SplitExact, false, std::nullopt, SequenceMethod::SplitExact,
       TM::split_exact(77, 6), false},
      {"e", &small_p, SequenceMethod::E, false, std::nullopt, SequenceMethod::E, TM::e(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceOptions o;
    o.method = c.method;
    o.force = c.force;
    o.keep = c.keep;
    // The two settings differ, so the expectations show which setting lands in which argument, for
    // example split_nb(6, false) under auto against split_nb(77, false) on request.
    o.settings = {77, 6};
    const auto r = sequential::resolve_sequence_method(MatView::of(c.data->x), std::nullopt, o,
                                                       static_cast<double>(c.data->x.rows()));
    EXPECT_EQ(r.method, c.want);
    EXPECT_EQ(r.test, c.want_test);
    EXPECT_EQ(r.stable_rank.has_value(), c.stable_rank);
  }
}

// auto with p > 100 n: split_exact without the gate unless there is a keep,
// in which case the gate decides and reports its stable rank.
TEST(SequenceResolution, AutoOnVeryWideData) {
  // With n = 250, p = 25001 is the smallest width above 100 n; the matrix holds about 6.25 million
  // doubles.
  const std::size_t n = 250, p = 100 * n + 1;
  const MatrixXd x = zarnet_test::gaussian_matrix(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p), 5u);
  SequenceOptions o;
  o.method = SequenceMethod::Auto;
  o.settings = {50, 8};
  const auto no_keep = sequential::resolve_sequence_method(MatView::of(x), std::nullopt, o, 250.0);
  EXPECT_EQ(no_keep.method, SequenceMethod::SplitExact);
  EXPECT_EQ(no_keep.test, signal_test::TestMethod::split_exact(50, 8));
  EXPECT_FALSE(no_keep.stable_rank.has_value());
  // With a keep, auto consults the gate. Its decision and stable rank are compared with
  // resolve_split_nb called directly, unforced, at the same n_eff of 250.
  o.keep = 10;
  const auto with_keep = sequential::resolve_sequence_method(MatView::of(x), std::nullopt, o, 250.0);
  ASSERT_TRUE(with_keep.stable_rank.has_value());
  const auto gate = signal_test::resolve_split_nb(MatView::of(x), std::nullopt, false, 250.0);
  EXPECT_EQ(with_keep.method, gate.fires ? SequenceMethod::SplitExact : SequenceMethod::SplitNb);
  EXPECT_EQ(*with_keep.stable_rank, gate.stable_rank);
}

// The checks must run before any test, so a failing case makes no seam call. In a passing case the
// single answer 0.5 stops the sequence after component 1, yet k_max p-values are still reported.
TEST(SequenceErrors, ChecksBeforeAnyTest) {
  const auto d5 = latent_data(5, 4, 1, 1.0, 51);
  const auto d6 = latent_data(6, 4, 1, 1.0, 52);
  struct Case {
    const char* name;
    const LatentData* data;
    std::uint64_t k_max;
    SequenceMethod method;
    std::optional<std::string> error;
  };
  // The first case breaks two rules at once, k_max 5 above p = 4 and raw_perm with n = 5, and
  // expects the k error, so that check comes first. n = 6 is the smallest n raw_perm accepts.
  const std::vector<Case> cases = {
      {"k_max above p before raw_perm's n", &d5, 5, SequenceMethod::RawPerm, "k=5 exceeds maximum 4"},
      {"raw_perm with n = 5", &d5, 1, SequenceMethod::RawPerm,
       "invalid argument: test_method='raw_perm' uses 5-fold CV and needs n > 5 (got n=5): with n_folds >= n "
       "every validation fold is a single row, so the pooled CV R² is undefined"},
      {"raw_perm with n = 6 runs", &d6, 1, SequenceMethod::RawPerm, std::nullopt},
      {"k_max = p runs", &d5, 4, SequenceMethod::E, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Seen> seen;
    std::size_t calls = 0;
    SequenceOptions o = opts_e(1, 0.05, false);
    o.method = c.method;
    // With settings {10, 0}, raw_perm still resolves to raw_perm(10, 5), so its fold count is not
    // taken from the second setting.
    o.settings = {10, 0};
    const auto r = sequential::run_incremental_sequence(MatView::of(c.data->x), as_view(c.data->y), c.k_max,
                                                        std::nullopt, o, static_cast<double>(c.data->x.rows()),
                                                        Scripted{{0.5}, &seen, &calls});
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), *c.error);
      EXPECT_EQ(calls, 0u);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(r->pvalues.size(), c.k_max);
      if (c.method == SequenceMethod::RawPerm) {
        EXPECT_EQ(seen[0].opts.test_method, signal_test::TestMethod::raw_perm(10, 5));
      }
    }
  }
}

// A fit that stops before D - 1 components deflates by the components it
// has: on rank-one X the data of components 2 and 3 are the same; with no
// component, the base data themselves.
TEST(SequenceDeflation, EarlyStopDeflatesByTheComponentsFound) {
  const std::size_t n = 30, p = 4;
  auto d = latent_data(n, p, 1, 0.0, 61, 0.5);
  std::vector<Seen> seen;
  std::size_t calls = 0;
  ASSERT_TRUE(sequential::run_incremental_sequence(MatView::of(d.x), as_view(d.y), 3, std::nullopt,
                                                   opts_e(5, 0.05, true), 30.0,
                                                   Scripted{{0.5, 0.5, 0.5}, &seen, &calls})
                  .has_value());
  ASSERT_EQ(seen.size(), 3u);
  const MatrixXd x0 = linalg::standardize_weighted(MatView::of(d.x), std::nullopt).values;
  fit::FitOpts fo;
  fo.pre_standardized = true;
  // A two-component fit of the base data stops after one component, since seen[0].y is the
  // standardized y. Components 2 and 3 are therefore both deflated by that single score and see
  // identical data.
  const auto two = fit::pls1_fit_impl(MatView::of(x0), as_view(seen[0].y), 2, std::nullopt, fo);
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->k_used, 1u);
  EXPECT_EQ(seen[2].x, seen[1].x);
  EXPECT_EQ(seen[2].y, seen[1].y);
  // That single component removes all of X, leaving component 2's X zero to within 1e-10.
  EXPECT_LT(seen[1].x.cwiseAbs().maxCoeff(), 1e-10);

  // A fit with no component at all (y carries nothing): every component is
  // tested on the base data, unchanged.
  const VectorXd zero_y = VectorXd::Zero(static_cast<Eigen::Index>(n));
  // Passing x0 as pre-standardized keeps the base data exactly x0, which the loop below compares
  // against.
  SequenceOptions pre = opts_e(5, 0.05, true);
  pre.pre_standardized = true;
  seen.clear();
  calls = 0;
  ASSERT_TRUE(sequential::run_incremental_sequence(MatView::of(x0), as_view(zero_y), 3, std::nullopt, pre, 30.0,
                                                   Scripted{{0.5, 0.5, 0.5}, &seen, &calls})
                  .has_value());
  ASSERT_EQ(seen.size(), 3u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.x, x0);
    EXPECT_EQ(s.y, zero_y);
  }
}
