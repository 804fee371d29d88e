// PLS1 and sparse PLS1 fitting by NIPALS.
//
// The fit works on the standardized, row-weighted problem Xs = D (X - 1 m') S^-1
// and ys = D (y - ybar) / s_y, with D = diag(sqrt(normalized weights)). The
// component loop never deflates X: it deflates only c = Xs'ys and expresses
// each weight vector as a rotation r in the undeflated X, so the score of a
// component is t = Xs r directly. The loop is written once (fit_loop.h) and
// bound statically to three data backends: an explicit standardized X, the raw
// X with centring, scaling and row weights applied on the fly (the
// standardized matrix is never formed), and the p x p Gram matrix (gram_p.h).
//
// Every view argument is borrowed for the call and never written through;
// every result is owned by the caller. Validation failures are ZarnetError
// values; broken internal invariants throw zarnet::Panic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "error.h"
#include "fit_entry.h"
#include "linalg.h"
#include "mat.h"

namespace zarnet::fit {

// Options of one PLS1 fit.
struct FitOpts {
  // Features kept per component (sparse PLS1); absent = all features.
  std::optional<std::uint64_t> keep;
  // X and y are already standardized: no centring or scaling (means 0,
  // scales 1, beta == coef, intercept 0). Weights still multiply each row of
  // X and entry of y by sqrt(normalized weight).
  bool pre_standardized = false;
  // Effective sample size must reach k + 1 (validate_weights_for_k), and a
  // pre-standardized fit that stops before k components is an error.
  bool strict = false;
  // Every product of the fit on the calling thread. Otherwise products run as
  // fixed blocks on the current pool once n*p*k >= 1,000,000. The choice
  // depends on the shape only, never on the thread count (the row-streaming
  // X'v of a wide row-major X adds its terms in another fixed order when
  // parallel, so there the flag may change the last bits).
  bool force_sequential = false;
};

// Validated observation weights of a fit.
struct NormalizedFitWeights {
  // n weights rescaled to sum n; absent when unweighted, also when every
  // rescaled weight lies strictly within 1e-12 of one.
  std::optional<VectorXd> weights;
  // Kish's effective sample size; exactly n when unweighted.
  double n_eff = 0.0;
};

// ---------------------------------------------------------------------------
// Argument checks, in their fixed order; the first failure is returned.

// y finite (NonFiniteInput), k >= 1 (InvalidArgument "k must be >= 1"),
// k <= n_features (KExceedsMax), then validate_keep when keep is present.
Result<void> check_fit_y_and_k(std::size_t n_features, VecView y, std::uint64_t k,
                               std::optional<std::uint64_t> keep);

// keep >= 1 and keep <= n_features (InvalidArgument).
Result<void> validate_keep(std::uint64_t keep, std::size_t n_features);

// Absent weights: unweighted, n_eff = n. Otherwise: length != n gives
// InvalidWeights "length_mismatch"; the first non-finite entry gives
// NonFiniteInput and the first negative one InvalidWeights "negative"
// (whichever index comes first); a zero sum gives "all_zero". Equal weights
// count as no weights.
Result<NormalizedFitWeights> validate_and_normalize_weights(std::optional<VecView> weights, std::size_t n);

// validate_and_normalize_weights, then n_eff must reach k + 1: with weights
// InvalidWeights "insufficient_effective_n", without InvalidArgument
// "insufficient n for k={}: need n >= k + 1 (got n={})". A non-finite n_eff
// fails the test.
Result<NormalizedFitWeights> validate_weights_for_k(std::optional<VecView> weights, std::size_t n,
                                                    std::uint64_t k);

// Row multipliers sqrt(w_i * n / sum(w)) of weights that passed the weight
// validation. Panics ("fit_row_scale: positive weight sum") on an empty
// vector or a zero sum.
VectorXd fit_row_scale(VecView weights);

// a_i * b_i; panics when the lengths differ.
VectorXd scale_col(VecView a, VecView b);

// Owned copy of x (n x p) with row i multiplied by s_i; panics when
// s.size() != n.
MatrixXd scale_rows(const MatView& x, VecView s);

// Parallelism of a fit's products: sequential when force_sequential, else
// parallel exactly when n*p*k >= 1,000,000 (saturating products).
linalg::Par fit_par(bool force_sequential, std::uint64_t n, std::uint64_t p, std::uint64_t k);

// ---------------------------------------------------------------------------
// Models.

// The component loop's raw result on the standardized, row-weighted scale.
struct PreparedFit {
  MatrixXd T;   // n x k_used scores t_a = Xs r_a (n x 0 on the Gram route)
  MatrixXd P;   // p x k_used loadings Xs't_a / (t_a't_a)
  MatrixXd W;   // p x k_used selected, unit-normalized weight vectors
  VectorXd Q;   // k_used y-loadings t_a'y / (t_a't_a)
  VectorXd coef;  // p standardized coefficients W (P'W)^-1 Q
  std::uint64_t k_used = 0;
};

// A fitted PLS1 model.
struct Pls1Model {
  MatrixXd T;   // n x k_used scores of the standardized, row-weighted X
  MatrixXd P;   // p x k_used loadings
  MatrixXd W;   // p x k_used weights
  VectorXd Q;   // k_used y-loadings
  VectorXd coef;   // p coefficients of the standardized problem
  VectorXd beta;   // p coefficients on the scale of the data
  double intercept = 0.0;  // on the scale of the data (0 when pre-standardized)
  std::uint64_t k_used = 0;
  bool pre_standardized = false;
  std::optional<VectorXd> weights;  // normalized weights (sum n) the fit used
  double n_eff = 0.0;
  std::optional<std::uint64_t> keep;
};

// ---------------------------------------------------------------------------
// Component-loop pieces shared with the resampling routes.

// r = w - R_{<a} (P_{<a}' w): the NIPALS weight of component a expressed in
// the undeflated X. R and P need at least a columns and w.size() rows; for
// a = 0, r is a copy of w. Sums run in index order from -0.0.
VectorXd rotation(const VectorXd& w, const MatrixXd& R, const MatrixXd& P, std::size_t a);

// Coefficients W_k (P_k' W_k)^-1 Q_k of the first k components by an LU
// solve; p zeros for k = 0. A singular P'W gives non-finite coefficients (no
// test). Panics when W, P have fewer than k columns or Q fewer than k entries.
VectorXd pls1_coef_at_k(const MatrixXd& W, const MatrixXd& P, const VectorXd& Q, std::size_t k,
                        linalg::Par par);

// alpha * x'v for an explicit x (the row-streaming product for wide row-major
// x, else the dense product). v needs x.rows entries.
VectorXd xs_t_mul(const MatView& x, VecView v, linalg::Par par, double alpha);

// The component loop over an explicit standardized, row-weighted x (n x p) and
// response y (n), with x_fro = ||x||_F. Always returns a fit, truncated
// (k_used < k) when a weight vector falls below the rounding floor or a score
// below 1e-14. keep, when present, must be in 1..p.
PreparedFit pls1_fit_prepared_fro(const MatView& x, VecView y, std::uint64_t k, std::optional<std::uint64_t> keep,
                                  double x_fro, bool force_sequential);

// Inputs of the component loop over the raw x with the standardization
// applied on the fly. Every view is borrowed for the call.
struct ImplicitFitInputs {
  MatView x;           // the raw X, x.rows x p
  VecView y;           // the prepared response, x.rows entries
  VecView means;       // p column means
  VecView scales;      // p column scales
  double x_fro = 0.0;  // ||Xs||_F over the rows in use
  double ratio = 0.0;  // max_j |m_j| / s_j
  // x.rows row multipliers; 0 marks a row not in use.
  std::optional<VecView> row_scale = std::nullopt;
  std::size_t n = 0;    // the row count used in the rounding floor
  std::uint64_t k = 0;  // components asked for
  // Features kept per component (sparse PLS1), in 1..p; absent = all.
  std::optional<std::uint64_t> keep = std::nullopt;
  bool force_sequential = false;
  // X'(D y) as the moment pass formed it (the bits of the product the loop
  // would use), when it did.
  std::optional<VectorXd> xt_y = std::nullopt;
};

// The component loop over in.x with the standardization applied on the fly.
// Nothing when centring could dominate the result (the selected norm of c fell
// below ((ratio + 1) * 2) * floor): the caller must then fit on an explicit
// standardized X. Panics when y, the moments or the row scale have another
// length than x asks for.
std::optional<PreparedFit> pls1_fit_implicit(ImplicitFitInputs in);

// ---------------------------------------------------------------------------
// The fit.

// One PLS1 / sparse PLS1 fit (opts.keep) on the calling thread and pool.
// Checks, in order: y length (DimensionMismatch), y / k / keep
// (check_fit_y_and_k), weights (strict: validate_weights_for_k); a
// non-finite X is reported as NonFiniteInput in place of a failed y, k, keep
// or weight check (only the length check comes first). Returns k_used <= k
// components; a strict pre-standardized fit with k_used < k is InvalidInput.
// Non-finite coefficients of the explicit route are NonFiniteInput when the
// matrix the loop used holds a non-finite entry, else (a singular P'W) the
// model carries them. The inputs are never modified.
Result<Pls1Model> pls1_fit_impl(const MatView& x, VecView y, std::uint64_t k, std::optional<VecView> weights,
                                const FitOpts& opts);

// Working-memory estimate of one fit: 40 * pad8(p) * k + 32 * pad8(p) bytes,
// saturating at 2^64 - 1.
std::uint64_t pls1_fit_bytes(std::uint64_t p, std::uint64_t k);

// Public entries: read ZARNET_NUM_THREADS and ZARNET_MEMORY_BUDGET, choose the
// pool, then run pls1_fit_impl there. spls1_fit uses `keep` in place of
// opts.keep.
Result<Pls1Model> pls1_fit(const MatView& x, VecView y, std::uint64_t k, std::optional<VecView> weights,
                           const FitOpts& opts);
Result<Pls1Model> spls1_fit(const MatView& x, VecView y, std::uint64_t k, std::uint64_t keep,
                            std::optional<VecView> weights, const FitOpts& opts);

}  // namespace zarnet::fit
