// Random splits, split preparation and the refit of one split.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>
#include <vector>

#include "fit.h"
#include "common/signal_fixtures.h"
#include "linalg.h"
#include "predict.h"
#include "rng.h"
#include "signal_test/split_refit.h"
#include "splits.h"

using namespace zarnet;
using namespace zarnet::signal_test;
using zarnet::error::Kind;

// Every case fits n_train = max(floor(n/2), k + 2) with the remainder as test. For example, n = 12
// and k = 7 give max(6, 9) = 9 and test 3, and n = 101 gives 50 and 51.
TEST(Splits, SizesAndTooSmall) {
  struct Case {
    std::uint64_t n, k;
    std::size_t n_train, n_test;
  };
  for (const Case& c : {Case{100, 1, 50, 50}, Case{101, 1, 50, 51}, Case{6, 1, 3, 3}, Case{12, 7, 9, 3},
                        Case{20, 3, 10, 10}, Case{10, 4, 6, 4}}) {
    auto s = splits::split_sizes(c.n, c.k);
    ASSERT_TRUE(s) << c.n;
    EXPECT_EQ(s->n_train, c.n_train) << c.n << " " << c.k;
    EXPECT_EQ(s->n_test, c.n_test) << c.n << " " << c.k;
  }
  rng::Rng g(5);
  // n = 11 is one short of k + 5 = 12, which is k + 2 training rows plus 3 test rows.
  auto bad = splits::draw_splits(11, 7, 10, g);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::InvalidArgument);
  EXPECT_EQ(bad.error().text(), "n=11 too small for k=7 under split methods (need n ≥ k+5)");
  // The size check fails before any random word is drawn, so a rejected call leaves the generator
  // untouched.
  EXPECT_EQ(g.words_used(), 0u);
}

// Each split costs two generator words whatever n is, and each split's train and test rows
// together cover 0..n−1 exactly once.
TEST(Splits, DrawsTwoWordsPerSplitAndPartitionsRows) {
  for (std::uint64_t n : {7u, 100u, 1001u}) {
    rng::Rng g(11);
    auto s = splits::draw_splits(n, 2, 2, g);
    ASSERT_TRUE(s);
    EXPECT_EQ(g.words_used(), 4u);
    ASSERT_EQ(s->size(), 2u);
    for (const SplitIdx& sp : *s) {
      std::vector<std::size_t> all = sp.train;
      all.insert(all.end(), sp.test.begin(), sp.test.end());
      std::sort(all.begin(), all.end());
      std::vector<std::size_t> want(n);
      std::iota(want.begin(), want.end(), 0);
      EXPECT_EQ(all, want);
    }
  }
  // Split i is one_split of child seed i.
  rng::Rng g(3), h(3);
  // Draw i must equal one_split on child seed i, with n_train = 15 for n = 30 and k = 1.
  auto s = splits::draw_splits(30, 1, 3, g);
  const auto seeds = rng::child_seeds(h, 3);
  for (std::size_t i = 0; i < 3; ++i) {
    rng::Rng c = rng::child_rng(seeds[i]);
    EXPECT_EQ((*s)[i], resample::one_split(30, 15, c));
  }
}

TEST(Splits, BlockBytes) {
  std::vector<SplitIdx> two(2);
  for (auto& s : two) {
    s.train.assign(50, 0);
    s.test.assign(50, 0);
  }
  // An empty split list gives 0, and a huge column count saturates at kU64Max instead of wrapping.
  EXPECT_EQ(splits::split_blocks_bytes(two, 10), 8960u);
  EXPECT_EQ(splits::split_blocks_bytes({}, 10), 0u);
  EXPECT_EQ(splits::split_blocks_bytes(two, kU64Max / 4), kU64Max);
}

// Weights that are all 1 must be treated as no weights, giving the same blocks and norm as the
// unweighted preparation.
TEST(Splits, PrepareWeightsAndEqualWeights) {
  const MatrixXd x = zarnet_test::gaussian(20, 4, 1);
  rng::Rng g(2);
  const SplitIdx sp = (*splits::draw_splits(20, 1, 1, g))[0];
  const splits::PreparedSplit plain = splits::prepare_split(MatView::of(x), sp, std::nullopt);
  const VectorXd ones = VectorXd::Constant(20, 1.0);
  const splits::PreparedSplit eq = splits::prepare_split(MatView::of(x), sp, as_view(ones));
  EXPECT_FALSE(eq.w_train);
  EXPECT_FALSE(eq.w_test);
  EXPECT_EQ(eq.x_train, plain.x_train);
  EXPECT_EQ(eq.x_test, plain.x_test);
  EXPECT_EQ(eq.x_train_fro, plain.x_train_fro);
  EXPECT_TRUE(plain.finite);

  // A test half whose weights sum to zero: no test weights, rows unscaled.
  VectorXd w = zarnet_test::uniform_weights(20, 3);
  // Only the test rows get zero weight, so the training half keeps weights, renormalized to mean
  // 1.
  for (std::size_t i : sp.test) w[static_cast<Eigen::Index>(i)] = 0.0;
  const splits::PreparedSplit z = splits::prepare_split(MatView::of(x), sp, as_view(w));
  ASSERT_TRUE(z.w_train);
  EXPECT_FALSE(z.w_test);
  EXPECT_NEAR(z.w_train->mean(), 1.0, 1e-15);
  // An empty row slice yields no weights rather than a division by a zero sum.
  EXPECT_FALSE(linalg::renormalized_slice_weights(as_view(w), std::span<const std::size_t>()));
}

// Column 1 is constant on each half. The training column must centre to exactly zero, and the test
// entry is expected as (7.0 − 2.5)/2.5, finite rather than a division by a zero spread.
TEST(Splits, ConstantColumnStaysFinite) {
  MatrixXd x = zarnet_test::gaussian(12, 3, 4);
  rng::Rng g(9);
  const SplitIdx sp = (*splits::draw_splits(12, 1, 1, g))[0];
  for (std::size_t i : sp.train) x(static_cast<Eigen::Index>(i), 1) = 2.5;
  for (std::size_t i : sp.test) x(static_cast<Eigen::Index>(i), 1) = 7.0;
  const splits::PreparedSplit ps = splits::prepare_split(MatView::of(x), sp, std::nullopt);
  EXPECT_TRUE(ps.finite);
  EXPECT_EQ(ps.x_train.col(1).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_NEAR(ps.x_test(0, 1), (7.0 - 2.5) / 2.5, 1e-15);
}

namespace {

// The split's correlation by a plain fit on the training rows and a
// prediction of the test rows.
double reference_r(const MatrixXd& x, const VectorXd& y, std::uint64_t k, const SplitIdx& sp,
                   const std::optional<VectorXd>& w) {
  // The reference fits on the raw training rows and predicts the test rows, then takes a Pearson
  // correlation. It uses the given weights as they are, without renormalizing them.
  const MatrixXd xt = linalg::row_subset(MatView::of(x), sp.train);
  const MatrixXd xs = linalg::row_subset(MatView::of(x), sp.test);
  const VectorXd yt = linalg::col_row_subset(as_view(y), sp.train);
  const VectorXd ys = linalg::col_row_subset(as_view(y), sp.test);
  std::optional<VectorXd> wt, ws;
  if (w) {
    wt = linalg::col_row_subset(as_view(*w), sp.train);
    ws = linalg::col_row_subset(as_view(*w), sp.test);
  }
  fit::FitOpts o;
  auto m = fit::pls1_fit_impl(MatView::of(xt), as_view(yt), k,
                              wt ? std::optional<VecView>(as_view(*wt)) : std::nullopt, o);
  EXPECT_TRUE(m);
  VectorXd pred = *predict::pls1_predict(*m, MatView::of(xs));
  // Predictions are centred on the training mean of y, weighted when weights are given, before the
  // correlation.
  double ybar = yt.mean();
  if (wt) ybar = wt->dot(yt) / wt->sum();
  VectorXd a = pred.array() - ybar, b = ys;
  // Both vectors are multiplied by the square roots of the test weights before the ordinary
  // correlation is taken.
  if (ws) {
    a = a.cwiseProduct(ws->cwiseSqrt());
    b = b.cwiseProduct(ws->cwiseSqrt());
  }
  const double ma = a.mean(), mb = b.mean();
  // A constant prediction or response makes the denominator zero here; the tests only call this on
  // Gaussian data.
  return (a.array() - ma).matrix().dot((b.array() - mb).matrix()) /
         std::sqrt((a.array() - ma).square().sum() * (b.array() - mb).square().sum());
}

}  // namespace

// Three splits of two-component sizing are each checked for k = 1, 2 and 3, unweighted and with
// weights rescaled to sum 40.
TEST(SplitRefit, MatchesFitAndPredict) {
  const MatrixXd x = zarnet_test::gaussian(40, 6, 21);
  VectorXd y = x.col(0) + 0.7 * x.col(2) + zarnet_test::gaussian_vec(40, 22);
  const VectorXd w = zarnet_test::uniform_weights(40, 23);
  rng::Rng g(4);
  const auto splits = *splits::draw_splits(40, 2, 4, g);
  for (std::uint64_t k : {1u, 2u, 3u}) {
    for (const SplitIdx& sp : splits) {
      const double r = split_half_r(MatView::of(x), as_view(y), k, sp, std::nullopt, std::nullopt);
      EXPECT_NEAR(r, reference_r(x, y, k, sp, std::nullopt), 1e-10);
      const VectorXd wn = w * (40.0 / w.sum());
      const double rw = split_half_r(MatView::of(x), as_view(y), k, sp, as_view(wn), std::nullopt);
      EXPECT_NEAR(rw, reference_r(x, y, k, sp, wn), 1e-10);
    }
  }
}

// Each degenerate split below must score exactly 0.
TEST(SplitRefit, ZeroScores) {
  const MatrixXd x = zarnet_test::gaussian(16, 4, 31);
  rng::Rng g(6);
  const SplitIdx sp = (*splits::draw_splits(16, 1, 1, g))[0];
  // Constant response on the test half.
  VectorXd y = zarnet_test::gaussian_vec(16, 32);
  // Only the test half of y is constant; the training half stays random.
  for (std::size_t i : sp.test) y[static_cast<Eigen::Index>(i)] = 1.0;
  EXPECT_EQ(split_half_r(MatView::of(x), as_view(y), 1, sp, std::nullopt, std::nullopt), 0.0);
  // Constant training response: the fit's checks pass but no component; or a
  // non-finite training target: 0 either way.
  VectorXd y2 = zarnet_test::gaussian_vec(16, 33);
  for (std::size_t i : sp.train) y2[static_cast<Eigen::Index>(i)] = 3.0;
  EXPECT_EQ(split_half_r(MatView::of(x), as_view(y2), 1, sp, std::nullopt, std::nullopt), 0.0);
  // Non-finite X block.
  MatrixXd xb = x;
  xb(static_cast<Eigen::Index>(sp.test[0]), 0) = std::numeric_limits<double>::infinity();
  // y2 is reused here, so this case combines a constant training response with an infinite X
  // entry.
  EXPECT_EQ(split_half_r(MatView::of(xb), as_view(y2), 1, sp, std::nullopt, std::nullopt), 0.0);
}

namespace {

// y permuted by a fixed shuffle: the response columns of a permutation test.
VectorXd permuted(const VectorXd& y, std::uint64_t seed) {
  // perm is drawn from the given seed, so the same seed always gives the same column.
  rng::Rng g(seed);
  const std::vector<std::size_t> perm = rng::permutation(static_cast<std::size_t>(y.size()), g);
  VectorXd out(y.size());
  // out[i] = y[perm[i]], a gather through the permutation.
  for (Eigen::Index i = 0; i < y.size(); ++i) out[i] = y[static_cast<Eigen::Index>(perm[static_cast<std::size_t>(i)])];
  return out;
}

}  // namespace

// The Gram of a prepared split must borrow x_train, not copy it, and must be identical under
// sequential and parallel evaluation.
TEST(SplitGramRoute, BlockMatchesTrainingGramAndParallelKeepsBits) {
  const MatrixXd x = zarnet_test::gaussian(300, 40, 41);
  rng::Rng g(8);
  const SplitIdx sp = (*splits::draw_splits(300, 2, 1, g))[0];
  const splits::PreparedSplit prepared = splits::prepare_split(MatView::of(x), sp, std::nullopt);
  const splits::SplitGram seq(prepared, linalg::Par::Sequential);
  const splits::SplitGram par(prepared, linalg::Par::Parallel);
  EXPECT_EQ(seq.x_test_fro, linalg::fro_norm(MatView::of(prepared.x_test)));
  EXPECT_EQ(seq.gram.x.data, prepared.x_train.data());  // borrowed, not copied
  const MatrixXd ref = prepared.x_train.transpose() * prepared.x_train;
  // The check against a plain product is relative to the largest Gram entry, since the summation
  // order may differ.
  EXPECT_LE((seq.gram.gram - ref).cwiseAbs().maxCoeff(), 1e-10 * ref.cwiseAbs().maxCoeff());
  // The parallel Gram must equal the sequential one entry for entry, not just to a tolerance.
  EXPECT_TRUE(seq.gram.gram == par.gram.gram);
  EXPECT_FALSE(seq.gram.force_sequential);
}

// Where the Gram route certifies a column, its correlation must match the refit to 1e-10. The
// cases cover tall and wide shapes, k up to 3, a keep limit and weights.
TEST(SplitGramRoute, CertifiedValuesAgreeWithRefit) {
  struct Case {
    int n, p;
    std::uint64_t k;
    std::optional<std::uint64_t> keep;
    bool weighted;
  };
  for (const Case& c : {Case{100, 60, 2, std::nullopt, false}, Case{2000, 50, 2, std::nullopt, false},
                        Case{2000, 50, 3, std::nullopt, false}, Case{120, 30, 1, std::nullopt, true},
                        Case{120, 30, 2, 5, false}, Case{200, 20, 2, std::nullopt, true}}) {
    const auto nu = static_cast<std::size_t>(c.n);
    const MatrixXd x = zarnet_test::gaussian(nu, static_cast<std::size_t>(c.p), 51);
    const VectorXd y = x.col(0) + 0.5 * x.col(1) + 2.0 * zarnet_test::gaussian_vec(nu, 52);
    VectorXd w = zarnet_test::uniform_weights(nu, 53);
    // The weights are rescaled to sum n, so their mean is 1.
    w *= static_cast<double>(c.n) / w.sum();
    rng::Rng g(9);
    const auto splits = *splits::draw_splits(static_cast<std::uint64_t>(c.n), c.k, 3, g);
    std::size_t resolved = 0, total = 0;
    for (const SplitIdx& sp : splits) {
      const splits::PreparedSplit prepared =
          splits::prepare_split(MatView::of(x), sp, c.weighted ? std::optional<VecView>(as_view(w)) : std::nullopt);
      const splits::SplitGram sg(prepared, linalg::Par::Parallel);
      for (std::uint64_t col = 0; col < 6; ++col) {
        // Column 0 is the real response; columns 1 to 5 are permutations with seeds 101 to 105.
        const VectorXd yc = col == 0 ? y : permuted(y, 100 + col);
        const splits::VecResponse value{as_view(yc)};
        const double want = split_column_r(prepared, sp, value, c.k, c.keep);
        const double got = split_column_r_gram_p(sg, prepared, sp, value, c.k, c.keep);
        EXPECT_NEAR(got, want, 1e-10) << c.n << "x" << c.p << " k" << c.k << " col " << col;
        const VectorXd t = splits::split_train_target(prepared.w_train, sp.train, value);
        // This counts the columns the Gram fit resolves on its own, without falling back.
        resolved += sg.gram.fit_replicate_full(as_view(t), c.k, c.keep).has_value() ? 1 : 0;
        ++total;
      }
    }
    // The comparison above must be of the Gram route, not of its fallback.
    EXPECT_GT(resolved, total / 2) << c.n << "x" << c.p << " k" << c.k;
  }
}

// When the Gram route cannot certify a column, split_column_r_gram_p must return exactly the
// refit's bits.
TEST(SplitGramRoute, UncertifiedColumnsGiveTheRefitBits) {
  // Any two NaNs count as equal regardless of payload. Otherwise raw bytes are compared, so +0 and
  // −0 differ.
  const auto same_bits = [](double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
  };
  rng::Rng g(10);
  const SplitIdx sp = (*splits::draw_splits(60, 2, 1, g))[0];
  const VectorXd y0 = zarnet_test::gaussian_vec(60, 61);
  struct Case {
    const char* name;
    MatrixXd x;
    VectorXd y;
    std::uint64_t k;
    bool expect_unresolved;
  };
  std::vector<Case> cases;
  {  // rank 2 and k = 3: the Gram route never returns a truncated fit
    const MatrixXd ab = zarnet_test::gaussian(60, 2, 62);
    MatrixXd x(60, 4);
    // Columns 3 and 4 are combinations of the first two, so X has rank 2 while k asks for 3.
    x << ab.col(0), ab.col(1), ab.col(0) + ab.col(1), ab.col(0) - 2.0 * ab.col(1);
    cases.push_back({"rank 2, k 3", x, 3.0 * ab.col(0) + ab.col(1) + 0.1 * y0, 3, true});
  }
  {  // every test row identical: a constant test prediction
    MatrixXd x = zarnet_test::gaussian(60, 5, 63);
    for (std::size_t i : sp.test) x.row(static_cast<Eigen::Index>(i)) = x.row(static_cast<Eigen::Index>(sp.test[0]));
    cases.push_back({"constant prediction", x, y0 + x.col(0), 2, false});
  }
  {  // NaN in the training target: the Gram fit is unresolved
    VectorXd y = y0;
    y[static_cast<Eigen::Index>(sp.train[1])] = std::numeric_limits<double>::quiet_NaN();
    cases.push_back({"NaN train target", zarnet_test::gaussian(60, 5, 64), y, 2, true});
  }
  {  // NaN in the test response
    VectorXd y = y0;
    y[static_cast<Eigen::Index>(sp.test[2])] = std::numeric_limits<double>::quiet_NaN();
    cases.push_back({"NaN test response", zarnet_test::gaussian(60, 5, 65), y, 2, false});
  }
  {  // an infinite test row: the Gram fit resolves, the rules meet NaN
    MatrixXd x = zarnet_test::gaussian(60, 5, 66);
    x(static_cast<Eigen::Index>(sp.test[0]), 1) = std::numeric_limits<double>::infinity();
    cases.push_back({"infinite test x", x, y0 + x.col(2), 2, false});
  }
  for (const Case& c : cases) {
    const splits::PreparedSplit prepared = splits::prepare_split(MatView::of(c.x), sp, std::nullopt);
    const splits::SplitGram sg(prepared, linalg::Par::Sequential);
    const splits::VecResponse value{as_view(c.y)};
    // For the unresolved cases this confirms that the fallback path really runs, rather than a
    // certified Gram fit.
    if (c.expect_unresolved) {
      const VectorXd t = splits::split_train_target(prepared.w_train, sp.train, value);
      EXPECT_FALSE(sg.gram.fit_replicate_full(as_view(t), c.k, std::nullopt).has_value()) << c.name;
    }
    // Both routes take the same prepared split and response, so any difference in bits comes from
    // the route.
    const double want = split_column_r(prepared, sp, value, c.k, std::nullopt);
    const double got = split_column_r_gram_p(sg, prepared, sp, value, c.k, std::nullopt);
    EXPECT_TRUE(same_bits(got, want)) << c.name << ": " << got << " vs " << want;
  }
}
