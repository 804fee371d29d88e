// The PLS1 fit: agreement with a textbook NIPALS, the implicit and explicit
// routes, the driver's check order and route choice, edge cases of the
// component loop, and bit-identity across pool sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/bits.h"
#include "common/sweep.h"
#include "fit.h"
#include "fit_loop.h"
#include "implicit_x.h"
#include "standardize.h"

using namespace zarnet;
using zarnet::error::Kind;

namespace {

using zarnet_test::same_bits;

// Quiet NaN used to plant non-finite entries in the check cases, and as filler in columns a
// strided view must never read.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a view over an Eigen vector; the view refers to the vector's storage, so the vector must
// outlive it.
VecView v(const VectorXd& x) { return as_view(x); }
// Wraps the storage of a std::vector by pointer and length, so any later resize of the vector
// would leave the view dangling.
VecView v(const std::vector<double>& x) { return VecView(x.data(), x.size()); }

// Correlated predictors with a linear signal: X = Z A (+ column offsets), y = X b + noise.
struct Data {
  MatrixXd x;
  VectorXd y;
};
// Draws Z column by column, then the mixing matrix A, then b, then the noise, all from one
// generator. Changing that order changes every data set derived from a seed. Column j is shifted
// by offset·(j+1) + 0.1·j; for example, offset 5 and j = 2 give 15.2. y gets a constant 3, so
// every fit has a nonzero intercept to recover.
Data make_data(int n, int p, unsigned seed, double offset = 0.0) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> nd;
  MatrixXd z(n, p), a(p, p);
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i) z(i, j) = nd(gen);
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < p; ++i) a(i, j) = (i == j ? 1.0 : 0.3 * nd(gen));
  Data d;
  d.x = z * a;
  for (int j = 0; j < p; ++j) d.x.col(j).array() += offset * (j + 1) + 0.1 * j;
  VectorXd b(p);
  for (int j = 0; j < p; ++j) b[j] = nd(gen);
  d.y = d.x * b;
  for (int i = 0; i < n; ++i) d.y[i] += 0.5 * nd(gen) + 3.0;
  return d;
}

// Textbook NIPALS PLS1 with deflation of X and y, on data centred by the
// column means and scaled by the population standard deviations.
struct Reference {
  // One column per component: weights w, X loadings p and scores t.
  MatrixXd w, p, t;
  // q holds the y loading of each component, and coef the coefficients on the standardized scale.
  // The means and standard deviations map coef back to the data scale.
  VectorXd q, coef, x_mean, x_sd;
  double y_mean = 0.0, y_sd = 0.0;
};
// Standard deviations divide by n, not n − 1, so the driver must standardize the same way for
// coefficients to agree to 1e-10. Every column of X, and y, must vary: a constant one gives a
// standard deviation of 0.
Reference textbook_pls1(const MatrixXd& x, const VectorXd& y, int k) {
  const int n = static_cast<int>(x.rows()), p = static_cast<int>(x.cols());
  Reference r;
  r.x_mean = x.colwise().mean().transpose();
  r.x_sd.resize(p);
  MatrixXd e(n, p);
  for (int j = 0; j < p; ++j) {
    VectorXd c = x.col(j).array() - r.x_mean[j];
    r.x_sd[j] = std::sqrt(c.squaredNorm() / n);
    e.col(j) = c / r.x_sd[j];
  }
  r.y_mean = y.mean();
  VectorXd f = y.array() - r.y_mean;
  r.y_sd = std::sqrt(f.squaredNorm() / n);
  f /= r.y_sd;
  r.w.resize(p, k);
  r.p.resize(p, k);
  r.t.resize(n, k);
  r.q.resize(k);
  for (int a = 0; a < k; ++a) {
    // The weight is E'f scaled to unit length with no sign flip, so agreement with the driver also
    // pins its sign convention.
    VectorXd w = e.transpose() * f;
    w /= w.norm();
    VectorXd t = e * w;
    const double tt = t.squaredNorm();
    // The loading p and the y loading q are regressions of E and f on the score t; t't is nonzero
    // as long as E'f is not zero.
    VectorXd pa = e.transpose() * t / tt;
    const double qa = f.dot(t) / tt;
    // Deflating E and f by the rank-one part along t makes each later score orthogonal to the
    // earlier ones.
    e -= t * pa.transpose();
    f -= qa * t;
    r.w.col(a) = w;
    r.p.col(a) = pa;
    r.t.col(a) = t;
    r.q[a] = qa;
  }
  // Coefficients are W (P'W)^{-1} q, with P'W a k-by-k matrix; partial pivoting LU does the solve
  // without a singularity test.
  MatrixXd pw = r.p.transpose() * r.w;
  r.coef = r.w * pw.partialPivLu().solve(r.q);
  return r;
}

// Divides by max(1, ‖b‖), so the bound is relative for large references and absolute for small
// ones. With ‖b‖ = 0.2 the scale is 1. The second argument is the reference.
template <class A, class B>
double rel_diff(const A& a, const B& b) {
  const double scale = std::max(1.0, static_cast<double>(b.norm()));
  return static_cast<double>((a - b).norm()) / scale;
}

// Compares every output bit for bit rather than within a tolerance. It is used where two routes or
// thread counts must take the same arithmetic path.
void expect_same_model(const fit::Pls1Model& a, const fit::Pls1Model& b) {
  EXPECT_EQ(a.k_used, b.k_used);
  EXPECT_TRUE(same_bits(a.T, b.T));
  EXPECT_TRUE(same_bits(a.P, b.P));
  EXPECT_TRUE(same_bits(a.W, b.W));
  EXPECT_TRUE(same_bits(a.Q, b.Q));
  EXPECT_TRUE(same_bits(a.coef, b.coef));
  EXPECT_TRUE(same_bits(a.beta, b.beta));
  EXPECT_TRUE(same_bits(a.intercept, b.intercept));
}

// With all defaults, the fit is non-strict, standardizes X and y itself, and uses dense weights.
fit::FitOpts opts(bool strict = false, bool pre_std = false, std::optional<std::uint64_t> keep = std::nullopt) {
  fit::FitOpts o;
  o.strict = strict;
  o.pre_standardized = pre_std;
  o.keep = keep;
  return o;
}

}  // namespace

// Runs k from one component up to k = p = 7. At k = 7 the model spans all of X.
TEST(Pls1Fit, MatchesTextbookNipals) {
  const Data d = make_data(40, 7, 1);
  for (int k : {1, 2, 4, 7}) {
    SCOPED_TRACE(k);
    auto m = fit::pls1_fit_impl(MatView::of(d.x), v(d.y), k, std::nullopt, opts(true));
    ASSERT_TRUE(m.has_value());
    const Reference r = textbook_pls1(d.x, d.y, k);
    ASSERT_EQ(m->k_used, static_cast<std::uint64_t>(k));
    EXPECT_LT(rel_diff(m->coef, r.coef), 1e-10);
    EXPECT_LT(rel_diff(m->W, r.w), 1e-10);
    EXPECT_LT(rel_diff(m->P, r.p), 1e-10);
    EXPECT_LT(rel_diff(m->T, r.t), 1e-10);
    EXPECT_LT(rel_diff(m->Q, r.q), 1e-10);
    // Back on the scale of the data.
    VectorXd beta = (r.coef.array() * r.y_sd / r.x_sd.array()).matrix();
    EXPECT_LT(rel_diff(m->beta, beta), 1e-10);
    EXPECT_NEAR(m->intercept, r.y_mean - r.x_mean.dot(beta), 1e-9);
    // Without weights the model stores no weight vector, and n_eff is exactly n.
    EXPECT_FALSE(m->weights.has_value());
    EXPECT_EQ(m->n_eff, 40.0);
    EXPECT_FALSE(m->pre_standardized);
  }
}

// With one predictor and one component, PLS1 is simple least squares, both on the standardized
// scale and after mapping back.
TEST(Pls1Fit, SingleColumnIsTheLeastSquaresSlope) {
  std::vector<double> x = {1.0, 2.0, 4.0, 7.0, 11.0}, y = {2.0, 1.0, 5.0, 6.0, 12.0};
  auto m = fit::pls1_fit_impl(MatView::col_major(x.data(), 5, 1), v(y), 1, std::nullopt, opts());
  ASSERT_TRUE(m.has_value());
  auto xs = linalg::standardize1_weighted(v(x), std::nullopt);
  auto ys = linalg::standardize1_weighted(v(y), std::nullopt);
  EXPECT_NEAR(m->coef[0], xs.values.dot(ys.values) / xs.values.squaredNorm(), 1e-14);
  // Ordinary least squares on the raw data.
  double mx = 5.0, my = 5.2, sxy = 0, sxx = 0;
  for (int i = 0; i < 5; ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
  }
  EXPECT_NEAR(m->beta[0], sxy / sxx, 1e-13);
  EXPECT_NEAR(m->intercept, my - mx * sxy / sxx, 1e-12);
}

// Weights cycle 1, 2, 3 over 25 rows: nine 1s, eight 2s and eight 3s. Replicating row i w_i times
// gives 49 rows.
TEST(Pls1Fit, IntegerWeightsEqualReplicatedRows) {
  const Data d = make_data(25, 5, 2);
  std::vector<double> w(25);
  std::vector<int> rows;
  for (int i = 0; i < 25; ++i) {
    w[i] = 1 + i % 3;
    for (int c = 0; c < w[i]; ++c) rows.push_back(i);
  }
  MatrixXd xr(rows.size(), 5);
  VectorXd yr(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    xr.row(i) = d.x.row(rows[i]);
    yr[i] = d.y[rows[i]];
  }
  for (bool pre_std : {false, true}) {
    SCOPED_TRACE(pre_std);
    // Compared under both the standardizing and the pre-standardized path, since weights enter
    // each in a different place.
    auto mw = fit::pls1_fit_impl(MatView::of(d.x), v(d.y), 3, v(w), opts(true, pre_std));
    auto mr = fit::pls1_fit_impl(MatView::of(xr), v(yr), 3, std::nullopt, opts(true, pre_std));
    ASSERT_TRUE(mw.has_value() && mr.has_value());
    EXPECT_LT(rel_diff(mw->coef, mr->coef), 1e-10);
    EXPECT_LT(rel_diff(mw->beta, mr->beta), 1e-10);
    EXPECT_NEAR(mw->intercept, mr->intercept, 1e-9);
    ASSERT_TRUE(mw->weights.has_value());
    // Stored weights are rescaled to sum to the row count n = 25, not to 49 or 1.
    EXPECT_NEAR(mw->weights->sum(), 25.0, 1e-12);
    // Scores keep one row per original observation, not one per replicated row.
    EXPECT_EQ(mw->T.rows(), 25);
    double s = 0, q = 0;
    for (double x : w) s += x, q += x * x;
    // n_eff = (Σw)²/Σw² = 49²/113 ≈ 21.25. Exact equality means the model's value comes out bit
    // for bit as this direct formula.
    EXPECT_EQ(mw->n_eff, s * s / q);

    // The same weights times 1e-200: the weight sums would underflow without
    // the power-of-two prescale; the fit is unchanged up to rounding.
    std::vector<double> tiny(w);
    for (double& x : tiny) x *= 1e-200;
    auto mt = fit::pls1_fit_impl(MatView::of(d.x), v(d.y), 3, v(tiny), opts(true, pre_std));
    ASSERT_TRUE(mt.has_value());
    EXPECT_LT(rel_diff(mt->coef, mw->coef), 1e-12);
    EXPECT_NEAR(mt->n_eff, mw->n_eff, 1e-12);
  }
}

// Constant weights are detected and dropped. The fit then has no weight vector, n_eff equals n,
// and every output is bit-identical to the unweighted fit.
TEST(Pls1Fit, EqualWeightsAreNoWeights) {
  const Data d = make_data(20, 4, 3);
  std::vector<double> threes(20, 3.0);
  auto a = fit::pls1_fit_impl(MatView::of(d.x), v(d.y), 2, v(threes), opts(true));
  auto b = fit::pls1_fit_impl(MatView::of(d.x), v(d.y), 2, std::nullopt, opts(true));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_FALSE(a->weights.has_value());
  EXPECT_EQ(a->n_eff, 20.0);
  expect_same_model(*a, *b);
}

// Offset 5 moves the column means away from zero, so the implicit route must account for them
// instead of working on centred data. The weights run from 0.5 to 4.5.
TEST(Pls1Fit, ImplicitAndExplicitRoutesAgree) {
  const Data d = make_data(60, 9, 4, /*offset=*/5.0);
  std::vector<double> w(60);
  for (int i = 0; i < 60; ++i) w[i] = 0.5 + (i % 5);
  for (bool weighted : {false, true}) {
    for (std::optional<std::uint64_t> keep : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{3}}) {
      SCOPED_TRACE(::testing::Message() << "weighted " << weighted << " keep " << keep.value_or(0));
      std::optional<VectorXd> wn, dscale;
      if (weighted) {
        // The row scale is the square root of the normalized weights. Scaling rows of X and
        // entries of y by it turns the weighted problem into an unweighted one.
        wn = fit::validate_and_normalize_weights(v(w), 60)->weights;
        dscale = linalg::sqrt_col(v(*wn));
      }
      std::optional<VecView> wv, dv;
      if (wn) wv = v(*wn), dv = v(*dscale);
      // The moment pass yields the column means, the scales and the Frobenius norm of standardized
      // X, all from raw X.
      linalg::FitX fx = linalg::fit_x_moments(MatView::of(d.x), std::nullopt, wv, linalg::Par::Sequential);
      auto ys = linalg::standardize1_weighted(v(d.y), wv);
      // Only the weighted case scales y by the row scale; unweighted, the standardized y is used
      // as is.
      VectorXd yf = weighted ? fit::scale_col(v(ys.values), *dv) : ys.values;
      double ratio = 0;
      // ratio is the largest |mean_j| / scale_j, the size of the column means measured in their
      // own scales. The route choice reads it.
      for (int j = 0; j < 9; ++j) ratio = std::fmax(ratio, std::fabs(fx.means[j]) / fx.scales[j]);
      // The implicit route gets raw X plus means, scales and row scale, and never forms the
      // standardized matrix. The explicit route below gets that matrix materialized.
      auto imp = fit::pls1_fit_implicit({.x = MatView::of(d.x),
                                         .y = v(yf),
                                         .means = v(fx.means),
                                         .scales = v(fx.scales),
                                         .x_fro = fx.fro,
                                         .ratio = ratio,
                                         .row_scale = dv,
                                         .n = 60,
                                         .k = 5,
                                         .keep = keep});
      ASSERT_TRUE(imp.has_value());
      // Materializes the standardized, and if weighted row-scaled, copy of X, so the explicit loop
      // sees the same matrix the implicit route works with.
      MatView xs = fx.materialize(MatView::of(d.x), dv);
      auto exp = fit::pls1_fit_prepared_fro(xs, v(yf), 5, keep, fx.fro, false);
      ASSERT_EQ(imp->k_used, 5u);
      ASSERT_EQ(exp.k_used, 5u);
      EXPECT_LT(rel_diff(imp->coef, exp.coef), 1e-10);
      EXPECT_LT(rel_diff(imp->T, exp.T), 1e-10);
      EXPECT_LT(rel_diff(imp->P, exp.P), 1e-10);
      EXPECT_LT(rel_diff(imp->W, exp.W), 1e-10);
      EXPECT_LT(rel_diff(imp->Q, exp.Q), 1e-10);

      // The driver takes the implicit route for these data.
      auto m = fit::pls1_fit_impl(MatView::of(d.x), v(d.y), 5, weighted ? std::optional<VecView>(v(w)) : std::nullopt,
                                  opts(false, false, keep));
      ASSERT_TRUE(m.has_value());
      EXPECT_TRUE(same_bits(m->coef, imp->coef));
      EXPECT_TRUE(same_bits(m->T, imp->T));
    }
  }
}

// The gate sits at twice the floor: between floor and twice floor, the implicit route returns no
// model while the explicit loop still fits a component.
TEST(Pls1Fit, ImplicitGateGivesUpNearTheFloor) {
  // Pick x_fro so that ||c0|| lies between the floor and twice the floor: the
  // explicit loop fits a component, the implicit route (ratio 0, gate
  // 2 * floor) gives up and leaves the decision to the explicit route.
  const Data d = make_data(30, 4, 16);
  linalg::FitX fx = linalg::fit_x_moments(MatView::of(d.x), std::nullopt, std::nullopt, linalg::Par::Sequential);
  auto ys = linalg::standardize1_weighted(v(d.y), std::nullopt);
  MatView xs = fx.materialize(MatView::of(d.x), std::nullopt);
  const VectorXd c0 = fit::xs_t_mul(xs, v(ys.values), linalg::Par::Sequential, 1.0);
  // Floor per unit of x_fro is n · 2^-52 · ‖y‖, so the full floor is n·eps·‖X‖_F·‖y‖.
  const double unit_floor = 30 * 0x1p-52 * ys.values.norm();  // floor per unit of x_fro
  for (double ratio_of_floor : {1.5, 2.5}) {
    SCOPED_TRACE(ratio_of_floor);
    // Picks x_fro so that ‖c0‖ equals ratio_of_floor times the floor: 1.5 falls between floor and
    // gate, and 2.5 falls above the gate.
    const double x_fro = c0.norm() / (ratio_of_floor * unit_floor);
    auto imp = fit::pls1_fit_implicit({.x = MatView::of(d.x),
                                       .y = v(ys.values),
                                       .means = v(fx.means),
                                       .scales = v(fx.scales),
                                       .x_fro = x_fro,
                                       .ratio = 0.0,
                                       .n = 30,
                                       .k = 1,
                                       .force_sequential = true});
    // The explicit loop is run with the same artificial x_fro, so both routes face the same floor.
    auto exp = fit::pls1_fit_prepared_fro(xs, v(ys.values), 1, std::nullopt, x_fro, true);
    EXPECT_EQ(exp.k_used, 1u);
    EXPECT_EQ(imp.has_value(), ratio_of_floor > 2.0);
  }
}

// Means far from zero in units of the scales push ratio past the point where the driver gives up
// on the implicit route.
TEST(Pls1Fit, LargeMeansForceTheExplicitRoute) {
  // Column means 2000 times the scales: the ratio exceeds 1000.
  Data d = make_data(30, 4, 5);
  for (int j = 0; j < 4; ++j) {
    VectorXd c = d.x.col(j).array() - d.x.col(j).mean();
    const double sd = std::sqrt(c.squaredNorm() / 30);
    // The column is recentred and shifted by ±2000 population standard deviations, with
    // alternating signs across columns.
    d.x.col(j) = c.array() + 2000.0 * sd * (j % 2 ? -1.0 : 1.0);
  }
  auto m = fit::pls1_fit_impl(MatView::of(d.x), v(d.y), 3, std::nullopt, opts());
  ASSERT_TRUE(m.has_value());
  linalg::FitX fx = linalg::fit_x_moments(MatView::of(d.x), std::nullopt, std::nullopt, linalg::Par::Sequential);
  auto ys = linalg::standardize1_weighted(v(d.y), std::nullopt);
  MatView xs = fx.materialize(MatView::of(d.x), std::nullopt);
  auto exp = fit::pls1_fit_prepared_fro(xs, v(ys.values), 3, std::nullopt, fx.fro, false);
  // Bit-identity with the explicit loop on materialized Xs shows the driver chose that route.
  EXPECT_TRUE(same_bits(m->coef, exp.coef));
  EXPECT_TRUE(same_bits(m->T, exp.T));
  const Reference r = textbook_pls1(d.x, d.y, 3);
  // Looser than the 1e-8 elsewhere, since centring values 2000 standard deviations from zero
  // cancels about three digits.
  EXPECT_LT(rel_diff(m->coef, r.coef), 1e-8);
}

// Each case breaks two rules, and the expected error names the earlier check. The order shown is
// shape, then finiteness of X and y, then k, then keep, then weights, then the strict n check.
TEST(Pls1Fit, CheckOrder) {
  const Data d = make_data(6, 3, 6);
  MatrixXd xnan = d.x;
  xnan(4, 1) = kNaN;
  MatrixXd xinf = d.x;
  xinf(0, 2) = -std::numeric_limits<double>::infinity();
  VectorXd ynan = d.y;
  ynan[2] = kNaN;
  VectorXd yshort = d.y.head(5);
  // w_13 gives n_eff = (1+3)²/(1+9) = 16/10 = 1.6, below what strict mode accepts with k = 1.
  std::vector<double> w_short(5, 1.0), w_neg = {1, 1, -1, 1, 1, 1}, w_zero(6, 0.0), w_13 = {1, 3, 0, 0, 0, 0},
                                        w_ok = {1, 2, 3, 1, 2, 3};
  struct Case {
    const char* name;
    const MatrixXd* x;
    const VectorXd* y;
    std::uint64_t k;
    const std::vector<double>* w;
    fit::FitOpts o;
    Kind kind;
    std::string message;
  };
  const std::string nonfinite = "non-finite values in input";
  const std::vector<Case> cases = {
      {"shape beats nan X", &xnan, &yshort, 0, nullptr, opts(), Kind::DimensionMismatch,
       "dimension mismatch: X has shape (6, 3), y has length 5"},
      {"nan X beats k=0", &xnan, &d.y, 0, nullptr, opts(), Kind::NonFiniteInput, nonfinite},
      {"nan X beats k>p", &xnan, &d.y, 4, nullptr, opts(), Kind::NonFiniteInput, nonfinite},
      {"inf X beats bad weights", &xinf, &d.y, 1, &w_neg, opts(), Kind::NonFiniteInput, nonfinite},
      {"nan X beats strict n", &xnan, &d.y, 1, &w_13, opts(true), Kind::NonFiniteInput, nonfinite},
      {"nan X, valid rest", &xnan, &d.y, 1, nullptr, opts(), Kind::NonFiniteInput, nonfinite},
      {"nan X, valid rest, weighted", &xnan, &d.y, 1, &w_ok, opts(), Kind::NonFiniteInput, nonfinite},
      {"nan X, pre-standardized", &xnan, &d.y, 1, nullptr, opts(true, true), Kind::NonFiniteInput, nonfinite},
      {"nan y beats k=0", &d.x, &ynan, 0, nullptr, opts(), Kind::NonFiniteInput, nonfinite},
      {"k=0", &d.x, &d.y, 0, &w_neg, opts(), Kind::InvalidArgument, "invalid argument: k must be >= 1"},
      {"k>p", &d.x, &d.y, 4, nullptr, opts(), Kind::KExceedsMax, "k=4 exceeds maximum 3"},
      {"keep=0", &d.x, &d.y, 1, &w_neg, opts(false, false, 0), Kind::InvalidArgument,
       "invalid argument: keep must be >= 1 (keep=0 would produce an empty component)"},
      {"keep>p", &d.x, &d.y, 1, nullptr, opts(false, false, 9), Kind::InvalidArgument,
       "invalid argument: keep=9 exceeds n_features=3"},
      {"weights length", &d.x, &d.y, 1, &w_short, opts(), Kind::InvalidWeights, "invalid weights: length_mismatch"},
      {"weights negative", &d.x, &d.y, 1, &w_neg, opts(), Kind::InvalidWeights, "invalid weights: negative"},
      {"weights zero", &d.x, &d.y, 1, &w_zero, opts(), Kind::InvalidWeights, "invalid weights: all_zero"},
      {"strict n_eff 1.6", &d.x, &d.y, 1, &w_13, opts(true), Kind::InvalidWeights,
       "invalid weights: insufficient_effective_n"},
      {"strict unweighted n", &d.x, &d.y, 3, nullptr, opts(true), Kind::InvalidArgument,
       "invalid argument: insufficient n for k=3: need n >= k + 1 (got n=6)"},
  };
  // Strict unweighted: n = 6 and k = 3 pass; check the failing case with n = 3.
  MatrixXd x3 = d.x.topRows(3);
  VectorXd y3 = d.y.head(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is matched by name, and both data and expected message are swapped for it.
    const bool small = std::string(c.name) == "strict unweighted n";
    const MatrixXd& x = small ? x3 : *c.x;
    const VectorXd& y = small ? y3 : *c.y;
    std::optional<VecView> wv;
    if (c.w) wv = v(*c.w);
    auto r = fit::pls1_fit_impl(MatView::of(x), v(y), c.k, wv, c.o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), small ? "invalid argument: insufficient n for k=3: need n >= k + 1 (got n=3)"
                                         : c.message);
  }
  // Non-strict fits with n_eff = 1.6 are fine.
  EXPECT_TRUE(fit::pls1_fit_impl(MatView::of(d.x), v(d.y), 1, v(w_13), opts()).has_value());
}

// Weights include zeros and keep is 2, reaching the weight normalization and the selection code. X
// and y are compared by bits against untouched copies.
TEST(Pls1Fit, InputsAreNotModified) {
  const Data d = make_data(12, 4, 7, 3.0);
  std::vector<double> w = {1, 2, 0, 1, 3, 1, 1, 2, 2, 1, 0.5, 1};
  for (bool pre_std : {false, true}) {
    MatrixXd x = d.x;
    VectorXd y = d.y;
    std::vector<double> wc = w;
    auto m = fit::pls1_fit_impl(MatView::of(x), v(y), 3, v(wc), opts(false, pre_std, 2));
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(same_bits(x, d.x));
    EXPECT_TRUE(same_bits(y, d.y));
    EXPECT_EQ(wc, w);
  }
}

// X and y are standardized with population scales beforehand. The pre-standardized fit must then
// return intercept 0 and beta bit-identical to coef, and match the textbook on raw data.
TEST(Pls1Fit, PreStandardizedFit) {
  const Data d = make_data(20, 5, 8);
  auto sx = linalg::standardize_weighted(MatView::of(d.x), std::nullopt);
  auto sy = linalg::standardize1_weighted(v(d.y), std::nullopt);
  auto m = fit::pls1_fit_impl(MatView::of(sx.values), v(sy.values), 3, std::nullopt, opts(true, true));
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->pre_standardized);
  EXPECT_EQ(m->intercept, 0.0);
  EXPECT_TRUE(same_bits(m->beta, m->coef));
  EXPECT_LT(rel_diff(m->coef, textbook_pls1(d.x, d.y, 3).coef), 1e-10);

  // Weighted: rows of X and entries of y scaled by sqrt(normalized weight),
  // the same as the explicit loop on the scaled copies.
  std::vector<double> w(20);
  for (int i = 0; i < 20; ++i) w[i] = 1.0 + (i % 4);
  auto mw = fit::pls1_fit_impl(MatView::of(sx.values), v(sy.values), 3, v(w), opts(true, true));
  ASSERT_TRUE(mw.has_value());
  // The reference builds the row scale and scaled copies by hand, then runs the explicit loop with
  // x_fro set to the norm of the scaled copy.
  VectorXd dsc = fit::fit_row_scale(v(w));
  MatrixXd xf = fit::scale_rows(MatView::of(sx.values), v(dsc));
  VectorXd yf = fit::scale_col(v(sy.values), v(dsc));
  auto ref = fit::pls1_fit_prepared_fro(MatView::of(xf), v(yf), 3, std::nullopt, xf.norm(), false);
  EXPECT_LT(rel_diff(mw->coef, ref.coef), 1e-12);
  EXPECT_EQ(mw->intercept, 0.0);
}

// A zero y leaves no informative direction, so no component is fitted. Strict pre-standardized
// mode turns that into an InvalidInput error with the full message below.
TEST(Pls1Fit, PreStandardizedTruncation) {
  const Data d = make_data(10, 3, 9);
  VectorXd zero = VectorXd::Zero(10);
  auto strict = fit::pls1_fit_impl(MatView::of(d.x), v(zero), 2, std::nullopt, opts(true, true));
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind(), Kind::InvalidInput);
  EXPECT_EQ(strict.error().text(),
            "pls1_fit(pre_standardized=true) truncated to k_used=0 < requested k=2: NIPALS short-circuited on the 1 "
            "component (norm < 1e-14, or at the rounding floor relative to \u2016X\u2016_F\u00b7\u2016y\u2016). Either "
            "X or y is exhausted (fewer than k informative directions: lower k; at k_used=0, y is orthogonal to X up "
            "to rounding), or the inputs violate the pre_standardized scale contract (see "
            "`FitOpts::pre_standardized`): re-fit with `pre_standardized=false` to let zarnet standardize, or rescale "
            "your inputs so that \u2016X\u2016_F \u2265 1e-6.");
  // Non-strict, the same input returns k_used = 0, zero coefficients, intercept 0 and a score
  // matrix of n rows by 0 columns.
  auto loose = fit::pls1_fit_impl(MatView::of(d.x), v(zero), 2, std::nullopt, opts(false, true));
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(loose->k_used, 0u);
  EXPECT_EQ(loose->coef, VectorXd::Zero(3));
  EXPECT_EQ(loose->beta, VectorXd::Zero(3));
  EXPECT_EQ(loose->intercept, 0.0);
  EXPECT_EQ(loose->T.rows(), 10);
  EXPECT_EQ(loose->T.cols(), 0);

  // Rank 1 X, k = 2: truncated at the second component.
  MatrixXd x1(6, 2);
  // In every row the second column is twice the first, so one component exhausts X and the second
  // is cut off.
  x1 << 1, 2, -1, -2, 2, 4, -2, -4, 0.5, 1, -0.5, -1;
  VectorXd y1(6);
  y1 << 1, -1, 2, -2.5, 0.5, 0;
  auto t = fit::pls1_fit_impl(MatView::of(x1), v(y1), 2, std::nullopt, opts(true, true));
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().text().find("truncated to k_used=1 < requested k=2: NIPALS short-circuited on the 2 component"),
            std::string::npos);
}

TEST(Pls1Fit, YOrthogonalToX) {
  // Column-major data: column 0 is −2..2 and column 1 is (1,0,0,0,−1). Column 0 gives −4+1+0−1+4 =
  // 0 and column 1 gives 2−2 = 0. y also has mean 0, so centring keeps X'y at zero.
  std::vector<double> x = {-2, -1, 0, 1, 2, 1, 0, 0, 0, -1}, y = {2, -1, -2, -1, 2};
  // Both columns are odd around the middle row, y is even: X'y = 0.
  for (bool pre_std : {false, true}) {
    auto m = fit::pls1_fit_impl(MatView::col_major(x.data(), 5, 2), v(y), 2, std::nullopt, opts(false, pre_std));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->k_used, 0u);
    EXPECT_EQ(m->T.cols(), 0);
    EXPECT_EQ(m->T.rows(), 5);
    EXPECT_EQ(m->W.cols(), 0);
    EXPECT_EQ(m->Q.size(), 0);
    EXPECT_EQ(m->coef, VectorXd::Zero(2));
    EXPECT_EQ(m->beta, VectorXd::Zero(2));
    if (!pre_std) {
      // The intercept is the mean of y, which is 0 here, and so is checked only when the fit
      // standardizes.
      EXPECT_NEAR(m->intercept, 0.0, 1e-15);  // the mean of y
    }
  }
}

TEST(Pls1Fit, KAboveRankTruncates) {
  Data d = make_data(15, 2, 10);
  MatrixXd x(15, 5);
  // Columns three to five are combinations of the first two, so X has rank 2 and k = 4 stops after
  // two components. k = 4 still passes the k ≤ p = 5 check.
  x << d.x, d.x.col(0) + d.x.col(1), 2.0 * d.x.col(0) - d.x.col(1), d.x.col(1) * 3.0;
  // Only a strict pre-standardized fit turns the truncation into an error.
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    auto m = fit::pls1_fit_impl(MatView::of(x), v(d.y), 4, std::nullopt, opts(strict));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->k_used, 2u);
    EXPECT_EQ(m->P.cols(), 2);
    EXPECT_EQ(m->W.cols(), 2);
    EXPECT_EQ(m->Q.size(), 2);
    EXPECT_EQ(m->T.cols(), 2);
    EXPECT_TRUE(m->coef.allFinite());
    EXPECT_LT(rel_diff(m->coef, textbook_pls1(x, d.y, 2).coef), 1e-9);
  }
}

// With keep = 1, each weight vector has a single entry of ±1. The first sits at the largest
// |entry| of the first textbook weight, which is proportional to Xs'ys, and carries its sign.
TEST(Pls1Fit, KeepOneSelectsTheSignOfTheLargestEntry) {
  const Data d = make_data(30, 6, 11);
  auto m = fit::pls1_fit_impl(MatView::of(d.x), v(d.y), 3, std::nullopt, opts(false, false, 1));
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->k_used, 3u);
  // Component 1: the entry of largest |Xs'ys|.
  const Reference r = textbook_pls1(d.x, d.y, 1);
  VectorXd c0 = r.w.col(0);
  Eigen::Index imax;
  c0.cwiseAbs().maxCoeff(&imax);
  for (int a = 0; a < 3; ++a) {
    int nonzero = 0;
    for (int j = 0; j < 6; ++j) {
      const double wj = m->W(j, a);
      if (wj == 0.0) continue;
      ++nonzero;
      // An ulp of 1.0 is about 2.2e-16, so 4.5e-16 allows two.
      EXPECT_NEAR(std::fabs(wj), 1.0, 4.5e-16);  // within 2 ulp of 1
      if (a == 0) {
        EXPECT_EQ(j, imax);
        EXPECT_EQ(wj > 0, c0[imax] > 0);
      }
    }
    EXPECT_EQ(nonzero, 1);
  }

  // Equal magnitudes: the lower index survives. Exact integer data with
  // column 2 = -column 0 make c_2 = -c_0 exactly.
  MatrixXd x(4, 3);
  // Column 2 is minus column 0, and X'y = (5, −1, −5). The tie |5| = |−5| must go to index 0, with
  // weight +1 since 5 > 0. The call runs on raw X with keep = 1.
  x << 1, 0, -1, 2, 1, -2, 0, 3, 0, -3, 1, 3;
  VectorXd y(4);
  y << 1, 2, -1, 0;
  auto f = fit::pls1_fit_prepared_fro(MatView::of(x), v(y), 1, 1, x.norm(), true);
  ASSERT_EQ(f.k_used, 1u);
  VectorXd c = x.transpose() * y;
  ASSERT_EQ(std::fabs(c[0]), std::fabs(c[2]));
  ASSERT_GT(std::fabs(c[0]), std::fabs(c[1]));
  EXPECT_EQ(f.W(1, 0), 0.0);
  EXPECT_EQ(f.W(2, 0), 0.0);
  EXPECT_NEAR(f.W(0, 0), c[0] > 0 ? 1.0 : -1.0, 4.5e-16);
}

// keep equal to p selects every entry, so the model is bit-identical to the dense fit. Only the
// recorded keep differs.
TEST(Pls1Fit, KeepEqualToPIsTheDenseFit) {
  const Data d = make_data(25, 5, 12);
  auto dense = fit::pls1_fit_impl(MatView::of(d.x), v(d.y), 3, std::nullopt, opts());
  auto keep5 = fit::pls1_fit_impl(MatView::of(d.x), v(d.y), 3, std::nullopt, opts(false, false, 5));
  ASSERT_TRUE(dense.has_value() && keep5.has_value());
  expect_same_model(*dense, *keep5);
  EXPECT_EQ(keep5->keep, std::optional<std::uint64_t>(5));
  EXPECT_FALSE(dense->keep.has_value());
}

// W and P both have the rows (1,1),(0,0),(0,0), so P'W is [[1,1],[1,1]] with determinant 0.
TEST(Pls1Fit, SingularCoefficientSolveGivesNonFiniteCoefficients) {
  // P'W singular: the solve has no test and must not fail or panic.
  MatrixXd w(3, 2), p(3, 2);
  w << 1, 1, 0, 0, 0, 0;
  p << 1, 1, 0, 0, 0, 0;
  VectorXd q(2);
  q << 1, 2;
  VectorXd coef = fit::pls1_coef_at_k(w, p, q, 2, linalg::Par::Sequential);
  EXPECT_FALSE(coef.allFinite());
  // At k = 0 the coefficients are zero. At k = 1 they are w1·q1/(p1'w1) = (1,0,0)·1/1.
  EXPECT_EQ(fit::pls1_coef_at_k(w, p, q, 0, linalg::Par::Sequential), VectorXd::Zero(3));
  EXPECT_EQ(fit::pls1_coef_at_k(w, p, q, 1, linalg::Par::Sequential), (VectorXd(3) << 1, 0, 0).finished());
}

TEST(Pls1Fit, RowMajorInputGivesTheSameModel) {
  const Data d = make_data(30, 6, 13, 2.0);
  // Copying into a row-major matrix changes only the memory layout. The coefficients may differ in
  // rounding, hence the tolerance rather than bit equality.
  RowMatrixXd xr = d.x;
  auto a = fit::pls1_fit_impl(MatView::of(d.x), v(d.y), 4, std::nullopt, opts());
  auto b = fit::pls1_fit_impl(MatView::of(xr), v(d.y), 4, std::nullopt, opts());
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_LT(rel_diff(a->coef, b->coef), 1e-12);
  EXPECT_LT(std::fabs(a->intercept - b->intercept), 1e-10);

  // A strided view: every other column of a wider matrix, read in place.
  MatrixXd wide(30, 12);
  // Odd columns hold NaN. A view that read any of them would fail the non-finite check, so success
  // shows only the strided columns are touched.
  for (int j = 0; j < 6; ++j) wide.col(2 * j) = d.x.col(j), wide.col(2 * j + 1).setConstant(kNaN);
  // Column 2j of the 30-row column-major matrix starts at element 60j, so rows step by 1 and
  // columns by 60.
  const MatView strided{wide.data(), 30, 6, 1, 60};
  for (bool pre_std : {false, true}) {
    auto c = fit::pls1_fit_impl(strided, v(d.y), 4, std::nullopt, opts(false, pre_std));
    auto e = fit::pls1_fit_impl(MatView::of(d.x), v(d.y), 4, std::nullopt, opts(false, pre_std));
    ASSERT_TRUE(c.has_value() && e.has_value());
    EXPECT_LT(rel_diff(c->coef, e->coef), 1e-12);
  }
}

// 2000 · 100 · 6 = 1,200,000, which runs the products as parallel blocks. Every pool size, and
// forced sequential order, must give the same bits.
TEST(Pls1Fit, PublicEntriesAreBitIdenticalAcrossPoolSizes) {
  // n * p * k = 1,200,000: the products run as parallel blocks.
  const Data d = make_data(2000, 100, 14, 1.0);
  std::vector<double> w(2000);
  for (int i = 0; i < 2000; ++i) w[i] = 0.25 + (i % 7);
  for (bool weighted : {false, true}) {
    for (std::optional<std::uint64_t> keep : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{10}}) {
      SCOPED_TRACE(::testing::Message() << "weighted " << weighted << " keep " << keep.value_or(0));
      std::optional<VecView> wv;
      if (weighted) wv = v(w);
      // strict is on, and spls1_fit is called when keep is set so that the public sparse entry is
      // covered too.
      auto run = [&](bool force_seq) {
        fit::FitOpts o = opts(true);
        o.force_sequential = force_seq;
        auto m = keep ? fit::spls1_fit(MatView::of(d.x), v(d.y), 6, *keep, wv, o)
                      : fit::pls1_fit(MatView::of(d.x), v(d.y), 6, wv, o);
        EXPECT_TRUE(m.has_value());
        return *m;
      };
      // Clears the thread-count variable for the duration of the call, giving the baseline under
      // default threading.
      auto unset_threads = [&](bool force_seq) {
        zarnet_test::ScopedEnv unset(zarnet_test::kThreads, std::nullopt);
        return run(force_seq);
      };
      const fit::Pls1Model base = unset_threads(false);
      EXPECT_EQ(base.k_used, 6u);
      // Reruns the fit under each setting the helper supplies, and requires the model to equal the
      // baseline bit for bit.
      zarnet_test::for_each_setting({.budgets = {}},
                                    [&](const zarnet_test::Setting&) { expect_same_model(run(false), base); });
      expect_same_model(unset_threads(true), base);
    }
  }
}

TEST(Pls1Fit, Spls1FitUsesItsOwnKeep) {
  const Data d = make_data(20, 5, 15);
  // keep = 4 in the options must lose to the keep argument passed to spls1_fit.
  fit::FitOpts o = opts(true, false, 4);  // ignored
  auto a = fit::spls1_fit(MatView::of(d.x), v(d.y), 2, 2, std::nullopt, o);
  auto b = fit::pls1_fit_impl(MatView::of(d.x), v(d.y), 2, std::nullopt, opts(true, false, 2));
  ASSERT_TRUE(a.has_value() && b.has_value());
  expect_same_model(*a, *b);
  EXPECT_EQ(a->keep, std::optional<std::uint64_t>(2));
  auto bad = fit::spls1_fit(MatView::of(d.x), v(d.y), 2, 0, std::nullopt, o);
  ASSERT_FALSE(bad.has_value());
  // text() carries no "invalid argument: " prefix here, whereas message() in the check cases does.
  EXPECT_EQ(bad.error().text(), "keep must be >= 1 (keep=0 would produce an empty component)");
}

// The input has NaN, y of length 3 against 2 rows, and k = 0. The error still names the malformed
// budget variable, so settings are read before any input check.
TEST(Pls1Fit, InvalidSettingFailsBeforeAnyCheck) {
  zarnet_test::ScopedEnv g(zarnet_test::kBudget, "lots");
  MatrixXd x(2, 1);
  x << kNaN, 1;
  VectorXd y(3);
  auto r = fit::pls1_fit(MatView::of(x), v(y), 0, std::nullopt, opts());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::InvalidArgument);
  EXPECT_NE(r.error().text().find("ZARNET_MEMORY_BUDGET"), std::string::npos);
}

TEST(Pls1Fit, RotationExpressesTheWeightInTheUndeflatedX) {
  MatrixXd r(4, 3), p(4, 3);
  r << 1, 0.5, -1, 2, 0, 1, -1, 1, 0.25, 0, 3, 2;
  p << 0.5, 1, 0, -1, 2, 1, 1, 0, -2, 3, 1, 1;
  VectorXd w(4);
  w << 0.1, -0.7, 0.3, 0.2;
  // With a = 0 no columns are used, and the weight comes back unchanged bit for bit.
  EXPECT_EQ(fit::rotation(w, r, p, 0), w);
  for (std::size_t a : {1u, 2u, 3u}) {
    const auto aa = static_cast<Eigen::Index>(a);
    // Uses the first a columns: w − R_a (P_a' w).
    VectorXd expect = w - r.leftCols(aa) * (p.leftCols(aa).transpose() * w);
    EXPECT_LT((fit::rotation(w, r, p, a) - expect).cwiseAbs().maxCoeff(), 1e-15);
  }
}

TEST(Pls1Fit, FiniteXThatOverflowsOnTheWayIsNonFiniteInput) {
  // Every entry of X is finite, but the matrix the loop works on is not: the
  // centred value -1.7e308 - 0.85e308 overflows on the standardizing route,
  // and sqrt(normalized weight) > 1 times 1.7e308 overflows on the
  // pre-standardized route. The coefficient check reports the input instead
  // of returning non-finite coefficients as if P'W were singular.
  const double big = 1.7e308;
  MatrixXd x(8, 2);
  x << big, 1, big, 2, big, 0, big, 5, big, 3, big, 1, -big, 4, -big, 2;
  VectorXd y(8);
  y << 1, 1, 1, 1, 1, 1, -1, -1;
  ASSERT_TRUE(x.allFinite());
  auto s = fit::pls1_fit_impl(MatView::of(x), v(y), 1, std::nullopt, opts());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), Kind::NonFiniteInput);

  // The weights sum to 16, so after normalizing to 8 the last weight is 4.5. Its square root,
  // about 2.12, times 1.7e308 overflows.
  std::vector<double> w = {1, 1, 1, 1, 1, 1, 1, 9};
  auto p = fit::pls1_fit_impl(MatView::of(x), v(y), 1, v(w), opts(false, true));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind(), Kind::NonFiniteInput);

  // Unweighted and pre-standardized, the sum of squares overflows but X is
  // the matrix the loop uses and it is finite: the fit stands.
  MatrixXd scaled = x / 4.0;
  auto u = fit::pls1_fit_impl(MatView::of(scaled), v(y), 1, std::nullopt, opts(false, true));
  ASSERT_TRUE(u.has_value());
}

// 2056 columns crosses the 2048 threshold. Offset 5000 sends the driver down the explicit route,
// and offset 0 down the implicit one.
TEST(Pls1Fit, WideRowMajorInputUsesTheRowStreamingProducts) {
  // From 2048 columns on, X'v of a row-major X is formed by streaming rows;
  // both routes (implicit, and explicit on a materialized row-major Xs when
  // the means are large) must give the model of the column-major copy.
  for (double offset : {0.0, 5000.0}) {
    SCOPED_TRACE(offset);
    Data d = make_data(12, 2056, 17);
    if (offset > 0) {
      for (Eigen::Index j = 0; j < d.x.cols(); ++j) {
        VectorXd c = d.x.col(j).array() - d.x.col(j).mean();
        // The column is recentred and shifted by 5000 population standard deviations, all with the
        // same sign.
        d.x.col(j) = c.array() + offset * std::sqrt(c.squaredNorm() / 12);
      }
    }
    const RowMatrixXd xr = d.x;
    std::vector<double> w(12);
    for (int i = 0; i < 12; ++i) w[i] = 1.0 + (i % 3);
    for (bool weighted : {false, true}) {
      for (std::optional<std::uint64_t> keep : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{40}}) {
        SCOPED_TRACE(::testing::Message() << "weighted " << weighted << " keep " << keep.value_or(0));
        std::optional<VecView> wv;
        if (weighted) wv = v(w);
        auto a = fit::pls1_fit_impl(MatView::of(d.x), v(d.y), 3, wv, opts(false, false, keep));
        auto b = fit::pls1_fit_impl(MatView::of(xr), v(d.y), 3, wv, opts(false, false, keep));
        ASSERT_TRUE(a.has_value() && b.has_value());
        ASSERT_EQ(a->k_used, 3u);
        ASSERT_EQ(b->k_used, 3u);
        EXPECT_LT(rel_diff(b->coef, a->coef), 1e-10);
        EXPECT_LT(rel_diff(b->P, a->P), 1e-10);
        EXPECT_LT(rel_diff(b->beta, a->beta), 1e-10);
        // The intercept bound scales with |intercept|, since large column means inflate it.
        EXPECT_NEAR(b->intercept, a->intercept, 1e-8 * std::max(1.0, std::fabs(a->intercept)));
      }
    }
  }
}

TEST(Pls1Fit, FirstProductFromTheMomentPassKeepsTheImplicitRouteBits) {
  // Unweighted on a wide row-major X, the moment pass also forms X'y for the
  // first component; the model must be bit for bit the one of the implicit
  // route forming X'y by its own product, for the sequential and the parallel
  // product order, with and without selection.
  struct Case {
    int n, p;
    std::uint64_t k;
    bool force_sequential;
    std::optional<std::uint64_t> keep;
  };
  // Case 1 is small enough to run sequentially and cases 2 and 3 large enough to run in parallel.
  // Case 3 forces sequential order, and case 4 adds selection with keep = 50.
  const Case cases[] = {
      {12, 2056, 3, false, std::nullopt},  // sequential by size
      {100, 4000, 3, false, std::nullopt},  // parallel by size
      {100, 4000, 3, true, std::nullopt},
      {37, 2100, 2, false, std::optional<std::uint64_t>{50}},
  };
  for (const Case& s : cases) {
    SCOPED_TRACE(::testing::Message() << s.n << " x " << s.p << " seq " << s.force_sequential);
    // Two latent directions plus noise, columns off centre.
    std::mt19937_64 gen(29);
    std::normal_distribution<double> nd;
    Data d;
    d.x.resize(s.n, s.p);
    d.y.resize(s.n);
    for (int i = 0; i < s.n; ++i) {
      const double l1 = nd(gen), l2 = nd(gen);
      // Every row mixes two latent factors through sin and cos loadings, plus noise and a column
      // offset 0.01·(j mod 50).
      for (int j = 0; j < s.p; ++j) d.x(i, j) = l1 * std::sin(j) + l2 * std::cos(0.5 * j) + nd(gen) + 0.01 * (j % 50);
      d.y[i] = l1 - 0.5 * l2 + 0.3 * nd(gen) + 2.0;
    }
    const RowMatrixXd xr = d.x;
    const MatView xv = MatView::of(xr);
    fit::FitOpts o = opts(false, false, s.keep);
    o.force_sequential = s.force_sequential;
    auto m = fit::pls1_fit_impl(xv, v(d.y), s.k, std::nullopt, o);
    ASSERT_TRUE(m.has_value());

    // The reference forms its own moments and runs the implicit route with the same
    // force_sequential and keep. Any difference in how X'y is formed would show in the bits.
    const linalg::FitX fx = linalg::fit_x_moments(xv, std::nullopt, std::nullopt, linalg::Par::Sequential);
    const linalg::StandardizedColumn ys = linalg::standardize1_weighted(v(d.y), std::nullopt);
    double ratio = 0.0;
    for (Eigen::Index j = 0; j < fx.means.size(); ++j) ratio = std::fmax(ratio, std::fabs(fx.means[j]) / fx.scales[j]);
    const auto ref = fit::pls1_fit_implicit({.x = xv,
                                             .y = as_view(ys.values),
                                             .means = as_view(fx.means),
                                             .scales = as_view(fx.scales),
                                             .x_fro = fx.fro,
                                             .ratio = ratio,
                                             .n = static_cast<std::size_t>(s.n),
                                             .k = s.k,
                                             .keep = s.keep,
                                             .force_sequential = s.force_sequential});
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(m->k_used, ref->k_used);
    EXPECT_TRUE(same_bits(m->T, ref->T));
    EXPECT_TRUE(same_bits(m->P, ref->P));
    EXPECT_TRUE(same_bits(m->W, ref->W));
    EXPECT_TRUE(same_bits(m->Q, ref->Q));
    EXPECT_TRUE(same_bits(m->coef, ref->coef));
  }
}
