#include "dual_route/multi_k.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "base.h"
#include "correlation.h"
#include "tolerances.h"

namespace zarnet::dual_route::multi_k {

namespace {

using linalg::Par;

constexpr double kEps = tol::kEps;

// x = x - t * c, entry by entry.
inline void sub_scaled(double* x, const double* t, double c, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] - t[i] * c;
}

// (a + b * c) as an unsigned 64-bit count, saturating; the rounding bounds
// convert it to a double once.
inline double bracket(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return static_cast<double>(sat_add(a, sat_mul(b, c)));
}

enum class State : std::uint8_t { Active, ZeroResponse, Failed };

// Working state of one response column inside nspace_kernel_cols.
struct KernelColumn {
  State state = State::Failed;
  MatrixXd scores;         // n x k: t_a, orthogonal scores
  MatrixXd scaled_scores;  // n x k: g_a = t_a / (t_a' t_a)
  VectorXd residual;       // r: the response deflated by the accepted scores
  MatrixXd dual_weights;   // n x k: u_a, with w_a = X' u_a of unit length
  MatrixXd raw_scores;     // n x k: t~_a = K u_a before orthogonalisation
  VectorXd y_loadings;     // k: q_a = (t_a' r) / (t_a' t_a)
  double y_sq_norm = 0.0;  // ||y||^2 of the undeflated column
  double y_floor = 0.0;    // max(n, p) eps F ||y||
  double drift = 0.0;      // relative rounding error carried by the accepted components
};

const double* col_ptr(const MatrixXd& m, std::size_t j) { return m.data() + j * static_cast<std::size_t>(m.rows()); }
double* col_ptr(MatrixXd& m, std::size_t j) { return m.data() + j * static_cast<std::size_t>(m.rows()); }

}  // namespace

NspaceOutcome NspaceOutcome::fitted(std::uint64_t k, VectorXd alpha) {
  NspaceOutcome o;
  o.kind = Kind::Fitted;
  o.k_used = k;
  o.alpha = std::move(alpha);
  return o;
}

NspaceOutcome NspaceOutcome::zero_response() {
  NspaceOutcome o;
  o.kind = Kind::ZeroResponse;
  return o;
}

NspaceOutcome NspaceOutcome::failed() { return NspaceOutcome{}; }

MatrixXd gram_of(const MatView& x, Par par) { return linalg::gram(linalg::transpose(x), par); }

MatrixXd cross_of(const MatView& a, const MatView& b, Par par) {
  ZARNET_ASSERT(a.cols == b.cols, "cross_of: A has " + std::to_string(a.cols) + " columns, B has " +
                                      std::to_string(b.cols));
  return linalg::mat_mul(a, linalg::transpose(b), par);
}

VectorXd seq_gemv(const MatView& m, VecView v) { return linalg::mat_vec(m, v, Par::Sequential); }

double gram_norm_bound(const MatView& g, double frob) {
  const double bound0 = frob * frob;
  const std::size_t n = g.rows;
  if (n == 0) return bound0;
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double c = static_cast<double>(i + 1);
    ss += c * c;
  }
  const double norm0 = std::sqrt(ss);
  VectorXd v(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) v[static_cast<Eigen::Index>(i)] = static_cast<double>(i + 1) / norm0;
  double lambda = 0.0, lambda_prev = 0.0;
  for (int it = 1;; ++it) {
    const VectorXd w = seq_gemv(g, as_view(v));
    lambda = dot_in_order(v.data(), w.data(), n);
    const double gn = linalg::norm2(as_view(w));
    if (!(gn > 0.0)) break;
    for (std::size_t i = 0; i < n; ++i) v[static_cast<Eigen::Index>(i)] = w[static_cast<Eigen::Index>(i)] / gn;
    if (0.001 * lambda >= std::fabs(lambda - lambda_prev)) break;
    lambda_prev = lambda;
    if (it == 50) break;
  }
  const double two = 2.0 * lambda;
  if (two > 0.0) return two < bound0 ? two : bound0;
  return bound0;
}

NspaceGram::NspaceGram(const MatView& x, Par par) : NspaceGram(x, linalg::fro_norm(x), par) {}

NspaceGram::NspaceGram(const MatView& x, double frob_x, Par par) : gram(gram_of(x, par)), frob(frob_x), p(x.cols) {
  norm_bound = gram_norm_bound(MatView::of(gram), frob);
}

NspaceGram NspaceGram::from_gram(const MatView& g, std::size_t p) {
  ZARNET_ASSERT(g.cols >= g.rows, "NspaceGram::from_gram: G has " + std::to_string(g.rows) + " rows but only " +
                                      std::to_string(g.cols) + " columns");
  const std::size_t n = g.rows;
  NspaceGram out;
  out.gram.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) out.gram(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = g(i, j);
  double tr = 0.0;
  for (std::size_t i = 0; i < n; ++i) tr += out.gram(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i));
  out.frob = std::sqrt(tr);
  out.norm_bound = gram_norm_bound(MatView::of(out.gram), out.frob);
  out.p = p;
  return out;
}

NspaceSplit::NspaceSplit(const splits::PreparedSplit& split, Par par)
    : gram(MatView::of(split.x_train), split.x_train_fro, par),
      cross(cross_of(MatView::of(split.x_test), MatView::of(split.x_train), par)) {}

NspaceFold::NspaceFold(const cv_fold::CvFold& fold, Par par)
    : gram(MatView::of(fold.x_train),
           // Unweighted, the fold's norm is that of x_train, formed once.
           fold.x_train_scaled ? linalg::fro_norm(MatView::of(fold.x_train)) : fold.fro, par),
      cross(cross_of(MatView::of(fold.x_val), MatView::of(fold.x_train), par)) {}

Result<cv_fold::FoldContribution> fold_column_nspace(const cv_fold::CvFold& fold, const NspaceFold& nfold,
                                                         VecView column, std::uint64_t k) {
  const std::size_t n_train = fold.train.size(), n_val = fold.val.size();
  ZARNET_ASSERT(static_cast<std::size_t>(nfold.gram.gram.rows()) == n_train &&
                    static_cast<std::size_t>(nfold.cross.rows()) == n_val &&
                    static_cast<std::size_t>(nfold.cross.cols()) == n_train,
                "fold_column_nspace: the n-space state does not belong to this fold");
  VectorXd raw(static_cast<Eigen::Index>(n_train));
  for (std::size_t i = 0; i < n_train; ++i) raw[static_cast<Eigen::Index>(i)] = column[fold.train[i]];
  const linalg::StandardizedColumn s = linalg::standardize1_weighted(as_view(raw), std::nullopt);
  const std::vector<NspaceOutcome> o =
      nspace_kernel_cols(nfold.gram, MatView::col_major(s.values.data(), n_train, 1), k);
  if (o[0].is_failed()) return cv_fold::cv_fold_contribution(fold, column, k, std::nullopt);
  VectorXd pred = o[0].is_fitted() ? seq_gemv(MatView::of(nfold.cross), as_view(o[0].alpha))
                                   : VectorXd::Zero(static_cast<Eigen::Index>(n_val));
  VectorXd val(static_cast<Eigen::Index>(n_val));
  for (std::size_t i = 0; i < n_val; ++i) val[static_cast<Eigen::Index>(i)] = (column[fold.val[i]] - s.mean) / s.scale;
  return cv_fold::fold_sse_sst(as_view(pred), as_view(val));
}

namespace {

// What every column of one kernel call shares: n, p, k, ||X||_F and the
// norm bound of the Gram matrix.
struct KernelShape {
  std::size_t n = 0;
  std::size_t p = 0;
  Eigen::Index kk = 0;  // k when 0 < k < n, else 0
  double F = 0.0;
  double nb = 0.0;
};

// Column j of y as the kernel starts it: ZeroResponse when every entry
// compares equal to 0 (NaN counts as non-zero), Failed when k is out of
// range, else Active with its residual, norms and empty component matrices.
KernelColumn start_column(const MatView& y, std::size_t j, const KernelShape& sh, bool k_in_range) {
  const std::size_t n = sh.n;
  const auto nn = static_cast<Eigen::Index>(n), kk = sh.kk;
  KernelColumn c;
  bool zero = true;
  for (std::size_t i = 0; i < n && zero; ++i) zero = y(i, j) == 0.0;  // NaN counts as non-zero
  if (zero) {
    c.state = State::ZeroResponse;
    return c;
  }
  if (!k_in_range) {
    c.state = State::Failed;
    return c;
  }
  c.state = State::Active;
  c.residual.resize(nn);
  for (std::size_t i = 0; i < n; ++i) c.residual[static_cast<Eigen::Index>(i)] = y(i, j);
  const double ny = linalg::norm2(as_view(c.residual));
  c.y_sq_norm = ny * ny;
  c.y_floor = static_cast<double>(std::max(n, sh.p)) * kEps * sh.F * ny;
  c.drift = 0.0;
  c.scores = MatrixXd::Zero(nn, kk);
  c.scaled_scores = MatrixXd::Zero(nn, kk);
  c.dual_weights = MatrixXd::Zero(nn, kk);
  c.raw_scores = MatrixXd::Zero(nn, kk);
  c.y_loadings = VectorXd::Zero(kk);
  return c;
}

// z = the column's residual re-orthogonalised against its accepted scores
// (newest first); zeros for a column that is not active, so no column's
// values reach another column.
void reorthogonalised_residual(const KernelColumn& c, std::size_t na, std::size_t n, double* z) {
  if (c.state != State::Active) {
    std::fill(z, z + n, 0.0);
    return;
  }
  std::copy(c.residual.data(), c.residual.data() + n, z);
  for (std::size_t jj = na; jj-- > 0;) {
    const double coef = dot_in_order(col_ptr(c.scaled_scores, jj), z, n);
    sub_scaled(z, col_ptr(c.scores, jj), coef, n);
  }
}

// The rounding bounds of component a (0-based), the same for every column.
struct ComponentBounds {
  double E_a = 0.0;
  double H_a = 0.0;
};

ComponentBounds component_bounds(const KernelShape& sh, std::uint64_t a) {
  const double F2 = sh.F * sh.F;
  const std::uint64_t n64 = sh.n, p64 = sh.p, a64 = a;
  ComponentBounds b;
  b.E_a = bracket(sat_add(sat_mul(2, n64), p64), sat_mul(6, a64), sat_add(n64, 2)) * kEps * F2;
  b.H_a = bracket(sat_add(sat_mul(3, n64), sat_mul(2, p64)), sat_mul(10, a64), sat_add(n64, 2)) * kEps * F2 * F2;
  return b;
}

// Component na of an active column from z and K z: both certificates, then
// the accepted score, its scaled copy, the deflated residual, the dual
// weight and the loading. False (the column failed, nothing written but its
// drift) when a certificate fails. t is a work vector of n entries.
bool advance_column(KernelColumn& c, std::size_t na, const double* z, const double* kz, const KernelShape& sh,
                    const ComponentBounds& cb, std::vector<double>& t) {
  const std::size_t n = sh.n;
  const double nb = sh.nb;
  const double yy = c.y_sq_norm;
  const double kappa = dot_in_order(z, kz, n);
  const double e = cb.E_a + 8.0 * c.drift * nb;
  const double s = std::sqrt(std::max(kappa, 0.0));
  if (!(kappa >= tol::kCertMargin * e * yy) || !(s >= tol::kNspaceMinCertified) || !(s >= tol::kCertMargin * c.y_floor))
    return false;
  const double drift_old = c.drift;
  c.drift = c.drift + (e * yy) / kappa;

  const double inv_s = 1.0 / s;
  double* traw = col_ptr(c.raw_scores, na);
  for (std::size_t i = 0; i < n; ++i) traw[i] = inv_s * kz[i];
  std::copy(traw, traw + n, t.data());
  for (std::size_t jj = 0; jj < na; ++jj) {
    const double coef = dot_in_order(col_ptr(c.scaled_scores, jj), t.data(), n);
    sub_scaled(t.data(), col_ptr(c.scores, jj), coef, n);
  }
  const double tau = dot_in_order(t.data(), t.data(), n);
  if (!(tau >= tol::kNspaceMinCertified) || !(kappa * tau >= tol::kCertMargin * (8.0 * drift_old * nb * nb + cb.H_a) * yy)) {
    return false;
  }

  const double inv_tau = 1.0 / tau;
  double* g = col_ptr(c.scaled_scores, na);
  for (std::size_t i = 0; i < n; ++i) g[i] = inv_tau * t[i];
  double* r = c.residual.data();
  const double rho = dot_in_order(r, t.data(), n);
  const double qa = inv_tau * rho;
  for (std::size_t i = 0; i < n; ++i) r[i] = r[i] - qa * t[i];
  double* u = col_ptr(c.dual_weights, na);
  for (std::size_t i = 0; i < n; ++i) u[i] = inv_s * z[i];
  c.y_loadings[static_cast<Eigen::Index>(na)] = qa;
  std::copy(t.begin(), t.end(), col_ptr(c.scores, na));
  return true;
}

// The outcome of a column after the last component: its dual coefficients
// from the k x k system of scaled and raw scores, Failed when not finite.
NspaceOutcome finish_column(const KernelColumn& c, const KernelShape& sh, std::uint64_t k) {
  if (c.state == State::ZeroResponse) return NspaceOutcome::zero_response();
  if (c.state != State::Active) return NspaceOutcome::failed();
  const Eigen::Index kk = sh.kk;
  MatrixXd M(kk, kk);
  for (Eigen::Index jj = 0; jj < kk; ++jj)
    for (Eigen::Index ii = 0; ii < kk; ++ii)
      M(ii, jj) = dot_in_order(col_ptr(c.scaled_scores, static_cast<std::size_t>(ii)),
                      col_ptr(c.raw_scores, static_cast<std::size_t>(jj)), sh.n);
  VectorXd v = c.y_loadings;
  linalg::lu_solve_in_place(MatView::of(M), v);
  VectorXd alpha = linalg::mat_vec(MatView::of(c.dual_weights), as_view(v), Par::Sequential);
  if (!all_finite(alpha)) return NspaceOutcome::failed();
  return NspaceOutcome::fitted(k, std::move(alpha));
}

}  // namespace

std::vector<NspaceOutcome> nspace_kernel_cols(const NspaceGram& gram, const MatView& y, std::uint64_t k) {
  const std::size_t m = y.cols;
  const std::size_t n = static_cast<std::size_t>(gram.gram.rows());
  std::vector<NspaceOutcome> out(m);  // Failed by default
  if (m == 0) return out;
  if (y.rows != n || static_cast<std::size_t>(gram.gram.cols()) != n) return out;

  const bool k_in_range = k > 0 && k < n;
  const KernelShape sh{n, gram.p, static_cast<Eigen::Index>(k_in_range ? k : 0), gram.frob, gram.norm_bound};
  std::vector<KernelColumn> cols(m);
  std::size_t active = 0;
  for (std::size_t j = 0; j < m; ++j) {
    cols[j] = start_column(y, j, sh, k_in_range);
    if (cols[j].state == State::Active) ++active;
  }

  if (active > 0) {
    MatrixXd Z(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(m));
    const MatView K = MatView::of(gram.gram);
    std::vector<double> t(n);
    for (std::uint64_t a = 0; a < k && active > 0; ++a) {
      const std::size_t na = static_cast<std::size_t>(a);
      for (std::size_t j = 0; j < m; ++j) reorthogonalised_residual(cols[j], na, n, col_ptr(Z, j));
      const MatrixXd KZ = linalg::mat_mul(K, MatView::of(Z), Par::Sequential);
      const ComponentBounds cb = component_bounds(sh, a);
      for (std::size_t j = 0; j < m; ++j) {
        KernelColumn& c = cols[j];
        if (c.state != State::Active) continue;
        if (!advance_column(c, na, col_ptr(Z, j), col_ptr(KZ, j), sh, cb, t)) {
          c.state = State::Failed;
          --active;
        }
      }
    }
  }

  for (std::size_t j = 0; j < m; ++j) out[j] = finish_column(cols[j], sh, k);
  return out;
}

bool nspace_perm_row(const NspaceGram& gram, const MatView& x, VecView y, std::span<const std::size_t> perm,
                     std::uint64_t k, std::span<double> beta) {
  const std::size_t n = static_cast<std::size_t>(gram.gram.rows());
  ZARNET_ASSERT(perm.size() >= n, "nspace_perm_row: perm has " + std::to_string(perm.size()) +
                                      " entries, need " + std::to_string(n));
  ZARNET_ASSERT(x.rows == n, "nspace_perm_row: X has " + std::to_string(x.rows) + " rows, the Gram " +
                                 std::to_string(n));
  ZARNET_ASSERT(beta.size() == x.cols, "nspace_perm_row: beta has " + std::to_string(beta.size()) +
                                           " entries, X has " + std::to_string(x.cols) + " columns");
  VectorXd yp(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) {
    ZARNET_ASSERT(perm[i] < y.size(), "nspace_perm_row: permutation index out of range");
    yp[static_cast<Eigen::Index>(i)] = y[perm[i]];
  }
  const std::vector<NspaceOutcome> o = nspace_kernel_cols(gram, linalg::col_view(as_view(yp)), k);
  if (o[0].is_zero()) {
    std::fill(beta.begin(), beta.end(), 0.0);
    return true;
  }
  if (!o[0].is_fitted()) return false;
  const VectorXd b = linalg::mat_t_vec(x, as_view(o[0].alpha), Par::Sequential);
  std::copy(b.data(), b.data() + b.size(), beta.begin());
  return true;
}

namespace detail {

std::optional<double> nspace_test_r(VecView y_test, VecView pred) {
  ZARNET_ASSERT(y_test.size() == pred.size(), "nspace_test_r: test values and predictions differ in length");
  const std::size_t n = y_test.size();
  if (n == 0) return 0.0;
  // The moments of the guarded correlation: the same prescale and sums, so a
  // value reported here is exactly the correlation the primal route reports
  // for the same prediction.
  const linalg::ColumnMoments my = linalg::scaled_moments(n, y_test, std::nullopt);
  const linalg::ColumnMoments mp = linalg::scaled_moments(n, pred, std::nullopt);
  if (tol::lacks_spread(my.css, my.rss, n)) return 0.0;  // the test half has no spread: final
  // A flat prediction is where the kernel's rounding could decide the sign of
  // the correlation: leave it to the refit.
  if (tol::lacks_spread(mp.css, mp.rss, n) || std::sqrt(mp.css) < tol::kMinPredictionSpread * std::sqrt(mp.rss))
    return std::nullopt;
  return correlation::guarded_pearson(n, pred, y_test);
}

SplitKernel split_kernel(const NspaceSplit& nsplit, const MatrixXd& y_train_std, std::uint64_t k) {
  SplitKernel out;
  out.outcomes = nspace_kernel_cols(nsplit.gram, MatView::of(y_train_std), k);
  const std::size_t m = out.outcomes.size();
  const std::size_t n_train = static_cast<std::size_t>(nsplit.cross.cols());
  MatrixXd A = MatrixXd::Zero(static_cast<Eigen::Index>(n_train), static_cast<Eigen::Index>(m));
  for (std::size_t j = 0; j < m; ++j) {
    const NspaceOutcome& o = out.outcomes[j];
    if (!o.is_fitted()) continue;
    ZARNET_ASSERT(static_cast<std::size_t>(o.alpha.size()) == n_train,
                  "split_columns_r_nspace: the split's Gram and cross kernel disagree");
    A.col(static_cast<Eigen::Index>(j)) = o.alpha;
  }
  out.pred = linalg::mat_mul(MatView::of(nsplit.cross), MatView::of(A), Par::Sequential);
  return out;
}

}  // namespace detail

}  // namespace zarnet::dual_route::multi_k
