// p-space Gram route of PLS1: fit many replicate responses (permuted or split
// responses) against one X through G = X'X alone, never forming a score.
//
// Working through G squares the condition of the problem, so every quantity
// of the NIPALS loop carries a running bound on its rounding error. A
// replicate whose fit these bounds cannot certify is reported as unresolved
// (nothing); the caller must then discard it and fit that replicate again on
// the explicit X. A replicate that is reported is final.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "fit.h"
#include "fit_loop.h"
#include "linalg.h"
#include "mat.h"
#include "select.h"  // selected_norm_and_gap

namespace zarnet::gram_p {

// One fitted replicate.
struct ReplicateFit {
  VectorXd coef;  // p standardized coefficients W (P'W)^-1 Q
  std::uint64_t k_used = 0;  // 0 or the requested k, nothing in between
  double coef_err = 0.0;     // bound on the absolute error of coef
};

// An estimate of ||X||_2^2 from G = X'X by at most 50 power-iteration steps:
// min(x_fro^2, 2 lambda) when the estimate lambda is positive, else x_fro^2.
double c2_norm_estimate(const MatrixXd& g, double x_fro);

// G = X'X of one X, shared read-only by the replicate fits of a batch.
struct GramPBlock {
  MatView x;        // n x p, borrowed: the block must not outlive X
  MatrixXd gram;    // p x p
  double x_fro = 0.0;  // ||X||_F
  double c2 = 0.0;     // estimate of ||X||_2^2
  // Every product of a replicate fit on the calling thread (set when the
  // replicates themselves already run in parallel).
  bool force_sequential = false;

  // Forms G with the parallelism `par` (the blocks of the product are fixed by
  // the shape, so `par` never changes the bits).
  GramPBlock(const MatView& x, linalg::Par par, bool force_sequential);

  // The PLS1 fit of (X, y) with k components (1 <= k <= p) and an optional
  // keep (1..p) through G; y has n entries, already prepared (standardized and
  // row-weighted like X). Nothing when the rounding bounds cannot certify the
  // fit, also when it would stop with 0 < k_used < k. A resolved k_used = 0
  // is a certified empty model (coef all zeros, coef_err 0). Non-finite data
  // come back unresolved.
  std::optional<ReplicateFit> fit_replicate_full(VecView y, std::uint64_t k, std::optional<std::uint64_t> keep) const;
};

// The component backend of the route, one per replicate fit. It forms g = G r
// instead of a score and keeps the error bookkeeping of the gates.
struct GramBackend {
  const MatrixXd* gram = nullptr;
  VectorXd g;  // G r of the current component
  double n = 0.0, p = 0.0;
  double x_fro = 0.0, c2 = 0.0;
  double y_norm = 0.0, floor0 = 0.0;

  double c_norm0 = 0.0;   // ||c|| before the first component
  double c_norm = 0.0;    // ||c|| of the current component
  double c_err = 0.0;     // absolute error bound of the deflated c
  double w_err = 0.0;     // relative error bound of the normalized w
  double r_norm = 0.0;    // ||r||
  double tt = 0.0;        // r'G r
  double rr = 0.0;        // ||g|| / tt
  double r_err = 0.0;     // relative error bound of r
  double tt_err = 0.0;    // absolute error bound of tt
  double p_err = 0.0;     // absolute error bound of the loading g / tt
  double sum_r2 = 0.0, sum_rr2 = 0.0;  // over accepted components
  double r_err_sum = 0.0;
  double coef_scale = 0.0;
  double coef_err_sum = 0.0;

  GramBackend(const GramPBlock& block, double y_norm, double floor0);

  // Checks before component a (0-based); false when the fit cannot be
  // certified (a NaN in any comparison counts as a failure).
  bool pre_check(const VectorXd& c, std::uint64_t a, std::optional<std::size_t> keep);

  double score(const VectorXd& r, double* t);
  fit::Gate gate_tt(std::uint64_t component, const VectorXd& r, double tt);
  void loading(const double* t, double inv, VectorXd& out) const;
  double q(const VectorXd& c, const VectorXd& w, const double* t, double inv);
};

}  // namespace zarnet::gram_p
