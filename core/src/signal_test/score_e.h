// The two confirmatory methods without a resampling loop.
//
// Score test: S = ||Xw'yw||^2 on the standardized, row-weighted data against
// its null law, a weighted sum of one-degree chi-squares whose weights are
// the eigenvalues of the Gram matrix, approximated by Satterthwaite's scaled
// chi-square (scale c = sum(l^2) / sum(l), nu = sum(l)^2 / sum(l^2) degrees
// of freedom). It draws nothing from a generator.
//
// e test: one PLS1 fit on a random training half; the Gaussian likelihood of
// the test half under that fit against the test half's own mean gives an
// e-value e, with p = min(1, 1 / max(e, 1)). It draws exactly one full
// shuffle of the n rows straight from the caller's generator.
//
// Both run on the caller's thread; their products use the fixed block rule
// of core/src/par.h on the current pool, so results do not depend on the
// thread count. The eigendecomposition runs on the calling thread.
#pragma once

#include "error.h"
#include "mat.h"
#include "rng.h"
#include "signal_test.h"
#include "signal_test/methods.h"

namespace zarnet::signal_test {

// Upper regularized incomplete gamma function Q(a, x) = Gamma(a, x) / Gamma(a)
// for a > 0, x > 0: the series for P = 1 - Q when x < a + 1, else the
// continued fraction (modified Lentz); at most 199 steps each, stopping at a
// relative change of 1e-14. The operation order is fixed, so an argument
// gives the same bits everywhere. No domain checks: x <= 0 or a non-finite
// argument give whatever the arithmetic gives (NaN or a value outside
// [0, 1]); callers handle those cases before calling.
double upper_gamma_q(double a, double x);

// Eigenvalues of the symmetric matrix s (only its lower triangle is read),
// ascending. When the decomposition does not converge, or yields a
// non-finite eigenvalue (a non-finite or overflowing s), a zero column of the
// same length. Panics when s is not square.
VectorXd eigenvalues_symmetric(const MatView& s);

// Score test of data.x (n x p) against data.y (n). Reads x, y, weights
// (normalized, mean one, or none) and pre_standardized: X and y are then used
// as given (only the row weighting is applied); otherwise both are
// standardized with the weighted moments. k and keep are not read.
// Result: pvalue = the upper tail of the scaled chi-square at S, statistic S,
// no rho_hat. pvalue is 1 when S is 0 or not finite, when the eigenvalues sum
// to less than 1e-15 in magnitude or their squares to less than 1e-30
// (absolute thresholds: pre-standardized data on a tiny scale get p = 1), and
// when the eigendecomposition fails.
// Error (only when X is standardized here): NonFiniteInput when the
// standardized, row-weighted X holds a NaN or infinite entry (a column whose
// centring overflows). Shapes are the driver's to check (a mismatch panics).
// Memory: the standardized copy of X (8 n p bytes) and the Gram of the
// smaller side with the eigensolver's two working copies of it (24 min(n,
// p)^2 bytes in all); nothing is resampled, so the memory budget does not
// size them. std::bad_alloc when they cannot be allocated.
Result<MethodResult> run_score(const MethodData& data);

// e test of data.x (n x p) against data.y with data.k components (and
// data.keep for sparse PLS1; pre_standardized is not read: each split is
// standardized on its training half). Steps, in order:
//   1. split_sizes(n, k): its "too small" InvalidArgument before any draw
//   2. one split = resample::one_split(n, n_train, g), drawn straight from g
//      (one full shuffle of the n rows, no child seed)
//   3. prepare_split; a non-finite half is NonFiniteInput
//   4. the training response standardized with its (training-weighted)
//      moments, the test response with the same mean and scale; both times
//      the square roots of their half's weights
//   5. PLS1 fit on the training half (pre-standardized, not strict): its
//      errors unchanged
//   6. var_a = RSS_train / n_train and var_0 = the test half's own variance
//      about its mean, each floored at 1e-30 (NaN counts as below);
//      log e = Gaussian log likelihood of the test half under the fit (at
//      var_a) minus that under its own mean (at var_0).
// Result: statistic log e, pvalue min(1, 1 / max(e, 1)); a NaN or infinite
// log e gives pvalue 1. No rho_hat.
Result<MethodResult> run_e(const MethodData& data, rng::Rng& g);

}  // namespace zarnet::signal_test
