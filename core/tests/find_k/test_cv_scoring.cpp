// Cross-validated scoring: the memory estimate, the leave-one-out refusal,
// the engine's two passes with a table-driven evaluator, select_cv against a
// refit-per-k reference (plain, weighted, and with a column that forces the
// explicit route), the special cases of the k search, and bit-identity across
// pool sizes and memory budgets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "common/data.h"
#include "common/sweep.h"
#include "find_k/cv_scoring.h"
#include "find_k/rules.h"
#include "fit.h"
#include "linalg.h"
#include "rng.h"
#include "fixtures.h"

using namespace zarnet;
using zarnet::error::Kind;
using zarnet::find_k::ScoreMap;

namespace {

using zarnet_test::Data;
using zarnet_test::kNaN;
using zarnet_test::same_bits;

// n x p predictors from `rank` latent columns with noise and column offsets,
// and a response on the first two latent columns (weights 1, -0.7).
Data latent_data(int n, int p, int rank, double noise, double y_noise, unsigned seed) {
  return zarnet_test::latent_xy(n, p, seed, {.rank = rank, .first_scale = 3.0, .noise = noise, .step = 0.25},
                                [&](const MatrixXd& t, int i, double z) {
                                  return t(i, 0) - 0.7 * (rank > 1 ? t(i, 1) : 0.0) * 3.0 + y_noise * z + 1.0;
                                });
}

VectorXd mean_one_weights(int n, unsigned seed) {
  VectorXd w = zarnet_test::uniform_weights(n, seed, 0.2, 2.0);
  w[1] = 0.0;
  w[7] = 0.0;
  return w * (static_cast<double>(n) / w.sum());
}

bool same_bits(const find_k::CvSelection& a, const find_k::CvSelection& b) {
  return a.k_star == b.k_star && same_bits(a.cv_scores, b.cv_scores) &&
         a.cv_scores_se.has_value() == b.cv_scores_se.has_value() &&
         (!a.cv_scores_se || same_bits(*a.cv_scores_se, *b.cv_scores_se));
}

find_k::SelectCvArgs cv_args(const Data& d, std::uint64_t k_max, std::uint64_t n_folds, bool one_se,
                             std::optional<VecView> w = std::nullopt, std::optional<std::uint64_t> keep = std::nullopt) {
  return find_k::SelectCvArgs{MatView::of(d.x), as_view(d.y), k_max, n_folds, one_se, w, keep};
}

}  // namespace

TEST(CvFoldBytes, ByHand) {
  // R = max(8, floor(262144 / max(p, 1)) rounded down to a multiple of 8).
  EXPECT_EQ(find_k::predict_chunk_rows(0), 262144u);
  EXPECT_EQ(find_k::predict_chunk_rows(1), 262144u);
  EXPECT_EQ(find_k::predict_chunk_rows(100), 2616u);
  EXPECT_EQ(find_k::predict_chunk_rows(40000), 8u);
  struct Case {
    find_k::CvFoldShape s;
    std::uint64_t want;
  } cases[] = {
      // p-sized fit state 40*104*5 + 32*104 + 8*104*7, chunk c = pad8(30) = 32:
      // 8*100*32 + 8*5*32, n-length state 8*200*(5 + 5), predictions 8*5*30.
      {{.n = 200, .p = 100, .k = 5, .m = 30}, 20800 + 3328 + 5824 + 25600 + 1280 + 16000 + 1200},
      // The same fold weighted: w_train and w_val add 8 n.
      {{.n = 200, .p = 100, .k = 5, .m = 30, .weighted = true}, 20800 + 3328 + 5824 + 25600 + 1280 + 16000 + 1200 + 1600},
      // m above R = 8: c = 8.
      {{.n = 5000, .p = 40000, .k = 3, .m = 1000},
       4800000 + 1280000 + 1600000 + 2560000 + 192 + 320000 + 24000},
      // Tall data: the n-length state dominates (R = 26208 for p = 10, c = pad8(80000) capped at R).
      {{.n = 400000, .p = 10, .k = 8, .m = 80000},
       40 * 16 * 8 + 32 * 16 + 8 * 16 * 10 + 8 * 10 * 26208 + 8 * 8 * 26208 + 8 * 400000 * 13 + 8 * 8 * 80000},
      // p = 3: pad8 8, R = 87376, m = 5 -> c = 8.
      {{.n = 10, .p = 3, .k = 1, .m = 5}, 320 + 256 + 192 + 192 + 64 + 480 + 40},
      {{.n = 10, .p = std::uint64_t{1} << 62, .k = 10, .m = 5}, kU64Max},
      {{.n = 10, .p = 10, .k = kU64Max, .m = 5}, kU64Max},
      {{.n = kU64Max / 4, .p = 10, .k = 2, .m = 5}, kU64Max},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_k::cv_fold_bytes(c.s), c.want) << c.s.n << " " << c.s.p << " " << c.s.k << " " << c.s.m;
  }
}

TEST(SelectCv, LeaveOneOutRefusalComesFirst) {
  EXPECT_TRUE(find_k::reject_cv_leave_one_out(5, 10, 3).has_value());
  auto r = find_k::reject_cv_leave_one_out(3, 10, 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::InvalidArgument);
  EXPECT_EQ(r.error().message(),
            "invalid argument: cross-validation needs n >= 3 (got n=3): the fold count (requested 10, capped at "
            "max(2, n - 2) = 3) would make every validation fold a single row (leave-one-out)");

  // n = 2: refused before any fit (k_max 9 > p would fail the fit) or draw.
  Data d;
  d.x = MatrixXd::Ones(2, 1);
  d.y = VectorXd::Zero(2);
  rng::Rng g(1);
  const rng::Rng before = g;
  auto sel = find_k::select_cv(cv_args(d, 9, 5, true), g);
  ASSERT_FALSE(sel.has_value());
  EXPECT_EQ(sel.error().message(),
            "invalid argument: cross-validation needs n >= 3 (got n=2): the fold count (requested 5, capped at "
            "max(2, n - 2) = 2) would make every validation fold a single row (leave-one-out)");
  EXPECT_EQ(g, before);
}

TEST(PrepFold, RowsMultipliersAndZeroWeightFolds) {
  const Data d = latent_data(9, 3, 2, 0.5, 0.3, 7);
  const std::vector<std::vector<std::size_t>> folds = {{4, 0, 7}, {2, 8, 5}, {1, 3, 6}};
  // Weights 0 on every row of fold 1; the other rows at 1.5 so that the
  // weights have mean one.
  VectorXd w = VectorXd::Constant(9, 1.5);
  for (std::size_t r : folds[1]) w[static_cast<Eigen::Index>(r)] = 0.0;
  const find_k::CvData data{MatView::of(d.x), as_view(d.y), as_view(w)};

  // Fold 1 held out: its validation weights sum to 0, so it is scored
  // unweighted; the training weights are all equal, so every multiplier is 1.
  auto f1 = find_k::prep_fold(data, folds, 1);
  ASSERT_TRUE(f1.has_value());
  EXPECT_EQ(f1->train_rows, (std::vector<std::size_t>{4, 0, 7, 1, 3, 6}));
  EXPECT_EQ(f1->val_rows, folds[1]);
  EXPECT_FALSE(f1->w_val.has_value());
  ASSERT_TRUE(f1->w_train.has_value());
  for (std::size_t r = 0; r < 9; ++r) {
    const bool val = r == 2 || r == 8 || r == 5;
    EXPECT_EQ(f1->row_mult[static_cast<Eigen::Index>(r)], val ? 0.0 : 1.0) << r;
    if (val) {
      EXPECT_EQ(f1->y_weighted[static_cast<Eigen::Index>(r)], 0.0) << r;
    }
  }
  EXPECT_FALSE(f1->explicit_route);
  EXPECT_FALSE(f1->blocks.has_value());

  // Fold 0 held out: training rows 2, 8, 5 weigh 0 and 1, 3, 6 weigh 1.5, so
  // the training weights are 0 or 2 and the multipliers 0 or sqrt(2).
  auto f0 = find_k::prep_fold(data, folds, 0);
  ASSERT_TRUE(f0.has_value());
  ASSERT_TRUE(f0->w_train.has_value());
  ASSERT_TRUE(f0->w_val.has_value());
  EXPECT_EQ(f0->row_mult[2], 0.0);
  EXPECT_EQ(f0->row_mult[1], std::sqrt(2.0));
  EXPECT_EQ(f0->y_weighted[1], std::sqrt(2.0) * f0->y_train[3]);
  // y_val on the training scale.
  for (Eigen::Index i = 0; i < 3; ++i)
    EXPECT_EQ(f0->y_val[i], (d.y[static_cast<Eigen::Index>(folds[0][static_cast<std::size_t>(i)])] - f0->y_mean) /
                                f0->y_scale);

  // Weights 0 on every training row of fold 2: fitted without weights.
  VectorXd w2 = VectorXd::Zero(9);
  for (std::size_t r : folds[2]) w2[static_cast<Eigen::Index>(r)] = 3.0;
  auto f2 = find_k::prep_fold({MatView::of(d.x), as_view(d.y), as_view(w2)}, folds, 2);
  ASSERT_TRUE(f2.has_value());
  EXPECT_FALSE(f2->w_train.has_value());
  ASSERT_TRUE(f2->w_val.has_value());
  EXPECT_EQ(f2->row_mult[4], 1.0);
  EXPECT_EQ(f2->row_mult[1], 0.0);
}

// ---------------------------------------------------------------------------
// The engine with a scripted evaluator.

namespace {

// What the scripted evaluator answers for one fold on one route.
struct Script {
  std::optional<ZarnetError> error;
  std::vector<find_k::CellScore> cells;  // by position (first pass: all; refill: looked up by position)
};

struct ScriptedEval {
  // Fold index by the first validation row.
  std::map<std::size_t, std::size_t> fold_of;
  std::map<std::size_t, Script> first, refill;
  mutable std::mutex mu;
  mutable std::vector<std::pair<std::size_t, std::vector<std::size_t>>> first_calls, refill_calls;

  find_k::FoldScores operator()(find_k::FoldData& fd, bool explicit_route,
                                std::span<const std::size_t> positions) const {
    const std::size_t v = fold_of.at(fd.val_rows.front());
    {
      std::lock_guard<std::mutex> lock(mu);
      (explicit_route ? refill_calls : first_calls)
          .emplace_back(v, std::vector<std::size_t>(positions.begin(), positions.end()));
    }
    const Script& s = (explicit_route ? refill : first).at(v);
    if (s.error) return tl::unexpected<ZarnetError>(*s.error);
    std::vector<find_k::CellScore> out;
    for (std::size_t pos : positions) out.push_back(s.cells.at(pos));
    return out;
  }
};

struct EngineRun {
  Result<find_k::CvSelection> result;
  std::vector<std::pair<std::size_t, std::vector<std::size_t>>> first_calls, refill_calls;
};

EngineRun run_engine(std::map<std::size_t, Script> first, std::map<std::size_t, Script> refill) {
  const Data d = latent_data(12, 3, 2, 0.5, 0.3, 2);
  const std::vector<std::uint64_t> candidates = {1, 2, 3};
  find_k::CvEngineArgs args;
  args.data = find_k::CvData{MatView::of(d.x), as_view(d.y), std::nullopt};
  args.folds = 3;
  args.candidates = candidates;
  args.k_mem = 3;
  args.one_se = false;
  rng::Rng g(77);
  rng::Rng copy = g;
  const auto folds = linalg::fold_split(rng::permutation(12, copy), 3);
  ScriptedEval eval;
  for (std::size_t v = 0; v < folds.size(); ++v) eval.fold_of[folds[v].front()] = v;
  eval.first = std::move(first);
  eval.refill = std::move(refill);
  EngineRun run{find_k::cv_select(args, g, eval), {}, {}};
  run.first_calls = eval.first_calls;
  run.refill_calls = eval.refill_calls;
  std::sort(run.first_calls.begin(), run.first_calls.end());
  std::sort(run.refill_calls.begin(), run.refill_calls.end());
  return run;
}

using Calls = std::vector<std::pair<std::size_t, std::vector<std::size_t>>>;
const std::nullopt_t P = std::nullopt;  // a pending cell

}  // namespace

TEST(CvEngine, OnlyPendingCellsAreRefilled) {
  const EngineRun run = run_engine({{0, {std::nullopt, {0.1, P, 0.3}}},
                                    {1, {std::nullopt, {P, P, P}}},
                                    {2, {std::nullopt, {0.5, 0.6, kNaN}}}},
                                   {{0, {std::nullopt, {9.0, 0.2, 9.0}}}, {1, {std::nullopt, {0.4, 0.5, 0.6}}}});
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.first_calls, (Calls{{0, {0, 1, 2}}, {1, {0, 1, 2}}, {2, {0, 1, 2}}}));
  EXPECT_EQ(run.refill_calls, (Calls{{0, {1}}, {1, {0, 1, 2}}}));
  // Grid {0.1, 0.2, 0.3}, {0.4, 0.5, 0.6}, {0.5, 0.6, NaN}.
  const ScoreMap& m = run.result->cv_scores;
  EXPECT_DOUBLE_EQ(m.at(1), (0.1 + 0.4 + 0.5) / 3);
  EXPECT_DOUBLE_EQ(m.at(2), (0.2 + 0.5 + 0.6) / 3);
  EXPECT_DOUBLE_EQ(m.at(3), (0.3 + 0.6) / 2);
  EXPECT_EQ(run.result->k_star, 3u);
  EXPECT_FALSE(run.result->cv_scores_se.has_value());

  // Nothing pending: no refill runs.
  const EngineRun none = run_engine({{0, {std::nullopt, {0.1, 0.2, 0.3}}},
                                     {1, {std::nullopt, {0.1, 0.2, 0.3}}},
                                     {2, {std::nullopt, {0.1, 0.2, 0.3}}}},
                                    {});
  ASSERT_TRUE(none.result.has_value());
  EXPECT_TRUE(none.refill_calls.empty());
}

TEST(CvEngine, FirstErrorInFoldThenCandidateOrderAfterBothPasses) {
  const ZarnetError e0 = ZarnetError::invalid_argument("fold 0");
  const ZarnetError e1 = ZarnetError::invalid_argument("fold 1 refill");
  const ZarnetError e2 = ZarnetError::invalid_argument("fold 2");
  struct Case {
    const char* name;
    std::map<std::size_t, Script> first, refill;
    ZarnetError want;
    Calls want_refills;
  };
  const std::vector<Case> cases = {
      // A first-pass error of fold 0 wins over a later refill error; the
      // other folds are still evaluated and refilled.
      {"first-pass error first",
       {{0, {e0, {}}}, {1, {std::nullopt, {0.1, 0.2, P}}}, {2, {e2, {}}}},
       {{1, {e1, {}}}},
       e0,
       {{1, {2}}}},
      // A refill error lands in its row's first pending cell: fold 1 precedes
      // fold 2's first-pass error.
      {"refill error in fold order",
       {{0, {std::nullopt, {0.1, 0.2, 0.3}}}, {1, {std::nullopt, {0.1, P, P}}}, {2, {e2, {}}}},
       {{1, {e1, {}}}},
       e1,
       {{1, {1, 2}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EngineRun run = run_engine(c.first, c.refill);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), c.want);
    EXPECT_EQ(run.first_calls.size(), 3u);
    EXPECT_EQ(run.refill_calls, c.want_refills);
  }
}

TEST(CvEngine, RefillThatLeavesACellPendingPanics) {
  EXPECT_THROW(run_engine({{0, {std::nullopt, {0.1, P, 0.3}}},
                           {1, {std::nullopt, {0.1, 0.2, 0.3}}},
                           {2, {std::nullopt, {0.1, 0.2, 0.3}}}},
                          {{0, {std::nullopt, {0.1, P, 0.3}}}}),
               Panic);
}

// ---------------------------------------------------------------------------
// select_cv against a refit per k.

namespace {

// Mean fold R^2 per k: the same shuffle, and per fold a separate fit of each
// k on the raw training rows, predictions turned to the training-standardized
// scale by hand.
std::vector<std::vector<double>> reference_grid(const Data& d, std::optional<VectorXd> w, std::uint64_t folds_n,
                                                std::uint64_t k_max, rng::Rng g) {
  const std::size_t n = static_cast<std::size_t>(d.y.size());
  const auto folds = linalg::fold_split(rng::permutation(n, g), folds_n);
  std::vector<std::vector<double>> grid;
  for (std::size_t v = 0; v < folds.size(); ++v) {
    std::vector<std::size_t> tr;
    for (std::size_t u = 0; u < folds.size(); ++u)
      if (u != v) tr.insert(tr.end(), folds[u].begin(), folds[u].end());
    const std::vector<std::size_t>& va = folds[v];
    const MatrixXd x_tr = linalg::row_subset(MatView::of(d.x), tr);
    const MatrixXd x_va = linalg::row_subset(MatView::of(d.x), va);
    const VectorXd y_tr = linalg::col_row_subset(as_view(d.y), tr);
    const VectorXd y_va = linalg::col_row_subset(as_view(d.y), va);
    VectorXd wt = VectorXd::Ones(static_cast<Eigen::Index>(tr.size()));
    VectorXd wv = VectorXd::Ones(static_cast<Eigen::Index>(va.size()));
    if (w) {
      wt = linalg::col_row_subset(as_view(*w), tr);
      wv = linalg::col_row_subset(as_view(*w), va);
      wt *= static_cast<double>(wt.size()) / wt.sum();
      wv *= static_cast<double>(wv.size()) / wv.sum();
    }
    const double ybar = wt.dot(y_tr) / wt.sum();
    const double sy = std::sqrt(wt.dot((y_tr.array() - ybar).square().matrix()) / wt.sum());
    const VectorXd yv = (y_va.array() - ybar) / sy;
    const double yv_mean = wv.dot(yv) / static_cast<double>(va.size());
    const double ss_tot = wv.dot((yv.array() - yv_mean).square().matrix());
    std::vector<double> row;
    for (std::uint64_t k = 1; k <= k_max; ++k) {
      std::optional<VecView> wtv;
      if (w) wtv = as_view(wt);
      auto m = fit::pls1_fit_impl(MatView::of(x_tr), as_view(y_tr), k, wtv, fit::FitOpts{});
      EXPECT_TRUE(m.has_value());
      EXPECT_EQ(m->k_used, k);
      const VectorXd pred = ((x_va * m->beta).array() + m->intercept - ybar) / sy;
      const double sse = wv.dot((pred - yv).array().square().matrix());
      row.push_back(1.0 - sse / ss_tot);
    }
    grid.push_back(std::move(row));
  }
  return grid;
}

}  // namespace

TEST(SelectCv, MatchesRefitPerK) {
  const Data d = latent_data(60, 8, 3, 0.8, 0.5, 21);
  const VectorXd w = mean_one_weights(60, 4);
  for (bool weighted : {false, true}) {
    for (bool one_se : {false, true}) {
      SCOPED_TRACE(std::string(weighted ? "weighted" : "plain") + (one_se ? " r2_se" : " r2_max"));
      const MatrixXd x0 = d.x;
      const VectorXd y0 = d.y, w0 = w;
      std::optional<VecView> wv;
      if (weighted) wv = as_view(w);
      rng::Rng g(2024);
      const rng::Rng start = g;
      auto got = find_k::select_cv(cv_args(d, 4, 5, one_se, wv), g);
      ASSERT_TRUE(got.has_value());
      // The generator moved by exactly the one shuffle.
      rng::Rng shuffled = start;
      (void)rng::permutation(60, shuffled);
      EXPECT_EQ(g, shuffled);

      std::optional<VectorXd> wref;
      if (weighted) wref = w;
      const auto grid = reference_grid(d, wref, 5, 4, start);
      const std::vector<std::uint64_t> ks = {1, 2, 3, 4};
      const find_k::Aggregate want = find_k::aggregate_and_pick(grid, ks, one_se);
      ASSERT_EQ(got->cv_scores.size(), 4u);
      for (std::uint64_t k : ks) EXPECT_NEAR(got->cv_scores.at(k), want.means.at(k), 1e-10) << "k=" << k;
      EXPECT_EQ(got->cv_scores_se.has_value(), one_se);
      if (one_se) {
        for (std::uint64_t k : ks) EXPECT_NEAR(got->cv_scores_se->at(k), want.std_errors.at(k), 1e-10) << "k=" << k;
      }
      EXPECT_EQ(got->k_star, want.selected);
      // The caller's arrays are untouched.
      EXPECT_EQ(d.x, x0);
      EXPECT_EQ(d.y, y0);
      EXPECT_EQ(w, w0);
    }
  }
}

namespace {

// The k-search evaluator, counting the folds it sends to the explicit route.
struct CountingEval {
  find_k::KSearchEvaluator inner;
  mutable std::mutex mu;
  mutable std::size_t explicit_calls = 0;
  find_k::FoldScores operator()(find_k::FoldData& fd, bool explicit_route,
                                std::span<const std::size_t> positions) const {
    if (explicit_route) {
      std::lock_guard<std::mutex> lock(mu);
      ++explicit_calls;
    }
    return inner(fd, explicit_route, positions);
  }
};

}  // namespace

TEST(SelectCv, LargeColumnOffsetTakesTheExplicitRouteWithSameScores) {
  const Data d = latent_data(50, 6, 2, 0.8, 0.5, 8);
  const VectorXd w = mean_one_weights(50, 9);
  Data shifted = d;
  shifted.x.col(2).array() += 1e6;
  for (bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "weighted" : "plain");
    std::optional<VecView> wv;
    if (weighted) wv = as_view(w);
    rng::Rng g1(5), g2(5);
    auto plain = find_k::select_cv(cv_args(d, 3, 4, true, wv), g1);
    auto moved = find_k::select_cv(cv_args(shifted, 3, 4, true, wv), g2);
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(moved.has_value());
    for (std::uint64_t k = 1; k <= 3; ++k) {
      EXPECT_NEAR(moved->cv_scores.at(k), plain->cv_scores.at(k), 1e-8) << "k=" << k;
      EXPECT_NEAR(moved->cv_scores_se->at(k), plain->cv_scores_se->at(k), 1e-8) << "k=" << k;
    }
    EXPECT_EQ(moved->k_star, plain->k_star);

    // Every fold of the shifted data was refilled explicitly; none of the
    // unshifted data was.
    const std::vector<std::uint64_t> ks = {1, 2, 3};
    const Data* both[] = {&d, &shifted};
    for (const Data* data : both) {
      find_k::CvEngineArgs args;
      args.data = find_k::CvData{MatView::of(data->x), as_view(data->y), wv};
      args.folds = 4;
      args.candidates = ks;
      args.k_mem = 3;
      args.one_se = true;
      CountingEval eval{find_k::KSearchEvaluator{MatView::of(data->x), 3, std::nullopt}, {}, 0};
      rng::Rng g3(5);
      auto counted = find_k::cv_select(args, g3, eval);
      ASSERT_TRUE(counted.has_value());
      EXPECT_EQ(eval.explicit_calls, data == &d ? 0u : 4u);
      EXPECT_TRUE(same_bits(*counted, data == &d ? *plain : *moved));
    }
  }
}

TEST(SelectCv, SpecialCases) {
  // Rank-one X: every fold fit stops after one component, so k >= 2 scores
  // NaN and is never chosen.
  {
    Data d = latent_data(30, 5, 1, 0.0, 0.3, 4);
    for (int j = 0; j < 5; ++j) d.x.col(j) = d.x.col(0) * (j + 1.0);
    for (bool one_se : {false, true}) {
      rng::Rng g(1);
      auto r = find_k::select_cv(cv_args(d, 3, 5, one_se), g);
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(std::isfinite(r->cv_scores.at(1)));
      EXPECT_TRUE(std::isnan(r->cv_scores.at(2)));
      EXPECT_TRUE(std::isnan(r->cv_scores.at(3)));
      EXPECT_EQ(r->k_star, 1u);
    }
  }
  // Two strong latent components with small noise: r2_se and BIC choose 2,
  // and so does r2_max at k_max = 2.
  {
    const Data d = latent_data(100, 10, 2, 0.01, 0.3, 12);
    rng::Rng g1(3), g2(3);
    auto se = find_k::select_cv(cv_args(d, 6, 5, true), g1);
    auto mx = find_k::select_cv(cv_args(d, 2, 5, false), g2);
    ASSERT_TRUE(se.has_value());
    ASSERT_TRUE(mx.has_value());
    EXPECT_EQ(se->k_star, 2u);
    EXPECT_EQ(mx->k_star, 2u);
    auto bic = find_k::select_bic({MatView::of(d.x), as_view(d.y), 6, std::nullopt, std::nullopt, 100.0});
    ASSERT_TRUE(bic.has_value());
    EXPECT_EQ(bic->k_star, 2u);
  }
  // A constant response: k_star 0 with empty maps, and no draw.
  {
    Data d = latent_data(20, 4, 2, 0.5, 0.0, 5);
    d.y.setConstant(3.0);
    for (bool one_se : {false, true}) {
      rng::Rng g(9);
      const rng::Rng before = g;
      auto r = find_k::select_cv(cv_args(d, 3, 5, one_se), g);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->k_star, 0u);
      EXPECT_TRUE(r->cv_scores.empty());
      EXPECT_EQ(r->cv_scores_se.has_value(), one_se);
      if (one_se) {
        EXPECT_TRUE(r->cv_scores_se->empty());
      }
      EXPECT_EQ(g, before);
    }
  }
  // n = 3: F = 2 and K = 1 whatever is requested.
  {
    const Data d = latent_data(3, 2, 1, 0.5, 0.5, 6);
    for (std::uint64_t folds : {0u, 1u, 10u}) {
      rng::Rng g(2);
      auto r = find_k::select_cv(cv_args(d, 2, folds, true), g);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_EQ(r->cv_scores.size(), 1u);
      EXPECT_EQ(r->cv_scores.begin()->first, 1u);
    }
  }
}

TEST(SelectCv, FoldErrorsAreReported) {
  const Data d = latent_data(20, 4, 2, 0.5, 0.3, 5);
  // A keep above p fails the check fit.
  rng::Rng g(1);
  auto keep = find_k::select_cv(cv_args(d, 2, 4, true, std::nullopt, 5), g);
  ASSERT_FALSE(keep.has_value());
  EXPECT_EQ(keep.error().message(), "invalid argument: keep=5 exceeds n_features=4");
  // k_max above p passes the check fit (k = 1) and fails in every fold.
  auto k = find_k::select_cv(cv_args(d, 6, 4, true), g);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().kind(), Kind::KExceedsMax);
}

TEST(SelectCv, BitIdenticalAcrossPoolsAndBudgets) {
  // n p K above 10^6 (parallel predictions), n_train p above 999,999
  // (parallel moments) and parallel fit products.
  // A column shifted by 1e6 sends every fold of the third run through the
  // refill pass.
  const Data d = latent_data(500, 2500, 4, 1.0, 0.5, 31);
  const VectorXd w = mean_one_weights(500, 32);
  Data shifted = d;
  shifted.x.col(7).array() += 1e6;
  struct Run {
    find_k::CvSelection plain, weighted, refilled;
    find_k::BicSelection bic;
  };
  auto run = [&]() {
    rng::Rng g1(99), g2(99), g3(99);
    auto a = find_k::select_cv(cv_args(d, 3, 5, true), g1);
    auto b = find_k::select_cv(cv_args(d, 3, 5, false, as_view(w)), g2);
    auto e = find_k::select_cv(cv_args(shifted, 3, 5, true, as_view(w)), g3);
    auto c = find_k::select_bic({MatView::of(d.x), as_view(d.y), 3, std::nullopt, std::nullopt, 500.0});
    EXPECT_TRUE(a && b && e && c);
    return Run{*a, *b, *e, *c};
  };
  const Run base = run();
  EXPECT_EQ(base.plain.cv_scores.size(), 3u);
  // 5.5 MB holds two first-pass folds of this shape (about 2.6 MB each) but
  // not two refills, so the passes run in batches of different widths.
  const find_k::CvFoldShape fold{.n = 500, .p = 2500, .k = 3, .m = 100, .weighted = true};
  ASSERT_EQ(5500000 / find_k::cv_fold_bytes(fold), 2u);
  const zarnet_test::Sweep sweep{.budgets = {"0", "1K", "5500000", std::nullopt}, .via = zarnet_test::ThreadsVia::Arena};
  zarnet_test::for_each_setting(sweep, [&](const zarnet_test::Setting&) {
    const Run r = run();
    EXPECT_TRUE(same_bits(r.plain, base.plain));
    EXPECT_TRUE(same_bits(r.weighted, base.weighted));
    EXPECT_TRUE(same_bits(r.refilled, base.refilled));
    EXPECT_EQ(r.bic.k_star, base.bic.k_star);
    EXPECT_TRUE(same_bits(r.bic.bic_scores, base.bic.bic_scores));
  });
}
