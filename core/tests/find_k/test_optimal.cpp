// The optimal mode of the choice of k: selection on data with known
// components, the diagnostic's seed, k_star = 0, the dense form of keep = p
// and the order of the checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/data.h"
#include "find_k.h"
#include "fixtures.h"
#include "rng.h"
#include "common/scoped_env.h"
#include "sequential.h"

using namespace zarnet;
using zarnet::error::Kind;
using zarnet::find_k::FindKOptimalOptions;
using zarnet::find_k::FindKOptimalOutput;
using zarnet::find_k::Selector;
using zarnet::signal_test::MethodTag;
using zarnet_test::latent_data;
using zarnet_test::LatentData;
using zarnet_test::same_bits;

namespace {

// Fixes every option: seed 2024, 5 folds, 99 permutations and 6 splits, no force, not
// pre-standardized and quiet. Tests vary only the selector and the diagnostic.
FindKOptimalOptions optimal_opts(Selector s, std::optional<MethodTag> diagnostic) {
  FindKOptimalOptions o;
  o.seed = 2024;
  o.n_folds = 5;
  o.n_perm = 99;
  o.n_splits = 6;
  o.force = false;
  o.pre_standardized = false;
  o.verbose = false;
  o.selector = s;
  o.diagnostic = diagnostic;
  return o;
}

// The optional maps must be present in both outputs or absent in both, and equal bit for bit when
// present. stable_rank is compared by presence only.
void expect_same(const FindKOptimalOutput& a, const FindKOptimalOutput& b) {
  EXPECT_EQ(a.k_star, b.k_star);
  EXPECT_EQ(a.selector, b.selector);
  ASSERT_EQ(a.cv_scores.has_value(), b.cv_scores.has_value());
  if (a.cv_scores) {
    EXPECT_TRUE(same_bits(*a.cv_scores, *b.cv_scores));
  }
  ASSERT_EQ(a.cv_scores_se.has_value(), b.cv_scores_se.has_value());
  if (a.cv_scores_se) {
    EXPECT_TRUE(same_bits(*a.cv_scores_se, *b.cv_scores_se));
  }
  ASSERT_EQ(a.bic_scores.has_value(), b.bic_scores.has_value());
  if (a.bic_scores) {
    EXPECT_TRUE(same_bits(*a.bic_scores, *b.bic_scores));
  }
  ASSERT_EQ(a.pvalues.has_value(), b.pvalues.has_value());
  if (a.pvalues) {
    EXPECT_TRUE(same_bits(*a.pvalues, *b.pvalues));
  }
  EXPECT_EQ(a.diagnostic, b.diagnostic);
  EXPECT_EQ(a.seed, b.seed);
  EXPECT_TRUE(same_bits(a.n_eff, b.n_eff));
  EXPECT_EQ(a.stable_rank.has_value(), b.stable_rank.has_value());
}

// The sequence a diagnostic runs, called directly.
std::vector<double> diagnostic_pvalues(const LatentData& d, std::uint64_t k, std::uint64_t seed) {
  // Replays the E-method sequence with alpha 0.05 and test_all, passing the row count as a double.
  // Its p-values match the optimal mode only when the diagnostic is E and the seed is the one the
  // mode drew.
  sequential::SequenceOptions so;
  so.seed = seed;
  so.method = sequential::SequenceMethod::E;
  so.alpha = 0.05;
  so.test_all = true;
  auto r = sequential::run_incremental_sequence(MatView::of(d.x), as_view(d.y), k, std::nullopt, so,
                                                static_cast<double>(d.x.rows()));
  EXPECT_TRUE(r.has_value());
  // On failure the EXPECT above has already recorded it, and an empty list is returned.
  return r ? r->pvalues : std::vector<double>{};
}

}  // namespace

TEST(FindKOptimal, TwoStrongComponentsChooseTwo) {
  const auto d = latent_data(200, 8, 2, 0.1, 101, 0.5);
  struct Case {
    Selector selector;
    bool cv, se, bic;
  };
  // The flags give the maps each selector must report: both CV selectors report cv_scores, only
  // R2Se adds standard errors, and only Bic reports BIC scores.
  for (const Case c : {Case{Selector::R2Se, true, true, false}, Case{Selector::R2Max, true, false, false},
                       Case{Selector::Bic, false, false, true}}) {
    SCOPED_TRACE(find_k::kSelectorNames[static_cast<std::size_t>(c.selector)]);
    const auto r = find_k::pls1_find_k_optimal(MatView::of(d.x), as_view(d.y), 5, std::nullopt,
                                               optimal_opts(c.selector, MethodTag::SplitExact));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // R2Se and Bic must pick exactly 2; R2Max is only required to reach at least 2.
    if (c.selector != Selector::R2Max) {
      EXPECT_EQ(r->k_star, 2u);
    }
    EXPECT_GE(r->k_star, 2u);
    EXPECT_EQ(r->selector, find_k::kSelectorNames[static_cast<std::size_t>(c.selector)]);
    EXPECT_EQ(r->cv_scores.has_value(), c.cv);
    EXPECT_EQ(r->cv_scores_se.has_value(), c.se);
    EXPECT_EQ(r->bic_scores.has_value(), c.bic);
    if (c.cv) {
      // k_max = 5 gives one score per k from 1 to 5.
      EXPECT_EQ(r->cv_scores->size(), 5u);
    }
    if (c.bic) {
      EXPECT_EQ(r->bic_scores->size(), 5u);
    }
    // Every component up to k_star is tested: no untested NaN.
    ASSERT_TRUE(r->pvalues.has_value());
    // One p-value per component up to k_star, so the list length equals k_star.
    ASSERT_EQ(r->pvalues->size(), r->k_star);
    EXPECT_LT((*r->pvalues)[0], 0.05);
    EXPECT_LT((*r->pvalues)[1], 0.05);
    EXPECT_EQ(r->diagnostic, "split_exact");
    EXPECT_FALSE(r->stable_rank.has_value());
    EXPECT_EQ(r->seed, 2024u);
    EXPECT_EQ(r->n_eff, 200.0);
  }
}

// The diagnostic is seeded by the draw after the selection's: the first draw
// under BIC, the draw after the one fold shuffle under cross-validation.
TEST(FindKOptimal, DiagnosticSeedFollowsTheSelection) {
  const auto d = latent_data(60, 6, 2, 0.3, 102);
  const std::size_t n = 60;

  const auto bic = find_k::pls1_find_k_optimal(MatView::of(d.x), as_view(d.y), 4, std::nullopt,
                                               optimal_opts(Selector::Bic, MethodTag::E));
  ASSERT_TRUE(bic.has_value()) << bic.error().message();
  ASSERT_GE(bic->k_star, 1u);
  // resolve_seed(2024) rebuilds the generator the call starts from. Under BIC the selection draws
  // nothing, so the first u64 seeds the diagnostic.
  auto g = rng::resolve_seed(2024);
  const std::uint64_t first = g->rng.next_u64();
  EXPECT_TRUE(same_bits(*bic->pvalues, diagnostic_pvalues(d, bic->k_star, first)));
  EXPECT_EQ(bic->diagnostic, "e");

  const auto cv = find_k::pls1_find_k_optimal(MatView::of(d.x), as_view(d.y), 4, std::nullopt,
                                              optimal_opts(Selector::R2Se, MethodTag::E));
  ASSERT_TRUE(cv.has_value()) << cv.error().message();
  ASSERT_GE(cv->k_star, 1u);
  auto h = rng::resolve_seed(2024);
  (void)rng::permutation(n, h->rng);
  const std::uint64_t after_shuffle = h->rng.next_u64();
  EXPECT_TRUE(same_bits(*cv->pvalues, diagnostic_pvalues(d, cv->k_star, after_shuffle)));
  // The two routes must yield different seeds, or the two comparisons above could not tell them
  // apart.
  EXPECT_NE(first, after_shuffle);
}

// A response no component explains: k_star 0, empty maps, an empty p-value
// list, and the diagnostic's method name (split_nb after its gate).
TEST(FindKOptimal, NoComponent) {
  auto d = latent_data(40, 4, 1, 0.5, 103);
  d.y.setConstant(3.0);
  struct Case {
    Selector selector;
    MethodTag diagnostic;
    bool force;
    const char* name;
    bool stable_rank;
  };
  // The reported name is the gate's outcome. SplitNb without force is reported as split_exact on
  // this data and with force as split_nb. The gate's stable rank is reported in both SplitNb cases
  // and in neither of the others.
  for (const Case c : {Case{Selector::R2Se, MethodTag::SplitNb, false, "split_exact", true},
                       Case{Selector::Bic, MethodTag::SplitNb, true, "split_nb", true},
                       Case{Selector::R2Max, MethodTag::E, false, "e", false},
                       Case{Selector::Bic, MethodTag::RawPerm, false, "raw_perm", false}}) {
    SCOPED_TRACE(c.name);
    FindKOptimalOptions o = optimal_opts(c.selector, c.diagnostic);
    o.force = c.force;
    const auto r = find_k::pls1_find_k_optimal(MatView::of(d.x), as_view(d.y), 3, std::nullopt, o);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->k_star, 0u);
    ASSERT_TRUE(r->pvalues.has_value());
    EXPECT_TRUE(r->pvalues->empty());
    EXPECT_EQ(r->diagnostic, c.name);
    EXPECT_EQ(r->stable_rank.has_value(), c.stable_rank);
    // A map may be absent depending on the selector; when present it must be empty.
    if (r->cv_scores) {
      EXPECT_TRUE(r->cv_scores->empty());
    }
    if (r->bic_scores) {
      EXPECT_TRUE(r->bic_scores->empty());
    }
    if (c.stable_rank) {
      // Runs the same gate directly with the case's force flag and n = 40, and its stable rank
      // must be the one reported.
      const auto gate = signal_test::resolve_split_nb(MatView::of(d.x), std::nullopt, c.force, 40.0);
      EXPECT_EQ(*r->stable_rank, gate.stable_rank);
    }
  }
  // Without a diagnostic nothing of it is reported.
  const auto plain = find_k::pls1_find_k_optimal(MatView::of(d.x), as_view(d.y), 3, std::nullopt,
                                                 optimal_opts(Selector::R2Se, std::nullopt));
  // With no diagnostic, both the p-value list and the name are absent rather than empty.
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->pvalues.has_value());
  EXPECT_FALSE(plain->diagnostic.has_value());
}

TEST(FindKOptimal, KeepEqualToPIsTheDenseForm) {
  const auto d = latent_data(50, 6, 2, 0.5, 104);
  // Weights rising from 0.5 to 2.0 make the weighted path part of the comparison.
  VectorXd w = VectorXd::LinSpaced(50, 0.5, 2.0);
  for (const Selector s : {Selector::R2Se, Selector::Bic}) {
    SCOPED_TRACE(find_k::kSelectorNames[static_cast<std::size_t>(s)]);
    const auto dense = find_k::pls1_find_k_optimal(MatView::of(d.x), as_view(d.y), 4, as_view(w),
                                                   optimal_opts(s, MethodTag::SplitExact));
    // keep = 6 equals p, so the sparse entry point must reproduce the dense one field for field.
    const auto sparse = find_k::spls1_find_k_optimal(MatView::of(d.x), as_view(d.y), 4, 6, as_view(w),
                                                     optimal_opts(s, MethodTag::SplitExact));
    ASSERT_TRUE(dense.has_value()) << dense.error().message();
    ASSERT_TRUE(sparse.has_value());
    ASSERT_GE(dense->k_star, 1u);
    expect_same(*dense, *sparse);
  }
  // keep < p is a different search.
  const auto kept = find_k::spls1_find_k_optimal(MatView::of(d.x), as_view(d.y), 4, 2, std::nullopt,
                                                 optimal_opts(Selector::R2Se, std::nullopt));
  const auto dense = find_k::pls1_find_k_optimal(MatView::of(d.x), as_view(d.y), 4, std::nullopt,
                                                 optimal_opts(Selector::R2Se, std::nullopt));
  ASSERT_TRUE(kept.has_value() && dense.has_value());
  // keep 2 < p = 6 changes the CV scores, so the equality above does not hold for just any keep.
  EXPECT_FALSE(same_bits(*kept->cv_scores, *dense->cv_scores));
}

// Inputs with two faults: the earlier check wins.
TEST(FindKOptimal, CheckOrder) {
  // d has 20 rows and 4 columns; d5 has only 5 rows, for the raw_perm bound.
  const auto d = latent_data(20, 4, 1, 0.5, 105);
  const auto d5 = latent_data(5, 4, 1, 0.5, 106);
  MatrixXd nan_x = d.x;
  nan_x(3, 1) = std::nan("");
  VectorXd nan_y = d.y;
  nan_y[2] = INFINITY;
  const VectorXd short_y = d.y.head(19);
  VectorXd neg_w = VectorXd::Ones(20);
  neg_w[4] = -1.0;
  const VectorXd neg_w5 = -VectorXd::Ones(5);
  // Five rows with 5 folds trip the raw_perm bound, since n must exceed the fold count.
  const std::string raw_perm_text =
      "invalid argument: diagnostic='raw_perm' uses 5-fold CV and needs n > 5 (got n=5): with n_folds >= n every "
      "validation fold is a single row, so the pooled CV R² is undefined";
  struct Case {
    const char* name;
    const MatrixXd* x;
    const VectorXd* y;
    std::uint64_t k_max;
    std::uint64_t keep;
    const VectorXd* w;
    std::optional<MethodTag> diagnostic;
    Kind kind;
    std::string message;  // empty: not compared
  };
  // The cases fix the order: keep against 1 and p, then shape, k_max against 1 and p, the
  // diagnostic checks, then X, y and the weights.
  const std::vector<Case> cases = {
      {"keep 0 before the shape", &d.x, &short_y, 2, 0, nullptr, std::nullopt, Kind::InvalidArgument,
       "invalid argument: keep must be >= 1 (keep=0 would produce an empty component)"},
      {"keep > p before k_max 0", &d.x, &d.y, 0, 5, nullptr, std::nullopt, Kind::InvalidArgument,
       "invalid argument: keep=5 exceeds n_features=4"},
      {"shape before k_max 0", &d.x, &short_y, 0, 4, nullptr, std::nullopt, Kind::DimensionMismatch, ""},
      {"k_max 0 before diagnostic auto", &d.x, &d.y, 0, 4, nullptr, MethodTag::Auto, Kind::InvalidArgument,
       "invalid argument: k_max must be >= 1"},
      {"k_max > p before NaN X", &nan_x, &d.y, 5, 4, nullptr, std::nullopt, Kind::KExceedsMax,
       "k=5 exceeds maximum 4"},
      {"diagnostic auto before NaN X", &nan_x, &d.y, 2, 4, nullptr, MethodTag::Auto, Kind::InvalidArgument,
       "invalid argument: diagnostic does not accept 'auto'"},
      {"diagnostic score before bad weights", &d.x, &d.y, 2, 4, &neg_w, MethodTag::Score, Kind::InvalidArgument,
       "invalid argument: score has no sequential variant"},
      {"diagnostic raw_perm n = 5 before bad weights", &d5.x, &d5.y, 2, 4, &neg_w5, MethodTag::RawPerm,
       Kind::InvalidArgument, raw_perm_text},
      {"NaN X before NaN y", &nan_x, &nan_y, 2, 4, nullptr, std::nullopt, Kind::NonFiniteInput, ""},
      {"NaN y before bad weights", &d.x, &nan_y, 2, 4, &neg_w, std::nullopt, Kind::NonFiniteInput, ""},
      {"weights", &d.x, &d.y, 2, 4, &neg_w, MethodTag::E, Kind::InvalidWeights, "invalid weights: negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer in a case means no weights are passed.
    const std::optional<VecView> w = c.w ? std::optional<VecView>(as_view(*c.w)) : std::nullopt;
    const auto r = find_k::spls1_find_k_optimal(MatView::of(*c.x), as_view(*c.y), c.k_max, c.keep, w,
                                                optimal_opts(Selector::R2Se, c.diagnostic));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // The entry sequence comes before everything.
  {
    // An unparsable thread count must be reported even though keep, k_max, y's length and the
    // diagnostic are all faulty too.
    zarnet_test::ScopedEnv env(zarnet_test::kThreads, "two");
    const auto r = find_k::spls1_find_k_optimal(MatView::of(d.x), as_view(short_y), 0, 0, std::nullopt,
                                                optimal_opts(Selector::R2Se, MethodTag::Auto));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::InvalidArgument);
    EXPECT_NE(r.error().message().find("ZARNET_NUM_THREADS"), std::string::npos) << r.error().message();
  }
  // n = 6 is enough for the raw_perm diagnostic; k_max = p is accepted.
  const auto d6 = latent_data(6, 3, 1, 0.1, 107);
  // Six rows exceed the 5 folds of raw_perm, and k_max = 3 equals p, so both bounds pass at their
  // edge.
  FindKOptimalOptions o = optimal_opts(Selector::Bic, MethodTag::RawPerm);
  o.n_perm = 9;
  const auto ok = find_k::pls1_find_k_optimal(MatView::of(d6.x), as_view(d6.y), 3, std::nullopt, o);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->diagnostic, "raw_perm");
}
