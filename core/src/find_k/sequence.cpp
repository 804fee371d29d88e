#include "find_k.h"

#include "fit_entry.h"

namespace zarnet::find_k {

Result<FindKSequenceOutput> find_k_sequence_impl(const MatView&, VecView, std::uint64_t, std::optional<std::uint64_t>,
                                               std::optional<VecView>, const FindKSequenceOptions&) {
  return Err(ZarnetError::internal("find_k_sequence is not built yet"));
}

Result<FindKSequenceOutput> pls1_find_k_sequence(const MatView& x, VecView y, std::uint64_t k_max,
                                               std::optional<VecView> weights, const FindKSequenceOptions& opts) {
  return fit::run_entry([&] { return find_k_sequence_impl(x, y, k_max, std::nullopt, weights, opts); });
}

Result<FindKSequenceOutput> spls1_find_k_sequence(const MatView& x, VecView y, std::uint64_t k_max,
                                                std::uint64_t keep, std::optional<VecView> weights,
                                                const FindKSequenceOptions& opts) {
  return fit::run_entry([&] { return find_k_sequence_impl(x, y, k_max, keep, weights, opts); });
}

}  // namespace zarnet::find_k
