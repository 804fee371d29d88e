// Checks shared by the choice-of-k operations, in the order they run.
#pragma once

#include <cstdint>
#include <optional>

#include "error.h"
#include "mat.h"

namespace zarnet::find_k {

// The sparse forms' keep: 0 gives InvalidArgument "keep must be >= 1
// (keep=0 would produce an empty component)"; keep > p gives "keep={}
// exceeds n_features={}". keep = p is the dense search (none).
Result<std::optional<std::uint64_t>> check_keep(std::uint64_t keep, std::uint64_t p);

// Rows of X against the length of y (DimensionMismatch), then k_max = 0
// (InvalidArgument "k_max must be >= 1"), then k_max > p (KExceedsMax).
Result<void> check_shape_and_k_max(const MatView& x, VecView y, std::uint64_t k_max);

// X, then y: NonFiniteInput on a NaN or infinite entry.
Result<void> check_finite(const MatView& x, VecView y);

}  // namespace zarnet::find_k
