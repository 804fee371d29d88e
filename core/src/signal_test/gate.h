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
//           renormalized weights, 8 n; then, while the largest
//           eigenvalue is taken, what linalg::self_adjoint_largest_eigenvalue
//           holds beside G (G itself is read in place): under the avx2_fma
//           kernel set its work matrix, n rounded up to a multiple of 4 by n
//           doubles, and a 32-column panel, about 8 n^2 bytes (peak about
//           16 n^2 bytes: 64 MB at n = 2,000); under the baseline set Eigen's
//           solver's work matrix, 8 n^2 bytes, the same peak.
//   p < n:  the standardized X, 8 n p bytes, then its p x p Gram matrix and
//           the eigenvalue routine's work matrix, about 16 p^2 bytes.
double standardized_stable_rank(const MatView& x, std::optional<VecView> weights);

}  // namespace zarnet::signal_test
