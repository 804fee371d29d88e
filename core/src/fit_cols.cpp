/*
 * Fits several responses on one explicit standardized X in lockstep. Each response keeps its own
 * ColumnFit state. For each component, the rotations of all still-active responses are packed into
 * work columns, so X r and X't each take one multi-vector pass over X. When x is not in the shared
 * form, each column goes through pls1_fit_prepared_fro instead. A response stops when its weight
 * selection fails or its t't falls below the score floor, and finish then trims it to the
 * components it completed and solves its coefficients.
 */
#include "fit_cols.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base.h"
#include "fit_loop.h"
#include "kernels/dense_mv.h"
#include "linalg.h"
#include "select.h"
#include "tolerances.h"

namespace zarnet::fit {

namespace {

using linalg::Par;

// One response's loop state: the matrices of pls1_component_loop and where
// the response stopped.
struct ColumnFit {
  // Allocated for k components; only the first k_used columns (entries of Q) hold results.
  MatrixXd R, P, W, T;
  VectorXd Q, c, w, r;
  double floor = 0.0;
  Eigen::Index k_used = 0;
  bool active = true;
};

// When the response stopped early, the filled left columns are copied; otherwise the full matrices
// are moved out, which empties s, so this runs once per response, after the loop.
PreparedFit finish(ColumnFit& s, Eigen::Index kk, Par par) {
  const Eigen::Index a = s.k_used;
  PreparedFit out;
  out.k_used = static_cast<std::uint64_t>(a);
  if (a < kk) {
    out.T = s.T.leftCols(a);
    out.P = s.P.leftCols(a);
    out.W = s.W.leftCols(a);
    out.Q = s.Q.head(a);
  } else {
    out.T = std::move(s.T);
    out.P = std::move(s.P);
    out.W = std::move(s.W);
    out.Q = std::move(s.Q);
  }
  out.coef = pls1_coef_at_k(out.W, out.P, out.Q, static_cast<std::size_t>(a), par);
  return out;
}

}  // namespace

bool prepared_cols_shared(const MatView& x) {
  return x.rows >= 2 && x.cols >= 2 && x.row_stride == 1 && x.col_stride == static_cast<std::ptrdiff_t>(x.rows) &&
         linalg::mat_vec_is_streamed(x) && linalg::mat_vec_is_streamed(linalg::transpose(x));
}

std::vector<PreparedFit> pls1_fit_prepared_cols(const MatView& x, const MatView& y, std::uint64_t k,
                                                std::optional<std::uint64_t> keep, double x_fro,
                                                bool force_sequential) {
  ZARNET_ASSERT(y.rows == x.rows, "pls1_fit_prepared_cols: y has " + std::to_string(y.rows) + " rows, x has " +
                                      std::to_string(x.rows));
  const std::size_t n = x.rows, p = x.cols, m = y.cols;
  std::vector<PreparedFit> out;
  out.reserve(m);
  // A contiguous column-major copy of y, whatever its layout, so col_of can view column j as one
  // pointer and the kernels can read all responses as packed vectors.
  MatrixXd Y(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(m));
  for (std::size_t j = 0; j < m; ++j)
    for (std::size_t i = 0; i < n; ++i) Y(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = y(i, j);
  auto col_of = [&](const MatrixXd& mat, std::size_t j) {
    return VecView(mat.data() + j * static_cast<std::size_t>(mat.rows()), static_cast<std::size_t>(mat.rows()));
  };
  // The fallback comes before the empty check, so m == 0 returns an empty vector on either route.
  if (!prepared_cols_shared(x)) {
    for (std::size_t j = 0; j < m; ++j)
      out.push_back(pls1_fit_prepared_fro(x, col_of(Y, j), k, keep, x_fro, force_sequential));
    return out;
  }
  if (m == 0) return out;

  const Par par = fit_par(force_sequential, n, p, k);
  const auto pp = static_cast<Eigen::Index>(p), nn = static_cast<Eigen::Index>(n), kk = static_cast<Eigen::Index>(k);
  // keep is clamped to p; absent keep selects all p features.
  const std::size_t keep_eff = keep ? static_cast<std::size_t>(std::min<std::uint64_t>(*keep, p)) : p;

  // c0 = Xs'y of every column: x_t_mul's dense product (the row-major
  // product of X') and its scaling 0.0 + 1.0 * g.
  MatrixXd C(pp, static_cast<Eigen::Index>(m));
  kernels::row_major_mv_multi(x.data, n, n, kernels::MultiVecs{Y.data(), n, m}, 0, p,
                              kernels::MultiOut{C.data(), p});
  std::vector<ColumnFit> cols(m);
  for (std::size_t j = 0; j < m; ++j) {
    ColumnFit& s = cols[j];
    s.R = MatrixXd::Zero(pp, kk);
    s.P = MatrixXd::Zero(pp, kk);
    s.W = MatrixXd::Zero(pp, kk);
    s.Q = VectorXd::Zero(kk);
    s.T.resize(nn, kk);
    s.c.resize(pp);
    // Adding 0.0 also turns a -0.0 product into +0.0, exactly as the single-column scaling does.
    for (Eigen::Index i = 0; i < pp; ++i) s.c[i] = 0.0 + 1.0 * C(i, static_cast<Eigen::Index>(j));
    // Each response has its own rounding floor, derived from ||X||_F, the shape and the norm of
    // its own column.
    s.floor = weight_floor(x_fro, n, p, linalg::norm2(col_of(Y, j)));
  }

  // Work columns of the live responses of one component: their r, their
  // scores t = X r and X't.
  MatrixXd Rw(pp, static_cast<Eigen::Index>(m)), Tw(nn, static_cast<Eigen::Index>(m)),
      Gw(pp, static_cast<Eigen::Index>(m));
  std::vector<std::size_t> live;
  live.reserve(m);
  for (Eigen::Index a = 0; a < kk; ++a) {
    live.clear();
    for (std::size_t j = 0; j < m; ++j) {
      ColumnFit& s = cols[j];
      if (!s.active) continue;
      // select_and_normalize works in place, so w starts as a copy of c, and c itself is left for
      // the deflation below.
      s.w = s.c;
      if (!select_and_normalize(s.w, keep_eff, s.floor)) {
        s.active = false;
        continue;
      }
      s.r = rotation(s.w, s.R, s.P, static_cast<std::size_t>(a));
      // Work columns are indexed by position among live responses, not by j; live[q] maps position
      // q back to its response.
      Rw.col(static_cast<Eigen::Index>(live.size())) = s.r;
      live.push_back(j);
    }
    // Every response has stopped, so later components would produce nothing.
    if (live.empty()) break;
    const std::size_t nl = live.size();
    kernels::col_major_mv_multi(x.data, n, p, kernels::MultiVecs{Rw.data(), p, nl}, 0, n,
                                kernels::MultiOut{Tw.data(), n});
    // t't from +0.0 and y't from -0.0, in index order (the sums of the
    // fused sweep); a response whose t't falls below the floor stops here.
    std::vector<double> tts(nl), yts(nl);
    for (std::size_t q = 0; q < nl; ++q) {
      const double* t = Tw.data() + q * n;
      const double* yv = Y.data() + live[q] * n;
      double tt = 0.0, yt = -0.0;
      for (std::size_t i = 0; i < n; ++i) {
        tt += t[i] * t[i];
        yt += yv[i] * t[i];
      }
      tts[q] = tt;
      yts[q] = yt;
    }
    kernels::row_major_mv_multi(x.data, n, n, kernels::MultiVecs{Tw.data(), n, nl}, 0, p,
                                kernels::MultiOut{Gw.data(), p});
    for (std::size_t q = 0; q < nl; ++q) {
      ColumnFit& s = cols[live[q]];
      const double tt = tts[q];
      if (tt < tol::kScoreFloor) {  // a NaN t't does not stop
        s.active = false;
        continue;
      }
      const double inv = 1.0 / tt;
      const double* g = Gw.data() + q * p;
      const double qa = inv * yts[q];
      // step = t't * (y't / t't), so each c_j loses pa * step; e.g. tt = 4, yt = 2 gives qa = 0.5
      // and step = 2.
      const double step = tt * qa;
      for (Eigen::Index j = 0; j < pp; ++j) {
        const double pa = 0.0 + inv * g[j];
        s.P(j, a) = pa;
        s.c[j] = s.c[j] - pa * step;
      }
      // Component a is recorded only here, so a response that stopped keeps k_used at its last
      // completed component.
      s.R.col(a) = s.r;
      s.W.col(a) = s.w;
      s.Q[a] = qa;
      s.T.col(a) = Tw.col(static_cast<Eigen::Index>(q));
      s.k_used = a + 1;
    }
  }
  // Results are appended in column order, matching the fallback route.
  for (ColumnFit& s : cols) out.push_back(finish(s, kk, par));
  return out;
}

}  // namespace zarnet::fit
