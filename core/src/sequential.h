// Sequential per-component tests of PLS1: for D = 1, 2, ..., k_max, does a
// one-component model of the data left after the first D - 1 components
// still carry signal about y? The loop behind both modes of the choice of k:
// the sequence mode (stop at the first component that does not reject) and
// the diagnostic of the optimal mode (test every component up to the chosen
// k). It reads no environment variable and runs on the caller's thread and
// pool; parallelism lives inside the fits, products and tests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "mat.h"
#include "signal_test.h"
#include "standardize.h"

namespace zarnet::sequential {

// The sequence's own method codes (score has no sequential variant). Not the
// codes of signal_test::MethodTag: callers map by name.
enum class SequenceMethod : std::uint8_t { RawPerm = 0, SplitNb = 1, SplitExact = 2, E = 3, Auto = 4 };

inline constexpr std::array<const char*, 5> kSequenceMethodNames = {"raw_perm", "split_nb", "split_exact", "e",
                                                                    "auto"};

inline const char* method_name(SequenceMethod m) noexcept {
  return kSequenceMethodNames[static_cast<std::size_t>(m)];
}

// Filled completely by the callers; no defaults are relied on.
struct SequenceOptions {
  std::optional<std::uint64_t> seed;  // resolved by the sequence; none: operating-system entropy
  std::optional<std::uint64_t> keep;  // sparse PLS1: columns kept per component (fits and tests)
  SequenceMethod method = SequenceMethod::Auto;
  bool force = false;  // split_nb only: run split_nb even when its gate fires
  // The method's settings in order: raw_perm {n_perm}, split_nb {n_splits},
  // split_exact and auto {n_perm, n_splits}, e {}.
  std::array<std::uint64_t, 2> settings = {0, 0};
  double alpha = 0.0;
  bool test_all = false;  // test every component 1..k_max whatever the p-values
  bool pre_standardized = false;
  bool verbose = false;  // handed to every test
};

// The result, fields in order.
struct SequenceOutput {
  std::optional<std::uint64_t> k_star;  // last component with p < alpha; none when no p was
  std::optional<double> stable_rank;    // the split_nb gate's, when the resolution consulted it
  std::string test_method;              // the method that ran: "raw_perm", "split_nb", "split_exact" or "e"
  std::vector<double> pvalues;          // k_max entries, component D at D - 1; NaN where no test ran
  std::uint64_t seed = 0;               // the resolved seed
};

// The fold count of the sequence's raw_perm tests.
inline constexpr std::uint64_t kRawPermFolds = 5;

// The row count rule of the sequence's raw_perm: n > kRawPermFolds, else
// InvalidArgument "{field}='raw_perm' uses 5-fold CV and needs n > 5 (got
// n={}): ..." (field names the argument that asked for raw_perm).
Result<void> check_raw_perm_rows(std::string_view field, std::uint64_t n);

// The sequence's code of a signal_test method (the two code lists differ:
// they are matched by method); none for score, which has no sequential
// variant.
std::optional<SequenceMethod> sequence_method_of(signal_test::MethodTag tag) noexcept;

// Writes method m with a request's counts into so in the settings layout
// above: raw_perm {n_perm}, split_nb {n_splits} with force, split_exact and
// auto {n_perm, n_splits}, e {}; force stays false except for split_nb and
// unused settings are 0.
void set_requested_method(SequenceOptions& so, SequenceMethod m, std::uint64_t n_perm, std::uint64_t n_splits,
                          bool force) noexcept;

// The test method opts' method and settings stand for (raw_perm with
// kRawPermFolds folds; auto unresolved).
signal_test::TestMethod requested_test(const SequenceOptions& opts);

// The method the tests run, decided once before the first test by
// signal_test::resolve_request with small_k = no keep:
//   split_nb   resolve_split_nb(x, weights, force, n_eff); a reroute (fires,
//              no force) runs split_exact with n_perm kReroutedNPerm (1000)
//              and the split_nb's n_splits; the stable rank is reported either way
//   auto       signal_test::resolve_auto(x, weights, small_k = no keep,
//              n_eff): split_exact with auto's n_perm and n_splits, or
//              split_nb with auto's n_splits (force off); the stable rank
//              when the gate decided
//   others     unchanged (raw_perm with 5 folds), no stable rank
struct ResolvedSequenceMethod {
  SequenceMethod method = SequenceMethod::SplitExact;  // never Auto
  signal_test::TestMethod test;                        // what each component's test runs
  std::optional<double> stable_rank;
};
ResolvedSequenceMethod resolve_sequence_method(const MatView& x, std::optional<VecView> weights,
                                               const SequenceOptions& opts, double n_eff);

// The per-component test: given the residual data {X_D, y_D, k = 1, weights}
// and the flat options. Production: signal_test::confirmatory_test_impl with
// the method already resolved. The seam lets the stop rule be exercised with
// chosen p-values.
using ComponentTest = std::function<Result<signal_test::ConfirmatoryTestOutput>(
    const signal_test::ConfirmatoryInput&, const signal_test::ConfirmatoryTestOptions&)>;

// The base data of the loop, X0 (n x p) and y0 (n): linalg::base_data, the
// rule the permutation null shares.
using SequenceBase = linalg::BaseData;
SequenceBase sequence_inputs(const MatView& x, VecView y, std::optional<VecView> weights, bool pre_standardized);

// The residual data of component D >= 2: a fit of D - 1 components on
// (X0, y0) (pre-standardized, the weights, keep, not strict), M = T P' and
// v = T Q (parallel products on the fixed partition), row factors s_i =
// 1 / sqrt(w_i) for model weights w_i > 0, 0 for any other w_i (NaN too), 1
// without model weights; X_D = X0 - s_i M (formed in M's buffer) and y_D =
// y0 - s_i v. A fit that stops early deflates by the components it has. The
// fit's error is returned.
struct Residuals {
  MatrixXd x;  // n x p
  VectorXd y;  // n
};
Result<Residuals> deflate(const SequenceBase& base, std::uint64_t components, std::optional<VecView> weights,
                          std::optional<std::uint64_t> keep);

// Component D's p-value: the data of component D (the base data for D = 1,
// deflate(D - 1) otherwise), then `test` on {X_D, y_D, k = 1, weights} with
// the flat options {seed = test_seed, no interval (interval fields 0), keep,
// the resolved method, max_skip_rate 0.01, pre_standardized, verbose}. The
// residual data are released before it returns.
Result<double> p_for_incremental(const SequenceBase& base, std::uint64_t d, std::optional<VecView> weights,
                                 const SequenceOptions& opts, const signal_test::TestMethod& method,
                                 std::uint64_t test_seed, const ComponentTest& test);

// The sequence. x is n x p (any strides), y has n entries, weights are the
// normalized weights of fit::validate_weights_for_k (or none) and n_eff their
// effective sample size; k_max >= 1 (the callers check it). Nothing is
// written to the inputs.
// Not charged to the memory budget (the tests batch their own units within
// it): the base data (8 n p + 8 n bytes when standardized here) for the whole
// run and, from component 2 on, the residual data of the component under test
// (8 n p + 8 n bytes).
//
// Errors, in order: p < k_max gives KExceedsMax (k_max, p); raw_perm with
// n <= 5 gives InvalidArgument "test_method='raw_perm' uses 5-fold CV and
// needs n > 5 (got n={}): ..."; the seed (Internal "OS entropy unavailable:
// {}"); then per component in order, the fit's error (D >= 2) and the test's,
// the first ending the call (p-values so far dropped). The method resolution
// reports nothing.
//
// Draws: two next_u64 per component from the root generator, in component
// order; the second is the component's test seed.
//
// Stop rule: p < alpha (strict) sets k_star = D. With test_all off the loop
// stops at the first p >= alpha. A NaN p is neither below nor at or above
// alpha: it does not count and does not stop the loop, so a later component
// may still count after an undefined test.
Result<SequenceOutput> run_incremental_sequence(const MatView& x, VecView y, std::uint64_t k_max,
                                                std::optional<VecView> weights, const SequenceOptions& opts,
                                                double n_eff);

// The same with the per-component test supplied by the caller.
Result<SequenceOutput> run_incremental_sequence(const MatView& x, VecView y, std::uint64_t k_max,
                                                std::optional<VecView> weights, const SequenceOptions& opts,
                                                double n_eff, const ComponentTest& test);

}  // namespace zarnet::sequential
