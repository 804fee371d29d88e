// The PLS3 confirmatory test's driver: check order, method resolution, the
// split_exact route choice, the draws from the root generator, the p-value
// of the z-bars, and the routes each option takes (reproduced from the same
// draws).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/signal_fixtures.h"
#include "dual_route.h"
#include "pls3_signal_test.h"
#include "pls3_signal_test/split_nb.h"
#include "pls3_split.h"
#include "resample_stats.h"
#include "rng.h"
#include "splits.h"

using namespace zarnet;
using namespace zarnet::pls3_signal_test;
using Eigen::MatrixXd;
using signal_test::MethodTag;
using signal_test::TestMethod;
using pls3_split::PrimalColumnOpts;
using pls3_split::pls3_split_zbars_columns_primal;

namespace {

// NaN and infinity fixtures trip the non-finite-input check and stand for failed or infinite
// z-bars in the p-value cases.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// X (n x p) Gaussian; Y (n x q) Gaussian with column 0 tied to x_0.
struct Data {
  MatrixXd x, y;
};
// X is drawn from seed and Y from seed + 1, so the two draws differ. signal scales how strongly Y
// column 0 follows X column 0, and signal = 0.0 leaves them unrelated (the Nspace test then adds
// its own shared factor).
Data related(std::size_t n, std::size_t p, std::size_t q, std::uint32_t seed, double signal = 1.0) {
  Data d{zarnet_test::gaussian(n, p, seed), zarnet_test::gaussian(n, q, seed + 1)};
  d.y.col(0) += signal * d.x.col(0);
  return d;
}

// Only seed, method, max_iter and tol are set, so keep_x and keep_y keep their defaults, which the
// route tests below treat as the dense side.
Pls3ConfirmatoryTestOptions options(TestMethod m, std::uint64_t seed = 1) {
  Pls3ConfirmatoryTestOptions o;
  o.seed = seed;
  o.test_method = m;
  // max_iter 100 and tol 1e-8 match the {100, 1e-8} that the Nspace test passes to the dual route,
  // so both computations run with the same settings.
  o.max_iter = 100;
  o.tol = 1e-8;
  return o;
}

// A run of the test on variations of one small, valid problem.
struct Call {
  // The baseline has 40 rows, 6 X columns and 3 Y columns, with k = 1 and split_exact(9, 3), and
  // it passes every check. Each case edits it to plant up to two faults.
  Data d = related(40, 6, 3, 11);
  std::uint64_t k = 1;
  Pls3ConfirmatoryTestOptions o = options(TestMethod::split_exact(9, 3));
  // run is const and only hands out views, so CheckOrderWithTwoFaults can compare the matrices
  // before and after to see whether the callee wrote through them.
  Result<signal_test::ConfirmatoryTestOutput> run() const {
    return pls3_confirmatory_test(MatView::of(d.x), MatView::of(d.y), k, o);
  }
};

// Reduces a result to one comparable string: "ok" on success, otherwise the error message. This
// lets one table hold both outcomes.
std::string text_of(const Result<signal_test::ConfirmatoryTestOutput>& r) {
  if (r) return "ok";
  return r.error().message();
}

// The full refusal text for k = 2, which the test compares character for character.
const char* kLongK =
    "invalid argument: pls3_confirmatory_test supports k = 1 only (got k=2): above LV1 neither the component "
    "ordering nor the individual directions need survive to the test half when singular values are close, and "
    "whether the statistic is per-component or subspace-level is undecided";

// All three unsupported methods share one message that differs only in the quoted name, so this
// builds it from the name.
std::string method_refusal(const char* name) {
  return std::string("invalid argument: pls3_confirmatory_test supports test_method='split_exact', 'split_nb' or "
                     "'auto' (got '") +
         name +
         "'): 'raw_perm' needs a CV statistic PLS3 does not have (there is no pls3_predict); 'score' is not "
         "implemented (its symmetric analog, an RV-type test on ‖X'Y‖_F², tests a different estimand); 'e' needs "
         "a generative model that symmetric cross-decomposition does not supply";
}

// The splits and permutations a seed gives, drawn as the test draws them.
struct Draws {
  // One entry per split; these are drawn first, straight from the root generator.
  std::vector<signal_test::SplitIdx> splits;
  // One permutation of the n rows per child seed. This is empty when n_perm is 0, as in the
  // split_nb test.
  std::vector<std::vector<std::size_t>> perms;
};
// Follows the driver's order: splits from g first, then n_perm child seeds from g, each expanded
// into its own generator and permutation. The argument 1 is k. Swapping the two steps would yield
// different splits and permutations, and the equality checks below would fail.
Draws draws_of(std::uint64_t seed, std::uint64_t n, std::uint64_t n_splits, std::uint64_t n_perm) {
  rng::Rng g(seed);
  Draws d;
  d.splits = *splits::draw_splits(n, 1, n_splits, g);
  for (const std::uint64_t s : rng::child_seeds(g, n_perm)) {
    rng::Rng r = rng::child_rng(s);
    d.perms.push_back(rng::permutation(n, r));
  }
  return d;
}

}  // namespace

// Each case plants two faults (or, in one case, none), so the expected message shows which check
// the driver runs first.
TEST(Pls3Driver, CheckOrderWithTwoFaults) {
  struct Case {
    const char* name;
    void (*setup)(Call&);
    std::string want;
  };
  // The order the cases pin down: row mismatch, non-finite values, k, empty Y or X, keep_x,
  // max_iter and tol, method name, method counts, and finally n against the split minimum.
  const std::vector<Case> cases = {
      {"Y rows before non-finite X",
       [](Call& c) {
         // 39 Y rows against 40 X rows, so the mismatch must win over the NaN planted in X.
         c.d.y = MatrixXd::Ones(39, 3);
         c.d.x(0, 0) = kNaN;
       },
       "dimension mismatch: X has shape (40, 6), y has length 39"},
      {"non-finite X before k",
       [](Call& c) {
         c.d.x(2, 3) = kInf;
         c.k = 0;
       },
       "non-finite values in input"},
      {"non-finite Y before k",
       [](Call& c) {
         c.d.y(5, 2) = kNaN;
         c.k = 2;
       },
       "non-finite values in input"},
      {"k = 0 before q = 0",
       [](Call& c) {
         c.k = 0;
         c.d.y.resize(40, 0);
       },
       "invalid argument: k must be >= 1"},
      {"k = 2 before q = 0",
       [](Call& c) {
         c.k = 2;
         c.d.y.resize(40, 0);
       },
       kLongK},
      {"q = 0 before keep",
       [](Call& c) {
         // Empty Y is reported as "k=1 exceeds maximum 0" even though keep_x = 0 is also planted.
         c.d.y.resize(40, 0);
         c.o.keep_x = 0;
       },
       "k=1 exceeds maximum 0"},
      {"p = 0 before the method",
       [](Call& c) {
         c.d.x.resize(40, 0);
         c.o.test_method = TestMethod::score();
       },
       "k=1 exceeds maximum 0"},
      {"keep_x before the method",
       [](Call& c) {
         c.o.keep_x = 7;
         c.o.test_method = TestMethod::raw_perm(10, 5);
       },
       "invalid argument: keep_x=7 exceeds n_features=6"},
      {"max_iter read as max_iter",
       [](Call& c) {
         // keep_y = 2 of 3 columns selects fewer than all, which is what makes max_iter subject to
         // the check.
         c.o.keep_y = 2;
         c.o.max_iter = 0;
         c.o.tol = 1e-8;
       },
       "invalid argument: max_iter must be >= 1 when keep_x or keep_y selects fewer than all columns (max_iter=0 "
       "would skip selection entirely)"},
      {"tol read as tol, before the method",
       [](Call& c) {
         // keep_x = 5 of 6 columns makes tol subject to the check; the NaN fails there before the
         // unsupported method e is ever examined.
         c.o.keep_x = 5;
         c.o.tol = kNaN;
         c.o.test_method = TestMethod::e();
       },
       "invalid argument: tol must be finite and >= 0 when keep_x or keep_y selects fewer than all columns (got "
       "tol=NaN)"},
      {"raw_perm before its counts", [](Call& c) { c.o.test_method = TestMethod::raw_perm(0, 1); },
       method_refusal("raw_perm")},
      {"score", [](Call& c) { c.o.test_method = TestMethod::score(); }, method_refusal("score")},
      {"e", [](Call& c) { c.o.test_method = TestMethod::e(); }, method_refusal("e")},
      {"split_exact n_splits before n_perm", [](Call& c) { c.o.test_method = TestMethod::split_exact(0, 1); },
       "invalid argument: n_splits must be ≥ 2, got 1"},
      {"auto n_perm", [](Call& c) { c.o.test_method = TestMethod::auto_(0, 2); },
       "invalid argument: n_perm must be ≥ 1, got 0"},
      {"split_nb never reads n_perm", [](Call& c) { c.o.test_method = TestMethod::split_nb(2, true); }, "ok"},
      {"split_nb n_splits", [](Call& c) { c.o.test_method = TestMethod::split_nb(1, false); },
       "invalid argument: n_splits must be ≥ 2, got 1"},
      {"n = 5 passes the checks and fails at the splits",
       [](Call& c) {
         // Five rows keep every earlier check satisfied; only the n ≥ k+5 rule, which needs 6 rows
         // at k = 1, fails.
         c.d.x.conservativeResize(5, 3);
         c.d.y.conservativeResize(5, 2);
       },
       "invalid argument: n=5 too small for k=1 under split methods (need n ≥ k+5)"},
  };
  // Byte equality (NaN fixtures included); an empty matrix has no data pointer.
  auto same_bytes = [](const MatrixXd& a, const MatrixXd& b) {
    // memcmp is used instead of == because NaN never equals itself; sizes are compared first, and
    // memcmp is skipped for empty matrices.
    return a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0);
  };
  for (const Case& c : cases) {
    // A fresh Call per case, so faults planted by one case never carry into the next.
    Call call;
    c.setup(call);
    // The copy is taken after setup, so the byte check covers the faulty inputs the case built.
    const Data before = call.d;
    EXPECT_EQ(text_of(call.run()), c.want) << c.name;
    // The caller's arrays are never written, whichever check fails.
    EXPECT_TRUE(same_bytes(before.x, call.d.x)) << c.name;
    EXPECT_TRUE(same_bytes(before.y, call.d.y)) << c.name;
  }
  // Empty Y alone must also report the KExceedsMax kind, not just the matching text.
  Call none;
  none.d.y.resize(40, 0);
  const auto r = none.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::KExceedsMax);
}

TEST(Pls3Driver, SplitExactRouteTable) {
  struct Case {
    std::uint64_t n, p, q, n_perm;
    bool sparse_x;
    Pls3SplitExactRoute want;
  };
  using R = Pls3SplitExactRoute;
  // The maximum count pushes w = (n_perm + 1) q past 64 bits, so these cases exercise the
  // saturating arithmetic.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // n_train = 50 at n = 100; w = (n_perm + 1) q.
  const std::vector<Case> cases = {
      {100, 5000, 3, 99, false, R::Nspace},   // w = 300: 1.5e6 > 2.65e5
      {100, 5000, 3, 99, true, R::Primal},    // sparse X side
      {100, 50, 3, 99, false, R::Primal},     // 300 * 50 = 15000 > 350 * 50 = 17500 fails
      {100, 51, 1, 49, false, R::Primal},     // w = 50: 2550 > 101 * 50 = 5050 fails
      {100, 60, 2, 99, false, R::Primal},     // w = 200: 12000 > 260 * 50 = 13000 fails
      {100, 75, 1, 149, false, R::Primal},    // w = 150: 11250 > 225 * 50 = 11250 fails (strict)
      {100, 76, 1, 149, false, R::Nspace},    // 11400 > 11300
      {8000, 1000000, 5, 999, false, R::Nspace},   // n_train 4000: the largest allowed
      {8002, 1000000, 5, 999, false, R::Primal},   // n_train 4001
      {7, 1000, 2, 99, false, R::Nspace},     // n < 8: n_train 3 = min(3, 4)
      {5, 1000, 2, 99, false, R::Nspace},     // n_train = min(3, 2) = 2
      {3, 1000, 2, 99, false, R::Primal},     // n_train 0
      {2, 1000, 2, 99, false, R::Primal},     // below 3 rows: 0
      {100, 100, kMax, kMax, false, R::Nspace},  // w saturates: 1.8e19 * 100 > (100 + 1.8e19) * 50
      {100, 50, kMax, 0, false, R::Primal},      // saturated w, p = n_train: p + w rounds to w, equal
  };
  // The route choice depends only on the sizes and the sparsity flag, so no data is built.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(pls3_split_exact_route(c.n, c.p, c.q, c.n_perm, c.sparse_x), c.want) << "case " << i;
  }
}

// resolve_pls3_method returns the chosen method plus a stable rank when it computed one; an empty
// stable_rank means the gate was not consulted.
TEST(Pls3Driver, MethodResolution) {
  // Low rank: five copies of one column (the gate fires below stable rank 3).
  const MatrixXd x30 = zarnet_test::gaussian(30, 5, 3);
  MatrixXd low(30, 5);
  // Column j is (j+1) times column 0 plus 1e-6 noise, so the five columns are nearly collinear and
  // the stable rank falls below 3.
  for (int j = 0; j < 5; ++j) low.col(j) = (j + 1) * x30.col(0) + 1e-6 * x30.col(j);
  const MatrixXd x260 = zarnet_test::gaussian(260, 8, 4);

  // The gate fires on split_nb(7, false) and falls back to split_exact with 1000 permutations and
  // the same 7 splits.
  auto r = resolve_pls3_method(MatView::of(low), TestMethod::split_nb(7, false));
  EXPECT_EQ(r.method, TestMethod::split_exact(1000, 7));
  ASSERT_TRUE(r.stable_rank);
  EXPECT_LT(*r.stable_rank, 3.0);
  // With the flag set to true, split_nb is kept even though the gate fires, and the stable rank is
  // still reported.
  r = resolve_pls3_method(MatView::of(low), TestMethod::split_nb(7, true));
  EXPECT_EQ(r.method, TestMethod::split_nb(7, true));
  EXPECT_TRUE(r.stable_rank);
  // auto: n < 250 runs split_exact without consulting the gate.
  r = resolve_pls3_method(MatView::of(x30), TestMethod::auto_(19, 4));
  EXPECT_EQ(r.method, TestMethod::split_exact(19, 4));
  EXPECT_FALSE(r.stable_rank);
  // auto, n >= 250 and a healthy gate: split_nb with auto's n_splits.
  r = resolve_pls3_method(MatView::of(x260), TestMethod::auto_(19, 4));
  EXPECT_EQ(r.method, TestMethod::split_nb(4, false));
  EXPECT_TRUE(r.stable_rank);
  // p < 5 keeps split_exact even with n >= 250.
  const MatrixXd x260p4 = x260.leftCols(4);
  r = resolve_pls3_method(MatView::of(x260p4), TestMethod::auto_(19, 4));
  EXPECT_EQ(r.method, TestMethod::split_exact(19, 4));
  EXPECT_FALSE(r.stable_rank);
  // p > 100 n does not send k = 1 to split_exact here (the PLS1 shortcut).
  const MatrixXd wide = zarnet_test::gaussian(250, 25001, 5);
  r = resolve_pls3_method(MatView::of(wide), TestMethod::auto_(19, 4));
  EXPECT_EQ(r.method, TestMethod::split_nb(4, false));
  EXPECT_TRUE(r.stable_rank);
}

TEST(Pls3Driver, PvalueOfZbars) {
  struct Case {
    std::vector<double> zbars;
    double pvalue, statistic;
  };
  // Worked case: the observation is 0.5, and among 0.1, 0.6, 0.5 and -0.2 two are at or above it,
  // so p = (1 + 2)/5. In the second case NaN and infinity take those two places. An infinite
  // observation also gets p = 1 while its statistic is tanh(∞) = 1.
  const std::vector<Case> cases = {
      {{0.5, 0.1, 0.6, 0.5, -0.2}, 3.0 / 5.0, std::tanh(0.5)},  // ties count against the observation
      {{0.5, 0.1, kNaN, kInf, -0.2}, 3.0 / 5.0, std::tanh(0.5)},  // failed permutations count too
      {{0.5}, 1.0, std::tanh(0.5)},
      {{kNaN, 0.1, 0.2}, 1.0, kNaN},  // a failed observation never earns a small p
      {{kNaN, kNaN, kNaN}, 1.0, kNaN},
      {{kInf, 0.1}, 1.0, 1.0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto r = split_exact_from_zbars(cases[i].zbars);
    EXPECT_EQ(r.pvalue, cases[i].pvalue) << i;
    // A NaN expectation needs isnan, since EXPECT_EQ on NaN always fails.
    if (std::isnan(cases[i].statistic)) {
      EXPECT_TRUE(std::isnan(r.statistic)) << i;
    } else {
      EXPECT_EQ(r.statistic, cases[i].statistic) << i;
    }
    // A result built from z-bars alone never carries rho_hat.
    EXPECT_FALSE(r.rho_hat) << i;
  }
}

TEST(Pls3Driver, DrawsFromTheRootGenerator) {
  const Data d = related(30, 5, 3, 21);
  for (const TestMethod m : {TestMethod::split_exact(17, 6), TestMethod::split_nb(6, true)}) {
    rng::Rng g(99);
    const auto r = run_pls3_method(MatView::of(d.x), MatView::of(d.y), m, options(m), g);
    ASSERT_TRUE(r);
    // split_exact draws its 6 splits and then 17 child seeds, while split_nb draws only its 6
    // splits. The generator is expected to spend two words per draw.
    const std::uint64_t draws = m.tag == MethodTag::SplitExact ? 6 + 17 : 6;
    EXPECT_EQ(g.words_used(), 2 * draws) << m.name();
  }
  // Refused for n < 6 before anything is drawn.
  rng::Rng g(99);
  const MatrixXd x5 = d.x.topRows(5), y5 = d.y.topRows(5);
  // split_exact(3, 2) has 3 permutations and 2 splits, and 5 rows fall below the 6 that k = 1
  // needs.
  const auto r = run_pls3_method(MatView::of(x5), MatView::of(y5), TestMethod::split_exact(3, 2),
                                 options(TestMethod::split_exact(3, 2)), g);
  ASSERT_FALSE(r);
  EXPECT_EQ(g.words_used(), 0u);
  // Counts no vector can hold are allocation failures, after the size refusal.
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 62;
  for (const TestMethod m : {TestMethod::split_exact(kHuge, 2), TestMethod::split_exact(3, kHuge),
                             TestMethod::split_nb(kHuge, true)}) {
    rng::Rng h(99);
    EXPECT_THROW((void)run_pls3_method(MatView::of(d.x), MatView::of(d.y), m, options(m), h), std::bad_alloc);
    EXPECT_EQ(h.words_used(), 0u);
    // The same counts on 5 rows hit the size refusal instead, so that check precedes any
    // allocation. h can be reused because it has drawn nothing yet.
    const auto small = run_pls3_method(MatView::of(x5), MatView::of(y5), m, options(m), h);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().message(), "invalid argument: n=5 too small for k=1 under split methods (need n ≥ k+5)");
  }
}

// On this narrow X (p = 6), the driver's output must equal the primal z-bars recomputed from
// draws_of with the same seed 7.
TEST(Pls3Driver, SplitExactIsThePrimalRouteOnTheDrawnSplitsAndPermutations) {
  struct Case {
    std::optional<std::uint64_t> keep_x, keep_y;
  };
  const Data d = related(40, 6, 3, 31, 0.6);
  const std::uint64_t n_perm = 19, B = 5;
  const Draws dr = draws_of(7, 40, B, n_perm);
  // The cases are defaults, full keep on both sides, sparse X only, sparse Y only, and both
  // sparse.
  for (const Case c : {Case{}, Case{6, 3}, Case{3, std::nullopt}, Case{std::nullopt, 2}, Case{4, 1}}) {
    Pls3ConfirmatoryTestOptions o = options(TestMethod::split_exact(n_perm, B), 7);
    o.keep_x = c.keep_x;
    o.keep_y = c.keep_y;
    const auto out = pls3_confirmatory_test(MatView::of(d.x), MatView::of(d.y), 1, o);
    ASSERT_TRUE(out);
    const auto zbars =
        pls3_split_zbars_columns_primal(MatView::of(d.x), MatView::of(d.y), dr.splits, dr.perms, PrimalColumnOpts::of(o));
    const auto want = split_exact_from_zbars(zbars);
    EXPECT_EQ(out->pvalue, want.pvalue);
    EXPECT_EQ(out->statistic, want.statistic);
    EXPECT_EQ(out->test_method, "split_exact");
    EXPECT_EQ(out->k, 1u);
    EXPECT_EQ(out->n_perm, n_perm);
    EXPECT_EQ(out->n_splits, B);
    EXPECT_EQ(out->seed, 7u);
    // split_exact reports n_eff as the plain row count, 40.
    EXPECT_EQ(out->n_eff, 40.0);
    EXPECT_FALSE(out->rho_hat || out->stable_rank || out->ci);
  }
}

TEST(Pls3Driver, SplitNbTakesTheStreamedRouteOnlyForDenseWeights) {
  struct Case {
    std::optional<std::uint64_t> keep_x, keep_y;
    bool streamed;
  };
  const Data d = related(40, 6, 3, 41, 0.6);
  const std::uint64_t B = 8;
  // With n_perm 0 only the splits are drawn, which matches what split_nb consumes.
  const Draws dr = draws_of(5, 40, B, 0);
  // Train and test sizes for n = 40 and k = 1, which nb_test and nb_rho_hat need.
  const auto sizes = *splits::split_sizes(40, 1);
  // Dense means no keep, or a keep that covers all columns (6 of 6, 3 of 3); either sparse side
  // leaves the streamed route.
  for (const Case c : {Case{std::nullopt, std::nullopt, true}, Case{6, 3, true}, Case{2, std::nullopt, false},
                       Case{std::nullopt, 1, false}}) {
    Pls3ConfirmatoryTestOptions o = options(TestMethod::split_nb(B, true), 5);
    o.keep_x = c.keep_x;
    o.keep_y = c.keep_y;
    const auto out = pls3_confirmatory_test(MatView::of(d.x), MatView::of(d.y), 1, o);
    ASSERT_TRUE(out);
    // The streamed route takes no options, while the other honours keep_x and keep_y through
    // PrimalColumnOpts.
    const auto r = c.streamed
                       ? pls3_split_lv_correlations_streamed(MatView::of(d.x), MatView::of(d.y), dr.splits)
                       : pls3_split_lv_correlations(MatView::of(d.x), MatView::of(d.y), dr.splits, PrimalColumnOpts::of(o));
    const auto nb = resample_stats::nb_test(r, sizes.n_train, sizes.n_test);
    EXPECT_EQ(out->pvalue, nb.pvalue);
    EXPECT_EQ(out->statistic, nb.statistic);
    EXPECT_EQ(out->rho_hat, resample_stats::nb_rho_hat(r, sizes.n_test));
    EXPECT_EQ(out->test_method, "split_nb");
    // split_nb carries no permutation count but does report a stable rank.
    EXPECT_FALSE(out->n_perm);
    EXPECT_EQ(out->n_splits, B);
    EXPECT_TRUE(out->stable_rank);
  }
  // The sparse correlations differ from the dense ones on this data: the
  // comparison above tells the routes apart.
  Pls3ConfirmatoryTestOptions sparse = options(TestMethod::split_nb(B, true), 5);
  sparse.keep_x = 2;
  const auto a = pls3_split_lv_correlations(MatView::of(d.x), MatView::of(d.y), dr.splits, PrimalColumnOpts::of(sparse));
  const auto b = pls3_split_lv_correlations_streamed(MatView::of(d.x), MatView::of(d.y), dr.splits);
  // If the two routes agreed here, the loop above could not tell which route the driver ran.
  EXPECT_NE(a, b);
}

TEST(Pls3Driver, SplitExactTakesTheNspaceRouteForWideDenseX) {
  struct Case {
    std::optional<std::uint64_t> keep_x, keep_y;
  };
  const std::uint64_t n = 40, p = 300, q = 3, n_perm = 19, B = 4;
  // The sizes are checked against the route table first, so a moved threshold fails here rather
  // than silently testing the primal route.
  ASSERT_EQ(pls3_split_exact_route(n, p, q, n_perm, false), Pls3SplitExactRoute::Nspace);
  // A latent factor shared by 100 columns of X and the first of Y.
  Data d = related(n, p, q, 51, 0.0);
  const Eigen::VectorXd f = zarnet_test::gaussian_vec(n, 53);
  // Columns 0 to 99 of X and column 0 of Y (at twice the weight) share f, giving a real signal
  // that the p < 0.1 check must detect.
  for (Eigen::Index j = 0; j < 100; ++j) d.x.col(j) += f;
  d.y.col(0) += 2.0 * f;
  const Draws dr = draws_of(3, n, B, n_perm);
  // keep_x = p is the dense X side; a sparse Y side stays on the route.
  for (const Case c : {Case{}, Case{p, std::nullopt}, Case{std::nullopt, 2}}) {
    Pls3ConfirmatoryTestOptions o = options(TestMethod::split_exact(n_perm, B), 3);
    o.keep_x = c.keep_x;
    o.keep_y = c.keep_y;
    const auto out = pls3_confirmatory_test(MatView::of(d.x), MatView::of(d.y), 1, o);
    ASSERT_TRUE(out);
    const auto dual = dual_route::pls3_split_zbars_columns(
        MatView::of(d.x), MatView::of(d.y), dr.splits, dr.perms, dual_route::Pls3ZbarsOpts{o.keep_y, {100, 1e-8}});
    const auto want = split_exact_from_zbars(dual);
    EXPECT_EQ(out->pvalue, want.pvalue);
    EXPECT_EQ(out->statistic, want.statistic);
    // The route computes what the primal route would.
    const auto primal = pls3_split_zbars_columns_primal(MatView::of(d.x), MatView::of(d.y), dr.splits, dr.perms,
                                                        PrimalColumnOpts::of(o));
    // The primal z-bars give the same p-value exactly, but the statistic is only checked to within
    // 1e-10.
    EXPECT_EQ(out->pvalue, split_exact_from_zbars(primal).pvalue);
    EXPECT_NEAR(out->statistic, std::tanh(primal[0]), 1e-10);
    EXPECT_LT(out->pvalue, 0.1);
  }
  // A sparse X side leaves the route: the primal z-bars with keep_x.
  Pls3ConfirmatoryTestOptions o = options(TestMethod::split_exact(n_perm, B), 3);
  // keep_x = 10 of 300 columns makes X sparse, which sends split_exact to the primal route.
  o.keep_x = 10;
  const auto out = pls3_confirmatory_test(MatView::of(d.x), MatView::of(d.y), 1, o);
  ASSERT_TRUE(out);
  const auto primal = pls3_split_zbars_columns_primal(MatView::of(d.x), MatView::of(d.y), dr.splits, dr.perms,
                                                      PrimalColumnOpts::of(o));
  // Exact equality holds here because the driver itself ran the primal route.
  EXPECT_EQ(out->statistic, std::tanh(primal[0]));
}
