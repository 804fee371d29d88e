// The sequence mode of the choice of k: k is the number of components the
// sequential per-component tests reject at level alpha.
#include <utility>

#include "find_k.h"
#include "find_k/entry_checks.h"
#include "fit.h"
#include "fit_entry.h"
#include "sequential.h"

namespace zarnet::find_k {

using sequential::SequenceMethod;
using signal_test::MethodTag;

namespace {

// The requested test method in the sequence's own codes. Fills method,
// force and settings.
Result<void> map_sequence_method(const FindKSequenceOptions& opts, sequential::SequenceOptions& so) {
  if (opts.test_method == MethodTag::Score) {
    return Err(ZarnetError::invalid_argument("test_method='score' has no sequential variant"));
  }
  // For Auto, the n_perm and n_splits counts are checked here, before any method is resolved, and
  // force is refused.
  if (opts.test_method == MethodTag::Auto) {
    ZARNET_TRY_VOID(signal_test::check_split_exact_counts(true, opts.n_perm, opts.n_splits));
    if (opts.force) {
      return Err(ZarnetError::invalid_argument("force applies to test_method='split_nb' only, not 'auto'"));
    }
  }
  const std::optional<SequenceMethod> m = sequential::sequence_method_of(opts.test_method);
  // A tag that is neither Score nor mappable to a sequence code is reported as an internal error,
  // not as bad input.
  if (!m) return Err(ZarnetError::internal("unknown test method code"));
  sequential::set_requested_method(so, *m, opts.n_perm, opts.n_splits, opts.force);
  return {};
}

}  // namespace

// The checks run in order: shape and k_max, then finiteness, then weights. The first failure is
// returned, so a later check never runs on input an earlier one rejected. The weights must give an
// effective size that reaches k_max.
Result<FindKSequenceOutput> find_k_sequence_impl(const MatView& x, VecView y, std::uint64_t k_max,
                                                 std::optional<std::uint64_t> keep, std::optional<VecView> weights,
                                                 const FindKSequenceOptions& opts) {
  const std::size_t n = x.rows;
  ZARNET_TRY_VOID(check_shape_and_k_max(x, y, k_max));
  ZARNET_TRY_VOID(check_finite(x, y));
  ZARNET_TRY(const fit::NormalizedFitWeights nw, fit::validate_weights_for_k(weights, n, k_max));

  sequential::SequenceOptions so;
  // The seed goes in as given. The output reports seq.seed, the value the sequence settled on.
  so.seed = opts.seed;  // the sequence resolves it
  so.keep = keep;
  // Mapping the method fills its fields of so. A method error returns here, before the sequence
  // runs.
  ZARNET_TRY_VOID(map_sequence_method(opts, so));
  so.alpha = opts.alpha;
  so.test_all = false;
  so.pre_standardized = opts.pre_standardized;
  so.verbose = opts.verbose;

  // Normalization leaves nw.weights empty when every weight is equal, so such a call runs
  // unweighted with n_eff = n.
  const std::optional<VecView> w = opt_view(nw.weights);
  ZARNET_TRY(sequential::SequenceOutput seq, sequential::run_incremental_sequence(x, y, k_max, w, so, nw.n_eff));

  FindKSequenceOutput out;
  // When the sequence reports no k_star, the output gives 0.
  out.k_star = seq.k_star.value_or(0);
  out.pvalues = std::move(seq.pvalues);
  out.test_method = std::move(seq.test_method);
  out.alpha = opts.alpha;
  out.seed = seq.seed;
  out.n_eff = nw.n_eff;
  out.stable_rank = seq.stable_rank;
  return out;
}

Result<FindKSequenceOutput> pls1_find_k_sequence(const MatView& x, VecView y, std::uint64_t k_max,
                                                 std::optional<VecView> weights, const FindKSequenceOptions& opts) {
  // The impl receives the keep that run_find_k_entry hands to the callback, which here starts from
  // nullopt.
  return run_find_k_entry(std::nullopt, x.cols, [&](std::optional<std::uint64_t> k) {
    return find_k_sequence_impl(x, y, k_max, k, weights, opts);
  });
}

Result<FindKSequenceOutput> spls1_find_k_sequence(const MatView& x, VecView y, std::uint64_t k_max,
                                                  std::uint64_t keep, std::optional<VecView> weights,
                                                  const FindKSequenceOptions& opts) {
  // This sparse entry differs from the dense one only in the keep it gives run_find_k_entry.
  return run_find_k_entry(keep, x.cols, [&](std::optional<std::uint64_t> k) {
    return find_k_sequence_impl(x, y, k_max, k, weights, opts);
  });
}

}  // namespace zarnet::find_k
