// The PLS3 confirmatory test's driver: checks, method resolution, seed,
// splits and permutations, the route of split_exact, and the result.
#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base.h"
#include "dual_route.h"
#include "fit_entry.h"
#include "format.h"
#include "pls3.h"
#include "pls3_signal_test.h"
#include "pls3_signal_test/split_nb.h"
#include "pls3_split.h"
#include "resample_stats.h"
#include "splits.h"

namespace zarnet::pls3_signal_test {

using signal_test::MethodResult;
using signal_test::MethodTag;
using signal_test::ResolvedMethod;
using signal_test::SplitIdx;
using signal_test::TestMethod;

// Picks the split_exact route from shapes alone. A sparse X, or a training half outside 1 to 4000
// rows, stays primal. Otherwise, with w = (n_perm + 1) q (saturating), the sample-space route wins
// when w p > (p + w) n_train, that is when 1/n_train > 1/p + 1/w. Example: n_train 50, p 1000, q
// 2, n_perm 99 gives w = 200 and 200000 > 60000, so Nspace; with p 40 it is 8000 against 12000, so
// Primal.
Pls3SplitExactRoute pls3_split_exact_route(std::uint64_t n, std::uint64_t p, std::uint64_t q, std::uint64_t n_perm,
                                           bool sparse_x) noexcept {
  if (sparse_x) return Pls3SplitExactRoute::Primal;
  const std::uint64_t n_train = signal_test::split_train_size(n, 1);
  if (n_train < 1 || n_train > 4000) return Pls3SplitExactRoute::Primal;
  const double w = static_cast<double>(sat_mul(sat_add(n_perm, 1), q));
  const double pd = static_cast<double>(p), nt = static_cast<double>(n_train);
  // The comparison is done in double, so a saturated w stays a large finite value rather than
  // wrapping.
  return w * pd > (pd + w) * nt ? Pls3SplitExactRoute::Nspace : Pls3SplitExactRoute::Primal;
}

// The row count goes in as the effective sample size, the same value the result reports as n_eff.
ResolvedMethod resolve_pls3_method(const MatView& x, const TestMethod& m) {
  // The PLS1 shortcut for k = 1 with p > 100 n rests on its no-refit
  // kernel; the PLS3 test has none, so it stays off.
  return signal_test::resolve_request(x, std::nullopt, false, m, static_cast<double>(x.rows));
}

namespace {

// True only when a keep limit is set and drops at least one column; a limit equal to cols counts
// as dense.
bool sparse_side(std::optional<std::uint64_t> keep, std::uint64_t cols) { return keep && *keep < cols; }

// A count of splits or permutations that no vector can hold is an
// allocation that cannot succeed: report it as one (the caller sees
// MemoryError) rather than as the library's length error.
void require_storable(std::uint64_t count) {
  if (count > std::vector<std::vector<std::size_t>>().max_size()) throw std::bad_alloc();
}

// The checks run in a fixed order and the first failure is reported: shapes, finiteness, k, an
// empty side, the sparse options, the method, then the counts.
Result<void> check_inputs(const MatView& X, const MatView& Y, std::uint64_t k, const Pls3ConfirmatoryTestOptions& o) {
  const std::uint64_t n = X.rows, p = X.cols, q = Y.cols;
  if (Y.rows != n) return Err(ZarnetError::dimension_mismatch(n, p, Y.rows));
  if (!all_finite(X) || !all_finite(Y)) return Err(ZarnetError::non_finite_input());
  if (k == 0) return Err(ZarnetError::invalid_argument("k must be >= 1"));
  if (k > 1) {
    return Err(ZarnetError::invalid_argument(
        "pls3_confirmatory_test supports k = 1 only (got k=" + fmt::num(k) +
        "): above LV1 neither the component ordering nor the individual directions need survive to the test half "
        "when singular values are close, and whether the statistic is per-component or subspace-level is "
        "undecided"));
  }
  // With no columns on one side no component exists, so this is reported as k = 1 above a maximum
  // of 0.
  if (std::min(p, q) == 0) return Err(ZarnetError::k_exceeds_max(1, 0));
  if (auto r = pls3::validate_sparse(o.keep_x, o.keep_y, p, q, pls3::SparseOpts{o.max_iter, o.tol}); !r) {
    return Err(std::move(r).error());
  }
  const TestMethod& m = o.test_method;
  if (m.tag == MethodTag::RawPerm || m.tag == MethodTag::Score || m.tag == MethodTag::E) {
    return Err(ZarnetError::invalid_argument(
        std::string("pls3_confirmatory_test supports test_method='split_exact', 'split_nb' or 'auto' (got '") +
        m.name() +
        "'): 'raw_perm' needs a CV statistic PLS3 does not have (there is no pls3_predict); 'score' is not "
        "implemented (its symmetric analog, an RV-type test on ‖X'Y‖_F², tests a different estimand); 'e' needs a "
        "generative model that symmetric cross-decomposition does not supply"));
  }
  // The first flag is true for every tag but SplitNb, so the permutation count is checked whenever
  // split_exact can still be the method.
  return signal_test::check_split_exact_counts(m.tag != MethodTag::SplitNb, m.n_perm, m.n_splits);
}

// The z-bars of the observed Y and its n_perm permutations over the splits.
std::vector<double> split_exact_zbars(const MatView& X, const MatView& Y, std::span<const SplitIdx> splits,
                                      std::uint64_t n_perm, const Pls3ConfirmatoryTestOptions& o, rng::Rng& g) {
  const std::uint64_t n = X.rows;
  // Chosen from the shapes alone, before any permutation exists.
  const Pls3SplitExactRoute route = pls3_split_exact_route(n, X.cols, Y.cols, n_perm, sparse_side(o.keep_x, X.cols));
  // The seeds are drawn from g after run_pls3_method has drawn the splits from it. Each
  // permutation comes from its own child generator, so permutation j depends only on seeds[j].
  const std::vector<std::uint64_t> seeds = rng::child_seeds(g, static_cast<std::size_t>(n_perm));
  std::vector<std::vector<std::size_t>> perms;
  perms.reserve(seeds.size());
  for (const std::uint64_t s : seeds) {
    rng::Rng r = rng::child_rng(s);
    perms.push_back(rng::permutation(static_cast<std::size_t>(n), r));
  }
  // Only keep_y travels on this route, because a sparse X has already forced Primal.
  if (route == Pls3SplitExactRoute::Nspace) {
    return dual_route::pls3_split_zbars_columns(X, Y, splits, perms,
                                                dual_route::Pls3ZbarsOpts{o.keep_y, pls3::SparseOpts{o.max_iter, o.tol}});
  }
  // Entry 0 is the observed Y's z-bar and entry j its value under perms[j-1], giving n_perm + 1
  // entries.
  return pls3_split::pls3_split_zbars_columns_primal(X, Y, splits, perms, pls3_split::PrimalColumnOpts::of(o));
}

}  // namespace

Result<MethodResult> run_pls3_method(const MatView& X, const MatView& Y, const TestMethod& m,
                                     const Pls3ConfirmatoryTestOptions& o, rng::Rng& g) {
  // The method must already be resolved, so any other tag here is an internal error rather than a
  // user error.
  if (m.tag != MethodTag::SplitExact && m.tag != MethodTag::SplitNb) {
    return Err(ZarnetError::internal(std::string("test_method='") + m.name() + "' reached the PLS3 dispatch"));
  }
  const std::uint64_t n = X.rows;
  // The split sizes are checked before any draw, so an unusable n fails without advancing g.
  auto sizes = splits::split_sizes(n, 1);
  if (!sizes) return Err(std::move(sizes).error());
  // Both counts are checked before drawing, so an impossible count fails as MemoryError before g
  // advances or any work starts.
  require_storable(m.n_splits);
  if (m.tag == MethodTag::SplitExact) require_storable(m.n_perm);
  auto splits = splits::draw_splits(n, 1, m.n_splits, g);
  if (!splits) return Err(std::move(splits).error());
  if (m.tag == MethodTag::SplitExact) {
    const std::vector<double> zbars = split_exact_zbars(X, Y, *splits, m.n_perm, o, g);
    return split_exact_from_zbars(zbars);
  }
  // The streamed route is taken only when neither side is sparse, because its pending splits are
  // refilled with dense options.
  const bool dense = !sparse_side(o.keep_x, X.cols) && !sparse_side(o.keep_y, Y.cols);
  const std::vector<double> r = dense ? pls3_split_lv_correlations_streamed(X, Y, *splits)
                                      : pls3_split_lv_correlations(X, Y, *splits, pls3_split::PrimalColumnOpts::of(o));
  // The split_nb p-value and statistic come from the per-split correlations and both half sizes.
  // rho_hat uses only the test size.
  const resample_stats::NbTestResult nb = resample_stats::nb_test(r, sizes->n_train, sizes->n_test);
  MethodResult out;
  out.pvalue = nb.pvalue;
  out.statistic = nb.statistic;
  out.rho_hat = resample_stats::nb_rho_hat(r, sizes->n_test);
  return out;
}

Result<signal_test::ConfirmatoryTestOutput> pls3_confirmatory_test(const MatView& X, const MatView& Y,
                                                                   std::uint64_t k,
                                                                   const Pls3ConfirmatoryTestOptions& options) {
  return fit::run_entry([&]() -> Result<signal_test::ConfirmatoryTestOutput> {
    // Inputs are checked before the seed is resolved, so a bad input is reported even when the
    // seed is also invalid.
    if (auto r = check_inputs(X, Y, k, options); !r) return Err(std::move(r).error());
    const ResolvedMethod resolved = resolve_pls3_method(X, options.test_method);

    auto seed = rng::resolve_seed(options.seed);
    if (!seed) return Err(std::move(seed).error());
    auto result = run_pls3_method(X, Y, resolved.method, options, seed->rng);
    if (!result) return Err(std::move(result).error());

    const TestMethod& m = resolved.method;
    signal_test::ConfirmatoryTestOutput out;
    out.pvalue = result->pvalue;
    out.statistic = result->statistic;
    // The name reported is that of the resolved method, not the one requested.
    out.test_method = m.name();
    // check_inputs admits only k = 1.
    out.k = 1;
    // n_perm is set only for split_exact; split_nb leaves it at its default.
    if (m.tag == MethodTag::SplitExact) out.n_perm = m.n_perm;
    out.n_splits = m.n_splits;
    out.seed = seed->seed;
    out.n_eff = static_cast<double>(X.rows);
    out.rho_hat = result->rho_hat;
    out.stable_rank = resolved.stable_rank;
    return out;
  });
}

}  // namespace zarnet::pls3_signal_test
