// Selection rules: means, standard errors and picks of the score grid, the
// BIC pick, and the BIC scores against an independent residual computation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "common/data.h"
#include "find_k/rules.h"
#include "fit.h"

using namespace zarnet;
using zarnet::error::Kind;
using zarnet::find_k::ScoreMap;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Same value, or both NaN.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Mean and SE of the finite entries of column c, by plain loops.
std::pair<double, double> mean_se(const std::vector<std::vector<double>>& grid, std::size_t c) {
  std::vector<double> s;
  for (const auto& row : grid)
    if (std::isfinite(row[c])) s.push_back(row[c]);
  if (s.empty()) return {kNaN, kNaN};
  double sum = 0.0;
  for (double x : s) sum += x;
  const double mean = sum / static_cast<double>(s.size());
  double ss = 0.0;
  for (double x : s) ss += (x - mean) * (x - mean);
  if (s.size() == 1) return {mean, 0.0};
  return {mean, std::sqrt(ss / static_cast<double>(s.size() - 1)) / std::sqrt(static_cast<double>(s.size()))};
}

}  // namespace

TEST(AggregateAndPick, GridTable) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> grid;  // folds x candidates
    std::vector<std::uint64_t> candidates;
    std::uint64_t want_max;
    std::uint64_t want_se;
  };
  const std::vector<Case> cases = {
      // Means 0.4, 0.6, 0.6: the maximum rule takes the larger tied key; SE(3)
      // = 0.4 puts the threshold at 0.2, below both tied means.
      {"tie", {{0.4, 0.6, 0.2}, {0.4, 0.6, 1.0}}, {1, 2, 3}, 3, 1},
      // Means 0.5, 0.55, 0.6 with SE(3) = 0.06: only 2 and 3 reach 0.54.
      {"one se", {{0.5, 0.55, 0.54}, {0.5, 0.55, 0.66}}, {1, 2, 3}, 3, 2},
      // One finite score: SE 0, so the one-SE rule wants the best mean itself.
      {"single finite", {{0.1, kNaN}, {0.2, 0.3}}, {1, 2}, 2, 2},
      // A column of NaN (k above every fold's k_used) is never chosen.
      {"all-NaN candidate", {{0.1, kNaN}, {0.2, kNaN}}, {1, 2}, 1, 1},
      {"all-NaN candidate first", {{kNaN, 0.1}, {kNaN, 0.2}}, {1, 2}, 2, 2},
      // Nothing finite: the first candidate, keep-style keys included.
      {"all NaN", {{kNaN, kNaN}, {kNaN, kNaN}}, {5, 7}, 5, 5},
      {"only infinities", {{kInf, -kInf}, {kNaN, kInf}}, {5, 7}, 5, 5},
      // Infinities are left out of the means.
      {"infinities ignored", {{kInf, 0.2}, {-kInf, 0.4}, {0.9, kInf}}, {10, 20}, 10, 10},
      // A negative mean is a mean like any other.
      {"negative", {{-0.5, -0.2}, {-0.7, -0.2}}, {1, 2}, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool one_se : {false, true}) {
      const find_k::Aggregate a = find_k::aggregate_and_pick(c.grid, c.candidates, one_se);
      EXPECT_EQ(a.selected, one_se ? c.want_se : c.want_max) << "one_se=" << one_se;
      ASSERT_EQ(a.means.size(), c.candidates.size());
      ASSERT_EQ(a.std_errors.size(), c.candidates.size());
      for (std::size_t j = 0; j < c.candidates.size(); ++j) {
        const auto [mean, se] = mean_se(c.grid, j);
        EXPECT_TRUE(same(a.means.at(c.candidates[j]), mean)) << "mean of " << c.candidates[j];
        EXPECT_TRUE(same(a.std_errors.at(c.candidates[j]), se)) << "SE of " << c.candidates[j];
      }
    }
  }
}

TEST(AggregateAndPick, EmptyCandidatesOrRaggedGridPanic) {
  const std::vector<std::uint64_t> none;
  EXPECT_THROW(find_k::aggregate_and_pick({{0.1}}, none, true), Panic);
  const std::vector<std::uint64_t> two = {1, 2};
  EXPECT_THROW(find_k::aggregate_and_pick({{0.1, 0.2}, {0.1}}, two, false), Panic);
}

TEST(BicPick, Table) {
  struct Case {
    const char* name;
    ScoreMap bic;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 1},
      {"minimum", {{1, 3.0}, {2, 1.0}, {3, 2.0}}, 2},
      {"tie to smaller", {{1, 5.0}, {2, 4.0}, {3, 4.0}}, 2},
      {"NaN never wins", {{1, kNaN}, {2, 3.0}, {3, kNaN}}, 2},
      {"all NaN", {{1, kNaN}, {2, kNaN}}, 1},
      {"first -inf wins", {{1, 2.0}, {2, -kInf}, {3, -kInf}}, 2},
      {"+inf never wins", {{1, kInf}, {2, kInf}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_k::bic_pick(c.bic), c.want);
  }
}

namespace {

using Data = zarnet_test::XY;

// n x p predictors of `rank` latent columns (plus noise when noise > 0) and a
// response on the latent columns.
Data latent_data(int n, int p, int rank, double noise, unsigned seed) {
  return zarnet_test::latent_xy(n, p, seed, {.rank = rank, .noise = noise, .step = 0.5, .skip_zero_noise = true},
                                [&](const MatrixXd& t, int i, double z) {
                                  double s = 0.0;
                                  for (int a = 0; a < rank; ++a) s += (a % 2 == 0 ? 1.0 : -0.7) * t(i, a);
                                  return s + 0.3 * z + 2.0;
                                });
}

// BIC scores from the fit's scores and loadings with the response
// standardized by hand (population sd; weighted: weighted moments, then
// times sqrt(w)).
ScoreMap reference_bic(const fit::Pls1Model& m, const VectorXd& y, double n_eff) {
  const Eigen::Index n = y.size();
  VectorXd w = m.weights ? *m.weights : VectorXd::Ones(n);
  double sw = 0.0, swy = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    sw += w[i];
    swy += w[i] * y[i];
  }
  const double mean = swy / sw;
  double var = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) var += w[i] * (y[i] - mean) * (y[i] - mean);
  const double sd = std::sqrt(var / sw);
  VectorXd r(n);
  for (Eigen::Index i = 0; i < n; ++i) r[i] = (y[i] - mean) / sd * std::sqrt(w[i]);
  ScoreMap out;
  for (std::uint64_t k = 1; k <= m.k_used; ++k) {
    const auto a = static_cast<Eigen::Index>(k - 1);
    r -= m.Q[a] * m.T.col(a);
    const double rss = r.squaredNorm();
    out[k] = static_cast<double>(k) * std::log(n_eff) + n_eff * std::log(rss / n_eff);
  }
  return out;
}

fit::Pls1Model plain_fit(const MatrixXd& x, const VectorXd& y, std::uint64_t k, std::optional<VecView> w,
                         std::optional<std::uint64_t> keep) {
  fit::FitOpts o;
  o.keep = keep;
  auto m = fit::pls1_fit_impl(MatView::of(x), as_view(y), k, w, o);
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

}  // namespace

TEST(SelectBic, MatchesResidualReference) {
  const Data d = latent_data(40, 6, 3, 0.5, 11);
  VectorXd w = zarnet_test::uniform_weights(40, 5, 0.2, 2.0);
  w[3] = 0.0;
  w *= 40.0 / w.sum();

  struct Case {
    const char* name;
    bool weighted;
    std::optional<std::uint64_t> keep;
  };
  for (const Case& c : {Case{"plain", false, std::nullopt}, Case{"weighted", true, std::nullopt},
                        Case{"sparse weighted", true, 3}}) {
    SCOPED_TRACE(c.name);
    std::optional<VecView> wv;
    if (c.weighted) wv = as_view(w);
    const fit::Pls1Model m = plain_fit(d.x, d.y, 4, wv, c.keep);
    ASSERT_EQ(m.k_used, 4u);
    find_k::BicArgs args{MatView::of(d.x), as_view(d.y), 4, wv, c.keep, m.n_eff};
    auto got = find_k::select_bic(args);
    ASSERT_TRUE(got.has_value());
    const ScoreMap want = reference_bic(m, d.y, m.n_eff);
    ASSERT_EQ(got->bic_scores.size(), 4u);
    for (const auto& [k, v] : want) EXPECT_NEAR(got->bic_scores.at(k), v, 1e-12 * std::fabs(v)) << "k=" << k;
    EXPECT_EQ(got->k_star, find_k::bic_pick(got->bic_scores));
  }
}

TEST(SelectBic, ShortFitNoComponentAndErrors) {
  // Two latent columns, no noise: the fit stops after two components, and the
  // map holds only those.
  const Data d = latent_data(30, 5, 2, 0.0, 3);
  const fit::Pls1Model m = plain_fit(d.x, d.y, 4, std::nullopt, std::nullopt);
  ASSERT_LT(m.k_used, 4u);
  ASSERT_GE(m.k_used, 1u);
  auto got = find_k::select_bic({MatView::of(d.x), as_view(d.y), 4, std::nullopt, std::nullopt, 30.0});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->bic_scores.size(), m.k_used);
  EXPECT_EQ(got->bic_scores.begin()->first, 1u);
  EXPECT_EQ(got->bic_scores.rbegin()->first, m.k_used);

  // A constant response: no component, k_star 0 and an empty map.
  const VectorXd flat = VectorXd::Constant(30, 4.0);
  auto none = find_k::select_bic({MatView::of(d.x), as_view(flat), 3, std::nullopt, std::nullopt, 30.0});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->k_star, 0u);
  EXPECT_TRUE(none->bic_scores.empty());

  // The fit's error is passed on unchanged.
  auto err = find_k::select_bic({MatView::of(d.x), as_view(d.y), 6, std::nullopt, std::nullopt, 30.0});
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind(), Kind::KExceedsMax);
  auto keep_err = find_k::select_bic({MatView::of(d.x), as_view(d.y), 2, std::nullopt, 9, 30.0});
  ASSERT_FALSE(keep_err.has_value());
  EXPECT_EQ(keep_err.error().message(), "invalid argument: keep=9 exceeds n_features=5");
}
