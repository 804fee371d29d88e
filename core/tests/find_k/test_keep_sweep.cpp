// The keep-grid sweep: the grid, the order of the argument checks, the
// selection against the returned maps, the dense keep against the k search,
// the explicit refill of shifted data, the progress line, and bit-identity
// across pool sizes and memory budgets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "common/data.h"
#include "common/sweep.h"
#include "find_k.h"
#include "find_k/cv_scoring.h"
#include "find_k/keep_sweep.h"
#include "rng.h"
#include "fixtures.h"

using namespace zarnet;
using zarnet::error::Kind;
using zarnet::find_k::ScoreMap;

namespace {

using zarnet_test::Data;
using zarnet_test::kNaN;
using zarnet_test::same_bits;

// n x p noise columns with offsets; y = 2 x_0 + `y_noise` noise (+ 1).
Data one_column_data(int n, int p, double y_noise, unsigned seed) {
  // The lambda builds row i's response from column 0 of that row and one noise draw z. Only column
  // 0 carries signal and the other p - 1 columns are noise, which is why the sparsest keep is
  // expected to win on such data.
  return zarnet_test::gaussian_xy(
      n, p, seed, [&](const MatrixXd& x, Eigen::Index i, double z) { return 2.0 * x(i, 0) + y_noise * z + 1.0; },
      {.step = 0.5});
}

// Two latent columns spread over all p columns, y on both.
Data latent_data(int n, int p, double noise, unsigned seed) {
  // The response mixes the first latent column with weight 1 and the second with weight -0.7, plus
  // a fixed 0.5 scale on z. The `noise` argument reaches only the options struct, not this lambda.
  return zarnet_test::latent_xy(n, p, seed, {.rank = 2, .first_scale = 2.0, .noise = noise, .step = 0.25},
                                [](const MatrixXd& t, int i, double z) { return t(i, 0) - 0.7 * t(i, 1) + 0.5 * z; });
}

// Only seed, fold count and verbosity are set. Every other field keeps the default of
// FindKeepOptimalOptions, so tests differ in just these three.
find_k::FindKeepOptimalOptions opts(std::optional<std::uint64_t> seed, std::uint64_t n_folds, bool verbose = false) {
  find_k::FindKeepOptimalOptions o;
  o.seed = seed;
  o.n_folds = n_folds;
  o.verbose = verbose;
  return o;
}

// Passes views built from the fixture's matrix and response, so each test hands over a Data value
// and an optional weight view.
Result<find_k::FindKeepOptimalOutput> sweep(const Data& d, std::uint64_t k, std::optional<VecView> w,
                                            const find_k::FindKeepOptimalOptions& o) {
  return find_k::spls1_find_keep_optimal(MatView::of(d.x), as_view(d.y), k, w, o);
}

// Every reported field must agree, and the score maps and n_eff are compared with same_bits rather
// than a tolerance. Runs under different pools or budgets therefore have to match exactly.
bool same_bits(const find_k::FindKeepOptimalOutput& a, const find_k::FindKeepOptimalOutput& b) {
  return a.keep_star == b.keep_star && a.k == b.k && same_bits(a.cv_scores, b.cv_scores) &&
         same_bits(a.cv_scores_se, b.cv_scores_se) && a.keep_grid == b.keep_grid && a.seed == b.seed &&
         same_bits(a.n_eff, b.n_eff);
}

}  // namespace

// The expected grids are the powers of two strictly below p, followed by p itself. So p = 4 gives
// 1, 2, 4 with 4 not repeated, p = 5 gives 1, 2, 4, 5, and p = 0 yields the single entry 0.
TEST(KeepGrid, PowersOfTwoBelowPThenP) {
  using G = std::vector<std::uint64_t>;
  struct Case {
    std::uint64_t p;
    G want;
  } cases[] = {
      {0, {0}},
      {1, {1}},
      {2, {1, 2}},
      {3, {1, 2, 3}},
      {4, {1, 2, 4}},
      {5, {1, 2, 4, 5}},
      {8, {1, 2, 4, 8}},
      {13, {1, 2, 4, 8, 13}},
      {1000, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1000}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_k::keep_grid(c.p), c.want) << "p=" << c.p;
  // The largest p: 64 powers of two, then p, without overflowing.
  const G big = find_k::keep_grid(kU64Max);
  // For the largest p the powers run from 2^0 through 2^63, which is 64 entries, and p adds the
  // 65th. One more doubling past 2^63 would wrap to 0, and these three checks would catch that.
  ASSERT_EQ(big.size(), 65u);
  EXPECT_EQ(big[63], std::uint64_t{1} << 63);
  EXPECT_EQ(big[64], kU64Max);
}

// Each case holds one or two faults, and the expected kind is that of the check that must run
// first. The order is shape, then k against 1 and p, then X, then y, then the weights.
TEST(KeepSweep, ChecksInOrder) {
  const Data d = one_column_data(12, 3, 0.5, 1);
  Data nan_y = d;
  nan_y.y[4] = kNaN;
  Data nan_x = d;
  nan_x.x(2, 1) = std::numeric_limits<double>::infinity();
  Data short_y = d;
  short_y.y.resize(11);
  // All twelve weights are -1, so the length matches and only the sign check can reject them.
  const VectorXd neg = -VectorXd::Ones(12);
  // Five weights for twelve rows: a length fault only.
  const VectorXd short_w = VectorXd::Ones(5);
  struct Case {
    const char* name;
    const Data* data;
    std::uint64_t k;
    std::optional<VecView> w;
    Kind kind;
    std::string message;  // empty: not compared
  } cases[] = {
      {"shape before k = 0", &short_y, 0, std::nullopt, Kind::DimensionMismatch, ""},
      {"k = 0 before a NaN y", &nan_y, 0, std::nullopt, Kind::InvalidArgument, "invalid argument: k must be >= 1"},
      {"k = p + 1 before a NaN y", &nan_y, 4, std::nullopt, Kind::KExceedsMax, ""},
      {"X before y", &nan_x, 2, std::nullopt, Kind::NonFiniteInput, ""},
      {"NaN y before bad weights", &nan_y, 2, as_view(short_w), Kind::NonFiniteInput, ""},
      {"weight length", &d, 2, as_view(short_w), Kind::InvalidWeights, ""},
      {"negative weights", &d, 2, as_view(neg), Kind::InvalidWeights, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seed 1 and 5 folds are shared by every case, so only the inputs decide which check fires.
    auto r = sweep(*c.data, c.k, c.w, opts(1, 5));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // k = p is accepted; k = p + 1 is KExceedsMax (p + 1, p).
  auto at_p = sweep(d, 3, std::nullopt, opts(1, 5));
  ASSERT_TRUE(at_p.has_value()) << at_p.error().message();
  EXPECT_EQ(at_p->k, 3u);
  auto above = sweep(d, 4, std::nullopt, opts(1, 5));
  ASSERT_FALSE(above.has_value());
  // The expected text comes from the same error factory with requested k 4 and p 3, so the order
  // of those two numbers is pinned.
  EXPECT_EQ(above.error().message(), ZarnetError::k_exceeds_max(4, 3).message());
  // n too small for k without weights.
  const Data tiny = one_column_data(3, 3, 0.5, 2);
  auto small = sweep(tiny, 3, std::nullopt, opts(1, 5));
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().message(), "invalid argument: insufficient n for k=3: need n >= k + 1 (got n=3)");
}

// Recomputes the one-SE rule from the returned maps for three seeds, so keep_star must follow from
// cv_scores and cv_scores_se alone.
TEST(KeepSweep, SelectionFollowsTheReturnedMaps) {
  for (unsigned seed : {3u, 4u, 5u}) {
    const Data d = latent_data(80, 13, 0.8, seed);
    const MatrixXd x0 = d.x;
    const VectorXd y0 = d.y;
    auto r = sweep(d, 2, std::nullopt, opts(seed, 5));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const std::vector<std::uint64_t> grid = {1, 2, 4, 8, 13};
    EXPECT_EQ(r->keep_grid, grid);
    ASSERT_EQ(r->cv_scores.size(), grid.size());
    ASSERT_EQ(r->cv_scores_se.size(), grid.size());
    // The best mean, then the smallest keep within one SE of it.
    std::uint64_t best = grid.front();
    // Replacing only on a strictly greater mean keeps the smallest keep among ties, because the
    // grid is walked in ascending order.
    for (std::uint64_t keep : grid)
      if (r->cv_scores.at(keep) > r->cv_scores.at(best)) best = keep;
    // For example, a best mean of 0.60 with SE 0.05 gives a bar of 0.55. The first keep in
    // ascending order scoring at least 0.55 is expected, which may be the best keep itself.
    const double bar = r->cv_scores.at(best) - r->cv_scores_se.at(best);
    std::uint64_t want = 0;
    for (std::uint64_t keep : grid)
      if (want == 0 && r->cv_scores.at(keep) >= bar) want = keep;
    EXPECT_EQ(r->keep_star, want) << "seed " << seed;
    EXPECT_EQ(r->seed, seed);
    // Without weights the effective sample size equals the 80 rows.
    EXPECT_EQ(r->n_eff, 80.0);
    // The sweep must leave its inputs unchanged.
    EXPECT_EQ(d.x, x0);
    EXPECT_EQ(d.y, y0);
  }
}

// At keep = p = 9 every column is kept, so the sweep's score at keep 9 must equal the plain k
// search's score at the same k, with and without weights.
TEST(KeepSweep, DenseKeepMatchesTheKSearch) {
  const Data d = latent_data(70, 9, 0.8, 11);
  VectorXd w = zarnet_test::uniform_weights(70, 12, 0.2, 2.0);
  // Rescales the weights so they sum to n = 70.
  w *= 70.0 / w.sum();
  for (bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "weighted" : "plain");
    std::optional<VecView> wv;
    if (weighted) wv = as_view(w);
    for (std::uint64_t k : {1u, 2u, 3u}) {
      auto r = sweep(d, k, wv, opts(77, 4));
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // A fresh generator from the sweep's seed 77 makes the k search draw the same folds, which
      // the 1e-12 agreement depends on.
      rng::Rng g(77);
      auto ks = find_k::select_cv(find_k::SelectCvArgs{MatView::of(d.x), as_view(d.y), k, 4, true, wv, std::nullopt}, g);
      ASSERT_TRUE(ks.has_value());
      EXPECT_NEAR(r->cv_scores.at(9), ks->cv_scores.at(k), 1e-12) << "k=" << k;
      EXPECT_NEAR(r->cv_scores_se.at(9), ks->cv_scores_se->at(k), 1e-12) << "k=" << k;
    }
  }
}

TEST(KeepSweep, SpecialResponses) {
  // y driven by one column: the sparsest keep suffices.
  {
    const Data d = one_column_data(100, 16, 0.3, 7);
    auto r = sweep(d, 1, std::nullopt, opts(8, 5));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->keep_star, 1u);
  }
  // A constant response: keep_star 0, everything empty, the seed reported.
  {
    Data d = one_column_data(30, 5, 0.3, 9);
    // A constant y still succeeds. It reports keep_star 0, empty maps and an empty grid, while
    // seed and k are still echoed.
    d.y.setConstant(2.5);
    auto r = sweep(d, 2, std::nullopt, opts(123, 5));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->keep_star, 0u);
    EXPECT_TRUE(r->cv_scores.empty());
    EXPECT_TRUE(r->cv_scores_se.empty());
    EXPECT_TRUE(r->keep_grid.empty());
    EXPECT_EQ(r->seed, 123u);
    EXPECT_EQ(r->k, 2u);
  }
  // p = 1: the grid is [1].
  {
    const Data d = one_column_data(20, 1, 0.3, 10);
    auto r = sweep(d, 1, std::nullopt, opts(1, 3));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->keep_star, 1u);
    EXPECT_EQ(r->keep_grid, std::vector<std::uint64_t>{1});
  }
}

namespace {

// The keep evaluator, counting the cells it is asked to refill.
struct CountingEval {
  find_k::KeepEvaluator inner;
  // The mutable mutex and counter let the const call operator keep a tally. The lock keeps the
  // count exact if calls arrive from several threads.
  mutable std::mutex mu;
  mutable std::size_t explicit_cells = 0;
  find_k::FoldScores operator()(find_k::FoldData& fd, bool explicit_route,
                                std::span<const std::size_t> positions) const {
    // Only calls on the explicit route count, adding one per requested position. Every call is
    // still forwarded to the inner evaluator, so the scores are unchanged.
    if (explicit_route) {
      std::lock_guard<std::mutex> lock(mu);
      explicit_cells += positions.size();
    }
    return inner(fd, explicit_route, positions);
  }
};

}  // namespace

TEST(KeepSweep, ShiftedColumnIsRefilledWithTheSameScores) {
  const Data d = latent_data(60, 8, 0.8, 21);
  Data shifted = d;
  // Adding 1e6 to column 3 shifts only its mean. Scores must stay within 1e-8 of the plain run,
  // and keep_star must match exactly.
  shifted.x.col(3).array() += 1e6;
  auto plain = sweep(d, 2, std::nullopt, opts(5, 4));
  auto moved = sweep(shifted, 2, std::nullopt, opts(5, 4));
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(moved.has_value());
  for (std::uint64_t keep : plain->keep_grid) {
    EXPECT_NEAR(moved->cv_scores.at(keep), plain->cv_scores.at(keep), 1e-8) << "keep=" << keep;
    EXPECT_NEAR(moved->cv_scores_se.at(keep), plain->cv_scores_se.at(keep), 1e-8) << "keep=" << keep;
  }
  EXPECT_EQ(moved->keep_star, plain->keep_star);

  // Every cell of the shifted data is refilled; none of the plain data.
  const std::vector<std::uint64_t> grid = find_k::keep_grid(8);
  const Data* both[] = {&d, &shifted};
  for (const Data* data : both) {
    find_k::CvEngineArgs args;
    args.data = find_k::CvData{MatView::of(data->x), as_view(data->y), std::nullopt};
    args.folds = 4;
    args.candidates = grid;
    args.k_mem = 2;
    args.one_se = true;
    CountingEval eval{find_k::KeepEvaluator{MatView::of(data->x), 2, grid}, {}, 0};
    // Seed 5 matches the sweep's seed, so this direct cv_select run can be compared bit for bit
    // with the sweep's output.
    rng::Rng g(5);
    auto counted = find_k::cv_select(args, g, eval);
    ASSERT_TRUE(counted.has_value());
    // The plain data refills no cell. The shifted data refills all of them: 4 folds times 4
    // candidates, which is 16.
    EXPECT_EQ(eval.explicit_cells, data == &d ? 0u : 4u * grid.size());
    const auto& want = data == &d ? *plain : *moved;
    EXPECT_EQ(counted->k_star, want.keep_star);
    EXPECT_TRUE(same_bits(counted->cv_scores, want.cv_scores));
  }
}

TEST(KeepSweep, ProgressLine) {
  EXPECT_EQ(find_k::keep_sweep_line(find_k::keep_grid(13), 2),
            "spls1_find_keep_optimal: sweeping keep grid [1, 2, 4, 8, 13] at fixed k=2\n");
  const Data d = one_column_data(20, 5, 0.3, 1);
  // With two rows the grid line is still printed before the n check refuses, while k = 0 fails
  // before any line.
  const Data two = one_column_data(2, 5, 0.3, 1);
  struct Case {
    const char* name;
    const Data* data;
    std::uint64_t k;
    bool verbose;
    bool ok;
    std::string line;
  } cases[] = {
      {"verbose", &d, 2, true, true, "spls1_find_keep_optimal: sweeping keep grid [1, 2, 4, 5] at fixed k=2\n"},
      {"quiet", &d, 2, false, true, ""},
      {"n = 2: the line, then the refusal", &two, 1, true, false,
       "spls1_find_keep_optimal: sweeping keep grid [1, 2, 4, 5] at fixed k=1\n"},
      {"k = 0 fails first", &d, 0, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stderr is captured per case; a quiet or early-failing call must leave it empty.
    testing::internal::CaptureStderr();
    auto r = sweep(*c.data, c.k, std::nullopt, opts(1, 5, c.verbose));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(r.has_value(), c.ok);
  }
  auto refused = sweep(two, 1, std::nullopt, opts(1, 5));
  ASSERT_FALSE(refused.has_value());
  // With n = 2 the cap is max(2, 2 - 2) = 2 folds, so each validation fold would hold one row.
  EXPECT_EQ(refused.error().message(),
            "invalid argument: cross-validation needs n >= 3 (got n=2): the fold count (requested 5, capped at "
            "max(2, n - 2) = 2) would make every validation fold a single row (leave-one-out)");
}

TEST(KeepSweep, BitIdenticalAcrossPoolsAndBudgets) {
  // n p k above 10^6: parallel predictions, moments and fit products; the
  // shifted copy goes through the refill.
  const Data d = latent_data(400, 1500, 1.0, 31);
  Data shifted = d;
  shifted.x.col(7).array() += 1e6;
  const VectorXd w = zarnet_test::uniform_weights(400, 3, 0.2, 2.0);
  auto run = [&]() {
    auto a = sweep(d, 2, std::nullopt, opts(99, 5));
    // The second call combines the shifted column with weights, so one run covers both the refill
    // and the weighted path.
    auto b = sweep(shifted, 2, as_view(w), opts(99, 5));
    EXPECT_TRUE(a && b);
    return std::make_pair(*a, *b);
  };
  const auto base = run();
  // keep_grid(1500) has 12 entries: 1 through 1024 (eleven powers) and then 1500.
  EXPECT_EQ(base.first.cv_scores.size(), find_k::keep_grid(1500).size());
  // Reruns both sweeps under each thread setting applied through a task arena. Every rerun must
  // match the first run in every bit.
  zarnet_test::for_each_setting({.via = zarnet_test::ThreadsVia::Arena}, [&](const zarnet_test::Setting&) {
    const auto r = run();
    EXPECT_TRUE(same_bits(r.first, base.first));
    EXPECT_TRUE(same_bits(r.second, base.second));
  });
}
