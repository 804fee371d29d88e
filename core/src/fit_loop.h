// The NIPALS component loop, written once and bound statically to a data
// backend (no virtual calls: the backends differ only in how a score, a
// loading and a y-loading are formed, and whether rounding may have made a
// component unusable).
//
// A backend B provides, in the order the loop uses them:
//   double B::score(const VectorXd& r, double* t)   t't; the X backends write
//                                                   t = X r into t (n entries,
//                                                   a column of the fit's T),
//                                                   the Gram backend gets null
//   Gate   B::gate_tt(std::uint64_t N, const VectorXd& r, double tt)
//   void   B::loading(const double* t, double inv, VectorXd& out)   p entries
//   double B::q(const VectorXd& c, const VectorXd& w, const double* t, double inv)
// The loop allocates everything of size n once per fit (the scores go
// straight into T); a backend keeps its own work vectors from one component
// to the next.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "fit.h"
#include "implicit_x.h"
#include "linalg.h"
#include "mat.h"
#include "select.h"
#include "tolerances.h"

namespace zarnet::fit {

// Outcome of a backend's check of t't: use the component, or give up the
// whole fit because rounding could dominate it.
enum class Gate { Accept, Unresolved };

// The loop's rounding floor for the weight norm: x_fro * (max(n, p) * eps) *
// ||y||, at least 1e-14 (also when the product is NaN).
double weight_floor(double x_fro, std::size_t n, std::size_t p, double y_norm);

// How the X backends form a component's score and X'(D t): in one sweep
// over X on the calling thread (linalg::fused_score_t_mul), in one sweep
// parallel over rows (row-major X, linalg::fused_score_t_mul_rows), or as two
// parallel products. The three give the same bits.
enum class Sweep { Fused, FusedRows, TwoPasses };

// Explicit standardized, row-weighted X.
struct XBackend {
  MatView x;
  VecView y;
  linalg::Par par;
  Sweep sweep = Sweep::TwoPasses;
  VectorXd g;       // X't of the current component, from a sweep
  VectorXd lanes;   // work of the sweeps
  VectorXd blocks;
  double yt = 0.0;  // y't of the current component, from a sweep

  XBackend(MatView x, VecView y, linalg::Par par);
  double score(const VectorXd& r, double* t);
  Gate gate_tt(std::uint64_t, const VectorXd&, double) const { return Gate::Accept; }
  void loading(const double* t, double inv, VectorXd& out) const;
  double q(const VectorXd& c, const VectorXd& w, const double* t, double inv) const;
};

// Raw X with Xs = D (X - 1 m') S^-1 applied on the fly. Per component it
// forms t with its sums t't, y't and sum_i d_i t_i, and X'(D t) (as Sweep
// says).
struct ImplicitXBackend {
  linalg::ImplicitXs xs;
  VecView y;
  Sweep sweep = Sweep::TwoPasses;
  VectorXd vhat;   // r / scales
  VectorXd g;      // X'(D t)
  VectorXd u;      // D t (with a row scale)
  VectorXd lanes;  // work of the sweeps
  VectorXd blocks;
  double yt = 0.0, sigma = 0.0;

  ImplicitXBackend(linalg::ImplicitXs xs, VecView y);
  double score(const VectorXd& r, double* t);
  Gate gate_tt(std::uint64_t, const VectorXd&, double) const { return Gate::Accept; }
  void loading(const double* t, double inv, VectorXd& out) const;
  double q(const VectorXd& c, const VectorXd& w, const double* t, double inv) const;
};

// inv * sum_i y_i t_i, the sum in index order from -0.0.
double y_loading(VecView y, const VectorXd& t, double inv);

// The loop. c0 = Xs'ys (p entries); keep_eff in 1..p; floor the weight-norm
// floor; pre_check(c, a) runs before component a (0-based) and returns false
// to abandon the fit. n is the score length (0 for the Gram backend). Returns
// nothing when the fit was abandoned (by the pre-check or the gate).
template <class Backend, class PreCheck>
std::optional<PreparedFit> pls1_component_loop(Backend& backend, VectorXd c0, std::uint64_t k,
                                               std::size_t keep_eff, double floor, PreCheck&& pre_check,
                                               std::size_t n, linalg::Par par) {
  const auto p = static_cast<Eigen::Index>(c0.size());
  const auto kk = static_cast<Eigen::Index>(k);
  const auto nn = static_cast<Eigen::Index>(n);
  MatrixXd R = MatrixXd::Zero(p, kk);
  MatrixXd P = MatrixXd::Zero(p, kk);
  MatrixXd W = MatrixXd::Zero(p, kk);
  VectorXd Q = VectorXd::Zero(kk);
  MatrixXd T(nn, n > 0 ? kk : 0);
  VectorXd c = std::move(c0);
  VectorXd w(p), pa(p);

  Eigen::Index a = 0;
  for (; a < kk; ++a) {
    if (!pre_check(static_cast<const VectorXd&>(c), static_cast<std::uint64_t>(a))) return std::nullopt;
    w = c;
    if (!select_and_normalize(w, keep_eff, floor)) break;
    VectorXd r = rotation(w, R, P, static_cast<std::size_t>(a));
    double* t = n > 0 ? T.col(a).data() : nullptr;
    const double tt = backend.score(r, t);
    if (backend.gate_tt(static_cast<std::uint64_t>(a) + 1, r, tt) == Gate::Unresolved) return std::nullopt;
    if (tt < tol::kScoreFloor) break;  // a NaN t't does not stop
    const double inv = 1.0 / tt;
    backend.loading(t, inv, pa);
    const double qa = backend.q(c, w, t, inv);
    const double step = tt * qa;
    for (Eigen::Index j = 0; j < p; ++j) c[j] = c[j] - pa[j] * step;
    R.col(a) = r;
    P.col(a) = pa;
    W.col(a) = w;
    Q[a] = qa;
  }

  PreparedFit out;
  out.k_used = static_cast<std::uint64_t>(a);
  if (n == 0)
    out.T.resize(0, 0);
  else if (a < kk)
    out.T = T.leftCols(a);
  else
    out.T = std::move(T);
  if (a < kk) {
    out.P = P.leftCols(a);
    out.W = W.leftCols(a);
    out.Q = Q.head(a);
  } else {
    out.P = std::move(P);
    out.W = std::move(W);
    out.Q = std::move(Q);
  }
  out.coef = pls1_coef_at_k(out.W, out.P, out.Q, static_cast<std::size_t>(a), par);
  return out;
}

}  // namespace zarnet::fit
