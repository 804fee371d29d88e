// Eigenvalues of a symmetric tridiagonal matrix by the root-free (Pal-Walker-
// Kahan) implicit QL / QR iteration, as LAPACK's dsterf computes them.
#pragma once

#include <cstddef>

namespace zarnet::kernels {

// Eigenvalues, ascending, of the symmetric tridiagonal matrix T of order n
// with diagonal d[0..n) and off-diagonal e[0..n-1) (T(i+1, i) = T(i, i+1) =
// e[i]).
//
// Shapes and ownership: the caller owns both arrays; d holds n entries and e
// holds n - 1 (e is not read when n <= 1 and may then be null). Nothing is
// allocated, and nothing is thrown.
//
// Result: true with the eigenvalues in d[0..n), ascending. e is destroyed
// (used as work space) in every case. False when the iteration did not
// converge: when one more QL / QR sweep would be needed after 30 n sweeps in
// all; d then holds unspecified values.
//
// T splits wherever e[i] = 0 or |e[i]| <= sqrt|d[i]| sqrt|d[i+1]| eps
// (eps = 2^-53) into unreduced blocks, each solved on its own. Non-finite entries: a block of
// order >= 2 that holds a NaN or an infinity gives false (the iteration could
// never converge on it); a block of order 1 keeps its entry as its value, so a
// NaN or infinity whose neighbours in e split it off comes back as a value.
// Such values take part in the final sort in a total order: -inf < finite <
// +inf < NaN, so NaN values come last.
bool tridiag_eigenvalues(std::ptrdiff_t n, double* d, double* e);

// The largest eigenvalue of the same T alone, by bisection on Sturm counts in
// the scheme of LAPACK's dstebz for one eigenvalue: O(n) work per step and
// about 55 steps for an eigenvalue of the size of ||T||, where all of them
// cost O(n^2). For callers that need nothing else of the spectrum.
//
// Shapes and ownership: d[0..n) and e[0..n-1) as above, n >= 1; neither is
// written (e is not read when n = 1). Nothing is allocated, and nothing is
// thrown. The counts run on T scaled by the power of two that brings its
// largest entry into [1/2, 1) (applied in two exact steps where that power
// is too large for a double, as for an all-subnormal T), so any finite
// entries do, and the bisection always ends.
//
// Result: false when an entry of d or e is NaN or infinite (*largest is then
// not written); otherwise true with *largest = the midpoint of an interval
// that holds the eigenvalue, as the signs of the pivots of s T - x I in double
// tell it (s the scaling), and whose width is at most max(2 pivmin, 2^-52
// max(|lo|, |hi|)), pivmin = 2^-1022 max(1, max (s e[i])^2), scaled back: about
// one unit in the last place beyond what those counts resolve, which is a few
// eps ||T||. Order 1 gives d[0] itself; an all-zero T gives +0.
bool tridiag_largest_eigenvalue(std::ptrdiff_t n, const double* d, const double* e, double* largest);

namespace detail {
// tridiag_eigenvalues with the limit on sweeps in all given instead of 30 n;
// exists so tests can reach the non-convergence result. max_sweeps >= 0.
bool tridiag_eigenvalues(std::ptrdiff_t n, double* d, double* e, std::ptrdiff_t max_sweeps);
}  // namespace detail

}  // namespace zarnet::kernels
