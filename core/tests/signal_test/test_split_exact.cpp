// The split_exact permutation test: p-value, split Gram route, drivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <limits>
#include <memory>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "common/route_oracle.h"
#include "common/scoped_env.h"
#include "common/sweep.h"
#include "common/signal_fixtures.h"
#include "rng.h"
#include "signal_test/no_refit.h"
#include "signal_test/split_exact.h"
#include "signal_test/split_exact_nr.h"
#include "signal_test/split_refit.h"

using namespace zarnet;
using namespace zarnet::signal_test;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {
// These are the non-finite values used in the p-value cases.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

// perm_pvalue returns (1 + E) / (n_perm + 1), where E counts the permuted values at or above the
// observed one. Ties and every non-finite permuted value count toward E, a NaN or +inf observation
// gives 1, and an empty list gives 1 / 1.
TEST(PermPvalue, LatticeTiesAndNonFinite) {
  struct Case {
    double observed;
    std::vector<double> permuted;
    double p;
  };
  const Case cases[] = {
      {0.3, {0.1}, 0.5},                        // one permutation: 0.5 ...
      {0.3, {0.5}, 1.0},                        // ... or 1
      {0.3, {0.3}, 1.0},                        // a tie counts
      {0.3, {0.1, 0.2, 0.3, 0.4}, 3.0 / 5.0},   // E = 2
      {0.3, {-1.0, -2.0, 0.0, 0.29}, 1.0 / 5.0},
      {0.3, {kNaN, 0.1, kInf, -kInf}, 4.0 / 5.0},  // every non-finite permuted value counts
      {0.3, {kNaN, kNaN, kNaN}, 1.0},           // all permuted failed, observed finite
      {kNaN, {0.1, 0.2, 0.3}, 1.0},             // a failed observation never gets a small p
      {kNaN, {kNaN, 0.1}, 1.0},
      {kInf, {0.1, 0.2}, 1.0},
      {-0.0, {0.0}, 1.0},                       // -0 and +0 tie
      {0.3, {}, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resample_stats::perm_pvalue(c.observed, c.permuted), c.p)
        << c.observed << " n_perm " << c.permuted.size();
  }
}

TEST(PermPvalue, OnTheLatticeForEveryRank) {
  // 999 permutations 0.001 .. 0.999; the observed value moves through them.
  std::vector<double> perm(999);
  for (std::size_t j = 0; j < perm.size(); ++j) perm[j] = static_cast<double>(j + 1) / 1000.0;
  for (std::size_t above : {0u, 1u, 10u, 500u, 999u}) {
    // The observed value sits 0.0005 above the value that has exactly `above` larger ones, so E =
    // above. For above 10, obs is 0.9895, the values 0.990 .. 0.999 lie above it, and p = 11 /
    // 1000. For above 999, 0.0 lies below every value.
    const double obs = above == 999 ? 0.0 : perm[999 - above - 1] + 0.0005;
    EXPECT_EQ(resample_stats::perm_pvalue(obs, perm), static_cast<double>(above + 1) / 1000.0) << above;
  }
}

// split_exact_refit_route chooses the route from n, p, n_perm, k, keep and weights. The table
// shows keep and weights sending shapes to Primal, and k 1 with weights going to NoRefit. It also
// shows the boundaries in p at n 100 (60 is Nspace, 50 is Primal) and at n 400 (100 is GramP, 99
// is Primal).
TEST(SplitExactRoute, Table) {
  using R = SplitExactRoute;
  struct Case {
    std::uint64_t n, p, n_perm, k;
    std::optional<std::uint64_t> keep;
    bool weighted;
    R route;
  };
  const std::optional<std::uint64_t> none;
  const Case cases[] = {
      {100, 60, 999, 2, none, false, R::Nspace},   {100, 50, 999, 2, none, false, R::Primal},
      {100, 60, 999, 2, 5, false, R::Primal},      {100, 10, 999, 1, none, true, R::NoRefit},
      {2000, 50, 999, 2, none, false, R::GramP},   {2000, 50, 999, 3, none, false, R::GramP},
      {2000, 5000, 999, 2, none, false, R::Nspace}, {2000, 3000, 999, 3, none, false, R::Primal},
      {400, 100, 999, 2, none, false, R::GramP},   // exactly 1e8
      {400, 99, 999, 2, none, false, R::Primal},
      {100, 60, 999, 2, none, true, R::Primal},    // weights keep n-space away
      {2, 60, 999, 2, none, false, R::Primal},     // n < 3
      {100, 60, ~std::uint64_t{0}, 2, none, false, R::Nspace},  // saturating n_perm + 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_exact_refit_route(c.n, c.p, c.n_perm, c.k, c.keep, c.weighted), c.route)
        << c.n << " " << c.p << " " << c.n_perm << " " << c.k;
  }
}

// zbars_from_rows averages each column over the split rows. Column 0 is (1 + 3) / 2 = 2, column 1
// is (2 - 2) / 2 = 0, and a single NaN makes column 2 NaN.
TEST(ZbarsFromRows, MeansInSplitOrderAndNaN) {
  const std::vector<std::vector<double>> rows = {{1.0, 2.0, kNaN}, {3.0, -2.0, 1.0}};
  const std::vector<double> z = resample_stats::zbars_from_rows(3, rows);
  EXPECT_EQ(z[0], 2.0);
  EXPECT_EQ(z[1], 0.0);
  EXPECT_TRUE(std::isnan(z[2]));
  // With no rows, every mean is NaN rather than zero.
  for (double v : resample_stats::zbars_from_rows(2, {})) EXPECT_TRUE(std::isnan(v));
}

namespace {

// Problem owns the arrays that MethodData only views, so a Problem must outlive any MethodData
// built from it.
struct Problem {
  MatrixXd x;
  VectorXd y;
  VectorXd w;
};

Problem gaussian_problem(std::size_t n, std::size_t p, double signal, std::uint32_t seed) {
  Problem d{zarnet_test::gaussian(n, p, seed), VectorXd(), VectorXd()};
  // y is the signal times the first column plus noise drawn from the next seed. The weights are
  // rescaled to sum to n.
  d.y = signal * d.x.col(0) + zarnet_test::gaussian_vec(n, seed + 1);
  d.w = zarnet_test::uniform_weights(n, seed + 2);
  d.w *= static_cast<double>(n) / d.w.sum();
  return d;
}

// Weights are attached only when asked for, so one Problem serves both weighted and unweighted
// runs.
MethodData data_of(const Problem& d, std::uint64_t k, bool weighted) {
  MethodData m;
  m.x = MatView::of(d.x);
  m.y = zarnet_test::view(d.y);
  m.k = k;
  if (weighted) m.weights = zarnet_test::view(d.w);
  return m;
}

}  // namespace

// Each shape runs the listed fast routes and the primal route on identical splits and seeds. The
// z-bars must agree to 1e-10 and the p-value must agree exactly. The 2000-row shape uses 3 splits
// and 19 permutations, and the others use 10 and 99.
TEST(SplitPerm, RoutesAgreeOnTheSameDraws) {
  using R = SplitExactRoute;
  struct Shape {
    std::size_t n, p;
    std::uint64_t k;
    bool weighted = false;
    std::optional<std::uint64_t> keep;
  };
  const std::vector<zarnet_test::RouteCase<Shape, R>> cases = {{{100, 60, 2, false, std::nullopt}, {R::Nspace, R::GramP}},
                                                               {{2000, 50, 2, false, std::nullopt}, {R::GramP}},
                                                               {{120, 30, 3, true, std::nullopt}, {R::GramP}},
                                                               {{120, 30, 2, false, 5}, {R::GramP}}};
  // The data, the drawn splits and the permutation seeds of a shape; `data`
  // views `d` and `columns` views `seeds`, so the context stays in place.
  struct Draws {
    Problem d;
    MethodData data;
    std::vector<SplitIdx> splits;
    std::vector<std::uint64_t> seeds;
  };
  zarnet_test::check_routes_against_primal(
      R::Primal, cases,
      [](const Shape& c) {
        auto out = std::make_unique<Draws>();
        out->d = gaussian_problem(c.n, c.p, 0.3, 70);
        out->data = data_of(out->d, c.k, c.weighted);
        out->data.keep = c.keep;
        rng::Rng g(11);
        out->splits = *splits::draw_splits(c.n, c.k, c.n == 2000 ? 3 : 10, g);
        out->seeds = rng::child_seeds(g, c.n == 2000 ? 19 : 99);
        return out;
      },
      [](const std::unique_ptr<Draws>& x, R route) {
        const resample::Columns columns{x->data.y, x->seeds};
        return zarnet_test::Ran{zarnet_test::refit_work_taken(split_columns_r, route),
                                split_perm_zbars(route, x->data, x->splits, columns)};
      },
      [](const Shape& c, R route, const std::vector<double>& primal, const std::vector<double>& fast) {
        // Column 0 is the observed z-bar and the remaining columns are the permuted ones.
        const double p_primal = resample_stats::perm_pvalue(primal[0], std::span<const double>(primal).subspan(1));
        ASSERT_EQ(fast.size(), primal.size());
        for (std::size_t j = 0; j < fast.size(); ++j) {
          EXPECT_NEAR(fast[j], primal[j], 1e-10)
              << c.n << "x" << c.p << " route " << zarnet_test::route_name(route) << " col " << j;
        }
        EXPECT_EQ(resample_stats::perm_pvalue(fast[0], std::span<const double>(fast).subspan(1)), p_primal);
      },
      [](const Shape&, const std::unique_ptr<Draws>& x, const std::vector<double>& primal) {
        // Even running alone, the primal route must return one z-bar per seed plus the observed
        // one.
        ASSERT_EQ(primal.size(), x->seeds.size() + 1);
      });
}

// The primal route fits a split's columns in groups that share X's products;
// every z-bar must keep the bits of fitting each column on its own
// (split_column_r), with weights, with keep, for k 2 and 3, for column
// counts that leave a partial group, and for a training block too small for
// the shared products (p 1).
TEST(SplitPerm, PrimalGroupsKeepEachColumnsBits) {
  struct Case {
    std::size_t n, p;
    std::uint64_t k, n_perm;
    bool weighted;
    std::optional<std::uint64_t> keep;
  };
  const Case cases[] = {{60, 30, 2, 20, false, std::nullopt}, {80, 45, 3, 35, true, std::nullopt},
                        {70, 40, 2, 15, false, 6},            {50, 9, 2, 16, false, std::nullopt},
                        {30, 1, 1, 9, false, 1}};
  for (const Case& c : cases) {
    const Problem d = gaussian_problem(c.n, c.p, 0.4, 120);
    MethodData data = data_of(d, c.k, c.weighted);
    data.keep = c.keep;
    rng::Rng g(31);
    // Four splits and n_perm seeds make columns.count() equal to n_perm + 1.
    const std::vector<SplitIdx> splits = *splits::draw_splits(c.n, c.k, 4, g);
    const std::vector<std::uint64_t> seeds = rng::child_seeds(g, c.n_perm);
    const resample::Columns columns{data.y, seeds};
    const std::vector<double> got = split_perm_zbars(SplitExactRoute::Primal, data, splits, columns);
    // The reference prepares each split, fits every column alone with split_column_r and takes
    // Fisher's z of its r. It then averages over the splits with zbars_from_rows, and the result
    // must match got in raw bits.
    std::vector<std::vector<double>> rows;
    for (const SplitIdx& sp : splits) {
      const splits::PreparedSplit prepared = splits::prepare_split(data.x, sp, data.weights);
      std::vector<double> z(columns.count());
      for (std::size_t j = 0; j < z.size(); ++j) {
        const VectorXd col = columns.column(j);
        z[j] = correlation::fisher_z(
            split_column_r(prepared, sp, splits::VecResponse{as_view(col)}, c.k, c.keep));
      }
      rows.push_back(std::move(z));
    }
    const std::vector<double> want = resample_stats::zbars_from_rows(columns.count(), rows);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t j = 0; j < got.size(); ++j)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[j]), std::bit_cast<std::uint64_t>(want[j]))
          << c.n << "x" << c.p << " k " << c.k << " column " << j;
  }
}

TEST(SplitPerm, DrawsAndResult) {
  const Problem d = gaussian_problem(40, 8, 0.0, 80);
  for (bool weighted : {false, true}) {
    const MethodData data = data_of(d, 2, weighted);
    rng::Rng g(12), replay(12);
    auto res = run_split_perm(SplitExactRoute::Primal, data, 29, 6, g);
    ASSERT_TRUE(res);
    // After 6 splits and 29 permutations, g must have spent exactly 2 × (6 + 29) = 70 words.
    EXPECT_EQ(g.words_used(), 2u * (6 + 29));
    // The same result from the draws replayed by hand.
    const auto splits = *splits::draw_splits(40, 2, 6, replay);
    const std::vector<std::uint64_t> seeds = rng::child_seeds(replay, 29);
    const std::vector<double> z = split_perm_zbars(SplitExactRoute::Primal, data, splits,
                                                   resample::Columns{data.y, seeds});
    EXPECT_EQ(res->pvalue, resample_stats::perm_pvalue(z[0], std::span<const double>(z).subspan(1)));
    // The statistic is tanh of the observed mean z, which maps it back to a correlation.
    EXPECT_EQ(res->statistic, std::tanh(z[0]));
    EXPECT_FALSE(res->rho_hat.has_value());
    // On the lattice of 30.
    const double e = res->pvalue * 30.0;
    EXPECT_EQ(e, std::round(e));
  }
  // Too small: refused before any draw.
  rng::Rng g(13);
  MethodData small = data_of(d, 2, false);
  // Only the first 6 rows are viewed. With k 2 the guard needs n ≥ 7, and it fires before g is
  // touched.
  small.x.rows = 6;
  small.y = VecView(d.y.data(), 6);
  auto bad = run_split_perm(SplitExactRoute::Primal, small, 9, 4, g);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "n=6 too small for k=2 under split methods (need n ≥ k+5)");
  EXPECT_EQ(g.words_used(), 0u);
}

TEST(SplitPerm, NullLevelAndPower) {
  // Share of p <= 0.05 under the null within 0.01 .. 0.10 over 200 seeds,
  // k 1 on the no-refit route and k 2 on the primal route.
  for (std::uint64_t k : {1u, 2u}) {
    int hits = 0;
    const int runs = 200;
    for (int s = 0; s < runs; ++s) {
      const Problem d = gaussian_problem(40, 8, 0.0, 1000 + static_cast<std::uint32_t>(3 * s));
      rng::Rng g(static_cast<std::uint64_t>(s));
      // k 1 runs the no-refit entry point and k 2 runs the primal refit route, each with 99
      // permutations and 10 splits. About 10 of the 200 null runs are expected at p ≤ 0.05.
      auto res = k == 1 ? run_split_perm_nr(data_of(d, k, false), 99, 10, g)
                        : run_split_perm(SplitExactRoute::Primal, data_of(d, k, false), 99, 10, g);
      ASSERT_TRUE(res);
      hits += res->pvalue <= 0.05 ? 1 : 0;
    }
    EXPECT_GE(hits, 2) << k;
    EXPECT_LE(hits, 20) << k;
  }
  Problem d{zarnet_test::gaussian(60, 8, 90), VectorXd(), VectorXd()};
  d.y = d.x.col(0) + 0.5 * zarnet_test::gaussian_vec(60, 91);
  rng::Rng g(14);
  auto res = run_split_perm(SplitExactRoute::Primal, data_of(d, 2, false), 99, 10, g);
  ASSERT_TRUE(res);
  // A strong first-column signal reaches 0.01, the smallest p on the lattice of 100.
  EXPECT_EQ(res->pvalue, 0.01);
}

TEST(SplitPerm, SameBitsForThreadsAndBudgets) {
  struct Case {
    std::size_t n, p;
    std::uint64_t n_perm, n_splits;
    bool weighted;
    SplitExactRoute route;
  };
  const Case cases[] = {{40, 8, 49, 5, false, SplitExactRoute::Primal},
                        {40, 8, 49, 5, true, SplitExactRoute::Primal},
                        {100, 60, 999, 2, false, SplitExactRoute::Nspace},
                        {400, 100, 999, 2, false, SplitExactRoute::GramP},
                        {100, 40, 99, 5, false, SplitExactRoute::NoRefit},
                        {100, 10, 99, 5, true, SplitExactRoute::NoRefit},
                        // 1000 outcome columns, chunks of 256: the small
                        // budgets hold one to three chunks per split, with
                        // (p 40) and without (p 10) the cross kernel.
                        {100, 40, 999, 3, false, SplitExactRoute::NoRefit},
                        {100, 10, 999, 3, true, SplitExactRoute::NoRefit}};
  for (const Case& c : cases) {
    // NoRefit handles only k 1, so those cases run at k 1 and the others at k 2. The route
    // assertion ensures each case exercises the route it names.
    const std::uint64_t k = c.route == SplitExactRoute::NoRefit ? 1 : 2;
    ASSERT_EQ(split_exact_refit_route(c.n, c.p, c.n_perm, k, std::nullopt, c.weighted), c.route);
    const Problem d = gaussian_problem(c.n, c.p, 0.2, 95);
    const auto first = zarnet_test::expect_same_everywhere(
        {.budgets = {"0", "1K", "1M", std::nullopt}},
        [&] {
          ConfirmatoryInput in{MatView::of(d.x), zarnet_test::view(d.y), k, std::nullopt};
          if (c.weighted) in.weights = zarnet_test::view(d.w);
          ConfirmatoryTestOptions o;
          o.seed = 21;
          o.test_method = TestMethod::split_exact(c.n_perm, c.n_splits);
          return pls1_confirmatory_test(in, o);
        },
        [&](const auto& want, const auto& out, const zarnet_test::Setting& at) {
          ASSERT_TRUE(out);
          ASSERT_TRUE(want);
          EXPECT_EQ(std::bit_cast<std::uint64_t>(out->pvalue), std::bit_cast<std::uint64_t>(want->pvalue))
              << c.n << "x" << c.p << " threads " << at.threads;
          EXPECT_EQ(std::bit_cast<std::uint64_t>(out->statistic), std::bit_cast<std::uint64_t>(want->statistic))
              << c.n << "x" << c.p << " threads " << at.threads;
        });
    ASSERT_TRUE(first && *first);
    // first holds the reference record, which must carry the method's name.
    EXPECT_EQ((*first)->test_method, "split_exact");
  }
}

namespace {

// The primal z-bars of the outcome matrix's columns on the given splits.
std::vector<double> primal_outcome_zbars(const MethodData& data, const std::vector<SplitIdx>& splits,
                                         const MatrixXd& outcome) {
  // Column j of outcome starts at data() + j * n because MatrixXd is column-major with n rows.
  // Each column is refit on its own at k 1 with no keep.
  const std::size_t n = data.x.rows, n_cols = static_cast<std::size_t>(outcome.cols());
  std::vector<std::vector<double>> rows;
  for (const SplitIdx& sp : splits) {
    const splits::PreparedSplit prepared = splits::prepare_split(data.x, sp, data.weights);
    std::vector<double> z(n_cols);
    for (std::size_t j = 0; j < n_cols; ++j) {
      const VecView col(outcome.data() + j * n, n);
      z[j] = correlation::fisher_z(split_column_r(prepared, sp, splits::VecResponse{col}, 1, std::nullopt));
    }
    rows.push_back(std::move(z));
  }
  return resample_stats::zbars_from_rows(n_cols, rows);
}

}  // namespace

TEST(SplitPermNr, AgreesWithPrimalAndReplaysTheDraws) {
  struct Case {
    std::size_t p;
    bool weighted;
    bool cross;
  };
  for (const Case& c : {Case{40, false, true}, Case{10, false, false}, Case{40, true, true}, Case{10, true, false}}) {
    const Problem d = gaussian_problem(100, c.p, 0.3, 120);
    const MethodData data = data_of(d, 1, c.weighted);
    rng::Rng g(31);
    // replay copies g, then draws 10 splits with one_split(100, 50) followed by 99 permutations of
    // 100 rows. Equal words_used shows that the entry point spent as many words, and the outcome
    // matrix built from these draws feeds both the kernel and the per-column refits.
    rng::Rng replay = g;
    auto res = run_split_perm_nr(data, 99, 10, g);
    ASSERT_TRUE(res);
    std::vector<SplitIdx> splits;
    for (int s = 0; s < 10; ++s) splits.push_back(resample::one_split(100, 50, replay));
    std::vector<std::vector<std::size_t>> perms;
    for (int b = 0; b < 99; ++b) perms.push_back(rng::permutation(100, replay));
    EXPECT_EQ(g.words_used(), replay.words_used());
    const MatrixXd outcome = nr_outcome_matrix(data.y, nr_prescale(data.y), perms);
    // At these sizes p 40 takes the cross kernel and p 10 does not.
    EXPECT_EQ(nr_cross_flag(100, c.p, 100, 50, 50), c.cross);
    const std::vector<double> fast = split_perm_nr_zbars(data, splits, outcome);
    const std::vector<double> slow = primal_outcome_zbars(data, splits, outcome);
    for (std::size_t j = 0; j < fast.size(); ++j) EXPECT_NEAR(fast[j], slow[j], 1e-10) << c.p << " col " << j;
    const double p_slow = resample_stats::perm_pvalue(slow[0], std::span<const double>(slow).subspan(1));
    // The entry point's p-value equals the p-value of the per-column refits, and its statistic is
    // tanh of the kernel's observed z-bar.
    EXPECT_EQ(res->pvalue, p_slow);
    EXPECT_EQ(res->pvalue, resample_stats::perm_pvalue(fast[0], std::span<const double>(fast).subspan(1)));
    EXPECT_EQ(res->statistic, std::tanh(fast[0]));
  }
}

// A +-1 design whose standardized training columns often sum to exactly
// zero, so the kernel's uncentred products carry a huge response mean without
// any centring residual to show for it. Shifting y by 2^20 or 2^40 leaves
// every standardized target unchanged: the z-bars, statistic and p-value must
// be those of refitting every cell, with and without weights, on the blocked
// kernel (3 columns) and the cross kernel (8 columns: the 3 repeated with
// alternating signs, which keeps their exact training sums).
TEST(SplitPermNr, HugeResponseMeanGivesTheRefitResult) {
  constexpr std::size_t n = 16;
  // The rows of x3 are ±1. For p 8, column c copies column c mod 3 of x3 and is negated when c / 3
  // is odd, so columns 3..5 are negated while 6 and 7 repeat columns 0 and 1 unchanged.
  const double x3[n][3] = {{1, -1, -1}, {-1, -1, 1},  {-1, -1, -1}, {1, 1, 1},    {1, -1, 1},  {-1, 1, -1},
                           {-1, 1, -1}, {1, -1, -1},  {1, -1, 1},   {1, 1, -1},   {-1, 1, 1},  {1, 1, 1},
                           {-1, -1, -1}, {-1, -1, -1}, {1, 1, 1},   {1, 1, 1}};
  const double y0[n] = {-0.5, 0.25, 1.5, -1.25, -1.25, -2.0, 0.25, 0.75, 1.5, 1.25, -0.25, 0.75, -0.75, 0.25, -0.75, 0.0};
  VectorXd w(n);
  // The weights are 1.5 on even rows and 0.5 on odd rows.
  for (std::size_t i = 0; i < n; ++i) w[static_cast<Eigen::Index>(i)] = i % 2 ? 0.5 : 1.5;
  for (const std::size_t p : {std::size_t{3}, std::size_t{8}}) {
    Problem d{MatrixXd(n, p), VectorXd(n), w};
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < p; ++c)
        d.x(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c)) = (c / 3 % 2 ? -1.0 : 1.0) * x3[i][c % 3];
    // The values of y0 are multiples of 0.25, and the spacing of doubles near 2^40 is 2^-12, so y0
    // + shift is exact. The shift therefore alters nothing but the mean.
    for (double shift : {0.0, 0x1p20, 0x1p40}) {
      for (std::size_t i = 0; i < n; ++i) d.y[static_cast<Eigen::Index>(i)] = y0[i] + shift;
      for (bool weighted : {false, true}) {
        const std::string label =
            "p " + std::to_string(p) + " shift " + std::to_string(shift) + (weighted ? " weighted" : "");
        const MethodData data = data_of(d, 1, weighted);
        rng::Rng g(1);
        std::vector<SplitIdx> splits;
        for (int s = 0; s < 10; ++s) splits.push_back(resample::one_split(n, 8, g));
        std::vector<std::vector<std::size_t>> perms;
        for (int b = 0; b < 999; ++b) perms.push_back(rng::permutation(n, g));
        // With 1000 outcome columns (the observed one plus 999 permutations) and halves of 8, only
        // p 8 takes the cross kernel.
        EXPECT_EQ(nr_cross_flag(n, p, 1000, 8, 8), p == 8);
        const MatrixXd outcome = nr_outcome_matrix(data.y, nr_prescale(data.y), perms);
        const std::vector<double> fast = split_perm_nr_zbars(data, splits, outcome);
        const std::vector<double> slow = primal_outcome_zbars(data, splits, outcome);
        double worst = 0.0;
        for (std::size_t j = 0; j < fast.size(); ++j) worst = std::max(worst, std::fabs(fast[j] - slow[j]));
        // The z-bars must agree to within 1e-14 and the p-values must be equal, even with a
        // response mean as large as 2^40.
        EXPECT_LE(worst, 1e-14) << label;
        EXPECT_NEAR(std::tanh(fast[0]), std::tanh(slow[0]), 1e-15) << label;
        const std::span<const double> fs(fast), ss(slow);
        EXPECT_EQ(resample_stats::perm_pvalue(fast[0], fs.subspan(1)),
                  resample_stats::perm_pvalue(slow[0], ss.subspan(1)))
            << label;
      }
    }
  }
}

// Every z-bar, not only the p-value, keeps its bits when the budget splits
// the 1000 outcome columns into blocks and the pool changes size: with and
// without the cross kernel and weights.
TEST(SplitPermNr, EveryZbarKeepsItsBitsUnderColumnBlocks) {
  for (std::size_t p : {std::size_t{40}, std::size_t{10}}) {
    const Problem d = gaussian_problem(100, p, 0.3, 140);
    // p 10 runs weighted and p 40 runs unweighted.
    const MethodData data = data_of(d, 1, p == 10);
    rng::Rng g(41);
    std::vector<SplitIdx> splits;
    for (int s = 0; s < 3; ++s) splits.push_back(resample::one_split(100, 50, g));
    std::vector<std::vector<std::size_t>> perms;
    for (int b = 0; b < 999; ++b) perms.push_back(rng::permutation(100, g));
    const MatrixXd outcome = nr_outcome_matrix(data.y, nr_prescale(data.y), perms);
    std::optional<std::vector<double>> first;
    // The first thread and budget setting gives the reference, and every later one of the twelve
    // combinations must reproduce the bits of each z-bar.
    for (int threads : {1, 2, 8}) {
      for (std::optional<std::string> budget : {std::optional<std::string>("1K"), std::optional<std::string>("700K"),
                                                std::optional<std::string>("1M"), std::optional<std::string>()}) {
        // b applies this iteration's budget through the environment for the arena run below.
        zarnet_test::ScopedEnv b(zarnet_test::kBudget, budget);
        oneapi::tbb::task_arena arena(threads);
        const std::vector<double> z = arena.execute([&] { return split_perm_nr_zbars(data, splits, outcome); });
        if (!first) {
          first = z;
          continue;
        }
        ASSERT_EQ(z.size(), first->size());
        for (std::size_t j = 0; j < z.size(); ++j) {
          ASSERT_EQ(std::bit_cast<std::uint64_t>(z[j]), std::bit_cast<std::uint64_t>((*first)[j]))
              << "p " << p << " threads " << threads << " budget " << budget.value_or("unset") << " column " << j;
        }
      }
    }
  }
}

TEST(SplitPermNr, GuardsBeforeAnyDrawAndCrossFlag) {
  const Problem d = gaussian_problem(40, 8, 0.0, 130);
  struct Case {
    std::uint64_t k;
    std::optional<std::uint64_t> keep;
    std::size_t n;
    const char* text;
  };
  // The messages reveal the order of the checks. k is checked before keep, since case one has both
  // wrong, and keep is checked before size, since case two is also too small.
  const Case cases[] = {
      {2, 3, 40, "run_split_perm_nr requires k = 1 (got k=2); use run_split_perm (split_exact's refit route) for k > 1"},
      {1, 3, 5, "run_split_perm_nr does not support sparse keep; use run_split_perm (split_exact's refit route) instead"},
      {1, std::nullopt, 5, "n=5 too small for k=1 under split methods (need n ≥ k+5)"},
  };
  for (const Case& c : cases) {
    MethodData data = data_of(d, c.k, false);
    data.keep = c.keep;
    data.x.rows = c.n;
    data.y = VecView(d.y.data(), c.n);
    rng::Rng g(3);
    auto res = run_split_perm_nr(data, 9, 4, g);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), c.text);
    EXPECT_EQ(g.words_used(), 0u);
  }
  // n 6 meets the k + 5 bound exactly, so the run goes ahead.
  MethodData six = data_of(d, 1, false);
  six.x.rows = 6;
  six.y = VecView(d.y.data(), 6);
  rng::Rng g(3);
  EXPECT_TRUE(run_split_perm_nr(six, 9, 4, g));
  // With 1000 outcome columns and halves of 50 at n 100, p 20 stays off the cross kernel and p 40
  // takes it.
  EXPECT_FALSE(nr_cross_flag(100, 20, 1000, 50, 50));
  EXPECT_TRUE(nr_cross_flag(100, 40, 1000, 50, 50));
  const VectorXd big = VectorXd::Constant(4, 1024.0);
  // For a constant response of 1024, the prescale is exactly 2^-10, that is 1/1024.
  EXPECT_EQ(nr_prescale(zarnet_test::view(big)), 0x1p-10);
}
