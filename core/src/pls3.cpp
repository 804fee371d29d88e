#include "pls3.h"

#include <Eigen/QR>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <oneapi/tbb/parallel_for.h>

#include "fit_entry.h"
#include "format.h"
#include "implicit_x.h"
#include "kernels/cross.h"
#include "kernels/moments.h"
#include "kernels/panel.h"
#include "kernels/simd.h"
#include "kernels/stream_mul.h"
#include "par.h"
#include "select.h"
#include "standardize.h"
#include "tolerances.h"

namespace zarnet::pls3 {

using linalg::Par;

namespace {

constexpr double kEps = tol::kEps;
constexpr double kSvTiny = tol::kSingularValueFloor;
constexpr double kRawRatioMax = tol::kRawRatioMax;
constexpr std::size_t kFusedMaxRows = 32768;    // most rows of the fused pass: a panel of 8 columns <= 2 MiB

constexpr const char* kWeightsText =
    "observation weights are not implemented for pls3_fit; pass weights=None. The weighted PLS3 path "
    "row-scales (X, Y) by √w before forming X'Y and is not implemented yet across the PLS2/PLS3 family.";
constexpr const char* kSvdText = "SVD of X'Y failed to converge in pls3_fit";
constexpr const char* kDeflatedSvdText = "SVD of the deflated X'Y failed in spls3_fit";

// The error of an SVD of X'Y that gave nothing. A finite X'Y whose Frobenius
// norm (which bounds every singular value) is not representable has singular
// values beyond the double range: the inputs overflowed on the way, which is
// reported as for any other finite input that overflows. Anything else did
// not converge.
ZarnetError svd_failure(const MatView& cxy, const char* text) {
  if (!std::isfinite(linalg::fro_norm(cxy))) return ZarnetError::non_finite_input();
  return ZarnetError::internal(text);
}

// A rounding floor that is not finite comes from block norms beyond the double
// range; comparing against it would turn an overflow into "no component".
bool floor_overflowed(double f) { return !std::isfinite(f); }

// Index of the largest |x_i|, the first one on ties (a later entry replaces
// the current best only when strictly larger).
Eigen::Index first_argmax_abs(const double* x, Eigen::Index n) {
  Eigen::Index best = 0;
  double best_abs = std::fabs(x[0]);
  for (Eigen::Index i = 1; i < n; ++i) {
    const double a = std::fabs(x[i]);
    if (a > best_abs) {
      best_abs = a;
      best = i;
    }
  }
  return best;
}

// Runs f(b) for b = 0 .. nb - 1: as tasks of the current pool when parallel,
// else in order. Each block writes only its own outputs; returns only with
// every block run (a loop cut short by cancellation throws).
template <class F>
void for_each_block(std::size_t nb, bool parallel, F&& f) {
  if (parallel && nb > 1) {
    par::for_each_index(nb, [&](std::size_t b) { f(b); });
  } else {
    for (std::size_t b = 0; b < nb; ++b) f(b);
  }
}

// Thin SVD of a tall m x n matrix (m well above n) by a one-level tall-skinny
// QR: the rows are cut into up to 8 blocks (a partition chosen from the shape
// only), each block is QR-factored, the stacked n x n triangles are factored
// again and the small triangle gets a Jacobi SVD; the left vectors are
// carried back through the Householder factors. All steps are backward
// stable, so the singular values are as accurate as those of a direct SVD,
// and the block factorizations run as parallel tasks when asked. Only the
// first u_cols left vectors are formed (the callers keep at most k).
template <class A>
std::optional<linalg::ThinSvd> tall_svd(const A& a, Eigen::Index u_cols, bool parallel) {
  const Eigen::Index m = a.rows(), n = a.cols();
  u_cols = std::clamp<Eigen::Index>(u_cols, 0, n);
  const auto nb = static_cast<std::size_t>(std::clamp<Eigen::Index>(m / (4 * n), 1, 8));
  std::vector<Eigen::HouseholderQR<MatrixXd>> qrs(nb);
  const auto mu = static_cast<std::size_t>(m);
  for_each_block(nb, parallel, [&](std::size_t b) {
    auto [lo, hi] = par::block_range(mu, nb, b);
    qrs[b].compute(a.middleRows(static_cast<Eigen::Index>(lo), static_cast<Eigen::Index>(hi - lo)));
  });
  const auto nbi = static_cast<Eigen::Index>(nb);
  MatrixXd stacked = MatrixXd::Zero(nbi * n, n);
  for (Eigen::Index b = 0; b < nbi; ++b)
    stacked.middleRows(b * n, n) = qrs[static_cast<std::size_t>(b)].matrixQR().topRows(n).triangularView<Eigen::Upper>();
  Eigen::HouseholderQR<MatrixXd> qr2(stacked);
  const MatrixXd r = qr2.matrixQR().topRows(n).triangularView<Eigen::Upper>();
  Eigen::JacobiSVD<MatrixXd> svd(r, Eigen::ComputeFullU | Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success) return std::nullopt;
  MatrixXd w = MatrixXd::Zero(nbi * n, u_cols);
  w.topRows(n) = svd.matrixU().leftCols(u_cols);
  w.applyOnTheLeft(qr2.householderQ());
  linalg::ThinSvd out{MatrixXd(m, u_cols), svd.singularValues(), svd.matrixV()};
  for_each_block(nb, parallel, [&](std::size_t b) {
    auto [lo, hi] = par::block_range(mu, nb, b);
    const auto h = static_cast<Eigen::Index>(hi - lo);
    MatrixXd ub = MatrixXd::Zero(h, u_cols);
    ub.topRows(n) = w.middleRows(static_cast<Eigen::Index>(b) * n, n);
    ub.applyOnTheLeft(qrs[b].householderQ());
    out.u.middleRows(static_cast<Eigen::Index>(lo), h) = ub;
  });
  if (!all_finite(out.u) || !all_finite(out.v) || !all_finite(out.s)) return std::nullopt;
  return out;
}

// The thin SVD of a cross-covariance: the tall-skinny route for clearly tall
// or wide matrices of some size (a wide one through its transpose), the
// library's SVD otherwise. On the tall-skinny route only the first `need`
// singular vectors of the long side are formed; every other column of the
// result is complete. Nothing when the decomposition does not converge.
std::optional<linalg::ThinSvd> cross_cov_svd(const MatView& c, Par par, std::uint64_t need) {
  const auto m = static_cast<double>(c.rows), n = static_cast<double>(c.cols);
  const bool big = m * n * std::min(m, n) >= 262144.0;
  const auto cols = static_cast<Eigen::Index>(std::min<std::uint64_t>(need, std::min(c.rows, c.cols)));
  if (big && c.rows >= 8 * c.cols && c.cols >= 1) {
    if (c.is_col_major()) return tall_svd(c.col_map(), cols, linalg::is_parallel(par));
    return tall_svd(c.to_owned(), cols, linalg::is_parallel(par));
  }
  if (big && c.cols >= 8 * c.rows && c.rows >= 1) {
    auto t = tall_svd(MatrixXd(c.to_owned().transpose()), cols, linalg::is_parallel(par));
    if (!t) return std::nullopt;
    return linalg::ThinSvd{std::move(t->v), std::move(t->s), std::move(t->u)};
  }
  return linalg::thin_svd(c, par);
}

// X * U by a streaming kernel when X's columns or rows are contiguous, else
// by the dense product.
MatrixXd scores_mul(const MatView& x, const MatrixXd& u, Par par) {
  if (x.row_stride == 1) return kernels::stream_mul(x, u, par);
  if (x.col_stride == 1) return kernels::row_stream_mul(x, u, par);
  return linalg::mat_mul(x, MatView::of(u), par);
}

// Evaluates a caller's floor at most once.
class LazyFloor {
 public:
  explicit LazyFloor(const Floor& f) : f_(f) {}
  double get() {
    if (!done_) {
      value_ = f_();
      done_ = true;
    }
    return value_;
  }

 private:
  const Floor& f_;
  bool done_ = false;
  double value_ = 0.0;
};

// Column sums of a matrix, each in row order from -0.0.
VectorXd column_sums(const MatView& y) {
  VectorXd g(static_cast<Eigen::Index>(y.cols));
  for (std::size_t j = 0; j < y.cols; ++j) {
    double sum = -0.0;
    for (std::size_t i = 0; i < y.rows; ++i) sum += y(i, j);
    g[static_cast<Eigen::Index>(j)] = sum;
  }
  return g;
}

// The two blocks of one fit, ready for products.
struct Prepared {
  std::optional<double> raw_x_ratio;  // present exactly on the raw-X route
  std::optional<double> x_fro;        // ||Xs||_F from the moment pass (absent when pre-standardized)
  VectorXd x_mean, x_scale;
  VectorXd y_mean, y_scale;
  std::optional<MatrixXd> x_std;
  std::optional<MatrixXd> y_std;
  Par par = Par::Sequential;
  std::size_t n = 0;

  bool raw() const { return raw_x_ratio.has_value(); }
  MatView x_used(const MatView& X) const { return x_std ? MatView::of(*x_std) : X; }
  MatView y_used(const MatView& Y) const { return y_std ? MatView::of(*y_std) : Y; }

  // Cxy = Xs' Ys. On the raw-X route the centring and scaling of X are
  // applied to X'Ys afterwards: (X'Ys - m g') scaled by row, g the column
  // sums of Ys, which avoids forming Xs.
  MatrixXd cross_cov(const MatView& X, const MatView& Y) const {
    MatrixXd c = linalg::mat_mul(linalg::transpose(x_used(X)), y_used(Y), par);
    if (raw()) centre_raw_cross(Y, c);
    return c;
  }

  // Turns X'Ys of the raw X into Xs'Ys.
  void centre_raw_cross(const MatView& Y, MatrixXd& c) const {
    const VectorXd g = column_sums(y_used(Y));
    for (Eigen::Index j = 0; j < g.size(); ++j) {
      double* cj = c.col(j).data();
      for (Eigen::Index i = 0; i < c.rows(); ++i) cj[i] = (cj[i] - x_mean[i] * g[j]) / x_scale[i];
    }
  }

  // Leaves the raw-X route for good: X is standardized in memory.
  void materialize(const MatView& X) {
    x_std = linalg::standardize_weighted(X, std::nullopt).values;
    raw_x_ratio.reset();
  }

  // The rounding floor of an accepted singular value: max(n, p, q) * eps *
  // ||Xs||_F * ||Ys||_F, raised on the raw-X route where the centring after
  // the product loses up to a factor (ratio + 1) of relative accuracy.
  double floor(const MatView& X, const MatView& Y) const {
    const MatView xu = x_used(X), yu = y_used(Y);
    const double m = static_cast<double>(std::max({n, X.cols, Y.cols}));
    const double xf = x_fro ? *x_fro : linalg::fro_norm(xu);
    const double yf = linalg::fro_norm(yu);
    double f = m * kEps * xf * yf;
    if (raw()) f = std::max(f, kSvTiny) * 2.0 * (*raw_x_ratio + 1.0);
    return f;
  }

  // Xs * U; on the raw-X route as X * (S^-1 U) minus the per-column shift
  // m' S^-1 U.
  MatrixXd x_scores(const MatView& X, const MatrixXd& u) const {
    if (!raw()) return scores_mul(x_used(X), u, par);
    MatrixXd us(u.rows(), u.cols());
    for (Eigen::Index a = 0; a < u.cols(); ++a)
      for (Eigen::Index j = 0; j < u.rows(); ++j) us(j, a) = u(j, a) / x_scale[j];
    MatrixXd t = scores_mul(X, us, par);
    for (Eigen::Index a = 0; a < us.cols(); ++a) {
      double shift = 0.0;
      for (Eigen::Index j = 0; j < us.rows(); ++j) shift += x_mean[j] * us(j, a);
      double* ta = t.col(a).data();
      for (Eigen::Index i = 0; i < t.rows(); ++i) ta[i] -= shift;
    }
    return t;
  }
};

struct SparseMeta {
  std::vector<bool> converged;
  std::vector<std::uint64_t> n_iter;
  std::uint64_t keep_x = 0;
  std::uint64_t keep_y = 0;
};

Pls3Model into_model(Prepared&& prep, const MatView& X, const MatView& Y, const Pls3Opts& opts, Components&& comp,
                     std::optional<SparseMeta> meta) {
  Pls3Model m;
  m.x_scores = prep.x_scores(X, comp.u);
  m.y_scores = linalg::mat_mul(prep.y_used(Y), MatView::of(comp.v), prep.par);
  m.k_used = comp.k_used();
  m.u_saliences = std::move(comp.u);
  m.v_saliences = std::move(comp.v);
  m.singular_values = std::move(comp.s);
  m.x_mean = std::move(prep.x_mean);
  m.x_scale = std::move(prep.x_scale);
  m.y_mean = std::move(prep.y_mean);
  m.y_scale = std::move(prep.y_scale);
  m.pre_standardized_X = opts.pre_standardized_X;
  m.pre_standardized_Y = opts.pre_standardized_Y;
  if (meta) {
    m.keep_X = meta->keep_x;
    m.keep_Y = meta->keep_y;
    m.converged = std::move(meta->converged);
    m.n_iter = std::move(meta->n_iter);
  }
  return m;
}

struct PrepareOut {
  Prepared prep;
  MatrixXd cxy;
};

using detail::FusedPass;

// The fused pass. The columns of X (contiguous rows or contiguous columns)
// are taken in panels of 8 to 32 columns, the width chosen from n alone, that
// are copied into a row-by-row buffer: X is read from memory once, and the
// moment passes and the product then run on the cached copy, vectorized
// across the panel's columns. Panels are independent, so running them in
// fixed groups as parallel tasks gives the sequential bits.
FusedPass fused_moments_cross_panels(const MatView& X, const MatView& ys, std::optional<VecView> g, Par par,
                                     bool wide) {
  ZARNET_ASSERT(ys.row_stride == 1, "fused_moments_cross_panels: the columns of Y must be contiguous");
  const std::size_t n = X.rows, p = X.cols, q = ys.cols;
  const std::size_t width = kernels::panel_width(n);
  const std::size_t n_panels = (p + width - 1) / width;

  FusedPass out;
  out.means.resize(static_cast<Eigen::Index>(p));
  out.scales.resize(static_cast<Eigen::Index>(p));
  out.xty.resize(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(q));
  std::vector<double> terms(p, 0.0);
  // Panels in up to 8 fixed groups, one buffer per group.
  const std::size_t n_groups = linalg::is_parallel(par) ? std::min<std::size_t>(8, n_panels) : 1;
  par::run_blocks(n_panels, n_groups, linalg::is_parallel(par), [&](std::size_t lo, std::size_t hi) {
    std::vector<double> buf(n * width);
    for (std::size_t pi = lo; pi < hi; ++pi) {
      const std::size_t j0 = pi * width, pw = std::min(width, p - j0);
      kernels::copy_panel(X, std::nullopt, j0, pw, buf.data(), width);
      const auto rs = static_cast<std::ptrdiff_t>(width);
      kernels::row_block_moments(buf.data(), rs, n, pw, out.means.data() + j0, out.scales.data() + j0,
                                        terms.data() + j0, wide);
      kernels::row_block_cross(buf.data(), rs, n, pw, ys.data, static_cast<std::size_t>(ys.col_stride), q,
                      out.xty.data() + j0, p, wide);
      if (g) {
        for (std::size_t c = 0; c < q; ++c) {
          double* oc = out.xty.data() + c * p;
          const double gc = (*g)[c];
          const double* mean = out.means.data();
          const double* scale = out.scales.data();
          for (std::size_t j = j0; j < j0 + pw; ++j) oc[j] = (oc[j] - mean[j] * gc) / scale[j];
        }
      }
    }
  });
  out.fro = linalg::fro_from_terms(terms);
  return out;
}

Result<PrepareOut> prepare(const MatView& X, const MatView& Y, std::uint64_t k, std::optional<VecView> weights,
                           const Pls3Opts& opts) {
  const std::size_t n = X.rows, p = X.cols, q = Y.cols;
  if (Y.rows != n) return Err(ZarnetError::dimension_mismatch(n, p, Y.rows));
  if (weights) return Err(ZarnetError::invalid_argument(kWeightsText));
  const std::uint64_t kmax = std::min(p, q);
  const bool scalars_ok = k >= 1 && k <= kmax && n >= 1;
  // An X with contiguous columns or contiguous rows that is standardized here
  // is scanned for non-finite entries by its own moment pass, which saves a
  // full pass over X: a NaN or an infinity always makes its column's mean
  // non-finite, and a finite X whose mean still comes out non-finite (values
  // at the very top of the double range) would only give a non-finite X'Y,
  // which is refused with the same error. Everything else, and every call
  // that will fail on k or n anyway, scans explicitly. Above kFusedMaxRows
  // rows a panel of the fused pass no longer fits in cache and its buffers
  // would grow with n, so the moment pass and the product run separately.
  const bool fused = scalars_ok && !opts.pre_standardized_X && n <= kFusedMaxRows &&
                     (X.row_stride == 1 || linalg::is_row_major_layout(X));
  if (!fused) ZARNET_TRY_VOID(fit::check_finite_mat(X));

  PrepareOut out;
  Prepared& prep = out.prep;
  prep.n = n;
  const bool big = sat_mul(sat_mul(n, p), q) >= 1000000;
  prep.par = (!opts.force_sequential && big) ? Par::Parallel : Par::Sequential;

  auto standardize_y = [&] {
    if (opts.pre_standardized_Y) {
      prep.y_std = linalg::col_major_or_copy(Y);
    } else {
      linalg::Standardized ys = linalg::standardize_weighted(Y, std::nullopt);
      prep.y_std = std::move(ys.values);
      prep.y_mean = std::move(ys.means);
      prep.y_scale = std::move(ys.scales);
    }
  };

  if (fused) {
    // Y first, since the fused pass multiplies by the Y used; a non-finite Y
    // only spoils that product, which is dropped on the error below.
    standardize_y();
    // The pass also centres and scales its rows of X'Ys as the raw-X route
    // needs; on the other route Cxy is recomputed from the standardized X.
    const VectorXd g = column_sums(prep.y_used(Y));
    FusedPass fp = detail::moments_cross(X, prep.y_used(Y), as_view(g), prep.par);
    if (!all_finite(fp.means)) return Err(ZarnetError::non_finite_input());
    ZARNET_TRY_VOID(fit::check_finite_mat(Y));
    prep.x_fro = fp.fro;
    prep.x_mean = std::move(fp.means);
    prep.x_scale = std::move(fp.scales);
    out.cxy = std::move(fp.xty);
  } else {
    ZARNET_TRY_VOID(fit::check_finite_mat(Y));
    if (k == 0) return Err(ZarnetError::invalid_argument("k must be >= 1"));
    if (k > kmax) return Err(ZarnetError::k_exceeds_max(k, kmax));
    if (n == 0) return Err(ZarnetError::invalid_argument("insufficient n: need n >= 1 (got n=0)"));
    if (opts.pre_standardized_X) {
      prep.x_std = linalg::col_major_or_copy(X);
    } else {
      linalg::FitX fx = linalg::fit_x_moments(X, std::nullopt, std::nullopt, prep.par);
      prep.x_fro = fx.fro;
      prep.x_mean = std::move(fx.means);
      prep.x_scale = std::move(fx.scales);
    }
    standardize_y();
  }
  if (opts.pre_standardized_X) {
    prep.x_mean = VectorXd::Zero(static_cast<Eigen::Index>(p));
    prep.x_scale = VectorXd::Ones(static_cast<Eigen::Index>(p));
  } else {
    double ratio = 0.0;
    for (Eigen::Index j = 0; j < prep.x_mean.size(); ++j)
      ratio = std::fmax(ratio, std::fabs(prep.x_mean[j]) / prep.x_scale[j]);
    // Centring after the product is accurate only while the means are not
    // large against the scales; with n <= k the raw route gains nothing.
    if (ratio <= kRawRatioMax && n > k) {
      prep.raw_x_ratio = ratio;
    } else {
      prep.x_std = linalg::standardize_weighted(X, std::nullopt).values;
      out.cxy.resize(0, 0);  // a fused raw product is of no use on this route
    }
  }
  if (opts.pre_standardized_Y) {
    prep.y_mean = VectorXd::Zero(static_cast<Eigen::Index>(q));
    prep.y_scale = VectorXd::Ones(static_cast<Eigen::Index>(q));
  }

  if (!(fused && prep.raw())) out.cxy = prep.cross_cov(X, Y);
  if (prep.raw() && !all_finite(out.cxy)) {
    prep.materialize(X);
    out.cxy = prep.cross_cov(X, Y);
  }
  // Finite X and Y can still give a non-finite X'Y (products or centred values
  // overflowing near the top of the double range). No decomposition of such a
  // matrix means anything, so the inputs are reported as out of range.
  if (!all_finite(out.cxy)) {
    ZARNET_TRY_VOID(fit::check_finite_mat(prep.x_used(X)));
    ZARNET_TRY_VOID(fit::check_finite_mat(prep.y_used(Y)));
    return Err(ZarnetError::non_finite_input());
  }
  return out;
}

// After a truncated first attempt on the raw-X route: standardize X in memory
// and recompute X'Y. The result must be finite for the same reason as above.
Result<MatrixXd> rematerialize(Prepared& prep, const MatView& X, const MatView& Y) {
  prep.materialize(X);
  MatrixXd c = prep.cross_cov(X, Y);
  if (!all_finite(c)) return Err(ZarnetError::non_finite_input());
  return c;
}

// One sparse component of the current (possibly deflated) Cxy; nothing when a
// thresholded vector falls below 1e-14.
struct SparseComponent {
  VectorXd u, v;
  double s = 0.0;
  std::uint64_t n_iter = 0;
  bool converged = false;
};

Result<std::optional<SparseComponent>> spls3_component(const MatrixXd& cxy, std::uint64_t keep_x,
                                                       std::uint64_t keep_y, const SparseOpts& iter, Par par) {
  const Eigen::Index p = cxy.rows(), q = cxy.cols();
  auto svd = cross_cov_svd(MatView::of(cxy), par, 1);
  if (!svd) return Err(svd_failure(MatView::of(cxy), kDeflatedSvdText));
  SparseComponent c;
  c.v = svd->v.cols() > 0 ? VectorXd(svd->v.col(0)) : VectorXd::Zero(q);
  if (q >= 1) {
    const Eigen::Index b = first_argmax_abs(c.v.data(), q);
    if (c.v[b] < 0) c.v = -c.v;
  }
  c.u = VectorXd::Zero(p);
  VectorXd v_prev = VectorXd::Zero(q);
  const MatView cv = MatView::of(cxy);
  const std::size_t kx = static_cast<std::size_t>(keep_x), ky = static_cast<std::size_t>(keep_y);
  if (iter.max_iter == 0) {
    c.n_iter = 0;
    c.converged = false;
  } else {
    for (std::uint64_t j = 1;; ++j) {
      v_prev = c.v;
      c.u = linalg::mat_vec(cv, as_view(c.v), par);
      if (!fit::select_and_normalize(c.u, kx, kSvTiny)) return std::optional<SparseComponent>{};
      c.v = linalg::mat_t_vec(cv, as_view(c.u), par);
      if (!fit::select_and_normalize(c.v, ky, kSvTiny)) return std::optional<SparseComponent>{};
      double delta = 0.0;
      for (Eigen::Index i = 0; i < q; ++i) delta = std::fmax(delta, std::fabs(c.v[i] - v_prev[i]));
      if (delta < iter.tol) {
        c.converged = true;
        c.n_iter = j;
        break;
      }
      if (j == iter.max_iter) {
        c.converged = false;
        c.n_iter = iter.max_iter;
        break;
      }
    }
  }
  const VectorXd cv_v = linalg::mat_vec(cv, as_view(c.v), par);
  double s = -0.0;
  for (Eigen::Index i = 0; i < p; ++i) s += c.u[i] * cv_v[i];
  c.s = s;
  return std::optional<SparseComponent>(std::move(c));
}

Result<std::vector<SparseComponent>> sparse_component_loop(MatrixXd cxy, std::uint64_t k, std::uint64_t keep_x,
                                                           std::uint64_t keep_y, const SparseOpts& iter, Par par,
                                                           const Floor& floor) {
  std::vector<SparseComponent> comps;
  LazyFloor fl(floor);
  for (std::uint64_t a = 0; a < k; ++a) {
    ZARNET_TRY(auto comp, spls3_component(cxy, keep_x, keep_y, iter, par));
    if (!comp) break;
    if (comp->s < kSvTiny) break;
    if (floor_overflowed(fl.get())) return Err(ZarnetError::non_finite_input());
    if (comp->s < fl.get()) break;
    // Deflate by the accepted component before looking for the next one.
    for (Eigen::Index j = 0; j < cxy.cols(); ++j) {
      const double vj = comp->v[j];
      double* col = cxy.col(j).data();
      for (Eigen::Index i = 0; i < cxy.rows(); ++i) col[i] -= (comp->s * comp->u[i]) * vj;
    }
    comps.push_back(std::move(*comp));
  }
  return comps;
}

SparseMeta meta_of(const SparseComponents& sc, std::uint64_t keep_x, std::uint64_t keep_y) {
  return SparseMeta{sc.converged, sc.n_iter, keep_x, keep_y};
}

}  // namespace

// ---------------------------------------------------------------------------
// Components.

Result<Components> dense_components(const MatView& cxy, std::uint64_t k, Par par, const Floor& floor) {
  auto svd = cross_cov_svd(cxy, par, k);
  if (!svd) return Err(svd_failure(cxy, kSvdText));
  const Eigen::Index r = svd->s.size();
  Eigen::Index k_used = 0;
  if (r > 0 && svd->s[0] >= kSvTiny) {
    const double f = floor();
    if (floor_overflowed(f)) return Err(ZarnetError::non_finite_input());
    const Eigen::Index kmax = static_cast<Eigen::Index>(std::min<std::uint64_t>(k, static_cast<std::uint64_t>(r)));
    while (k_used < kmax && svd->s[k_used] >= kSvTiny && svd->s[k_used] >= f) ++k_used;
  }
  Components c;
  c.u = svd->u.leftCols(k_used);
  c.v = svd->v.leftCols(k_used);
  c.s = svd->s.head(k_used);
  pin_component_signs(c.u, c.v);
  return c;
}

void pin_component_signs(MatrixXd& u, MatrixXd& v) {
  if (u.rows() == 0 || u.cols() == 0) return;
  ZARNET_ASSERT(v.cols() >= u.cols(), "pin_component_signs: V has fewer columns than U");
  for (Eigen::Index a = 0; a < u.cols(); ++a) {
    const Eigen::Index b = first_argmax_abs(u.col(a).data(), u.rows());
    if (u(b, a) < 0) {
      u.col(a) = -u.col(a);
      v.col(a) = -v.col(a);
    }
  }
}

Result<std::optional<Lv1>> pls3_lv1_from_cross_cov(const MatView& cxy, double floor) {
  ZARNET_TRY(Components c, dense_components(cxy, 1, Par::Sequential, [floor] { return floor; }));
  if (c.k_used() == 0) return std::optional<Lv1>{};
  return std::optional<Lv1>(Lv1{VectorXd(c.v.col(0)), c.s[0]});
}

Result<SparseComponents> sparse_components(const MatView& cxy, std::uint64_t k, std::uint64_t keep_x,
                                           std::uint64_t keep_y, const SparseOpts& iter, Par par,
                                           const Floor& floor) {
  ZARNET_TRY(auto comps, sparse_component_loop(cxy.to_owned(), k, keep_x, keep_y, iter, par, floor));
  const auto r = static_cast<Eigen::Index>(comps.size());
  SparseComponents out;
  out.u.resize(static_cast<Eigen::Index>(cxy.rows), r);
  out.v.resize(static_cast<Eigen::Index>(cxy.cols), r);
  out.s.resize(r);
  for (Eigen::Index a = 0; a < r; ++a) {
    const auto& c = comps[static_cast<std::size_t>(a)];
    out.u.col(a) = c.u;
    out.v.col(a) = c.v;
    out.s[a] = c.s;
    out.converged.push_back(c.converged);
    out.n_iter.push_back(c.n_iter);
  }
  pin_component_signs(out.u, out.v);
  return out;
}

// ---------------------------------------------------------------------------
// Fits.

Result<Pls3Model> pls3_fit(const MatView& X, const MatView& Y, std::uint64_t k, std::optional<VecView> weights,
                           const Pls3Opts& opts) {
  return fit::run_entry([&] { return pls3_fit_impl(X, Y, k, weights, opts); });
}

Result<Pls3Model> pls3_fit_impl(const MatView& X, const MatView& Y, std::uint64_t k,
                                std::optional<VecView> weights, const Pls3Opts& opts) {
  ZARNET_TRY(PrepareOut po, prepare(X, Y, k, weights, opts));
  Prepared& prep = po.prep;
  const Floor floor = [&] { return prep.floor(X, Y); };
  ZARNET_TRY(Components comp, dense_components(MatView::of(po.cxy), k, prep.par, floor));
  // A truncation on the raw-X route may come from its raised floor rather
  // than from the data: try once more with X standardized in memory.
  if (comp.k_used() < k && prep.raw()) {
    ZARNET_TRY(po.cxy, rematerialize(prep, X, Y));
    ZARNET_TRY(comp, dense_components(MatView::of(po.cxy), k, prep.par, floor));
  }
  return into_model(std::move(prep), X, Y, opts, std::move(comp), std::nullopt);
}

Result<Pls3Model> spls3_fit(const MatView& X, const MatView& Y, std::uint64_t k, std::uint64_t keep_x,
                            std::uint64_t keep_y, std::optional<VecView> weights, const Pls3Opts& opts) {
  return fit::run_entry([&] { return spls3_fit_impl(X, Y, k, keep_x, keep_y, weights, opts); });
}

Result<Pls3Model> spls3_fit_impl(const MatView& X, const MatView& Y, std::uint64_t k, std::uint64_t keep_x,
                                 std::uint64_t keep_y, std::optional<VecView> weights, const Pls3Opts& opts) {
  const SparseOpts iter = SparseOpts::of(opts);
  ZARNET_TRY_VOID(validate_sparse(keep_x, keep_y, X.cols, Y.cols, iter));
  if (keep_x == X.cols && keep_y == Y.cols) {
    ZARNET_TRY(Pls3Model m, pls3_fit_impl(X, Y, k, weights, opts));
    m.keep_X = keep_x;
    m.keep_Y = keep_y;
    m.converged = std::vector<bool>(static_cast<std::size_t>(m.k_used), true);
    m.n_iter = std::vector<std::uint64_t>(static_cast<std::size_t>(m.k_used), 0);
    return m;
  }
  ZARNET_TRY(PrepareOut po, prepare(X, Y, k, weights, opts));
  Prepared& prep = po.prep;
  const Floor floor = [&] { return prep.floor(X, Y); };
  ZARNET_TRY(SparseComponents sc, sparse_components(MatView::of(po.cxy), k, keep_x, keep_y, iter, prep.par, floor));
  if (sc.k_used() < k && prep.raw()) {
    ZARNET_TRY(po.cxy, rematerialize(prep, X, Y));
    ZARNET_TRY(sc, sparse_components(MatView::of(po.cxy), k, keep_x, keep_y, iter, prep.par, floor));
  }
  SparseMeta meta = meta_of(sc, keep_x, keep_y);
  return into_model(std::move(prep), X, Y, opts, std::move(static_cast<Components&>(sc)), std::move(meta));
}

Result<void> validate_sparse(std::optional<std::uint64_t> keep_x, std::optional<std::uint64_t> keep_y,
                             std::uint64_t n_features, std::uint64_t n_targets, const SparseOpts& iter) {
  auto empty_text = [](const char* name) {
    return std::string(name) + " must be >= 1 (" + name + "=0 would produce an empty component)";
  };
  auto exceeds_text = [](const char* name, std::uint64_t v, const char* bound_name, std::uint64_t bound) {
    return std::string(name) + "=" + fmt::num(v) + " exceeds " + bound_name + "=" + fmt::num(bound);
  };
  if (keep_x && *keep_x == 0) return Err(ZarnetError::invalid_argument(empty_text("keep_x")));
  if (keep_x && *keep_x > n_features)
    return Err(ZarnetError::invalid_argument(exceeds_text("keep_x", *keep_x, "n_features", n_features)));
  if (keep_y && *keep_y == 0) return Err(ZarnetError::invalid_argument(empty_text("keep_y")));
  if (keep_y && *keep_y > n_targets)
    return Err(ZarnetError::invalid_argument(exceeds_text("keep_y", *keep_y, "n_targets", n_targets)));
  const bool selects = (keep_x && *keep_x < n_features) || (keep_y && *keep_y < n_targets);
  if (!selects) return {};
  if (iter.max_iter == 0)
    return Err(ZarnetError::invalid_argument(
        "max_iter must be >= 1 when keep_x or keep_y selects fewer than all columns (max_iter=0 would skip "
        "selection entirely)"));
  if (!std::isfinite(iter.tol) || iter.tol < 0.0)
    return Err(ZarnetError::invalid_argument(
        "tol must be finite and >= 0 when keep_x or keep_y selects fewer than all columns (got tol=" +
        fmt::num(iter.tol) + ")"));
  return {};
}

// ---------------------------------------------------------------------------
// Transform.

const char* which_name(Which w) {
  switch (w) {
    case Which::XScores:
      return "x_scores";
    case Which::YScores:
      return "y_scores";
    case Which::Both:
      return "both";
  }
  return "both";
}

namespace {

// One side of the transform: checks in order, then ((x - mean) / scale) * S.
Result<MatrixXd> transform_side(const std::optional<MatView>& x_new, const MatrixXd& sal, const VectorXd& mean,
                                const VectorXd& scale, std::uint64_t k_used, Which which, const char* side,
                                const char* sal_name, const char* moments_name) {
  const std::string s(side);
  if (!x_new)
    return Err(ZarnetError::invalid_argument("which='" + std::string(which_name(which)) + "' requires " + s +
                                             "_new, which was not supplied"));
  const auto p = static_cast<std::uint64_t>(sal.rows());
  if (x_new->cols != p)
    return Err(ZarnetError::shape_mismatch(s + "_new has " + fmt::num(static_cast<std::uint64_t>(x_new->cols)) +
                                           " columns, model was fit on " + fmt::num(p)));
  if (static_cast<std::uint64_t>(sal.cols()) != k_used)
    return Err(ZarnetError::shape_mismatch("model " + std::string(sal_name) + " has " +
                                           fmt::num(static_cast<std::uint64_t>(sal.cols())) +
                                           " columns, k_used is " + fmt::num(k_used)));
  if (static_cast<std::uint64_t>(mean.size()) != p || static_cast<std::uint64_t>(scale.size()) != p)
    return Err(ZarnetError::shape_mismatch("model " + std::string(moments_name) + " have lengths " +
                                           fmt::num(static_cast<std::uint64_t>(mean.size())) + "/" +
                                           fmt::num(static_cast<std::uint64_t>(scale.size())) + ", expected " +
                                           fmt::num(p)));
  ZARNET_TRY_VOID(fit::check_finite_mat(*x_new));
  const MatrixXd xs = linalg::standardize_apply(*x_new, as_view(mean), as_view(scale));
  return linalg::mat_mul(MatView::of(xs), MatView::of(sal), Par::Sequential);
}

}  // namespace

Result<Pls3Scores> pls3_transform(const Pls3Model& model, std::optional<MatView> X_new,
                                  std::optional<MatView> Y_new, Which which) {
  Pls3Scores out;
  if (which == Which::XScores || which == Which::Both) {
    ZARNET_TRY(out.x_scores, transform_side(X_new, model.u_saliences, model.x_mean, model.x_scale, model.k_used,
                                            which, "x", "u_saliences", "x_mean/x_scale"));
  }
  if (which == Which::YScores || which == Which::Both) {
    ZARNET_TRY(out.y_scores, transform_side(Y_new, model.v_saliences, model.y_mean, model.y_scale, model.k_used,
                                            which, "y", "v_saliences", "y_mean/y_scale"));
  }
  return out;
}

namespace detail {

FusedPass moments_cross(const MatView& X, const MatView& ys, std::optional<VecView> g, Par par, bool wide_vectors) {
  if (g) ZARNET_ASSERT(g->size() == ys.cols, "moments_cross: g needs one entry per column of Ys");
  return fused_moments_cross_panels(X, ys, g, par, wide_vectors && kernels::wide_vectors_available());
}

}  // namespace detail

}  // namespace zarnet::pls3
