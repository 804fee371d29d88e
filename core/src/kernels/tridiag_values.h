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

namespace detail {
// tridiag_eigenvalues with the limit on sweeps in all given instead of 30 n;
// exists so tests can reach the non-convergence result. max_sweeps >= 0.
bool tridiag_eigenvalues(std::ptrdiff_t n, double* d, double* e, std::ptrdiff_t max_sweeps);
}  // namespace detail

}  // namespace zarnet::kernels
