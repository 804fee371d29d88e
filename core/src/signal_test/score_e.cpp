#include "signal_test/score_e.h"

#include <algorithm>
#include <cmath>

#include "fit.h"
#include "linalg.h"
#include "par.h"
#include "resample.h"
#include "special.h"
#include "splits.h"
#include "standardize.h"

namespace zarnet::signal_test {

using linalg::Par;

namespace {

// The largest number of steps of the series and of the continued fraction,
// and the relative change at which either stops.
constexpr int kGammaSteps = 199;
constexpr double kGammaTol = 1e-14;
// Absolute floors of the score test: eigenvalues summing to less than this
// in magnitude, or their squares to less than the second, leave no usable
// null law (p = 1).
constexpr double kScoreSumFloor = 1e-15;
constexpr double kScoreSumSqFloor = 1e-30;

// 2 pi as the likelihood of the e test writes it.
constexpr double kTwoPi = 6.283185307179586;
// Floor of the two variances of the e test.
constexpr double kVarFloor = 1e-30;

// Sum of squares in index order from -0.0.
double sum_sq_diff(const VectorXd& a, const VectorXd& b) {
  double s = -0.0;
  for (Eigen::Index i = 0; i < a.size(); ++i) {
    const double d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

// max(v, 1e-30) with a NaN counting as below the floor (std::max would keep
// or drop a NaN depending on the argument order).
double floored_variance(double v) { return v >= kVarFloor ? v : kVarFloor; }

// Lentz's guard against a vanishing denominator and its reciprocal, written
// out as the double that 1 / 1e-30 rounds to.
constexpr double kTiny = 1e-30;
constexpr double kInvTiny = 9.999999999999999e29;

// Rows of one chunk of the Gram's inner dimension: about 1 MB of the c
// columns, at least 256 rows. Chosen from the shape alone.
std::size_t gram_chunk_rows(std::size_t c) { return std::max<std::size_t>(256, 131072 / std::max<std::size_t>(c, 1)); }

// The lower triangle (diagonal included) of M'M for M (K x c); the strict
// upper triangle stays zero. The inner dimension runs in chunks of
// gram_chunk_rows(c) rows, accumulated in chunk order, so a chunk stays in
// cache while every column strip of the output uses it; within a chunk the
// strips [lo, hi) x [lo, c) of the fixed partition of par.h run as tasks of
// the current pool. Every entry sees the same sums whatever the thread count.
template <class M>
MatrixXd gram_lower(const M& m) {
  const auto rows = static_cast<std::size_t>(m.rows());
  const auto c = static_cast<std::size_t>(m.cols());
  MatrixXd g = MatrixXd::Zero(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(c));
  if (c == 0 || rows == 0) return g;
  if (linalg::gram_lower_available()) {
    // Entries that do not depend on the cut: one pass on par.h's strips.
    par::gram_lower_acc_into(g, m, true);
    return g;
  }
  const std::size_t chunk = gram_chunk_rows(c);
  for (std::size_t r0 = 0; r0 < rows; r0 += chunk) {
    const auto kr = static_cast<Eigen::Index>(std::min(chunk, rows - r0));
    const auto block = m.middleRows(static_cast<Eigen::Index>(r0), kr);
    const double work = static_cast<double>(kr) * static_cast<double>(c) * static_cast<double>(c) * 0.5;
    const std::size_t nb = par::blocks_for(c, work);
    par::run_blocks(c, nb, true, [&](std::size_t lo, std::size_t hi) {
      const auto l = static_cast<Eigen::Index>(lo), w = static_cast<Eigen::Index>(hi - lo);
      const auto h = static_cast<Eigen::Index>(c - lo);
      g.block(l, l, h, w).noalias() += block.middleCols(l, h).transpose() * block.middleCols(l, w);
    });
  }
  return g;
}

}  // namespace

double upper_gamma_q(double a, double x) {
  const double lnpre = (std::log(x) * a - x) - linalg::lanczos_lgamma(a);
  if (x < a + 1.0) {
    // P(a, x) = exp(lnpre) * sum_i x^i / (a (a + 1) ... (a + i)); Q = 1 - P.
    double term = 1.0 / a;
    double sum = 1.0 / a;
    for (int i = 1; i <= kGammaSteps; ++i) {
      term = (x / (static_cast<double>(i) + a)) * term;
      sum = sum + term;
      if (std::fabs(sum) * kGammaTol > std::fabs(term)) break;
    }
    return 1.0 - std::exp(lnpre) * sum;
  }
  // Q(a, x) = exp(lnpre) / (x + 1 - a - 1 (1 - a) / (x + 3 - a - ...)).
  double b = (x + 1.0) - a;
  double cr = kInvTiny;
  double dr = 1.0 / b;
  double h = dr;
  for (int ii = 1; ii <= kGammaSteps; ++ii) {
    const double i = static_cast<double>(ii);
    const double an = (i - a) * (-i);
    b = b + 2.0;
    dr = an * dr + b;
    dr = std::fabs(dr) < kTiny ? kInvTiny : 1.0 / dr;
    cr = an / cr + b;
    if (std::fabs(cr) < kTiny) cr = kTiny;
    const double del = cr * dr;
    h = h * del;
    if (std::fabs(del - 1.0) < kGammaTol) break;
  }
  return std::exp(lnpre) * h;
}

VectorXd eigenvalues_symmetric(const MatView& s) {
  ZARNET_ASSERT(s.rows == s.cols, "eigenvalues_symmetric: matrix is not square");
  const auto p = static_cast<Eigen::Index>(s.rows);
  std::optional<VectorXd> values = linalg::self_adjoint_eigenvalues(s, Par::Parallel);
  // A non-finite Gram can come back as NaN eigenvalues rather than as a
  // failure; both mean the decomposition is unusable.
  if (!values || !all_finite(*values)) return VectorXd::Zero(p);
  return std::move(*values);
}

Result<MethodResult> run_score(const MethodData& data) {
  const MatView& x = data.x;
  const VecView y = data.y;
  const std::optional<VecView>& weights = data.weights;
  const bool pre_standardized = data.pre_standardized;
  const std::size_t n = x.rows, p = x.cols;
  ZARNET_ASSERT(y.size() == n, "run_score: y has another length than the rows of X");
  ZARNET_ASSERT(!weights || weights->size() == n, "run_score: weights have another length than the rows of X");

  std::optional<VectorXd> root_w;
  if (weights) root_w = linalg::sqrt_col(*weights);

  // Xw, the standardized and row-weighted X, is owned except when X is
  // pre-standardized, unweighted and already column-major.
  MatrixXd xw_owned;
  MatView xw = x;
  VectorXd yw;
  if (pre_standardized) {
    if (root_w) {
      xw_owned = fit::scale_rows(x, as_view(*root_w));
      xw = MatView::of(xw_owned);
    } else if (std::optional<MatrixXd> c = linalg::col_major_or_copy(x)) {
      xw_owned = std::move(*c);
      xw = MatView::of(xw_owned);
    }
    yw = as_map(y);
  } else {
    // The row weights multiply the values as they are written (the wide
    // case must not hold a second copy of X), and the values are checked
    // while they are in cache.
    std::optional<VectorXd> w_mean_one;
    if (weights) w_mean_one = linalg::renormalize_mean_one(*weights);
    xw_owned.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
    VectorXd means(static_cast<Eigen::Index>(p)), scales(static_cast<Eigen::Index>(p));
    bool finite = true;
    linalg::standardize_columns_into(x, opt_view(w_mean_one), opt_view(root_w),
                                     linalg::ColumnsInto{xw_owned.data(), means.data(), scales.data(), &finite},
                                     Par::Parallel);
    yw = linalg::standardize1_weighted(y, weights).values;
    xw = MatView::of(xw_owned);
    if (!finite) return Err(ZarnetError::non_finite_input());
  }
  if (root_w) yw.array() *= root_w->array();

  const VectorXd v = linalg::mat_t_vec(xw, as_view(yw), Par::Parallel);
  double s = -0.0;
  for (Eigen::Index j = 0; j < v.size(); ++j) s += v[j] * v[j];

  // The Gram of the smaller side: both have the same non-zero eigenvalues.
  // Only its lower triangle is formed: the eigensolver reads no other part.
  const MatrixXd gram = visit_map(p <= n ? xw : linalg::transpose(xw), [](const auto& m) { return gram_lower(m); });
  const VectorXd lambda = eigenvalues_symmetric(MatView::of(gram));

  double l_sum = -0.0, m_sum = -0.0;
  for (Eigen::Index i = 0; i < lambda.size(); ++i) l_sum += lambda[i];
  for (Eigen::Index i = 0; i < lambda.size(); ++i) m_sum += lambda[i] * lambda[i];

  MethodResult out;
  out.statistic = s;
  out.pvalue = 1.0;
  // Written so that a NaN sum of squares counts as below the floor.
  if (lambda.size() == 0 || std::fabs(l_sum) < kScoreSumFloor || !(m_sum >= kScoreSumSqFloor)) return out;
  if (!std::isfinite(s)) return out;
  const double c_s = m_sum / l_sum;
  const double x0 = s / c_s;
  if (!(x0 > 0.0)) return out;
  const double a = l_sum * l_sum / m_sum * 0.5;
  const double q = upper_gamma_q(a, x0 * 0.5);
  // An overflowing L^2 or similar numerical failure never yields a small p.
  if (!std::isnan(q)) out.pvalue = q;
  return out;
}

Result<MethodResult> run_e(const MethodData& data, rng::Rng& g) {
  const std::size_t n = data.x.rows;
  ZARNET_ASSERT(data.y.size() == n, "run_e: y has another length than the rows of X");
  auto sizes = splits::split_sizes(n, data.k);
  if (!sizes) return Err(std::move(sizes).error());
  const SplitIdx split = resample::one_split(n, sizes->n_train, g);

  const VectorXd y_tr = linalg::col_row_subset(data.y, split.train);
  const VectorXd y_te = linalg::col_row_subset(data.y, split.test);
  const splits::PreparedSplit prepared = splits::prepare_split(data.x, split, data.weights);
  if (!prepared.finite) return Err(ZarnetError::non_finite_input());

  // The test response is put on the training response's scale, so that the
  // fitted coefficients predict it directly.
  const std::optional<VecView> w_tr = opt_view(prepared.w_train);
  const linalg::StandardizedColumn z = linalg::standardize1_weighted(as_view(y_tr), w_tr);
  VectorXd t = z.values;
  if (prepared.w_train) t.array() *= prepared.w_train->array().sqrt();
  VectorXd u(y_te.size());
  for (Eigen::Index i = 0; i < y_te.size(); ++i) u[i] = (y_te[i] - z.mean) / z.scale;
  if (prepared.w_test) u.array() *= prepared.w_test->array().sqrt();

  fit::FitOpts opts;
  opts.keep = data.keep;
  opts.pre_standardized = true;
  opts.strict = false;
  opts.force_sequential = false;
  auto model = fit::pls1_fit_impl(MatView::of(prepared.x_train), as_view(t), data.k, std::nullopt, opts);
  if (!model) return Err(std::move(model).error());
  const VectorXd yhat_tr = linalg::mat_vec(MatView::of(prepared.x_train), as_view(model->coef), Par::Parallel);
  const VectorXd yhat_te = linalg::mat_vec(MatView::of(prepared.x_test), as_view(model->coef), Par::Parallel);

  const double var_a = floored_variance(sum_sq_diff(t, yhat_tr) / static_cast<double>(sizes->n_train));

  const double m = static_cast<double>(u.size());
  double sum_u = -0.0;
  for (Eigen::Index i = 0; i < u.size(); ++i) sum_u += u[i];
  const double mean_u = sum_u / m;
  double ss_0 = -0.0;
  for (Eigen::Index i = 0; i < u.size(); ++i) {
    const double d = u[i] - mean_u;
    ss_0 += d * d;
  }
  const double var_0 = floored_variance(ss_0 / m);
  const double rss_te = sum_sq_diff(u, yhat_te);

  // Gaussian log likelihood of the test half under the trained model minus
  // that under its own mean.
  const double half_m = -m / 2.0;
  const double log_e = (std::log(var_a * kTwoPi) * half_m - (0.5 * rss_te) / var_a) -
                       (std::log(kTwoPi * var_0) * half_m - (0.5 * ss_0) / var_0);
  const double e = std::exp(log_e);

  MethodResult out;
  out.statistic = log_e;
  // p = min(1, 1 / max(e, 1)), written so that a NaN e gives 1; a non-finite
  // statistic never yields a small p.
  out.pvalue = (std::isfinite(log_e) && e > 1.0) ? 1.0 / e : 1.0;
  return out;
}

}  // namespace zarnet::signal_test
