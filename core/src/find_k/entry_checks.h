// Checks shared by the choice-of-k operations, in the order they run.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "error.h"
#include "fit_entry.h"
#include "mat.h"

namespace zarnet::find_k {

// The sparse forms' keep: 0 gives InvalidArgument "keep must be >= 1
// (keep=0 would produce an empty component)"; keep > p gives "keep={}
// exceeds n_features={}". keep = p is the dense search (none).
Result<std::optional<std::uint64_t>> check_keep(std::uint64_t keep, std::uint64_t p);

// A public entry of the choice-of-k operations: `body(keep)` (a callable
// returning Result<T>) behind fit::run_entry. The dense form passes no keep;
// the sparse form passes the one check_keep(*keep, p) returns, and its error
// comes before anything else the operation checks.
template <class Body>
auto run_find_k_entry(std::optional<std::uint64_t> keep, std::uint64_t p, Body&& body)
    -> std::invoke_result_t<Body&, std::optional<std::uint64_t>> {
  using R = std::invoke_result_t<Body&, std::optional<std::uint64_t>>;
  return fit::run_entry([&]() -> R {
    if (!keep) return body(std::nullopt);
    ZARNET_TRY(const std::optional<std::uint64_t> k, check_keep(*keep, p));
    return body(k);
  });
}

// Rows of X against the length of y (DimensionMismatch), then k_max = 0
// (InvalidArgument "k_max must be >= 1"), then k_max > p (KExceedsMax).
Result<void> check_shape_and_k_max(const MatView& x, VecView y, std::uint64_t k_max);

// X, then y: NonFiniteInput on a NaN or infinite entry.
Result<void> check_finite(const MatView& x, VecView y);

}  // namespace zarnet::find_k
