/*
 * Argument checks for the choice-of-k entries, each returning its first failing error: check_keep
 * turns keep into an optional (none when keep equals p), check_shape_and_k_max tests the length of
 * y and then the range of k_max, and check_finite scans X and then y.
 */
#include "find_k/entry_checks.h"

#include "format.h"

namespace zarnet::find_k {

Result<std::optional<std::uint64_t>> check_keep(std::uint64_t keep, std::uint64_t p) {
  if (keep == 0) return Err(ZarnetError::invalid_argument("keep must be >= 1 (keep=0 would produce an empty component)"));
  // keep = p + 1 fails here, while keep = p passes on to the dense case below.
  if (keep > p) {
    return Err(ZarnetError::invalid_argument("keep=" + fmt::num(keep) + " exceeds n_features=" + fmt::num(p)));
  }
  // keep = p keeps every column: the dense search, bit for bit.
  if (keep == p) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{keep};
}

Result<void> check_shape_and_k_max(const MatView& x, VecView y, std::uint64_t k_max) {
  if (y.size() != x.rows) return Err(ZarnetError::dimension_mismatch(x.rows, x.cols, y.size()));
  if (k_max == 0) return Err(ZarnetError::invalid_argument("k_max must be >= 1"));
  if (k_max > x.cols) return Err(ZarnetError::k_exceeds_max(k_max, x.cols));
  return {};
}

Result<void> check_finite(const MatView& x, VecView y) {
  if (!all_finite(x)) return Err(ZarnetError::non_finite_input());
  // Reached only when every entry of X is finite.
  if (!all_finite(y)) return Err(ZarnetError::non_finite_input());
  return {};
}

}  // namespace zarnet::find_k
