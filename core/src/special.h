// Special functions behind the analytic p-values: the regularized incomplete
// beta function (tails of Student's t) and the log-gamma function.
//
// Both are pure, allocation-free and stateless (safe to call from any number
// of threads at once). Their constants and the order of every floating-point
// operation are fixed, so a given argument gives the same bits everywhere.
// Neither reports errors: arguments outside the domain give the IEEE result
// of the arithmetic (NaN or infinity), and callers test what they build.
#pragma once

namespace zarnet::linalg {

// ln Gamma(x) by the Lanczos approximation (g = 7, 9 coefficients), relative
// error about 1e-15 for x >= 0.5. Below 0.5 the reflection
// ln(pi / sin(pi x)) - ln Gamma(1 - x) is used; where sin(pi x) < 0 (some
// negative x) that gives NaN, not ln|Gamma(x)|. NaN gives NaN.
double lanczos_lgamma(double x);

// The regularized incomplete beta function I_x(a, b) for a > 0, b > 0, by a
// continued fraction (modified Lentz, at most 200 steps; the last iterate is
// used when the fraction has not settled). x <= 0 gives 0, x >= 1 gives 1,
// NaN x gives NaN.
double betainc(double a, double b, double x);

}  // namespace zarnet::linalg
