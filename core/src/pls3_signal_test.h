// Confirmatory signal test of PLS3: does the first PLS3 latent variable of X
// and Y (the leading singular pair of the cross-covariance X'Y), fitted on the
// training rows of random splits, carry its association over to the test
// rows? The contract of the module: the options its callers fill (every value
// supplied by the caller; the test has no defaults of its own), the route and
// method choices, and the test.
//
// Pieces live in core/src/pls3_signal_test/: split_nb (the observed split
// correlations of split_nb, primal and streamed) and driver.cpp (checks,
// method resolution, draws, dispatch). The split statistic on the p-space
// route, every route's fallback, is the module pls3_split.h (shared with
// dual_route); the n-space route of split_exact lives in dual_route.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "error.h"
#include "mat.h"
#include "rng.h"
#include "routes.h"
#include "signal_test.h"

namespace zarnet::pls3_signal_test {

struct Pls3ConfirmatoryTestOptions {
  std::optional<std::uint64_t> keep_x;  // nonzero X weights of a sparse fit; none (or p) = dense
  std::optional<std::uint64_t> keep_y;  // the same for the Y weights and q
  std::optional<std::uint64_t> seed;    // none: operating-system entropy
  signal_test::TestMethod test_method;  // split_nb, split_exact or auto with their settings
  std::uint64_t max_iter = 0;           // iteration limit of a sparse component
  double tol = 0.0;                     // convergence tolerance of a sparse component
  bool pre_standardized_x = false;      // accepted; every split standardizes on its own rows
  bool pre_standardized_y = false;      // accepted; as above
  bool verbose = false;                 // accepted; not read
};

// How split_exact computes its z-bars: Primal (an explicit p x q
// cross-covariance per split and response version) or Nspace (the split's
// n_train x n_train kernels, q x q algebra per version).
using Pls3SplitExactRoute = Route;

// The route for n rows, p columns of X, q of Y and n_perm permutations. Pure.
// With n_train = signal_test::split_train_size(n, 1) (= min(n >= 8 ?
// floor(n/2) : 3, n - 3), 0 for n < 3) and
// w = (n_perm + 1) q in 64-bit arithmetic saturating at 2^64 - 1: Nspace when
// the X side is dense (!sparse_x), 1 <= n_train <= 4000 and
// w p > (p + w) n_train, all four taken as doubles; else Primal.
Pls3SplitExactRoute pls3_split_exact_route(std::uint64_t n, std::uint64_t p, std::uint64_t q, std::uint64_t n_perm,
                                           bool sparse_x) noexcept;

// The method a valid request runs (n_eff = n, no weights):
//   split_exact  as requested, no stable rank;
//   split_nb     resolve_split_nb with its force flag; a reroute runs
//                split_exact with n_perm kReroutedNPerm (1000) and the same
//                n_splits; the gate's stable rank either way;
//   auto         resolve_auto without the small-k shortcut: split_exact with
//                auto's n_perm and n_splits when n < 250 or p < 5 (no stable
//                rank), else the gate without force decides (split_exact when
//                it fires, else split_nb with auto's n_splits) and its stable
//                rank is kept.
// Any other method is returned as requested (the checks refuse it first).
// That is signal_test::resolve_request without weights or the small-k rule.
signal_test::ResolvedMethod resolve_pls3_method(const MatView& x, const signal_test::TestMethod& requested);

// split_exact's p-value and statistic from the z-bars: the rule of the PLS1
// test (signal_test.h), shared.
using signal_test::split_exact_from_zbars;

// Runs a resolved method (split_exact or split_nb; anything else is
// Internal) on the root generator g. X and Y must have passed the checks of
// pls3_confirmatory_test. Draws, in order: n_splits child seeds for the
// splits, then for split_exact n_perm permutation seeds; every permutation
// is built, in seed order, before its route runs. Exactly 2 (n_splits +
// n_perm) 32-bit words for split_exact, 2 n_splits for split_nb. The only
// failure is draw_splits' "too small" refusal for n < 6, drawn before
// anything else.
// Not charged to the memory budget: the n_perm permutations (8 n bytes
// each, held for the whole run), their child seeds (8 n_perm bytes) and the
// split seeds; there is no cap, and std::bad_alloc propagates (also thrown,
// after the "too small" check, for an n_splits or n_perm beyond what a vector
// can hold).
Result<signal_test::MethodResult> run_pls3_method(const MatView& X, const MatView& Y,
                                                  const signal_test::TestMethod& resolved,
                                                  const Pls3ConfirmatoryTestOptions& options, rng::Rng& g);

// The test. Entry sequence (threads, memory, pool), then the checks, in this
// order (the first failure is returned; nothing is computed before the last
// one and the views are never written through):
//   1. Y's row count != X's: DimensionMismatch (X's shape, Y's rows)
//   2. X non-finite, then Y non-finite: NonFiniteInput
//   3. k = 0: InvalidArgument "k must be >= 1"; k > 1: InvalidArgument
//      "pls3_confirmatory_test supports k = 1 only (got k={k}): ..."
//   4. min(p, q) = 0: KExceedsMax (k 1, maximum 0)
//   5. pls3::validate_sparse(keep_x, keep_y, p, q, {max_iter, tol})
//   6. raw_perm, score or e: InvalidArgument naming the method
//   7. check_split_exact_counts (n_perm checked for split_exact and auto)
// Then resolve_pls3_method, the seed (resolve_seed), and run_pls3_method on
// the root generator. The result: k 1, n_eff n, ci absent, n_perm for
// split_exact (1000 after a reroute), n_splits always, rho_hat from split_nb
// only, stable_rank when the gate was consulted. No numerical condition
// fails the test: degenerate splits score 0 or NaN and the p-value rules
// absorb them.
Result<signal_test::ConfirmatoryTestOutput> pls3_confirmatory_test(const MatView& X, const MatView& Y,
                                                                   std::uint64_t k,
                                                                   const Pls3ConfirmatoryTestOptions& options);

}  // namespace zarnet::pls3_signal_test
