/*
 * Checks one subsample draw piece by piece against recomputations from its parts.
 * subsample_indices is compared with resample::one_split, fit_rows with a strict PLS1 fit of the
 * gathered rows, and run_draw with a replay. The replay copies its generator and redraws the split
 * and then the bootstrap indices in the same order. redraw must return a draw's coefficients and
 * leverage bit for bit, and it must fail the way run_draw does on the weighted draw that run_draw
 * skips. draw_bytes and plan_draw_tables are checked for saturation and for how a budget is shared
 * between tables and concurrent draws.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/data.h"
#include "fit.h"
#include "linalg.h"
#include "resample.h"
#include "rng.h"
#include "standardize.h"
#include "subsample.h"

using namespace zarnet;
using namespace zarnet::subsample;

namespace {

using zarnet_test::gaussian_matrix;

// y = 2·x0 − x1 + 3 plus noise with sd 0.5, from a fixed seed. The strong signal in the first two
// columns is why RunDraw expects a holdout correlation above 0.5.
VectorXd response(const MatrixXd& x, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> nd;
  VectorXd y(x.rows());
  for (Eigen::Index i = 0; i < x.rows(); ++i) y[i] = 2.0 * x(i, 0) - x(i, 1) + 0.5 * nd(gen) + 3.0;
  return y;
}

TEST(SubsampleIndices, SameShuffleAsOneSplit) {
  // The pairs include m = 0 and m = n. Comparing g1 and g2 afterwards shows that both functions
  // take exactly the same values from the generator.
  for (const auto& [n, m] : std::vector<std::pair<std::size_t, std::size_t>>{{10, 8}, {1, 0}, {1, 1}, {7, 0}}) {
    rng::Rng g1(42), g2(42);
    const SubsampleIdx s = subsample_indices(n, m, g1);
    const signal_test::SplitIdx t = resample::one_split(n, m, g2);
    EXPECT_EQ(s.train, t.train);
    EXPECT_EQ(s.holdout, t.test);
    EXPECT_EQ(g1, g2);
    EXPECT_EQ(s.train.size(), m);
    EXPECT_EQ(s.holdout.size(), n - m);
  }
  rng::Rng g(1);
  // m > n throws Panic instead of returning an error.
  EXPECT_THROW(subsample_indices(3, 4, g), Panic);
}

TEST(FitRows, MatchesAFitOfTheGatheredRows) {
  const MatrixXd x = gaussian_matrix(30, 4, 1);
  const VectorXd y = response(x, 2);
  // Repeated rows count as often as they occur.
  const std::vector<std::size_t> rows = {3, 3, 0, 7, 29, 12, 12, 12, 5, 9, 18, 21, 1, 2, 4};
  // The weights cycle through 0.5 to 1.1 every 7 rows, so the weighted fit differs from the
  // unweighted one.
  VectorXd w(30);
  for (Eigen::Index i = 0; i < 30; ++i) w[i] = 0.5 + 0.1 * static_cast<double>(i % 7);

  for (const bool weighted : {false, true}) {
    SCOPED_TRACE(weighted);
    // Here the fourth field is false, so fit_rows standardizes the gathered rows itself.
    // PreStandardizedRowsAreUsedAsTheyAre covers the true case.
    RowFitData data{MatView::of(x), as_view(y), 2, false, std::nullopt};
    if (weighted) data.weights = as_view(w);
    auto got = fit_rows(data, rows);
    ASSERT_TRUE(got.has_value());

    // The reference copies the rows out explicitly, repeats included, with their weights, and fits
    // them with strict options.
    const MatrixXd xr = linalg::row_subset(MatView::of(x), rows);
    const VectorXd yr = linalg::col_row_subset(as_view(y), rows);
    const VectorXd wr = linalg::col_row_subset(as_view(w), rows);
    std::optional<VecView> wv;
    if (weighted) wv = as_view(wr);
    fit::FitOpts opts;
    opts.strict = true;
    auto ref = fit::pls1_fit_impl(MatView::of(xr), as_view(yr), 2, wv, opts);
    ASSERT_TRUE(ref.has_value());
    ASSERT_EQ(got->W.cols(), 2);
    EXPECT_LT((got->W - ref->W).cwiseAbs().maxCoeff(), 1e-12);
    for (Eigen::Index j = 0; j < 4; ++j) {
      // fit_rows keeps coefficients on the standardized scale. Multiplying by y_scale and dividing
      // by scales[j] gives the original-unit beta of the reference.
      EXPECT_NEAR(got->coef[j] * got->y_scale / got->scales[j], ref->beta[j], 1e-12);
    }
  }
}

TEST(FitRows, PreStandardizedRowsAreUsedAsTheyAre) {
  const MatrixXd x = gaussian_matrix(20, 3, 3);
  const VectorXd y = response(x, 4);
  const std::vector<std::size_t> rows = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18};
  // With pre-standardized rows, fit_rows reports zero means, unit scales and a y_scale of 1. Its
  // coefficients must equal the reference bit for bit.
  auto got = fit_rows({MatView::of(x), as_view(y), 1, true, std::nullopt}, rows);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->means, VectorXd::Zero(3));
  EXPECT_EQ(got->scales, VectorXd::Ones(3));
  EXPECT_EQ(got->y_scale, 1.0);
  fit::FitOpts opts;
  opts.pre_standardized = true;
  opts.strict = true;
  const MatrixXd xr = linalg::row_subset(MatView::of(x), rows);
  const VectorXd yr = linalg::col_row_subset(as_view(y), rows);
  auto ref = fit::pls1_fit_impl(MatView::of(xr), as_view(yr), 1, std::nullopt, opts);
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(got->coef, ref->coef);
}

TEST(FitRows, ErrorsPassThrough) {
  const MatrixXd x = gaussian_matrix(12, 3, 5);
  const VectorXd y = response(x, 6);
  const std::vector<std::size_t> rows = {0, 1, 2, 3, 4, 5};
  VectorXd w = VectorXd::Ones(12);
  w[0] = 1000.0;  // n_eff of the rows about 1
  // The error from the weights check comes back unchanged in both kind and reason.
  auto skip = fit_rows({MatView::of(x), as_view(y), 2, false, as_view(w)}, rows);
  ASSERT_FALSE(skip.has_value());
  EXPECT_EQ(skip.error().kind(), error::Kind::InvalidWeights);
  EXPECT_STREQ(skip.error().reason(), "insufficient_effective_n");

  VectorXd z = VectorXd::Ones(12);
  // Only the selected rows get weight 0, and the others keep weight 1. The "all_zero" failure
  // therefore depends on the gathered rows, not on the whole weight vector.
  for (std::size_t r : rows) z[static_cast<Eigen::Index>(r)] = 0.0;
  auto zero = fit_rows({MatView::of(x), as_view(y), 1, false, as_view(z)}, rows);
  ASSERT_FALSE(zero.has_value());
  EXPECT_STREQ(zero.error().reason(), "all_zero");
}

// The draw recomputed from its parts with a copy of the same generator.
TEST(RunDraw, ValuesFromTheDrawsRows) {
  const MatrixXd x = gaussian_matrix(40, 5, 7);
  const VectorXd y = response(x, 8);
  for (const bool pre : {false, true}) {
    SCOPED_TRACE(pre);
    const RowFitData data{MatView::of(x), as_view(y), 2, pre, std::nullopt};
    rng::Rng g(99);
    // The copy starts from the same state, so the replay below sees the same random values as
    // run_draw.
    rng::Rng g_ref = g;
    const WorkerOutcome got = run_draw(data, 30, g);
    ASSERT_EQ(got.kind, WorkerOutcome::Kind::Row);

    // The replay order is the train/holdout shuffle first, then n = 40 bootstrap indices drawn
    // below n. The equality check at the end shows run_draw consumed exactly these values.
    const SubsampleIdx idx = subsample_indices(40, 30, g_ref);
    std::vector<std::size_t> boot(40);
    for (auto& b : boot) b = static_cast<std::size_t>(rng::index_below(g_ref, 40));
    EXPECT_EQ(g, g_ref);  // the draw consumed exactly the shuffle and n indices

    // Coefficients and holdout correlation come from the fit on the training rows. Leverage comes
    // from the W of the fit on the bootstrap rows.
    auto a = fit_rows(data, idx.train);
    auto b = fit_rows(data, boot);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(got.row.leverage, linalg::leverage_diag(MatView::of(b->W)));
    if (pre) {
      EXPECT_EQ(got.row.beta, a->coef);
    } else {
      for (Eigen::Index j = 0; j < 5; ++j) EXPECT_EQ(got.row.beta[j], a->coef[j] * a->y_scale / a->scales[j]);
    }
    // Holdout correlation against a long-double Pearson of the prediction.
    long double sp = 0, sy = 0;
    std::vector<long double> pr, yy;
    for (std::size_t r : idx.holdout) {
      long double v = 0;
      for (Eigen::Index j = 0; j < 5; ++j) {
        // Holdout rows are standardized with the training means and scales. The intercept and
        // y_scale are left out because Pearson correlation does not change under a shift or a
        // positive scaling of the prediction.
        const double xs = pre ? x(static_cast<Eigen::Index>(r), j)
                              : (x(static_cast<Eigen::Index>(r), j) - a->means[j]) / a->scales[j];
        v += static_cast<long double>(xs) * a->coef[j];
      }
      pr.push_back(v);
      yy.push_back(y[static_cast<Eigen::Index>(r)]);
      sp += v;
      sy += y[static_cast<Eigen::Index>(r)];
    }
    const long double mp = sp / pr.size(), my = sy / yy.size();
    long double c = 0, a2 = 0, b2 = 0;
    for (std::size_t i = 0; i < pr.size(); ++i) {
      c += (pr[i] - mp) * (yy[i] - my);
      a2 += (pr[i] - mp) * (pr[i] - mp);
      b2 += (yy[i] - my) * (yy[i] - my);
    }
    EXPECT_NEAR(got.row.holdout_corr, static_cast<double>(c / std::sqrt(a2 * b2)), 1e-12);
    EXPECT_GT(got.row.holdout_corr, 0.5);
  }
}

TEST(RunDraw, OutcomeKinds) {
  const MatrixXd x = gaussian_matrix(9, 3, 9);
  const VectorXd y = response(x, 10);
  // One holdout row: no correlation, still a row.
  {
    rng::Rng g(1);
    // m = 8 of n = 9 leaves one holdout row. A correlation of one point is undefined, so it is
    // NaN, yet the outcome is still a row.
    const WorkerOutcome o = run_draw({MatView::of(x), as_view(y), 1, false, std::nullopt}, 8, g);
    ASSERT_EQ(o.kind, WorkerOutcome::Kind::Row);
    EXPECT_TRUE(std::isnan(o.row.holdout_corr));
  }
  // A constant response: the holdout spread is 0, so the correlation is NaN.
  {
    const VectorXd c = VectorXd::Constant(9, 2.0);
    rng::Rng g(1);
    const WorkerOutcome o = run_draw({MatView::of(x), as_view(c), 1, false, std::nullopt}, 6, g);
    // NaN is checked only when the draw comes back as a row.
    if (o.kind == WorkerOutcome::Kind::Row) {
      EXPECT_TRUE(std::isnan(o.row.holdout_corr));
    }
  }
  // Weights falling by 1000 from row to row: every row set has n_eff near 1,
  // below k + 1, so the draw is skipped.
  {
    VectorXd w(9);
    for (Eigen::Index i = 0; i < 9; ++i) w[i] = std::pow(1e-3, static_cast<double>(i));
    rng::Rng g(3);
    const WorkerOutcome o = run_draw({MatView::of(x), as_view(y), 2, false, as_view(w)}, 6, g);
    // Redraw.SameBitsAsTheFullDraw shows this same draw failing with InvalidWeights.
    EXPECT_EQ(o.kind, WorkerOutcome::Kind::Skipped);
  }
  // A pre-standardized fit that stops short of k components is any other
  // failure.
  {
    MatrixXd xd = x;
    // Columns 1 and 2 copy column 0, so the data has a single direction and two components cannot
    // be extracted.
    xd.col(1) = xd.col(0);
    xd.col(2) = xd.col(0);
    rng::Rng g(4);
    const WorkerOutcome o = run_draw({MatView::of(xd), as_view(y), 2, true, std::nullopt}, 6, g);
    EXPECT_EQ(o.kind, WorkerOutcome::Kind::Failed);
  }
}

// A recomputed part of a draw is bit for bit the draw's: the streamed
// interval relies on it. Weighted and pre-standardized rows, seeds whose
// draws succeed, and a draw whose fit fails.
TEST(Redraw, SameBitsAsTheFullDraw) {
  const MatrixXd x = gaussian_matrix(40, 6, 11);
  const VectorXd y = response(x, 12);
  VectorXd w(40);
  for (Eigen::Index i = 0; i < 40; ++i) w[i] = 0.25 + 0.2 * static_cast<double>(i % 5);
  // Counts the draws that came back as rows, so the final check shows that all 24 combinations of
  // pre, weighted and seed ran to the end.
  int rows = 0;
  for (const bool pre : {false, true}) {
    for (const bool weighted : {false, true}) {
      std::optional<VecView> wv;
      if (weighted) wv = as_view(w);
      const RowFitData data{MatView::of(x), as_view(y), 2, pre, wv};
      for (std::uint64_t seed = 0; seed < 6; ++seed) {
        SCOPED_TRACE(testing::Message() << "pre " << pre << " weighted " << weighted << " seed " << seed);
        rng::Rng g(seed);
        const WorkerOutcome full = run_draw(data, 13, g);
        ASSERT_EQ(full.kind, WorkerOutcome::Kind::Row);
        ++rows;
        // Each part gets its own fresh generator from the seed, so each recomputation starts from
        // the state the full draw started from.
        rng::Rng ga(seed);
        rng::Rng gb(seed);
        const Result<VectorXd> beta = redraw(data, 13, ga, DrawPart::Coefficients);
        const Result<VectorXd> lev = redraw(data, 13, gb, DrawPart::Leverage);
        ASSERT_TRUE(beta && lev);
        ASSERT_EQ(beta->size(), 6);
        ASSERT_EQ(lev->size(), 6);
        // memcmp compares bits. Unlike a double ==, it also tells 0.0 from −0.0.
        EXPECT_EQ(std::memcmp(beta->data(), full.row.beta.data(), 6 * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(lev->data(), full.row.leverage.data(), 6 * sizeof(double)), 0);
        EXPECT_EQ(gb, g);  // the leverage part draws all the draw's rows
      }
    }
  }
  EXPECT_EQ(rows, 24);
  // The draw that OutcomeKinds skips: its recomputed parts fail the same way.
  const MatrixXd xs = gaussian_matrix(9, 3, 9);
  const VectorXd ys = response(xs, 10);
  VectorXd ws(9);
  for (Eigen::Index i = 0; i < 9; ++i) ws[i] = std::pow(1e-3, static_cast<double>(i));
  const RowFitData skip{MatView::of(xs), as_view(ys), 2, false, as_view(ws)};
  // Both parts must fail for the same reason as the whole draw.
  for (const DrawPart part : {DrawPart::Coefficients, DrawPart::Leverage}) {
    rng::Rng g(3);
    const Result<VectorXd> v = redraw(skip, 6, g, part);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind(), error::Kind::InvalidWeights);
  }
}

TEST(DrawBytes, FormulaAndSaturation) {
  EXPECT_EQ(draw_bytes(100, 5, 2), 16u * 104 * 5 + 40u * 2 * 8 + 32u * 8);
  // The size saturates at kU64Max instead of wrapping around.
  EXPECT_EQ(draw_bytes(kU64Max, 2, 1), kU64Max);
}

TEST(PlanDrawTables, WholeTablesOrStreamedBlocks) {
  const std::uint64_t wide = draw_bytes(2000, 5000, 2);  // 160 560 000
  const std::uint64_t tall = draw_bytes(200, 5000, 2);   // 16 560 000
  const std::uint64_t mib = 1u << 20;
  struct Case {
    const char* name;
    TableNeeds needs;
    TablePlan plan;
  };
  // In "default budget" the two tables take 16·999·5000 = 79 920 000 bytes. That leaves 2 067 563
  // 648 bytes, enough for 12 draws of 160 560 000 each. In "16M" the draw exceeds half the budget,
  // so the block gets 8 388 608 bytes, or 1049 columns of 8·999 bytes. In "64M tall" two draws of
  // 16 560 000 fit in half the budget, and the remaining 33 988 864 bytes hold 4252 columns.
  const std::vector<Case> cases = {
      // Both tables whole: the draws share what the tables leave.
      {"default budget", {999, 5000, wide, 2048 * mib, 2}, {12, 10000}},
      {"256M", {999, 5000, wide, 256 * mib, 2}, {1, 10000}},
      {"tables and one draw exactly", {100, 10, 1000, 17000, 4}, {1, 20}},
      {"no draw bytes", {100, 10, 0, 16000, 4}, {100, 20}},
      // Streamed: a draw above half the budget runs alone and the block
      // gets the other half.
      {"16M", {999, 5000, wide, 16 * mib, 2}, {1, 1049}},
      {"64M", {999, 5000, wide, 64 * mib, 2}, {1, 4198}},
      // Two draws fit in half the budget: one per thread, the block gets
      // the rest.
      {"64M tall, 2 threads", {999, 5000, tall, 64 * mib, 2}, {2, 4252}},
      {"64M tall, 8 threads", {999, 5000, tall, 64 * mib, 8}, {2, 4252}},
      {"64M tall, 1 thread", {999, 5000, tall, 64 * mib, 1}, {1, 6324}},
      // Below the smallest block: the 2 MiB block runs anyway.
      {"budget 0", {100, 3000, 5000, 0, 8}, {1, 2621}},
      {"one byte short of whole", {100, 10, 1000, 16999, 4}, {4, 20}},
      {"saturating columns", {std::uint64_t{1} << 62, 8, 1000, 2048 * mib, 4}, {4, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TablePlan got = plan_draw_tables(c.needs);
    EXPECT_EQ(got.width, c.plan.width);
    EXPECT_EQ(got.cols, c.plan.cols);
    // Within the budget unless a draw above half of it or the smallest block
    // runs anyway.
    using LD = long double;
    // The bounds are computed in long double so that the 2^62 draw count cannot wrap.
    const LD col = LD(8) * LD(c.needs.n_boot);
    const LD block = LD(got.cols) * col;
    const LD d = LD(c.needs.draw_bytes);
    const LD budget = LD(c.needs.budget);
    // Whole tables mean two tables of p columns, each holding 8 bytes per bootstrap draw, plus
    // room for at least one draw.
    const bool whole = LD(2) * LD(c.needs.p) * col + d <= budget;
    // This is the column count of the smallest block allowed to run, kMinTableBlockBytes, and it
    // is never below one column.
    const LD floor_cols = std::max(LD(1), std::floor(LD(kMinTableBlockBytes) / col));
    // The budget bound is checked only when the tables are whole, or when the draw fits in half
    // the budget and the block is larger than its forced minimum.
    if (whole || (d <= budget / 2 && LD(got.cols) > floor_cols)) EXPECT_LE(LD(got.width) * d + block, budget);
  }
}

}  // namespace
