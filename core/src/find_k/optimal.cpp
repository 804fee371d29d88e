#include "find_k.h"

#include "fit_entry.h"

namespace zarnet::find_k {

Result<FindKOptimalOutput> find_k_optimal_impl(const MatView&, VecView, std::uint64_t, std::optional<std::uint64_t>,
                                               std::optional<VecView>, const FindKOptimalOptions&) {
  return Err(ZarnetError::internal("find_k_optimal is not built yet"));
}

Result<FindKOptimalOutput> pls1_find_k_optimal(const MatView& x, VecView y, std::uint64_t k_max,
                                               std::optional<VecView> weights, const FindKOptimalOptions& opts) {
  return fit::run_entry([&] { return find_k_optimal_impl(x, y, k_max, std::nullopt, weights, opts); });
}

Result<FindKOptimalOutput> spls1_find_k_optimal(const MatView& x, VecView y, std::uint64_t k_max,
                                                std::uint64_t keep, std::optional<VecView> weights,
                                                const FindKOptimalOptions& opts) {
  return fit::run_entry([&] { return find_k_optimal_impl(x, y, k_max, keep, weights, opts); });
}

}  // namespace zarnet::find_k
