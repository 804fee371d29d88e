// Permutation alpha columns: the n-space coefficients (alpha) of a
// one-component PLS1 fit for many response columns at once, from the n x n
// Gram matrix G = X X' of centred, standardized predictors and their count p
// alone. The standardized coefficients of column j are X' alpha_j, which the
// caller forms. Nothing here is random.
//
// G is validated as a possible Gram matrix of centred columns whose sums of
// squares are at most n, with tolerances from the rounding of such a matrix;
// then each standardized response column runs the certified n-space kernel.
// A column the kernel cannot certify is reported unresolved (NaN alpha), never
// recomputed and never an error.
//
// Threads: the checks run once on the calling thread; the column loop is a
// parallel loop on the current arena, each column writing only its own slots,
// so results do not depend on the thread count. Memory: nothing here is
// sized by the memory budget. Held for the whole call: the kernel's copy of G
// (8 n^2 bytes) and the alpha output (8 n q bytes); the column loop adds
// O(n) doubles plus the kernel's workspace per column in flight.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "dual_route.h"
#include "error.h"
#include "mat.h"

namespace zarnet::perm_alpha {

// The result, every part owned.
struct PermAlphaOutput {
  MatrixXd alpha;                    // n x q; zeros for a zero response; NaN column when unresolved
  std::vector<std::uint64_t> k_used;  // q; 0 for a zero response and an unresolved column
  std::vector<bool> resolved;         // q
  std::uint64_t k = 0;                // the requested k (1)
  std::uint64_t n_features = 0;
};

// One column: (alpha of n entries, k_used), or nothing when the kernel failed.
std::optional<std::pair<VectorXd, std::uint64_t>> alpha_column(const dual_route::multi_k::NspaceGram& gram,
                                                               const MatView& y, std::size_t j, std::uint64_t k);

// The body on the calling thread and pool. Errors, the first failure wins
// (eps = 2^-52, p = n_features as a double, s_i = sqrt(G_ii); doubles in the
// messages of 8-12 by fmt::num_exp, indices plain):
//   1. k = 0: InvalidArgument "k must be >= 1"; k >= 2: InvalidArgument
//      "pls1_perm_alpha supports k = 1 only, got k = {k}";
//   2. n_features = 0: InvalidArgument "n_features must be >= 1";
//   3. n_features > 2^53: InvalidArgument "n_features must be <= 9007199254740992, got {}";
//   4. G not square: ShapeMismatch "gram must be square, got {r} x {c}";
//   5. Y rows != n: ShapeMismatch "Y has {} rows, gram is {n} x {n}";
//   6. n <= 1: KExceedsMax (1, 0);
//   7. a non-finite G, then Y: NonFiniteInput;
//   8. a negative diagonal entry (i ascending): InvalidInput;
//   9. symmetry, t = ((1 + p) 8) eps, pairs i < j (i, then j ascending):
//      |G_ji - G_ij| > s_j t s_i: InvalidInput;
//  10. Cauchy-Schwarz, u = 1 + t, same order: u s_j s_i < |G_ji| or not
//      finite: InvalidInput;
//  11. trace above n p (1 + 4 eps (2n + p + 6)): InvalidInput;
//  12. a row sum (j in order from -0.0) above s_i 4 eps (2n + p + 2 + 1e6 n) n sqrt(p)
//      in magnitude: InvalidInput.
// An all-zero G returns zeros, k_used 0 and resolved true without reading Y.
Result<PermAlphaOutput> perm_alpha_impl(const MatView& gram, const MatView& y, std::uint64_t k,
                                        std::uint64_t n_features);

// The public operation: the entry sequence (thread and memory variables, the
// pool), then the body.
Result<PermAlphaOutput> pls1_perm_alpha(const MatView& gram, const MatView& y, std::uint64_t k,
                                        std::uint64_t n_features);

}  // namespace zarnet::perm_alpha
