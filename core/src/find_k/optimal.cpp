// The optimal mode of the choice of k: k by cross-validation or BIC, with an
// optional diagnostic of sequential per-component tests up to the chosen k.
#include <utility>

#include "find_k.h"
#include "find_k/cv_scoring.h"
#include "find_k/entry_checks.h"
#include "find_k/rules.h"
#include "fit.h"
#include "fit_entry.h"
#include "rng.h"
#include "sequential.h"

namespace zarnet::find_k {

using sequential::SequenceMethod;
using signal_test::MethodTag;

namespace {

// The diagnostic's method: auto and score are refused, and raw_perm needs
// more rows than its fixed fold count.
Result<void> check_diagnostic(std::optional<MethodTag> diagnostic, std::uint64_t n) {
  // No diagnostic requested: nothing to check.
  if (!diagnostic) return {};
  switch (*diagnostic) {
    case MethodTag::Auto:
      return Err(ZarnetError::invalid_argument("diagnostic does not accept 'auto'"));
    case MethodTag::Score:
      return Err(ZarnetError::invalid_argument("score has no sequential variant"));
    case MethodTag::RawPerm:
      return sequential::check_raw_perm_rows("diagnostic", n);
    case MethodTag::SplitNb:
    case MethodTag::SplitExact:
    case MethodTag::E:
      return {};
  }
  // Reached only by a tag value outside the enumerators handled above.
  return Err(ZarnetError::internal("unknown diagnostic code"));
}

// The diagnostic's method in the sequence's own codes.
void map_diagnostic(MethodTag tag, const FindKOptimalOptions& opts, sequential::SequenceOptions& so) {
  const std::optional<SequenceMethod> m = sequential::sequence_method_of(tag);
  // check_diagnostic has already refused Auto and Score, so every tag reaching here maps to a
  // concrete sequence method.
  ZARNET_ASSERT(m && *m != SequenceMethod::Auto, "map_diagnostic: refused methods reach no sequence");
  sequential::set_requested_method(so, *m, opts.n_perm, opts.n_splits, opts.force);
}

}  // namespace

Result<FindKOptimalOutput> find_k_optimal_impl(const MatView& x, VecView y, std::uint64_t k_max,
                                               std::optional<std::uint64_t> keep, std::optional<VecView> weights,
                                               const FindKOptimalOptions& opts) {
  const std::size_t n = x.rows;
  ZARNET_TRY_VOID(check_shape_and_k_max(x, y, k_max));
  // Runs before the finiteness check, so a refused diagnostic is reported even on data with NaN
  // entries.
  ZARNET_TRY_VOID(check_diagnostic(opts.diagnostic, n));
  ZARNET_TRY_VOID(check_finite(x, y));
  ZARNET_TRY(const fit::NormalizedFitWeights nw, fit::validate_weights_for_k(weights, n, k_max));
  ZARNET_TRY(rng::ResolvedSeed root, rng::resolve_seed(opts.seed));
  // The normalized weights, not the caller's, feed the selector and the diagnostic below.
  const std::optional<VecView> w = opt_view(nw.weights);

  FindKOptimalOutput out;
  // The selector's name is looked up by its enumerator's value.
  out.selector = kSelectorNames[static_cast<std::size_t>(opts.selector)];
  if (opts.selector == Selector::Bic) {
    BicArgs args;
    args.x = x;
    args.y = y;
    args.k_max = k_max;
    args.weights = w;
    args.keep = keep;
    // Only the BIC selector takes the effective sample size.
    args.n_eff = nw.n_eff;
    ZARNET_TRY(BicSelection sel, select_bic(args));
    out.k_star = sel.k_star;
    out.bic_scores = std::move(sel.bic_scores);
  } else {
    SelectCvArgs args;
    args.x = x;
    args.y = y;
    args.k_max = k_max;
    args.n_folds = opts.n_folds;
    // R2Se selects by the one-standard-error rule; any other non-BIC selector takes the largest
    // mean R^2.
    args.one_se = opts.selector == Selector::R2Se;
    args.weights = w;
    args.keep = keep;
    // Consumes root.rng for the single fold shuffle only when the check fit finds a component.
    ZARNET_TRY(CvSelection sel, select_cv(args, root.rng));
    out.k_star = sel.k_star;
    out.cv_scores = std::move(sel.cv_scores);
    out.cv_scores_se = std::move(sel.cv_scores_se);
  }

  if (opts.diagnostic) {
    const MethodTag tag = *opts.diagnostic;
    if (out.k_star == 0) {
      // Nothing to test; the record still names the method the diagnostic
      // would have run, so split_nb consults its gate.
      out.pvalues = std::vector<double>{};
      if (tag == MethodTag::SplitNb) {
        const signal_test::SplitNbResolution r = signal_test::resolve_split_nb(x, w, opts.force, nw.n_eff);
        // resolve_split_nb may reroute, and the reported name follows that reroute rather than the
        // requested tag.
        out.diagnostic = r.reroute ? "split_exact" : "split_nb";
        out.stable_rank = r.stable_rank;
      } else {
        out.diagnostic = signal_test::method_name(tag);
      }
    } else {
      sequential::SequenceOptions so;
      // The draw after the selection's: after the one fold shuffle of the
      // cross-validation, the first draw under BIC.
      so.seed = root.rng.next_u64();
      so.keep = keep;
      map_diagnostic(tag, opts, so);
      // The significance level and test_all are fixed here rather than taken from opts.
      so.alpha = 0.05;
      so.test_all = true;
      so.pre_standardized = opts.pre_standardized;
      so.verbose = opts.verbose;
      ZARNET_TRY(sequential::SequenceOutput seq,
                 sequential::run_incremental_sequence(x, y, out.k_star, w, so, nw.n_eff));
      out.pvalues = std::move(seq.pvalues);
      out.diagnostic = std::move(seq.test_method);
      out.stable_rank = seq.stable_rank;
    }
  }
  // The resolved root seed is reported under both selectors, so the run can be repeated with it.
  out.seed = root.seed;
  out.n_eff = nw.n_eff;
  return out;
}

Result<FindKOptimalOutput> pls1_find_k_optimal(const MatView& x, VecView y, std::uint64_t k_max,
                                               std::optional<VecView> weights, const FindKOptimalOptions& opts) {
  // Dense form: keep is none, so check_keep never runs and body receives none.
  return run_find_k_entry(std::nullopt, x.cols, [&](std::optional<std::uint64_t> k) {
    return find_k_optimal_impl(x, y, k_max, k, weights, opts);
  });
}

Result<FindKOptimalOutput> spls1_find_k_optimal(const MatView& x, VecView y, std::uint64_t k_max,
                                                std::uint64_t keep, std::optional<VecView> weights,
                                                const FindKOptimalOptions& opts) {
  // Sparse form: check_keep's error comes before every other check, and keep equal to p reaches
  // the body as none, the dense search.
  return run_find_k_entry(keep, x.cols, [&](std::optional<std::uint64_t> k) {
    return find_k_optimal_impl(x, y, k_max, k, weights, opts);
  });
}

}  // namespace zarnet::find_k
