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
// Both run on the caller's thread; the score test's standardization runs in
// fixed column chunks and their products use the fixed block rule of
// core/src/par.h on the current pool, so results do not depend on the
// thread count. The eigendecomposition runs on the calling thread. The run
// operations, run_score and run_e, are declared in methods.h.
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

}  // namespace zarnet::signal_test
