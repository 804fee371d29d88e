#include "fit.h"

#include <algorithm>
#include <oneapi/tbb/task_arena.h>
#include <cmath>
#include <string>
#include <utility>

#include "fit_entry.h"
#include "fit_loop.h"
#include "format.h"
#include "implicit_x.h"
#include "kernels/dense_mv.h"
#include "par.h"
#include "select.h"
#include "standardize.h"
#include "tolerances.h"
#include "weights.h"

namespace zarnet::fit {

using linalg::Par;

// ---------------------------------------------------------------------------
// Checks and weights.

Result<void> validate_keep(std::uint64_t keep, std::size_t n_features) {
  if (keep == 0) return Err(ZarnetError::invalid_argument("keep must be >= 1 (keep=0 would produce an empty component)"));
  if (keep > n_features) {
    return Err(ZarnetError::invalid_argument("keep=" + fmt::num(keep) + " exceeds n_features=" +
                                             fmt::num(static_cast<std::uint64_t>(n_features))));
  }
  return {};
}

Result<void> check_fit_y_and_k(std::size_t n_features, VecView y, std::uint64_t k,
                               std::optional<std::uint64_t> keep) {
  for (double v : y) {
    if (!std::isfinite(v)) return Err(ZarnetError::non_finite_input());
  }
  if (k == 0) return Err(ZarnetError::invalid_argument("k must be >= 1"));
  if (k > n_features) return Err(ZarnetError::k_exceeds_max(k, static_cast<std::uint64_t>(n_features)));
  if (keep) ZARNET_TRY_VOID(validate_keep(*keep, n_features));
  return {};
}

Result<NormalizedFitWeights> validate_and_normalize_weights(std::optional<VecView> weights, std::size_t n) {
  NormalizedFitWeights out;
  out.n_eff = static_cast<double>(n);
  if (!weights) return out;
  if (weights->size() != n) return Err(ZarnetError::invalid_weights(error::weights_reason::kLengthMismatch));
  // The shared arithmetic prescales extreme weights by a power of two, so
  // tiny or huge weights give a finite effective size instead of 0/0.
  ZARNET_TRY(weights::Normalized norm, weights::normalize(*weights));
  if (norm.all_equal) return out;
  out.weights = std::move(norm.weights);
  out.n_eff = norm.n_eff;
  return out;
}

Result<NormalizedFitWeights> validate_weights_for_k(std::optional<VecView> weights, std::size_t n,
                                                    std::uint64_t k) {
  ZARNET_TRY(NormalizedFitWeights out, validate_and_normalize_weights(weights, n));
  // A NaN effective size must fail here rather than slip past a `<` test.
  if (!weights::effective_n_reaches(out.n_eff, k)) {
    if (out.weights) return Err(ZarnetError::invalid_weights(error::weights_reason::kInsufficientEffectiveN));
    return Err(ZarnetError::invalid_argument("insufficient n for k=" + fmt::num(k) + ": need n >= k + 1 (got n=" +
                                             fmt::num(out.n_eff) + ")"));
  }
  return out;
}

VectorXd fit_row_scale(VecView w) {
  const bool any_positive = std::any_of(w.begin(), w.end(), [](double v) { return v > 0.0; });
  ZARNET_ASSERT(!w.empty() && any_positive, "fit_row_scale: positive weight sum");
  VectorXd d = weights::mean_one(w);
  for (Eigen::Index i = 0; i < d.size(); ++i) d[i] = std::sqrt(d[i]);
  return d;
}

VectorXd scale_col(VecView a, VecView b) {
  ZARNET_ASSERT(a.size() == b.size(), "scale_col: columns of different length");
  VectorXd out(static_cast<Eigen::Index>(a.size()));
  for (std::size_t i = 0; i < a.size(); ++i) out[static_cast<Eigen::Index>(i)] = a[i] * b[i];
  return out;
}

MatrixXd scale_rows(const MatView& x, VecView s) {
  ZARNET_ASSERT(s.size() == x.rows, "scale_rows: row scale has another length than the rows of x");
  MatrixXd out(static_cast<Eigen::Index>(x.rows), static_cast<Eigen::Index>(x.cols));
  for (std::size_t j = 0; j < x.cols; ++j) {
    for (std::size_t i = 0; i < x.rows; ++i) {
      out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = s[i] * x(i, j);
    }
  }
  return out;
}

Par fit_par(bool force_sequential, std::uint64_t n, std::uint64_t p, std::uint64_t k) {
  if (force_sequential) return Par::Sequential;
  return sat_mul(sat_mul(n, p), k) >= 1000000 ? Par::Parallel : Par::Sequential;
}

std::uint64_t pls1_fit_bytes(std::uint64_t p, std::uint64_t k) {
  const std::uint64_t pp = pad8(p);
  return sat_add(sat_mul(sat_mul(40, pp), k), sat_mul(32, pp));
}

// ---------------------------------------------------------------------------
// Loop pieces.

double weight_floor(double x_fro, std::size_t n, std::size_t p, double y_norm) {
  // The same floor as the Gram route's (gram_p.cpp), but multiplied in
  // another order: x_fro * (max(n, p) * eps) * ||y|| here, (max(n, p) * eps)
  // * x_fro * ||y|| there. Each order is fixed by its own route; merging the
  // two would change the last bits of the floor and so of the results.
  const double floor0 = x_fro * (static_cast<double>(std::max(n, p)) * tol::kEps) * y_norm;
  // A NaN product gives the absolute floor.
  return floor0 > tol::kWeightNormFloor ? floor0 : tol::kWeightNormFloor;
}

VectorXd rotation(const VectorXd& w, const MatrixXd& R, const MatrixXd& P, std::size_t a) {
  const Eigen::Index p = w.size();
  const auto aa = static_cast<Eigen::Index>(a);
  if (a == 0) return w;
  ZARNET_ASSERT(R.cols() >= aa && P.cols() >= aa && R.rows() == p && P.rows() == p,
                "rotation: R and P need a columns of the weight's length");
  VectorXd b(aa);
  for (Eigen::Index l = 0; l < aa; ++l) {
    const double* pc = P.col(l).data();
    double s = -0.0;
    for (Eigen::Index j = 0; j < p; ++j) s += pc[j] * w[j];
    b[l] = s;
  }
  // s_i = sum_l R(i, l) b_l accumulated column by column: each s_i still adds
  // its terms in l order, but R is read contiguously.
  VectorXd s = VectorXd::Constant(p, -0.0);
  for (Eigen::Index l = 0; l < aa; ++l) {
    const double* rc = R.col(l).data();
    const double bl = b[l];
    for (Eigen::Index i = 0; i < p; ++i) s[i] += rc[i] * bl;
  }
  VectorXd r(p);
  for (Eigen::Index i = 0; i < p; ++i) r[i] = w[i] - s[i];
  return r;
}

VectorXd pls1_coef_at_k(const MatrixXd& W, const MatrixXd& P, const VectorXd& Q, std::size_t k, Par par) {
  const auto kk = static_cast<Eigen::Index>(k);
  ZARNET_ASSERT(W.cols() >= kk && P.cols() >= kk && Q.size() >= kk && W.rows() == P.rows(),
                "pls1_coef_at_k: W, P and Q need k components");
  if (k == 0) return VectorXd::Zero(W.rows());
  const bool parallel = linalg::is_parallel(par);
  MatrixXd m = par::product(P.leftCols(kk).transpose(), W.leftCols(kk), parallel);
  VectorXd z = Q.head(kk);
  linalg::lu_solve_in_place(MatView::of(m), z);
  VectorXd coef(W.rows());
  par::product_into(coef, W.leftCols(kk), z, parallel);
  return coef;
}

VectorXd xs_t_mul(const MatView& x, VecView v, Par par, double alpha) { return linalg::x_t_mul(x, v, par, alpha); }

double y_loading(VecView y, const VectorXd& t, double inv) {
  ZARNET_ASSERT(static_cast<std::size_t>(t.size()) == y.size(), "y_loading: score and response differ in length");
  double s = -0.0;
  for (std::size_t i = 0; i < y.size(); ++i) s += y[i] * t[static_cast<Eigen::Index>(i)];
  return inv * s;
}

namespace {

// How a component's two products are formed: the one sweep over X on the
// calling thread when the loop runs on one thread; on more, the row-parallel
// sweep for a row-major X, else two parallel products.
Sweep sweep_of(const MatView& x, Par par) {
  if (!linalg::fused_score_t_mul_applies(x)) return Sweep::TwoPasses;
  // Past 512 columns the row blocks of the column-major sweep (512 KiB of X)
  // hold fewer than 128 rows: runs of each column too short to stream well,
  // where the two products stream whole strips.
  if (x.is_col_major() && x.cols > 512) return Sweep::TwoPasses;
  if (!linalg::is_parallel(par) || oneapi::tbb::this_task_arena::max_concurrency() <= 1) return Sweep::Fused;
  return linalg::fused_score_t_mul_rows_applies(x) ? Sweep::FusedRows : Sweep::TwoPasses;
}

linalg::FusedStepSums run_sweep(Sweep sweep, const MatView& x, const linalg::FusedStep& st, VectorXd& blocks) {
  if (sweep == Sweep::FusedRows) return linalg::fused_score_t_mul_rows(x, st, blocks.data());
  return linalg::fused_score_t_mul(x, st);
}

void size_sweep_buffers(Sweep sweep, const MatView& x, VectorXd& g, VectorXd& lanes, VectorXd& blocks) {
  if (sweep == Sweep::TwoPasses) return;
  g.resize(static_cast<Eigen::Index>(x.cols));
  if (sweep == Sweep::Fused && x.is_col_major()) lanes.resize(static_cast<Eigen::Index>(2 * x.cols));
  if (sweep == Sweep::FusedRows) blocks.resize(static_cast<Eigen::Index>(linalg::fused_rows_buffer_size(x)));
}

// A v into out (a.rows entries) with the bits of mat_vec: the streamed
// kernels straight into out where mat_vec streams A (every entry depends on
// its own row alone, so the rows are cut into groups of eight for the pool's
// threads), else mat_vec's result copied.
void mat_vec_into(const MatView& a, const double* v, std::size_t len, Par par, double* out) {
  ZARNET_ASSERT(len == a.cols, "mat_vec_into: v does not match the columns of a");
  if (!linalg::mat_vec_is_streamed(a)) {
    const VectorXd t = linalg::mat_vec(a, VecView(v, len), par);
    std::copy(t.data(), t.data() + t.size(), out);
    return;
  }
  const std::size_t m = a.rows, k = a.cols;
  const bool col = a.is_col_major();
  const std::size_t units = (m + 7) / 8;
  const std::size_t threads =
      linalg::is_parallel(par) ? static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency())) : 1;
  const std::size_t tasks = std::min(units, threads);
  par::run_blocks(units, tasks, tasks > 1, [&](std::size_t u0, std::size_t u1) {
    const std::size_t r0 = u0 * 8, r1 = std::min(m, u1 * 8);
    if (col)
      kernels::col_major_mv(a.data, m, k, v, r0, r1, out + r0);
    else
      kernels::row_major_mv(a.data, k, k, v, r0, r1, out + r0);
  });
}

}  // namespace

XBackend::XBackend(MatView x_, VecView y_, Par par_) : x(x_), y(y_), par(par_), sweep(sweep_of(x_, par_)) {
  size_sweep_buffers(sweep, x, g, lanes, blocks);
}

double XBackend::score(const VectorXd& r, double* t) {
  const std::size_t n = x.rows;
  if (sweep != Sweep::TwoPasses) {
    const linalg::FusedStepSums sums = run_sweep(
        sweep, x,
        {.v = r.data(), .shift = std::nullopt, .d = nullptr, .y = y.data(), .t = t, .u = nullptr, .g = g.data(),
         .lanes = lanes.data()},
        blocks);
    yt = sums.yt;
    return sums.tt;
  }
  mat_vec_into(x, r.data(), static_cast<std::size_t>(r.size()), par, t);
  return linalg::squared_norm(VecView(t, n));
}

void XBackend::loading(const double* t, double inv, VectorXd& out) const {
  if (sweep != Sweep::TwoPasses) {
    // The product's bits, then x_t_mul's scaling 0.0 + inv * g_j.
    for (Eigen::Index j = 0; j < g.size(); ++j) out[j] = 0.0 + inv * g[j];
    return;
  }
  out = xs_t_mul(x, VecView(t, x.rows), par, inv);
}

double XBackend::q(const VectorXd&, const VectorXd&, const double* t, double inv) const {
  if (sweep != Sweep::TwoPasses) return inv * yt;
  return y_loading(y, Eigen::Map<const VectorXd>(t, static_cast<Eigen::Index>(x.rows)), inv);
}

ImplicitXBackend::ImplicitXBackend(linalg::ImplicitXs xs_, VecView y_)
    : xs(xs_), y(y_), sweep(sweep_of(xs_.x, xs_.par)) {
  vhat.resize(static_cast<Eigen::Index>(xs.x.cols));
  if (xs.row_scale) u.resize(static_cast<Eigen::Index>(xs.x.rows));
  size_sweep_buffers(sweep, xs.x, g, lanes, blocks);
}

double ImplicitXBackend::score(const VectorXd& r, double* t) {
  const MatView& x = xs.x;
  const std::size_t n = x.rows, p = x.cols;
  ZARNET_ASSERT(xs.means.size() == p && xs.scales.size() == p && static_cast<std::size_t>(r.size()) == p,
                "ImplicitXBackend: r, means or scales do not match the columns of x");
  ZARNET_ASSERT(!xs.row_scale || xs.row_scale->size() == n, "ImplicitXBackend: row scale of another length");
  // The steps of ImplicitXs::xs_mul, xs_t_mul and y_loading: the quotients
  // (a loop that vectorizes), then the shift in index order.
  double shift = -0.0;
  for (std::size_t j = 0; j < p; ++j) vhat[static_cast<Eigen::Index>(j)] = r[static_cast<Eigen::Index>(j)] / xs.scales[j];
  for (std::size_t j = 0; j < p; ++j) shift += xs.means[j] * vhat[static_cast<Eigen::Index>(j)];
  const double* d = xs.row_scale ? xs.row_scale->data() : nullptr;
  if (sweep != Sweep::TwoPasses) {
    const linalg::FusedStepSums sums = run_sweep(
        sweep, x,
        {.v = vhat.data(), .shift = shift, .d = d, .y = y.data(), .t = t, .u = d ? u.data() : nullptr,
         .g = g.data(), .lanes = lanes.data()},
        blocks);
    yt = sums.yt;
    sigma = sums.sigma;
    return sums.tt;
  }
  mat_vec_into(x, vhat.data(), p, xs.par, t);
  double tt = 0.0, s_yt = -0.0, s_sigma = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double ti = t[i] - shift;
    if (d) {
      ti = ti * d[i];
      const double ui = ti * d[i];
      u[static_cast<Eigen::Index>(i)] = ui;
      s_sigma += ui;
    } else {
      s_sigma += ti;
    }
    t[i] = ti;
    tt += ti * ti;
    s_yt += y[i] * ti;
  }
  yt = s_yt;
  sigma = s_sigma;
  const VecView uv = d ? as_view(u) : VecView(t, n);
  std::optional<VectorXd> gx = linalg::row_major_t_mul(x, uv, xs.par);
  g = gx ? std::move(*gx) : linalg::mat_t_vec(x, uv, xs.par);
  return tt;
}

void ImplicitXBackend::loading(const double*, double inv, VectorXd& out) const {
  // ImplicitXs::xs_t_mul_from with g = X'(D t) and sigma = sum_i d_i t_i.
  const std::size_t p = xs.x.cols;
  for (std::size_t j = 0; j < p; ++j) {
    const auto jj = static_cast<Eigen::Index>(j);
    out[jj] = ((g[jj] - xs.means[j] * sigma) / xs.scales[j]) * inv;
  }
}

double ImplicitXBackend::q(const VectorXd&, const VectorXd&, const double*, double inv) const { return inv * yt; }

namespace {

std::size_t keep_eff_of(std::optional<std::uint64_t> keep, std::size_t p) {
  if (!keep) return p;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*keep, p));
}

}  // namespace

PreparedFit pls1_fit_prepared_fro(const MatView& x, VecView y, std::uint64_t k, std::optional<std::uint64_t> keep,
                                  double x_fro, bool force_sequential) {
  ZARNET_ASSERT(y.size() == x.rows, "pls1_fit_prepared_fro: y and x differ in rows");
  const Par par = fit_par(force_sequential, x.rows, x.cols, k);
  VectorXd c0 = xs_t_mul(x, y, par, 1.0);
  const double floor = weight_floor(x_fro, x.rows, x.cols, linalg::norm2(y));
  XBackend backend(x, y, par);
  auto fit = pls1_component_loop(
      backend, std::move(c0), k, keep_eff_of(keep, x.cols), floor, [](const VectorXd&, std::uint64_t) { return true; },
      x.rows, par);
  if (!fit) panic("internal error: entered unreachable code: the X backend never returns Gate::Unresolved");
  return std::move(*fit);
}

std::optional<PreparedFit> pls1_fit_implicit(ImplicitFitInputs in) {
  const MatView& x = in.x;
  ZARNET_ASSERT(in.y.size() == x.rows, "pls1_fit_implicit: y and x differ in rows");
  ZARNET_ASSERT(in.means.size() == x.cols && in.scales.size() == x.cols,
                "pls1_fit_implicit: moments of another width");
  ZARNET_ASSERT(!in.row_scale || in.row_scale->size() == x.rows, "pls1_fit_implicit: row scale of another length");
  const Par par = fit_par(in.force_sequential, x.rows, x.cols, in.k);
  const double floor = weight_floor(in.x_fro, in.n, x.cols, linalg::norm2(in.y));
  // Centring on the fly subtracts m_j * sigma from X'u; when the means are
  // large against the scales, that cancellation can swamp a small c. Give up
  // (the explicit route decides) once the selected norm of c falls to within a
  // ratio-weighted multiple of the floor.
  const double gate = ((in.ratio + 1.0) * 2.0) * floor;
  ImplicitXBackend backend(linalg::ImplicitXs{x, in.means, in.scales, in.row_scale, par}, in.y);
  VectorXd c0 = in.xt_y ? backend.xs.xs_t_mul_from(in.y, std::move(*in.xt_y), 1.0) : backend.xs.xs_t_mul(in.y, 1.0);
  std::optional<std::size_t> sel;
  if (in.keep) sel = static_cast<std::size_t>(*in.keep);
  return pls1_component_loop(
      backend, std::move(c0), in.k, keep_eff_of(in.keep, x.cols), floor,
      [&](const VectorXd& c, std::uint64_t) { return !(gram_p::selected_norm_and_gap(as_view(c), sel).first < gate); },
      x.rows, par);
}

// ---------------------------------------------------------------------------
// The driver.

namespace {

std::string truncation_message(std::uint64_t k_used, std::uint64_t k) {
  return "pls1_fit(pre_standardized=true) truncated to k_used=" + fmt::num(k_used) + " < requested k=" +
         fmt::num(k) + ": NIPALS short-circuited on the " + fmt::num(sat_add(k_used, 1)) +
         " component (norm < 1e-14, or at the rounding floor relative to \u2016X\u2016_F\u00b7\u2016y\u2016). Either X or y "
         "is exhausted (fewer than k informative directions: lower k; at k_used=0, y is orthogonal to X up to "
         "rounding), or the inputs violate the pre_standardized scale contract (see `FitOpts::pre_standardized`): "
         "re-fit with `pre_standardized=false` to let zarnet standardize, or rescale your inputs so that "
         "\u2016X\u2016_F \u2265 1e-6.";
}

// A fit's component loop result with its coefficients on the data's scale.
struct RouteFit {
  PreparedFit fit;
  VectorXd beta;
  double intercept = 0.0;
};

// Coefficients of the explicit route that are not finite: a non-finite entry
// of the matrix the loop used (also one produced by overflow while
// standardizing) is an input error; otherwise (a singular P'W) the fit stands
// with its non-finite coefficients. `used` is the matrix the loop read; each
// route checks it while the storage behind the view is still its own.
Result<void> check_explicit_coef(const PreparedFit& fit, const MatView& used) {
  if (!all_finite(fit.coef)) ZARNET_TRY_VOID(check_finite_mat(used));
  return {};
}

// The pre-standardized route: x and y as given, each row times d_i when row
// multipliers d are given (the scaled copies live in this scope).
Result<PreparedFit> fit_pre_standardized(const MatView& x, VecView y, std::uint64_t k,
                                         std::optional<VecView> d_view, const FitOpts& opts, Par par) {
  std::optional<MatrixXd> x_rows_scaled;
  std::optional<VectorXd> y_rows_scaled;
  MatView xf = x;
  VecView yf = y;
  if (d_view) {
    x_rows_scaled = scale_rows(x, *d_view);
    xf = MatView::of(*x_rows_scaled);
    y_rows_scaled = scale_col(y, *d_view);
    yf = as_view(*y_rows_scaled);
  }
  const double ss = linalg::sum_of_squares(xf, par);
  double x_fro = 0.0;
  if (std::isfinite(ss)) {
    x_fro = std::sqrt(ss);
  } else {
    ZARNET_TRY_VOID(check_finite_mat(x));
    x_fro = linalg::fro_norm(xf);  // the squares overflowed
  }
  PreparedFit fit = pls1_fit_prepared_fro(xf, yf, k, opts.keep, x_fro, opts.force_sequential);
  ZARNET_TRY_VOID(check_explicit_coef(fit, xf));
  return fit;
}

// The standardizing route: moments of x (weighted by w_view, rows times d),
// the implicit loop when the means are moderate against the scales and it
// certifies its result, else the loop over the materialized standardized X
// (owned by the moments in this scope); then beta and the intercept.
Result<RouteFit> fit_standardizing(const MatView& x, VecView y, std::uint64_t k, std::optional<VecView> w_view,
                                   std::optional<VecView> d_view, const FitOpts& opts, Par par) {
  const std::size_t n = x.rows, p = x.cols;
  linalg::StandardizedColumn ys = linalg::standardize1_weighted(y, w_view);
  const VectorXd y_f = d_view ? scale_col(as_view(ys.values), *d_view) : std::move(ys.values);
  // Unweighted, the moment pass also forms X'y for the first component
  // while X is in cache (where the implicit route would stream X for it).
  linalg::FitX fx = d_view ? linalg::fit_x_moments(x, std::nullopt, w_view, par)
                           : linalg::fit_x_moments_t_mul(x, as_view(y_f), par, par);
  if (!all_finite(fx.means) || !all_finite(fx.scales)) ZARNET_TRY_VOID(check_finite_mat(x));

  double ratio = 0.0;
  for (std::size_t j = 0; j < p; ++j) {
    // A NaN quotient is skipped, as fmax would.
    const double q = std::fabs(fx.means[static_cast<Eigen::Index>(j)]) / fx.scales[static_cast<Eigen::Index>(j)];
    if (q > ratio) ratio = q;
  }
  std::optional<PreparedFit> fit;
  if (ratio <= tol::kRawRatioMax) {
    fit = pls1_fit_implicit({.x = x,
                             .y = as_view(y_f),
                             .means = as_view(fx.means),
                             .scales = as_view(fx.scales),
                             .x_fro = fx.fro,
                             .ratio = ratio,
                             .row_scale = d_view,
                             .n = n,
                             .k = k,
                             .keep = opts.keep,
                             .force_sequential = opts.force_sequential,
                             .xt_y = std::move(fx.xt_v)});
    if (fit && !all_finite(fit->coef)) fit.reset();
  }
  if (!fit) {
    const MatView xs = fx.materialize(x, d_view);
    fit = pls1_fit_prepared_fro(xs, as_view(y_f), k, opts.keep, fx.fro, opts.force_sequential);
    ZARNET_TRY_VOID(check_explicit_coef(*fit, xs));
  }

  RouteFit out;
  out.beta.resize(static_cast<Eigen::Index>(p));
  double s = -0.0;
  for (std::size_t j = 0; j < p; ++j) {
    const auto jj = static_cast<Eigen::Index>(j);
    out.beta[jj] = (fit->coef[jj] * ys.scale) / fx.scales[jj];
  }
  for (std::size_t j = 0; j < p; ++j) {
    const auto jj = static_cast<Eigen::Index>(j);
    s += fx.means[jj] * out.beta[jj];
  }
  out.intercept = ys.mean - s;
  out.fit = std::move(*fit);
  return out;
}

}  // namespace

Result<Pls1Model> pls1_fit_impl(const MatView& x, VecView y, std::uint64_t k, std::optional<VecView> weights,
                                const FitOpts& opts) {
  const std::size_t n = x.rows, p = x.cols;
  if (y.size() != n) return Err(ZarnetError::dimension_mismatch(n, p, y.size()));

  // A non-finite X is the more fundamental fault, so it is reported in place
  // of a failed argument or weight check. X is not scanned up front when the
  // checks pass: the moments computed below reveal it.
  auto checked = [&]() -> Result<NormalizedFitWeights> {
    ZARNET_TRY_VOID(check_fit_y_and_k(p, y, k, opts.keep));
    return opts.strict ? validate_weights_for_k(weights, n, k) : validate_and_normalize_weights(weights, n);
  }();
  if (!checked) {
    ZARNET_TRY_VOID(check_finite_mat(x));
    return Err(std::move(checked).error());
  }
  NormalizedFitWeights nw = std::move(*checked);

  std::optional<VectorXd> d;
  if (nw.weights) d = linalg::sqrt_col(as_view(*nw.weights));
  const std::optional<VecView> d_view = opt_view(d);
  const Par par = fit_par(opts.force_sequential, n, p, k);

  RouteFit route;
  if (opts.pre_standardized) {
    ZARNET_TRY(PreparedFit fit, fit_pre_standardized(x, y, k, d_view, opts, par));
    if (opts.strict && fit.k_used < k) return Err(ZarnetError::invalid_input(truncation_message(fit.k_used, k)));
    route.beta = fit.coef;
    route.intercept = 0.0;
    route.fit = std::move(fit);
  } else {
    const std::optional<VecView> w_view = opt_view(nw.weights);
    ZARNET_TRY(route, fit_standardizing(x, y, k, w_view, d_view, opts, par));
  }

  PreparedFit& fit = route.fit;
  Pls1Model model;
  model.T = std::move(fit.T);
  model.P = std::move(fit.P);
  model.W = std::move(fit.W);
  model.Q = std::move(fit.Q);
  model.coef = std::move(fit.coef);
  model.beta = std::move(route.beta);
  model.intercept = route.intercept;
  model.k_used = fit.k_used;
  model.pre_standardized = opts.pre_standardized;
  model.weights = std::move(nw.weights);
  model.n_eff = nw.n_eff;
  model.keep = opts.keep;
  return model;
}

// ---------------------------------------------------------------------------
// Public entries.

Result<Pls1Model> pls1_fit(const MatView& x, VecView y, std::uint64_t k, std::optional<VecView> weights,
                           const FitOpts& opts) {
  return run_entry([&] { return pls1_fit_impl(x, y, k, weights, opts); });
}

Result<Pls1Model> spls1_fit(const MatView& x, VecView y, std::uint64_t k, std::uint64_t keep,
                            std::optional<VecView> weights, const FitOpts& opts) {
  FitOpts o = opts;
  o.keep = keep;
  return run_entry([&] { return pls1_fit_impl(x, y, k, weights, o); });
}

}  // namespace zarnet::fit
