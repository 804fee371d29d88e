/*
 * Fits PLS1 replicates through the p x p matrix G = X'X instead of X. GramPBlock builds G, ||X||_F
 * and a power-iteration estimate of ||X||_2^2 once. Each fit_replicate_full call then runs the
 * shared component loop with a fresh GramBackend and score length 0. The backend forms g = G r
 * where the X backends form a score, and carries error bounds from pre_check through gate_tt to q
 * in each component. A failed bound abandons the replicate, and the summed bounds yield coef_err.
 */
#include "gram_p.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "par.h"
#include "tolerances.h"

namespace zarnet::gram_p {

using linalg::Par;

namespace {

constexpr double kU = tol::kUnitRoundoff;
constexpr double kEps = tol::kEps;

VectorXd gram_times(const MatrixXd& g, const VectorXd& v) {
  VectorXd out(g.rows());
  par::product_into(out, g, v, false);
  return out;
}

}  // namespace

double c2_norm_estimate(const MatrixXd& g, double x_fro) {
  const Eigen::Index p = g.rows();
  // Starts from the unit vector with equal entries; lambda is the Rayleigh quotient v'Gv of the
  // current iterate.
  VectorXd v = VectorXd::Constant(p, 1.0 / std::sqrt(static_cast<double>(p)));
  double lambda = 0.0, lambda_prev = 0.0;
  for (int it = 0; it < 50; ++it) {
    VectorXd gv = gram_times(g, v);
    lambda = dot_in_order_keeping_zero_sign(v, gv);
    const double nu = linalg::norm2(as_view(gv));
    if (!(nu > 0.0)) break;
    const double inv = 1.0 / nu;
    for (Eigen::Index j = 0; j < p; ++j) v[j] = gv[j] * inv;
    // On the first pass lambda_prev is 0, so a positive lambda never stops here; later passes stop
    // once the change is within 0.1% of lambda.
    if (0.001 * lambda >= std::fabs(lambda - lambda_prev)) break;
    lambda_prev = lambda;
  }
  const double f2 = x_fro * x_fro;
  // ||X||_F^2 bounds ||X||_2^2 from above and caps the doubled estimate: lambda 3 with x_fro^2 10
  // gives 6, and a non-positive or NaN lambda gives 10.
  return lambda > 0.0 ? std::min(f2, 2.0 * lambda) : f2;
}

GramPBlock::GramPBlock(const MatView& x_, Par par, bool force_sequential_)
    : x(x_), force_sequential(force_sequential_) {
  gram = linalg::gram(x, par);
  x_fro = linalg::fro_norm(x);
  c2 = c2_norm_estimate(gram, x_fro);
}

// Keeps a pointer to the block's G, so the backend must not outlive the block.
GramBackend::GramBackend(const GramPBlock& block, double y_norm_, double floor0_)
    : gram(&block.gram),
      n(static_cast<double>(block.x.rows)),
      p(static_cast<double>(block.x.cols)),
      x_fro(block.x_fro),
      c2(block.c2),
      y_norm(y_norm_),
      floor0(floor0_) {}

bool GramBackend::pre_check(const VectorXd& c, std::uint64_t a, std::optional<std::size_t> keep) {
  const auto [sel_norm, gap] = selected_norm_and_gap(as_view(c), keep);
  c_norm = linalg::norm2(as_view(c));
  // The first component has no deflation error yet, so it always passes; it also fixes c_norm0 for
  // the bounds in q.
  if (a == 0) {
    c_norm0 = c_norm;
    w_err = 0.0;
    return true;
  }
  w_err = (p + 2.0) * kU + 2.0 * c_err / sel_norm;
  // Written as "all bounds hold" so that a NaN anywhere fails the check.
  return sel_norm >= tol::kCertMarginStrict * c_err && sel_norm >= tol::kCertMargin * floor0 &&
         sel_norm >= tol::kGramMinCertified && gap >= tol::kCertMarginStrict * c_err;
}

double GramBackend::score(const VectorXd& r, double*) {
  g = gram_times(*gram, r);
  return dot_in_order_keeping_zero_sign(r, g);
}

fit::Gate GramBackend::gate_tt(std::uint64_t component, const VectorXd& r, double tt_) {
  const double f2 = x_fro * x_fro;
  tt = tt_;
  r_norm = linalg::norm2(as_view(r));
  // component is 1-based. The first r carries no rotation error. Later ones use the sums that q
  // accumulated over the earlier accepted components.
  if (component == 1) {
    r_err = 0.0;
  } else {
    const double m = std::sqrt(sum_rr2) * std::sqrt(sum_r2) + 1.0;
    r_err = ((static_cast<double>(component) + p) + 2.0) * kU * m + (w_err * m + r_err_sum);
  }
  tt_err = (r_err * c2) * (2.0 * r_norm + r_err) + ((2.0 * p + n) + 4.0) * kU * f2 * r_norm * r_norm;
  rr = linalg::norm2(as_view(g)) / tt;
  p_err = (tt_err * rr) / tt + ((r_err * c2) / tt + (kEps * rr + ((n + p + 2.0) * kU * f2 * r_norm) / tt));
  // Accepts only when t't clears its own error bound by the strict margin, an absolute minimum and
  // a minimum relative to ||X||_F^2 ||r||^2; a NaN fails every comparison.
  const bool ok = tt >= tol::kCertMarginStrict * tt_err && tt >= tol::kGramMinCertified && tt >= (f2 * tol::kGramMinRelativeTt) * r_norm * r_norm;
  return ok ? fit::Gate::Accept : fit::Gate::Unresolved;
}

void GramBackend::loading(const double*, double inv, VectorXd& out) const {
  for (Eigen::Index j = 0; j < g.size(); ++j) out[j] = g[j] * inv;
}

double GramBackend::q(const VectorXd& c, const VectorXd& w, const double*, double inv) {
  // qa is read from c and w, not from a score. The updates below run only for components the gate
  // accepted, and they feed the next pre_check and gate.
  const double qa = inv * dot_in_order_keeping_zero_sign(c, w);
  const double mq = std::fabs(qa * tt);
  const double o = (c_norm0 * r_err + (w_err * c_norm + c_err)) +
                   ((p + 3.0) * kU * c_norm + ((2.0 * n + p) + 3.0) * kU * y_norm * x_fro * r_norm);
  c_err = ((mq * rr + c_norm) * kEps + (o * rr + mq * p_err)) + c_err;
  sum_r2 += r_norm * r_norm;
  sum_rr2 += rr * rr;
  r_err_sum = (p_err * r_norm + rr * r_err) + r_err_sum;
  const double aq = std::fabs(qa);
  coef_err_sum += (o / tt + (tt_err * aq) / tt) * r_norm + r_err * aq;
  coef_scale += aq * r_norm;
  return qa;
}

std::optional<ReplicateFit> GramPBlock::fit_replicate_full(VecView y, std::uint64_t k,
                                                           std::optional<std::uint64_t> keep) const {
  ZARNET_ASSERT(y.size() == x.rows, "fit_replicate_full: y and X differ in rows");
  const std::size_t n = x.rows, p = x.cols;
  const Par par = fit::fit_par(force_sequential, n, p, k);
  VectorXd c = linalg::mat_t_vec(x, y, par);
  const double y_norm = linalg::norm2(y);
  // The explicit loop's floor (fit::weight_floor) in another multiplication
  // order: (max(n, p) * eps) * x_fro * ||y|| here, x_fro * (max(n, p) * eps)
  // * ||y|| there. Each order is fixed by its own route; keep them apart.
  const double floor0 = (static_cast<double>(std::max(n, p)) * kEps) * x_fro * y_norm;
  const double floor = floor0 > tol::kWeightNormFloor ? floor0 : tol::kWeightNormFloor;
  std::optional<std::size_t> sel;
  // keep_eff clamps keep to p for the selection, while pre_check gets the unclamped keep: keep 5
  // with p 3 gives keep_eff 3 and sel 5.
  std::size_t keep_eff = p;
  if (keep) {
    sel = static_cast<std::size_t>(*keep);
    keep_eff = static_cast<std::size_t>(std::min<std::uint64_t>(*keep, p));
  }

  GramBackend backend(*this, y_norm, floor0);
  // Inside a replicate the loop's own products (the coefficient solve) stay
  // sequential: replicates already run in parallel.
  auto fit = fit::pls1_component_loop(
      backend, std::move(c), k, keep_eff, floor,
      [&](const VectorXd& cc, std::uint64_t a) { return backend.pre_check(cc, a, sel); }, 0, Par::Sequential);
  if (!fit) return std::nullopt;
  // A fit that stopped partway (0 < k_used < k) is reported unresolved, so callers only ever see 0
  // or k components.
  if (fit->k_used > 0 && fit->k_used < k) return std::nullopt;

  ReplicateFit out;
  out.k_used = fit->k_used;
  if (fit->k_used == 0) {
    out.coef = VectorXd::Zero(static_cast<Eigen::Index>(p));
    out.coef_err = 0.0;
    return out;
  }
  out.coef = std::move(fit->coef);
  const double ku = static_cast<double>(fit->k_used);
  // Adds to the per-component errors summed in q a rounding term scaled by the sums of ||r||^2 and
  // rr^2, by k_used and by p.
  out.coef_err = ((std::sqrt(backend.sum_r2) *
                   (std::sqrt(backend.sum_rr2) * ((static_cast<double>(p) + 3.0 * ku + 4.0) * kU * std::sqrt(ku)))) *
                  backend.coef_scale) +
                 backend.coef_err_sum;
  return out;
}

}  // namespace zarnet::gram_p
