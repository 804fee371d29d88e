// The PLS1 confirmatory test's driver: checks, method resolution, seed,
// dispatch to the method, the optional interval, and the result.
#include <string>
#include <utility>

#include "fit.h"
#include "fit_entry.h"
#include "linalg.h"
#include "format.h"
#include "rng.h"
#include "signal_test.h"
#include "signal_test/methods.h"
#include "signal_test/split_exact.h"
#include "subsample.h"

namespace zarnet::signal_test {

// Turns an Auto or SplitNb request into the method that will run, with the stable rank whenever
// the gate computed one; every other method passes through unchanged with no stable rank.
ResolvedMethod resolve_request(const MatView& x, std::optional<VecView> weights, bool small_k,
                               const TestMethod& m, double n_eff) {
  if (m.tag == MethodTag::Auto) {
    const AutoResolution a = resolve_auto(x, weights, small_k, n_eff);
    // The split_nb chosen by Auto is built unforced. Auto carries the request's n_splits into
    // either choice, and its n_perm into split_exact.
    if (a.method == MethodTag::SplitNb) return {TestMethod::split_nb(m.n_splits, false), a.stable_rank};
    return {TestMethod::split_exact(m.n_perm, m.n_splits), a.stable_rank};
  }
  if (m.tag == MethodTag::SplitNb) {
    const SplitNbResolution r = resolve_split_nb(x, weights, m.force, n_eff);
    // A rerouted split_nb runs split_exact with kReroutedNPerm permutations and keeps the
    // requested n_splits.
    if (r.reroute) return {TestMethod::split_exact(kReroutedNPerm, m.n_splits), r.stable_rank};
    return {m, r.stable_rank};
  }
  return {m, std::nullopt};
}

ResolvedMethod resolve_method(const MatView& x, std::optional<VecView> weights, std::uint64_t k,
                              std::optional<std::uint64_t> keep, const TestMethod& m, double n_eff) {
  // small_k holds only for k = 1 without keep; resolve_auto uses it to send very wide X straight
  // to split_exact.
  return resolve_request(x, weights, k == 1 && !keep, m, n_eff);
}

// With check_perm false only n_splits is tested, so n_perm = 0 passes.
Result<void> check_split_exact_counts(bool check_perm, std::uint64_t n_perm, std::uint64_t n_splits) {
  if (n_splits < 2) return Err(ZarnetError::invalid_argument("n_splits must be ≥ 2, got " + fmt::num(n_splits)));
  if (check_perm && n_perm == 0) {
    return Err(ZarnetError::invalid_argument("n_perm must be ≥ 1, got " + fmt::num(n_perm)));
  }
  return {};
}

namespace {

// The requested method's settings against n.
Result<void> check_method_settings(const TestMethod& m, std::uint64_t n) {
  switch (m.tag) {
    case MethodTag::RawPerm:
      if (m.n_folds < 2) return Err(ZarnetError::invalid_argument("n_folds must be ≥ 2, got " + fmt::num(m.n_folds)));
      if (!folds_fit_rows(m.n_folds, n)) {
        return Err(ZarnetError::invalid_argument(
            "n_folds must be < n (got n_folds=" + fmt::num(m.n_folds) + ", n=" + fmt::num(n) +
            "): n_folds >= n is leave-one-out (n_folds > n leaves empty folds plus one-row folds, which is still "
            "leave-one-out), where every validation fold is a single row with zero spread, so the pooled CV R² is "
            "undefined"));
      }
      if (m.n_perm == 0) return Err(ZarnetError::invalid_argument("n_perm must be ≥ 1, got " + fmt::num(m.n_perm)));
      return {};
    case MethodTag::SplitNb:
      if (m.n_splits < 2) {
        return Err(ZarnetError::invalid_argument("n_splits must be ≥ 2, got " + fmt::num(m.n_splits)));
      }
      return {};
    case MethodTag::SplitExact:
    // Auto is held to split_exact's rules (n_splits >= 2 and n_perm >= 1) whichever method it
    // later resolves to.
    case MethodTag::Auto:
      return check_split_exact_counts(true, m.n_perm, m.n_splits);
    case MethodTag::Score:
    case MethodTag::E:
      return {};
  }
  // Reached only for a tag value outside the enumeration.
  return {};
}

// What the checks hand on: the normalized weights with n_eff, and the
// validated interval settings when the options ask for the interval.
struct Checked {
  fit::NormalizedFitWeights weights;
  std::optional<subsample::SubsampleOpts> ci;
};

Result<Checked> check_inputs(const ConfirmatoryInput& in, const ConfirmatoryTestOptions& o) {
  const MatView& x = in.x;
  const std::uint64_t n = x.rows, p = x.cols;
  // The length check comes before the finiteness scan, so the scan only reads y of the matching
  // length.
  if (in.y.size() != x.rows) return Err(ZarnetError::dimension_mismatch(n, p, in.y.size()));
  if (!linalg::all_finite_par(x, linalg::Par::Parallel) || !all_finite(in.y))
    return Err(ZarnetError::non_finite_input());
  // The method settings are checked before k, so a bad setting is reported even when k is also out
  // of range.
  if (auto r = check_method_settings(o.test_method, n); !r) return Err(std::move(r).error());
  if (in.k == 0) return Err(ZarnetError::invalid_argument("k must be >= 1"));
  // k above the column count is rejected, for example k = 5 with p = 3.
  if (in.k > p) return Err(ZarnetError::k_exceeds_max(in.k, p));
  Checked out;
  // The weights are validated against k, and the result carries the n_eff that the gate and the
  // output use.
  auto w = fit::validate_weights_for_k(in.weights, x.rows, in.k);
  if (!w) return Err(std::move(w).error());
  out.weights = std::move(*w);
  if (o.keep) {
    // keep is validated before the ci combination is refused, so an invalid keep reports its own
    // error first.
    if (auto r = fit::validate_keep(*o.keep, x.cols); !r) return Err(std::move(r).error());
    if (o.ci) {
      return Err(ZarnetError::invalid_argument(
          "keep does not combine with ci: per-coordinate subsample CIs under selection are post-selection "
          "inference, which zarnet does not implement"));
    }
  } else if (o.ci) {
    // The interval options are built only when ci is requested without keep.
    const subsample::SubsampleOpts so{o.n_boot, o.m_rate, o.level, o.max_failure_rate, o.max_skip_rate,
                                      o.pre_standardized};
    if (auto r = so.validate(); !r) return Err(std::move(r).error());
    // The resolved m is discarded; the call only makes an impossible subsample size fail before
    // any method runs.
    if (auto m = subsample::resolve_ci_m(n, in.k, o.m_rate); !m) return Err(std::move(m).error());
    out.ci = so;
  }
  return out;
}

// Runs the resolved method on the root generator g.
Result<MethodResult> dispatch(const MethodData& data, const TestMethod& m, rng::Rng& g) {
  switch (m.tag) {
    case MethodTag::SplitNb:
      return run_split_nb(data, m.n_splits, g);
    case MethodTag::RawPerm:
      return run_raw_perm(data, m.n_perm, m.n_folds, g);
    case MethodTag::SplitExact: {
      // The route depends on n, p, n_perm, k, keep and whether weights are present. NoRefit has
      // its own kernel, and every other route shares run_split_perm.
      const SplitExactRoute route = split_exact_refit_route(data.x.rows, data.x.cols, m.n_perm, data.k, data.keep,
                                                            data.weights.has_value());
      if (route == SplitExactRoute::NoRefit) return run_split_perm_nr(data, m.n_perm, m.n_splits, g);
      return run_split_perm(route, data, m.n_perm, m.n_splits, g);
    }
    case MethodTag::Score:
      return run_score(data);
    case MethodTag::E:
      return run_e(data, g);
    case MethodTag::Auto:
      // Auto must be resolved before dispatch. Calling confirmatory_test_impl with method_resolved
      // true and an Auto method ends here.
      return Err(ZarnetError::internal("test_method='auto' reached dispatch unresolved"));
  }
  return Err(ZarnetError::internal("unknown test method"));
}

// The subsample interval after the method: its generator is child_rng of the
// next draw of g (so the interval never changes the method's draws), then
// the strict full-data fit, the leverages of its W and the draws. Errors of
// the fit and of the draws are returned unchanged.
Result<subsample::ConfirmatoryCI> run_interval(const MethodData& data, const subsample::SubsampleOpts& opts,
                                               rng::Rng& g) {
  // Taking one word from g only after the method has drawn leaves the method's draws identical
  // with or without the interval.
  rng::Rng ci_rng = rng::child_rng(g.next_u64());
  fit::FitOpts fo;
  fo.pre_standardized = opts.pre_standardized;
  // The full-data fit runs strict here, unlike the e test's training fit, so a fit it cannot
  // complete strictly is returned as an error.
  fo.strict = true;
  fo.force_sequential = false;
  auto model = fit::pls1_fit_impl(data.x, data.y, data.k, data.weights, fo);
  if (!model) return Err(std::move(model).error());
  // The leverages are the diagonal of the projection onto the fitted W, passed to the subsample
  // routine along with beta.
  const VectorXd lev = linalg::leverage_diag(MatView::of(model->W));
  const subsample::CIInput in{data.x, data.y, data.k, as_view(model->beta), as_view(lev), data.weights};
  return subsample::pls1_subsample_inference_confirmatory(in, opts, ci_rng);
}

}  // namespace

Result<ConfirmatoryTestOutput> confirmatory_test_impl(const ConfirmatoryInput& input,
                                                      const ConfirmatoryTestOptions& options, bool method_resolved) {
  auto checked = check_inputs(input, options);
  if (!checked) return Err(std::move(checked).error());
  // w is absent when the normalized weights hold none, so unweighted runs take the unweighted
  // paths.
  const std::optional<VecView> w = opt_view(checked->weights.weights);
  const double n_eff = checked->weights.n_eff;

  // method_resolved true skips the gate entirely, so the request runs as given and no stable rank
  // is reported.
  const ResolvedMethod resolved =
      method_resolved ? ResolvedMethod{options.test_method, std::nullopt}
                      : resolve_method(input.x, w, input.k, options.keep, options.test_method, n_eff);

  // A failure to resolve the seed stops the test before any draw; the seed it settles on is echoed
  // in out.seed.
  auto seed = rng::resolve_seed(options.seed);
  if (!seed) return Err(std::move(seed).error());
  rng::Rng& g = seed->rng;

  const MethodData data{input.x, input.y, input.k, w, options.keep, options.pre_standardized};
  // The method draws from g first; the interval's seed is taken from the same generator
  // afterwards.
  auto result = dispatch(data, resolved.method, g);
  if (!result) return Err(std::move(result).error());

  ConfirmatoryTestOutput out;
  // The interval runs only after the method has succeeded, and its failure fails the whole test.
  if (checked->ci) {
    auto ci = run_interval(data, *checked->ci, g);
    if (!ci) return Err(std::move(ci).error());
    out.ci = std::move(*ci);
  }

  const TestMethod& m = resolved.method;
  out.pvalue = result->pvalue;
  out.statistic = result->statistic;
  out.test_method = m.name();
  out.k = input.k;
  // n_perm is reported only for methods that use it, and n_splits only for split_nb and
  // split_exact; other methods leave those fields at their defaults.
  if (m.tag == MethodTag::RawPerm || m.tag == MethodTag::SplitExact) out.n_perm = m.n_perm;
  if (m.tag == MethodTag::SplitNb || m.tag == MethodTag::SplitExact) out.n_splits = m.n_splits;
  out.seed = seed->seed;
  out.n_eff = n_eff;
  // rho_hat is whatever the method returned; several methods return none.
  out.rho_hat = result->rho_hat;
  // This stays empty unless the gate ran, that is, for a resolved Auto or SplitNb request.
  out.stable_rank = resolved.stable_rank;
  return out;
}

Result<ConfirmatoryTestOutput> pls1_confirmatory_test(const ConfirmatoryInput& input,
                                                      const ConfirmatoryTestOptions& options) {
  // The public entry always resolves the method through resolve_method, and run_entry wraps the
  // whole call.
  return fit::run_entry([&] { return confirmatory_test_impl(input, options, false); });
}

}  // namespace zarnet::signal_test
