#include "signal_test/score_e.h"

#include <cmath>

#include "fit.h"
#include "linalg.h"
#include "special.h"
#include "standardize.h"

namespace zarnet::signal_test {

using linalg::Par;

namespace {

// The largest number of steps of the series and of the continued fraction,
// and the relative change at which either stops.
constexpr int kGammaSteps = 199;
constexpr double kGammaTol = 1e-14;
// Lentz's guard against a vanishing denominator and its reciprocal, written
// out as the double that 1 / 1e-30 rounds to.
constexpr double kTiny = 1e-30;
constexpr double kInvTiny = 9.999999999999999e29;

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

Result<MethodResult> run_score(const MatView& x, VecView y, std::optional<VecView> weights, bool pre_standardized) {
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
    xw_owned = linalg::standardize_weighted(x, weights).values;
    yw = linalg::standardize1_weighted(y, weights).values;
    if (root_w) {
      // In place: the wide case must not hold a second copy of X.
      for (Eigen::Index j = 0; j < xw_owned.cols(); ++j) xw_owned.col(j).array() *= root_w->array();
    }
    xw = MatView::of(xw_owned);
    if (!all_finite(xw_owned)) return Err(ZarnetError::non_finite_input());
  }
  if (root_w) yw.array() *= root_w->array();

  const VectorXd v = linalg::mat_t_vec(xw, as_view(yw), Par::Parallel);
  double s = -0.0;
  for (Eigen::Index j = 0; j < v.size(); ++j) s += v[j] * v[j];

  // The Gram of the smaller side: both have the same non-zero eigenvalues.
  const MatrixXd gram = p <= n ? linalg::mat_mul(linalg::transpose(xw), xw, Par::Parallel)
                               : linalg::mat_mul(xw, linalg::transpose(xw), Par::Parallel);
  const VectorXd lambda = eigenvalues_symmetric(MatView::of(gram));

  double l_sum = -0.0, m_sum = -0.0;
  for (Eigen::Index i = 0; i < lambda.size(); ++i) l_sum += lambda[i];
  for (Eigen::Index i = 0; i < lambda.size(); ++i) m_sum += lambda[i] * lambda[i];

  MethodResult out;
  out.statistic = s;
  out.pvalue = 1.0;
  // Written so that a NaN sum of squares counts as below the floor.
  if (lambda.size() == 0 || std::fabs(l_sum) < 1e-15 || !(m_sum >= 1e-30)) return out;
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

}  // namespace zarnet::signal_test
