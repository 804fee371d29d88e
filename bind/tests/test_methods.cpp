/*
 * These tests cover the parsers in methods, which turn a method name plus an optional args record
 * into the typed options the core takes. Every refusal goes through err(), which expects the code
 * invalid_args and an empty detail. Across the parsers, checks run in a fixed order: the method
 * name first, then the key names, then the values. Absent and null values fall back to defaults,
 * such as 1000 permutations, 5 folds and 50 splits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <string>

#include "methods.h"

using zarnet::signal_test::MethodTag;
using zarnet::signal_test::TestMethod;
using zarnet_bind::Record;
using zarnet_bind::Value;
namespace methods = zarnet_bind::methods;

namespace {

// This helper asserts a refusal with code invalid_args and an empty detail, then returns the
// message. On success it returns "", so the caller's EXPECT_EQ on the message also fails.
template <class R>
std::string err(const R& r) {
  EXPECT_FALSE(r);
  if (r) return "";
  EXPECT_STREQ(r.error().code(), "invalid_args");
  EXPECT_TRUE(r.error().detail().empty());
  return r.error().message();
}

// This builds a one-field record for the single-argument cases.
Record rec(const char* k, Value v) { return Record().field(k, std::move(v)); }

}  // namespace

// Raw_perm defaults to (1000, 5) and split_nb to 50 splits with force false. A whole float such as
// 2.0 is read as 2, and a null n_perm keeps the default. The core's options report back their
// method name through name().
TEST(ConfirmatoryArgs, DefaultsAndSettings) {
  struct Case {
    const char* method;
    std::optional<Record> args;
    TestMethod expected;
  };
  const Case cases[] = {
      {"raw_perm", std::nullopt, TestMethod::raw_perm(1000, 5)},
      {"raw_perm", rec("n_perm", Value::f64(2.0)), TestMethod::raw_perm(2, 5)},
      {"raw_perm", Record().field("n_folds", Value::i64(3)).field("n_perm", Value::none()), TestMethod::raw_perm(1000, 3)},
      {"split_nb", rec("n_splits", Value::i64(20)), TestMethod::split_nb(20, false)},
      {"split_nb", rec("force", Value::boolean(true)), TestMethod::split_nb(50, true)},
      {"split_exact", std::nullopt, TestMethod::split_exact(1000, 50)},
      {"split_exact", rec("n_perm", Value::i64(0)), TestMethod::split_exact(0, 50)},  // ranges are the core's
      {"auto", rec("n_splits", Value::u64(7)), TestMethod::auto_(1000, 7)},
      {"score", std::nullopt, TestMethod::score()},
      {"e", Record(), TestMethod::e()},
  };
  for (const auto& c : cases) {
    auto r = methods::confirmatory_args(c.method, methods::ptr(c.args));
    ASSERT_TRUE(r) << c.method << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.method;
    EXPECT_STREQ(r->name(), c.method);
  }
}

// A key that is not allowed is refused by name even when its value is null, as shown with 'score',
// which allows no keys. Value refusals state the key and the method.
TEST(ConfirmatoryArgs, Refusals) {
  const Record folds = rec("n_folds", Value::i64(3));
  EXPECT_EQ(err(methods::confirmatory_args("split_exact", &folds)),
            "test_method='split_exact' does not accept arg 'n_folds'; allowed: ['n_perm', 'n_splits']");
  const Record null_perm = rec("n_perm", Value::none());
  EXPECT_EQ(err(methods::confirmatory_args("score", &null_perm)),
            "test_method='score' does not accept arg 'n_perm'; allowed: []");
  const Record neg = rec("n_perm", Value::i64(-5));
  EXPECT_EQ(err(methods::confirmatory_args("raw_perm", &neg)),
            "args['n_perm'] for test_method='raw_perm' must be a non-negative whole number, got -5");
  const Record bad_force = rec("force", Value::i64(1));
  EXPECT_EQ(err(methods::confirmatory_args("split_nb", &bad_force)),
            "args['force'] for test_method='split_nb' must be a bool, got 1");
  // Method names are case-sensitive, so "Auto" is unknown while "auto" is accepted.
  EXPECT_EQ(err(methods::confirmatory_args("Auto", nullptr)), "unknown method: Auto");
  // The unknown method is reported before the keys are looked at.
  EXPECT_EQ(err(methods::confirmatory_args("perm", &folds)), "unknown method: perm");
  // Keys are checked before values.
  const Record both = Record().field("n_perm", Value::str("x")).field("bogus", Value::i64(1));
  // Both keys are bad here: "bogus" is not allowed and n_perm holds a string. Only the unknown key
  // is reported, because all names are checked before any value.
  EXPECT_EQ(err(methods::confirmatory_args("auto", &both)),
            "test_method='auto' does not accept arg 'bogus'; allowed: ['n_perm', 'n_splits']");
}

// Only split_exact, split_nb and auto are allowed here. A known but excluded method gets the same
// message as an unknown name.
TEST(Pls3ConfirmatoryArgs, OnlyGateMethods) {
  EXPECT_EQ(err(methods::pls3_confirmatory_args("raw_perm", nullptr)),
            "test_method='raw_perm' is not available for pls3_confirmatory_test; allowed: ['split_exact', 'split_nb', "
            "'auto']");
  EXPECT_EQ(err(methods::pls3_confirmatory_args("nope", nullptr)),
            "test_method='nope' is not available for pls3_confirmatory_test; allowed: ['split_exact', 'split_nb', "
            "'auto']");
  // split_nb falls back to the same defaults as in confirmatory_args (50 splits, no force).
  EXPECT_EQ(*methods::pls3_confirmatory_args("split_nb", nullptr), TestMethod::split_nb(50, false));
}

// The defaults are 50 iterations, tol 1e-8 and Kaiser normalization on. A null tol keeps 1e-8, and
// an integer tol of 1 is read as the number 1.0.
TEST(VarimaxArgs, DefaultsAndRefusals) {
  auto d = methods::varimax_args(nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->max_iter, 50u);
  EXPECT_EQ(d->tol, 1e-8);
  EXPECT_TRUE(d->kaiser_normalize);
  const Record null_tol = rec("tol", Value::none());
  EXPECT_EQ(methods::varimax_args(&null_tol)->tol, 1e-8);
  const Record set = Record().field("max_iter", Value::i64(3)).field("tol", Value::i64(1)).field(
      "kaiser_normalize", Value::boolean(false));
  auto s = methods::varimax_args(&set);
  EXPECT_EQ(s->max_iter, 3u);
  EXPECT_EQ(s->tol, 1.0);
  EXPECT_FALSE(s->kaiser_normalize);
  const Record small = rec("tol", Value::str("small"));
  EXPECT_EQ(err(methods::varimax_args(&small)),
            "args['tol'] for method='varimax' must be a number, got the string \"small\"");
  const Record other = rec("gamma", Value::f64(1));
  EXPECT_EQ(err(methods::varimax_args(&other)),
            "method='varimax' does not accept arg 'gamma'; allowed: ['max_iter', 'tol', 'kaiser_normalize']");
}

// The seed and verbose flag are passed straight into the options, n_folds defaults to 5, and a
// whole float 3 is read as 3. n_folds is the only key allowed.
TEST(KeepOptimalOpts, FoldsAndKeys) {
  auto d = methods::keep_optimal_opts(nullptr, 7, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->seed, 7u);
  EXPECT_EQ(d->n_folds, 5u);
  EXPECT_TRUE(d->verbose);
  const Record three = rec("n_folds", Value::f64(3));
  EXPECT_EQ(methods::keep_optimal_opts(&three, std::nullopt, false)->n_folds, 3u);
  const Record bad = rec("n_perm", Value::i64(3));
  EXPECT_EQ(err(methods::keep_optimal_opts(&bad, std::nullopt, false)),
            "method='keep_optimal' does not accept arg 'n_perm'; allowed: ['n_folds']");
}

// Only the exact lower-case names are accepted, so "X_scores" is refused and the allowed list is
// shown.
TEST(Which, Texts) {
  EXPECT_EQ(*methods::which("x_scores"), zarnet::pls3::Which::XScores);
  EXPECT_EQ(*methods::which("y_scores"), zarnet::pls3::Which::YScores);
  EXPECT_EQ(*methods::which("both"), zarnet::pls3::Which::Both);
  EXPECT_EQ(err(methods::which("X_scores")), "unknown which: X_scores; allowed: ['x_scores', 'y_scores', 'both']");
}

// Some keys are only valid with certain diagnostics. force needs a diagnostic, and only split_nb
// takes it. n_perm goes with raw_perm or split_exact, and n_splits with split_nb or split_exact. A
// null value skips these checks, because null counts as unset.
TEST(FindKOptimalOpts, DiagnosticTiedKeys) {
  const Record force = rec("force", Value::boolean(true));
  EXPECT_EQ(err(methods::find_k_optimal_opts("r2_se", std::nullopt, &force, std::nullopt, false, false)),
            "args['force'] requires diagnostic to be set");
  EXPECT_EQ(err(methods::find_k_optimal_opts("r2_se", "split_exact", &force, std::nullopt, false, false)),
            "args['force'] only valid for diagnostic='split_nb'");
  const Record null_force = rec("force", Value::none());
  EXPECT_TRUE(methods::find_k_optimal_opts("r2_se", std::nullopt, &null_force, std::nullopt, false, false));
  const Record perm = rec("n_perm", Value::i64(10));
  EXPECT_EQ(err(methods::find_k_optimal_opts("r2_max", "split_nb", &perm, std::nullopt, false, false)),
            "args['n_perm'] only valid for diagnostic in {raw_perm, split_exact}");
  const Record splits = rec("n_splits", Value::i64(10));
  EXPECT_EQ(err(methods::find_k_optimal_opts("r2_max", "raw_perm", &splits, std::nullopt, false, false)),
            "args['n_splits'] only valid for diagnostic in {split_nb, split_exact}");
  const Record bad_force = rec("force", Value::str("yes"));
  EXPECT_EQ(err(methods::find_k_optimal_opts("r2_se", "split_nb", &bad_force, std::nullopt, false, false)),
            "args['force'] for diagnostic='split_nb' must be a bool, got the string \"yes\"");
  const Record folds = rec("n_folds", Value::i64(3));
  // The bic selector refuses n_folds by name, while r2_se and r2_max take it. As before, a null
  // n_folds is accepted.
  EXPECT_EQ(err(methods::find_k_optimal_opts("bic", std::nullopt, &folds, std::nullopt, false, false)),
            "selector='bic' does not accept arg 'n_folds'");
  const Record null_folds = rec("n_folds", Value::none());
  EXPECT_TRUE(methods::find_k_optimal_opts("bic", std::nullopt, &null_folds, std::nullopt, false, false));
  // The selector name must be known exactly: "r2" is refused, and so is the diagnostic "Split_nb",
  // which differs only in case.
  EXPECT_EQ(err(methods::find_k_optimal_opts("r2", std::nullopt, nullptr, std::nullopt, false, false)),
            "unknown selector: r2");
  EXPECT_EQ(err(methods::find_k_optimal_opts("r2_se", "Split_nb", nullptr, std::nullopt, false, false)),
            "unknown method: Split_nb");
  // alpha belongs to the sequence mode only, so the optimal allowed list shown in the message
  // leaves it out.
  const Record alpha = rec("alpha", Value::f64(0.1));
  EXPECT_EQ(err(methods::find_k_optimal_opts("r2_se", std::nullopt, &alpha, std::nullopt, false, false)),
            "method='optimal' does not accept arg 'alpha'; allowed: ['n_folds', 'n_perm', 'n_splits', 'force']");

  const Record all = Record().field("n_folds", Value::i64(4)).field("n_splits", Value::i64(9)).field(
      "force", Value::boolean(true));
  // Each given key is copied into the options, and the unset n_perm keeps 1000. With both trailing
  // flags true, pre_standardized and verbose both read true.
  auto o = methods::find_k_optimal_opts("r2_max", "split_nb", &all, 11, true, true);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->seed, 11u);
  EXPECT_EQ(o->n_folds, 4u);
  EXPECT_EQ(o->n_perm, 1000u);
  EXPECT_EQ(o->n_splits, 9u);
  EXPECT_TRUE(o->force);
  EXPECT_TRUE(o->pre_standardized);
  EXPECT_TRUE(o->verbose);
  EXPECT_EQ(o->selector, zarnet::find_k::Selector::R2Max);
  EXPECT_EQ(o->diagnostic, MethodTag::SplitNb);
  // With no diagnostic and no args, n_folds stays 5, n_splits 50, force is off, and the diagnostic
  // is empty.
  auto d = methods::find_k_optimal_opts("bic", std::nullopt, nullptr, std::nullopt, false, false);
  EXPECT_EQ(d->n_folds, 5u);
  EXPECT_EQ(d->n_splits, 50u);
  EXPECT_FALSE(d->force);
  EXPECT_FALSE(d->diagnostic.has_value());
}

// The allowed keys depend on test_method: raw_perm takes only n_perm, 'e' takes none, and 'score'
// is refused outright. Values are checked with the same wording as confirmatory_args.
TEST(FindKSequenceOpts, KeysByMethodAndDefaults) {
  EXPECT_EQ(err(methods::find_k_sequence_opts("score", std::nullopt, nullptr, std::nullopt, false, false)),
            "test_method='score' has no sequential variant");
  const Record folds = rec("n_folds", Value::i64(3));
  EXPECT_EQ(err(methods::find_k_sequence_opts("raw_perm", std::nullopt, &folds, std::nullopt, false, false)),
            "method='sequence' does not accept arg 'n_folds'; allowed: ['n_perm']");
  const Record perm = rec("n_perm", Value::i64(3));
  EXPECT_EQ(err(methods::find_k_sequence_opts("e", std::nullopt, &perm, std::nullopt, false, false)),
            "method='sequence' does not accept arg 'n_perm'; allowed: []");
  const Record bad = rec("n_perm", Value::f64(0.5));
  EXPECT_EQ(err(methods::find_k_sequence_opts("split_exact", std::nullopt, &bad, std::nullopt, false, false)),
            "args['n_perm'] for test_method='split_exact' must be a non-negative whole number, got 0.5");
  // A nullopt alpha becomes 0.05, the seed 3 is passed through, and the last flag lands in
  // verbose.
  auto d = methods::find_k_sequence_opts("auto", std::nullopt, nullptr, 3, false, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->alpha, 0.05);
  EXPECT_EQ(d->n_perm, 1000u);
  EXPECT_EQ(d->n_splits, 50u);
  EXPECT_FALSE(d->force);
  EXPECT_EQ(d->test_method, MethodTag::Auto);
  EXPECT_EQ(d->seed, 3u);
  EXPECT_TRUE(d->verbose);
  const Record nb = Record().field("force", Value::boolean(true)).field("n_splits", Value::i64(8));
  // An explicit alpha of 0.1 is kept, and force and n_splits are read from args for split_nb.
  auto s = methods::find_k_sequence_opts("split_nb", 0.1, &nb, std::nullopt, true, false);
  EXPECT_EQ(s->alpha, 0.1);
  EXPECT_TRUE(s->force);
  EXPECT_EQ(s->n_splits, 8u);
  EXPECT_EQ(s->test_method, MethodTag::SplitNb);
}

// alpha must lie strictly inside (0, 1), so 0, 1, NaN and both infinities are refused. The message
// shows the value in its compact text form.
TEST(FindKSequenceOpts, AlphaStrictlyBetweenZeroAndOne) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double alpha;
    const char* shown;
  } bad[] = {{std::numeric_limits<double>::quiet_NaN(), "NaN"}, {inf, "inf"}, {-inf, "-inf"}, {2.0, "2"},
             {-1.0, "-1"}, {0.0, "0"}, {1.0, "1"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(err(methods::find_k_sequence_opts("split_exact", c.alpha, nullptr, std::nullopt, false, false)),
              std::string("alpha must satisfy 0 < alpha < 1, got ") + c.shown);
  }
  // After the method and its keys, before the values of the args.
  const Record folds = rec("n_folds", Value::i64(3));
  // Alpha 2.0 is bad here, but the disallowed key is reported first, because keys are checked
  // before alpha.
  EXPECT_EQ(err(methods::find_k_sequence_opts("raw_perm", 2.0, &folds, std::nullopt, false, false)),
            "method='sequence' does not accept arg 'n_folds'; allowed: ['n_perm']");
  // The no-sequential-variant check on 'score' also comes before the alpha range.
  EXPECT_EQ(err(methods::find_k_sequence_opts("score", 2.0, nullptr, std::nullopt, false, false)),
            "test_method='score' has no sequential variant");
  const Record half = rec("n_perm", Value::f64(0.5));
  // Both alpha and n_perm are bad. alpha is reported, because it is checked before the values
  // inside args.
  EXPECT_EQ(err(methods::find_k_sequence_opts("split_exact", -1.0, &half, std::nullopt, false, false)),
            "alpha must satisfy 0 < alpha < 1, got -1");
  // The extremes just inside the interval pass: the smallest positive double, and the largest
  // double below 1. Each is stored exactly, without clamping.
  for (const double ok : {5e-324, 0.5, std::nextafter(1.0, 0.0)}) {
    auto r = methods::find_k_sequence_opts("e", ok, nullptr, std::nullopt, false, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->alpha, ok);
  }
}
