// The split_nb gate's stable rank of the weighted column standardization of X
// (resolve_split_nb and split_nb_gate are declared in signal_test.h).
#pragma once

#include <optional>

#include "mat.h"

namespace zarnet::signal_test {

// ||Z||_F^2 / ||Z||_2^2 of Z = the weighted standardization of x (weights
// renormalized to mean one, no row multipliers). p < n: Z is formed and its
// stable rank taken through the p x p Gram matrix. p >= n: the n x n Gram
// matrix G = sum_b Z_b Z_b' is accumulated over column blocks of
// stream_block_width(n) columns (each block standardized on its own), then
// trace(G) / lambda_max(G). The standardization runs in column chunks and
// the Gram in row strips on the current pool; neither changes a bit with
// the thread count.
//
// Memory, none of it charged to ZARNET_MEMORY_BUDGET (the gate runs once per
// call, before any resampling, and holds nothing that grows with the
// resampling counts), with w = stream_block_width(n):
//   p >= n: the Gram matrix G, 8 n^2 bytes; one standardized column block,
//           8 n w bytes (about 2 MiB), reused by every block, and the
//           renormalized weights, 8 n; then, while the
//           eigenvalues are taken, what linalg::self_adjoint_eigenvalues
//           holds beside G: with the current solver its own copy of G and the
//           solver's working matrix, 16 n^2 bytes. Peak about 24 n^2 bytes:
//           96 MB at n = 2,000, 384 MB at n = 4,000.
//   p < n:  the standardized X, 8 n p bytes, then its p x p Gram matrix and
//           the eigenvalue routine's two p x p matrices, 24 p^2 bytes.
double standardized_stable_rank(const MatView& x, std::optional<VecView> weights);

}  // namespace zarnet::signal_test
