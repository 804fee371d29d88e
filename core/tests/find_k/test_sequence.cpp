// The sequence mode of the choice of k: selection on data with known
// components, the method mapping, the dense form of keep = p, thread-count
// independence and the order of the checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/data.h"
#include "common/scoped_env.h"
#include "common/sweep.h"
#include "find_k.h"
#include "fixtures.h"

using namespace zarnet;
using zarnet::error::Kind;
using zarnet::find_k::FindKSequenceOptions;
using zarnet::find_k::FindKSequenceOutput;
using zarnet::signal_test::MethodTag;
using zarnet_test::latent_data;
using zarnet_test::same_bits;

namespace {

// Baseline options shared by every test in this file: seed 77, alpha 0.05, 199 permutations and 6
// splits, with force off. Single tests then override n_perm, n_splits or force, so the seed and
// alpha stay the same everywhere.
FindKSequenceOptions sequence_opts(MethodTag m) {
  FindKSequenceOptions o;
  o.seed = 77;
  o.alpha = 0.05;
  o.n_perm = 199;
  o.n_splits = 6;
  o.force = false;
  o.pre_standardized = false;
  o.verbose = false;
  o.test_method = m;
  return o;
}

// Compares two outputs field by field, with p-values, alpha and n_eff compared by bits, so NaN
// entries past the stop count as equal. The length check comes first so that the loop below stays
// in range.
bool same_output(const FindKSequenceOutput& a, const FindKSequenceOutput& b) {
  if (a.pvalues.size() != b.pvalues.size()) return false;
  for (std::size_t i = 0; i < a.pvalues.size(); ++i)
    if (!same_bits(a.pvalues[i], b.pvalues[i])) return false;
  return a.k_star == b.k_star && a.test_method == b.test_method && same_bits(a.alpha, b.alpha) &&
         a.seed == b.seed && same_bits(a.n_eff, b.n_eff) && a.stable_rank == b.stable_rank;
}

}  // namespace

// Two latent components with little noise (0.1) over 200 rows and 8 predictors, tested up to k_max
// 4 with both split_exact and E.
TEST(FindKSequence, TwoStrongComponentsChooseTwo) {
  const auto d = latent_data(200, 8, 2, 0.1, 101, 0.5);
  for (const MethodTag m : {MethodTag::SplitExact, MethodTag::E}) {
    SCOPED_TRACE(signal_test::method_name(m));
    const auto r = find_k::pls1_find_k_sequence(MatView::of(d.x), as_view(d.y), 4, std::nullopt, sequence_opts(m));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->k_star, 2u);
    ASSERT_EQ(r->pvalues.size(), 4u);
    EXPECT_LT(r->pvalues[0], 0.05);
    EXPECT_LT(r->pvalues[1], 0.05);
    // The first p-value at or above alpha ends the sequence, so k_star is the count of rejections
    // before it and the entry after the stop stays NaN.
    EXPECT_GE(r->pvalues[2], 0.05);  // the stop
    EXPECT_TRUE(std::isnan(r->pvalues[3]));
    EXPECT_EQ(r->test_method, signal_test::method_name(m));
    EXPECT_EQ(r->alpha, 0.05);
    EXPECT_EQ(r->seed, 77u);
    // With no weights, n_eff equals the row count, 200.
    EXPECT_EQ(r->n_eff, 200.0);
    EXPECT_FALSE(r->stable_rank.has_value());
  }
}

// What the request runs: auto and a firing split_nb end as split_exact; pure
// noise rejects nothing (k_star 0, not an error).
TEST(FindKSequence, MethodsAndNoRejection) {
  // Predictors and response with no shared signal, so no test should reject.
  const auto noise = zarnet_test::noise_data(40, 4, 102);
  struct Case {
    MethodTag method;
    bool force;
    const char* ran;
    bool stable_rank;
  };
  // Each case pairs the requested method and force flag with the method name the output must
  // report. split_nb reports a stable rank whether or not it fires, and without force it ends as
  // split_exact.
  for (const Case c : {Case{MethodTag::Auto, false, "split_exact", false},
                       Case{MethodTag::SplitNb, false, "split_exact", true},
                       Case{MethodTag::SplitNb, true, "split_nb", true},
                       Case{MethodTag::RawPerm, false, "raw_perm", false}}) {
    SCOPED_TRACE(c.ran);
    FindKSequenceOptions o = sequence_opts(c.method);
    o.force = c.force;
    // A smaller permutation count keeps the four runs short; with no signal, 49 permutations still
    // do not reject.
    o.n_perm = 49;
    const auto r = find_k::pls1_find_k_sequence(MatView::of(noise.x), as_view(noise.y), 3, std::nullopt, o);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->test_method, c.ran);
    EXPECT_EQ(r->stable_rank.has_value(), c.stable_rank);
    EXPECT_EQ(r->k_star, 0u);
    // The first test does not reject, so k_star is 0 with no error, and every later p-value is
    // left as NaN.
    EXPECT_GE(r->pvalues[0], 0.05);
    EXPECT_TRUE(std::isnan(r->pvalues[1]));
  }
}

// The sparse fit with keep equal to p (6) must match the dense fit bit for bit. The weights
// include a zero at row 7, so the weighted path is the one compared.
TEST(FindKSequence, KeepEqualToPIsTheDenseForm) {
  const auto d = latent_data(60, 6, 2, 0.2, 103, 0.5);
  VectorXd w = VectorXd::LinSpaced(60, 0.5, 2.0);
  w[7] = 0.0;
  const auto dense = find_k::pls1_find_k_sequence(MatView::of(d.x), as_view(d.y), 4, as_view(w),
                                                  sequence_opts(MethodTag::SplitExact));
  const auto sparse = find_k::spls1_find_k_sequence(MatView::of(d.x), as_view(d.y), 4, 6, as_view(w),
                                                    sequence_opts(MethodTag::SplitExact));
  ASSERT_TRUE(dense.has_value()) << dense.error().message();
  ASSERT_TRUE(sparse.has_value());
  // Requiring at least one rejection means the comparison covers real p-values and is not limited
  // to a trivial stop at the first test.
  EXPECT_GE(dense->k_star, 1u);
  EXPECT_TRUE(same_output(*dense, *sparse));
}

// Same seed and data: the same bits under any thread count and memory budget.
TEST(FindKSequence, BitsDoNotDependOnThreadsOrBudget) {
  const auto d = latent_data(120, 30, 2, 0.3, 104, 0.5);
  // Runs the same sparse raw_perm call under 1, 3 and 8 threads and under no budget and a "1K"
  // budget. The checker compares each run with want by bits.
  const auto first = zarnet_test::expect_same_everywhere(
      {.threads = {1, 3, 8}, .budgets = {std::nullopt, "1K"}},
      [&] {
        FindKSequenceOptions o = sequence_opts(MethodTag::RawPerm);
        o.n_perm = 19;
        return find_k::spls1_find_k_sequence(MatView::of(d.x), as_view(d.y), 3, 10, std::nullopt, o);
      },
      [](const auto& want, const auto& r, const zarnet_test::Setting&) {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        ASSERT_TRUE(want.has_value());
        EXPECT_TRUE(same_output(*want, *r));
      });
  // The returned run must exist and hold a value; otherwise its error message, or "no run", is
  // printed.
  ASSERT_TRUE(first && first->has_value()) << (first ? first->error().message() : "no run");
}

// Inputs with two faults: the earlier check wins.
TEST(FindKSequence, CheckOrder) {
  // d5 has only 5 rows, for the raw_perm case that needs n > 5.
  const auto d = latent_data(20, 4, 1, 0.5, 105);
  const auto d5 = latent_data(5, 4, 1, 0.5, 106);
  MatrixXd nan_x = d.x;
  nan_x(0, 0) = std::nan("");
  VectorXd nan_y = d.y;
  // A negative infinity in y, not a NaN, must still count as non-finite input.
  nan_y[19] = -INFINITY;
  const VectorXd long_y = VectorXd::Ones(21);
  // All-zero weights fail as "all_zero" once the earlier checks pass.
  VectorXd zero_w = VectorXd::Zero(20);
  struct Case {
    const char* name;
    const MatrixXd* x;
    const VectorXd* y;
    std::uint64_t k_max;
    std::uint64_t keep;
    const VectorXd* w;
    MethodTag method;
    std::uint64_t n_perm, n_splits;
    bool force;
    Kind kind;
    // Where the message is empty, only the error kind is compared.
    std::string message;  // empty: not compared
  };
  // Each case carries two faults and must report the one whose check comes first. By these cases
  // the order is: keep, the shape, k_max 0, k_max above p, non-finite X and y, the weights, the
  // score method, then the method settings (n_splits, then n_perm, then force) and the raw_perm
  // row count.
  const std::vector<Case> cases = {
      {"keep 0 before the shape", &d.x, &long_y, 1, 0, nullptr, MethodTag::E, 9, 4, false, Kind::InvalidArgument,
       "invalid argument: keep must be >= 1 (keep=0 would produce an empty component)"},
      {"shape before k_max 0", &d.x, &long_y, 0, 2, nullptr, MethodTag::E, 9, 4, false, Kind::DimensionMismatch,
       "dimension mismatch: X has shape (20, 4), y has length 21"},
      {"k_max 0 before score", &d.x, &d.y, 0, 2, nullptr, MethodTag::Score, 9, 4, false, Kind::InvalidArgument,
       "invalid argument: k_max must be >= 1"},
      {"k_max > p before NaN y", &d.x, &nan_y, 5, 2, nullptr, MethodTag::E, 9, 4, false, Kind::KExceedsMax, ""},
      {"NaN X before score", &nan_x, &d.y, 2, 2, nullptr, MethodTag::Score, 9, 4, false, Kind::NonFiniteInput, ""},
      {"NaN y before bad weights", &d.x, &nan_y, 2, 2, &zero_w, MethodTag::E, 9, 4, false, Kind::NonFiniteInput,
       ""},
      {"weights before score", &d.x, &d.y, 2, 2, &zero_w, MethodTag::Score, 9, 4, false, Kind::InvalidWeights,
       "invalid weights: all_zero"},
      {"score", &d.x, &d.y, 2, 2, nullptr, MethodTag::Score, 9, 4, false, Kind::InvalidArgument,
       "invalid argument: test_method='score' has no sequential variant"},
      {"auto: n_splits before n_perm and force", &d.x, &d.y, 2, 2, nullptr, MethodTag::Auto, 0, 1, true,
       Kind::InvalidArgument, "invalid argument: n_splits must be ≥ 2, got 1"},
      {"auto: n_perm before force", &d.x, &d.y, 2, 2, nullptr, MethodTag::Auto, 0, 4, true, Kind::InvalidArgument,
       "invalid argument: n_perm must be ≥ 1, got 0"},
      {"auto with force", &d.x, &d.y, 2, 2, nullptr, MethodTag::Auto, 9, 4, true, Kind::InvalidArgument,
       "invalid argument: force applies to test_method='split_nb' only, not 'auto'"},
      {"raw_perm with n = 5", &d5.x, &d5.y, 1, 2, nullptr, MethodTag::RawPerm, 9, 4, false, Kind::InvalidArgument,
       "invalid argument: test_method='raw_perm' uses 5-fold CV and needs n > 5 (got n=5): with n_folds >= n every "
       "validation fold is a single row, so the pooled CV R² is undefined"},
      {"the first test's settings", &d.x, &d.y, 2, 2, nullptr, MethodTag::SplitExact, 0, 4, false,
       Kind::InvalidArgument, "invalid argument: n_perm must be ≥ 1, got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FindKSequenceOptions o = sequence_opts(c.method);
    o.n_perm = c.n_perm;
    o.n_splits = c.n_splits;
    o.force = c.force;
    // A null weight pointer means an unweighted call.
    const std::optional<VecView> w = c.w ? std::optional<VecView>(as_view(*c.w)) : std::nullopt;
    // Every case goes through the sparse entry point so that keep can be one of the faults.
    const auto r = find_k::spls1_find_k_sequence(MatView::of(*c.x), as_view(*c.y), c.k_max, c.keep, w, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  {
    // With the budget variable set to "lots", the budget error wins over every other fault in this
    // call: keep 0, a y of length 21, k_max 0 and the score method.
    zarnet_test::ScopedEnv env(zarnet_test::kBudget, "lots");
    const auto r = find_k::spls1_find_k_sequence(MatView::of(d.x), as_view(long_y), 0, 0, std::nullopt,
                                                 sequence_opts(MethodTag::Score));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("ZARNET_MEMORY_BUDGET"), std::string::npos) << r.error().message();
  }
}
