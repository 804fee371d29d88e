// The NIPALS component loop, written once and bound statically to a data
// backend (no virtual calls: the backends differ only in how a score, a
// loading and a y-loading are formed, and whether rounding may have made a
// component unusable).
//
// A backend B provides, in the order the loop uses them:
//   Score B::score(const VectorXd& r)             t = X r and t't (t optional)
//   Gate  B::gate_tt(std::uint64_t N, const VectorXd& r, double tt)
//   VectorXd B::loading(const std::optional<VectorXd>& t, double inv)
//   double B::q(const VectorXd& c, const VectorXd& w,
//               const std::optional<VectorXd>& t, double inv)
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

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

// A component's score: t't and, for the X backends, t itself.
struct Score {
  double tt = 0.0;
  std::optional<VectorXd> t;
};

// The loop's rounding floor for the weight norm: x_fro * (max(n, p) * eps) *
// ||y||, at least 1e-14 (also when the product is NaN).
double weight_floor(double x_fro, std::size_t n, std::size_t p, double y_norm);

// Explicit standardized, row-weighted X.
struct XBackend {
  MatView x;
  VecView y;
  linalg::Par par;

  Score score(const VectorXd& r) const;
  Gate gate_tt(std::uint64_t, const VectorXd&, double) const { return Gate::Accept; }
  VectorXd loading(const std::optional<VectorXd>& t, double inv) const;
  double q(const VectorXd& c, const VectorXd& w, const std::optional<VectorXd>& t, double inv) const;
};

// Raw X with Xs = D (X - 1 m') S^-1 applied on the fly.
struct ImplicitXBackend {
  linalg::ImplicitXs xs;
  VecView y;

  Score score(const VectorXd& r) const;
  Gate gate_tt(std::uint64_t, const VectorXd&, double) const { return Gate::Accept; }
  VectorXd loading(const std::optional<VectorXd>& t, double inv) const;
  double q(const VectorXd& c, const VectorXd& w, const std::optional<VectorXd>& t, double inv) const;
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
  MatrixXd R = MatrixXd::Zero(p, kk);
  MatrixXd P = MatrixXd::Zero(p, kk);
  MatrixXd W = MatrixXd::Zero(p, kk);
  VectorXd Q = VectorXd::Zero(kk);
  std::vector<VectorXd> scores;
  VectorXd c = std::move(c0);

  Eigen::Index a = 0;
  for (; a < kk; ++a) {
    if (!pre_check(static_cast<const VectorXd&>(c), static_cast<std::uint64_t>(a))) return std::nullopt;
    VectorXd w = c;
    if (!select_and_normalize(w, keep_eff, floor)) break;
    VectorXd r = rotation(w, R, P, static_cast<std::size_t>(a));
    Score s = backend.score(r);
    if (backend.gate_tt(static_cast<std::uint64_t>(a) + 1, r, s.tt) == Gate::Unresolved) return std::nullopt;
    if (s.tt < tol::kScoreFloor) break;  // a NaN t't does not stop
    const double inv = 1.0 / s.tt;
    VectorXd pa = backend.loading(s.t, inv);
    const double qa = backend.q(c, w, s.t, inv);
    const double step = s.tt * qa;
    for (Eigen::Index j = 0; j < p; ++j) c[j] = c[j] - pa[j] * step;
    R.col(a) = r;
    P.col(a) = pa;
    W.col(a) = w;
    Q[a] = qa;
    if (s.t) scores.push_back(std::move(*s.t));
  }

  PreparedFit out;
  out.k_used = static_cast<std::uint64_t>(a);
  out.T.resize(static_cast<Eigen::Index>(scores.empty() ? n : static_cast<std::size_t>(scores.front().size())),
               static_cast<Eigen::Index>(scores.size()));
  for (std::size_t j = 0; j < scores.size(); ++j) out.T.col(static_cast<Eigen::Index>(j)) = scores[j];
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
