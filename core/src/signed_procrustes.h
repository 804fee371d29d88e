// Signed-permutation Procrustes: the signed permutation of a source matrix's
// columns that best matches a target matrix of the same shape in the
// least-squares sense.
//
// For source S and target T (both p x k) it finds perm (a permutation of
// 0..k-1) and sign (each +1 or -1) minimising
//   sum_i || sign[i] * S[:, perm[i]] - T[:, i] ||^2,
// that is, target column i is matched by source column perm[i].
//
// Method: C = S' T (k x k, summed over rows in order, sequential). For a fixed
// perm the best signs are sign[i] = sign(C[perm[i], i]), and the residual is
// ||S||^2 + ||T||^2 - 2 * sum_i |C[perm[i], i]|, so the search maximises
// sum_i |C[perm[i], i]| (summed in i order). Every permutation is visited with
// std::next_permutation from the identity, and only a strictly larger sum
// replaces the best one: among ties the lexicographically first permutation
// wins, and a NaN sum never wins (NaN input keeps the identity). sign[i] is
// -1 when C[perm[i], i] < 0 and +1 otherwise (so +1 at 0 and at NaN).
// Work: k! * k on the k x k matrix, plus the p x k x k product.
//
// Errors, in order: shapes differ; a non-finite entry (only when the scan is
// on; source scanned before target); more than kMaxColumns columns.
#pragma once

#include <cstddef>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "mat.h"

namespace zarnet::linalg {

inline constexpr std::size_t kProcrustesMaxColumns = 7;

struct SignedProcrustesError {
  enum class Kind {
    ShapeMismatch,   // "source is {}x{} but target is {}x{}"
    NonFinite,       // "non-finite entry in source" / "... in target"
    TooManyColumns,  // "{} columns exceed the limit of 7"
  };
  Kind kind = Kind::ShapeMismatch;
  std::string description;
};

struct SignedProcrustes {
  std::vector<std::size_t> perm;  // perm[i]: source column aligned to target column i
  std::vector<int> sign;          // +1 or -1 per target column
  double residual = 0.0;          // sum_i ||sign[i] S[:, perm[i]] - T[:, i]||^2, rows in order
};

// Owns its output; borrows the views for the call only. Never panics.
tl::expected<SignedProcrustes, SignedProcrustesError> signed_procrustes(const MatView& source,
                                                                        const MatView& target,
                                                                        bool scan_non_finite);

}  // namespace zarnet::linalg
