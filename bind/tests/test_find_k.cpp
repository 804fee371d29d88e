// The k modes of pls1_fit (select_k): which of two faults is reported, and
// the readers of find_k_args.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "fns/fns.h"
#include "value.h"

namespace {

using zarnet_bind::Record;
using zarnet_bind::Value;
namespace find_k = zarnet_bind::fns::find_k;

Record rec(std::initializer_list<std::pair<const char*, Value>> fields) {
  Record r;
  for (const auto& [name, v] : fields) r.field(name, v);
  return r;
}

// Twelve rows, four columns; y follows the first two columns.
struct Data {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  Data() : X(12, 4), y(12) {
    for (int i = 0; i < 12; ++i) {
      for (int j = 0; j < 4; ++j) X(i, j) = std::sin(1.0 + i * 0.7 + j * 1.3) + 0.1 * j;
      y[i] = X(i, 0) - 0.5 * X(i, 1) + 0.01 * std::cos(3.0 * i);
    }
  }
};

// Each case fails in two places at once, and the test checks that only the first fault is
// reported: k_max, then the mode name, then the names in find_k_args, then their values, then the
// mode's own settings, then the core. Both the error code and, where given, the exact message are
// compared.
TEST(SelectK, TheFirstOfTwoFaultsIsReported) {
  struct Case {
    const char* mode;
    std::optional<std::uint64_t> k_max;
    // When args is nullopt, select_k gets a null pointer for find_k_args instead of an empty
    // record.
    std::optional<Record> args;
    const char* code;
    // A null message marks a core fault: only its code is compared, because its text is not fixed
    // by these tests.
    const char* message;
  };
  // This record is nested under find_k_args['args']. Sequence mode with test_method 'e' refuses
  // n_perm, and optimal mode refuses it when no diagnostic is set.
  const Record bad_args_value = rec({{"n_perm", Value::i64(1)}});
  const Case cases[] = {
      // k_max first, whatever the mode and find_k_args.
      {"banana", std::nullopt, std::nullopt, "invalid_argument", "k='banana' requires k_max"},
      {"optimal", std::nullopt, rec({{"test_method", Value::i64(1)}}), "invalid_argument",
       "k='optimal' requires k_max"},
      {"sequence", std::nullopt, std::nullopt, "invalid_argument", "k='sequence' requires k_max"},
      // The mode is case-sensitive and not trimmed.
      {"Optimal", 3, std::nullopt, "invalid_argument", "unknown k mode 'Optimal'; use int, 'optimal', or 'sequence'"},
      {"sequence ", 3, rec({{"zzz", Value()}}), "invalid_argument",
       "unknown k mode 'sequence '; use int, 'optimal', or 'sequence'"},
      // Names before fields; a null field is still checked by name.
      {"optimal", 4, rec({{"selector", Value::i64(5)}, {"test_method", Value()}}), "invalid_args",
       "find_k_args does not accept arg 'test_method'; allowed: ['selector', 'diagnostic', 'args']"},
      {"sequence", 3, rec({{"alpha", Value::str("x")}, {"selector", Value::str("r2_se")}}), "invalid_args",
       "find_k_args does not accept arg 'selector'; allowed: ['test_method', 'alpha', 'args']"},
      // Fields in reading order: selector, diagnostic, args.
      {"optimal", 4, rec({{"args", Value::i64(5)}, {"diagnostic", Value::i64(3)}, {"selector", Value::i64(2)}}),
       "invalid_args", "find_k_args['selector'] must be a string, got 2"},
      {"optimal", 4, rec({{"args", Value::i64(5)}, {"diagnostic", Value::boolean(true)}}), "invalid_args",
       "find_k_args['diagnostic'] must be a string, got true"},
      {"optimal", 4, rec({{"args", Value::i64(5)}}), "invalid_args",
       "find_k_args['args'] must be a record of named values, got 5"},
      // test_method, alpha, args.
      {"sequence", 3, rec({{"alpha", Value::str("x")}, {"test_method", Value::i64(3)}}), "invalid_args",
       "find_k_args['test_method'] must be a string, got 3"},
      {"sequence", 3, rec({{"args", Value::i64(5)}, {"alpha", Value::str("x")}}), "invalid_args",
       "find_k_args['alpha'] must be a number, got the string \"x\""},
      {"sequence", 3, rec({{"test_method", Value::str("score")}, {"args", Value::boolean(false)}}), "invalid_args",
       "find_k_args['args'] must be a record of named values, got false"},
      // Then the mode's settings, before the core (k_max 0 and 9 are core faults).
      {"sequence", 0, rec({{"test_method", Value::str("score")}}), "invalid_args",
       "test_method='score' has no sequential variant"},
      {"sequence", 9, rec({{"test_method", Value::str("e")}, {"args", Value::record(bad_args_value)}}),
       "invalid_args", "method='sequence' does not accept arg 'n_perm'; allowed: []"},
      {"optimal", 0, rec({{"selector", Value::str("R2_SE")}}), "invalid_args", "unknown selector: R2_SE"},
      {"optimal", 9, rec({{"args", Value::record(bad_args_value)}}), "invalid_args",
       "args['n_perm'] requires diagnostic to be set"},
      {"optimal", 9, rec({{"diagnostic", Value::str("nope")}}), "invalid_args", "unknown method: nope"},
      // The core's own order: k_max = 0 before k_max > p.
      {"optimal", 0, std::nullopt, "invalid_argument", nullptr},
      {"sequence", 9, std::nullopt, "k_exceeds_max", nullptr},
  };
  // y depends on the first two columns, so a component exists for the data. The fault cases never
  // reach a fit, whatever the data.
  const Data d;
  // There is one weight per row (12). This test passes weights, while the second test passes
  // nullopt.
  const Eigen::VectorXd w = Eigen::VectorXd::Ones(12);
  for (const Case& c : cases) {
    // An absent k_max is printed as -1, so a failing case can still be told apart in the trace.
    SCOPED_TRACE(testing::Message() << c.mode << " k_max=" << (c.k_max ? static_cast<long long>(*c.k_max) : -1)
                                    << " -> " << (c.message ? c.message : c.code));
    // The two trailing arguments stay the same for every case, so only mode, k_max and find_k_args
    // vary.
    auto out = find_k::select_k(zarnet::MatView::of(d.X), zarnet::as_view(d.y), zarnet::as_view(w), c.mode,
                                c.k_max, c.args ? &*c.args : nullptr, false, 7);
    // Every case in the table is a refusal, so an empty out here means a check was skipped or
    // reordered.
    ASSERT_FALSE(out);
    EXPECT_STREQ(out.error().code(), c.code);
    // For core faults, the code alone is enough. In the table, k_max 0 gives invalid_argument and
    // k_max 9 > 4 columns gives k_exceeds_max.
    if (c.message == nullptr) continue;
    EXPECT_EQ(out.error().message(), c.message);
    // Binding-level refusals carry their whole text in message() and leave detail() empty.
    EXPECT_TRUE(out.error().detail().empty());
  }
}

TEST(SelectK, NullFieldsTakeTheDefaultsAndTheSelectionIsStrict) {
  const Data d;
  // selector null runs r2_se; test_method null runs auto.
  const Record opt = rec({{"selector", Value()}, {"diagnostic", Value()}, {"args", Value()}});
  auto a = find_k::select_k(zarnet::MatView::of(d.X), zarnet::as_view(d.y), std::nullopt, "optimal", 3, &opt, false, 5);
  ASSERT_TRUE(a) << a.error().message();
  const Record* r = a->record.if_record();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(*r->type_name(), "FindKOptimalResult");
  EXPECT_EQ(r->get("selector")->if_str()->view(), "r2_se");
  // The k_star field of the returned record must match the k returned beside it, so the two views
  // of the choice cannot drift apart.
  EXPECT_EQ(static_cast<std::uint64_t>(*r->get("k_star")->if_i64()), a->k);
  EXPECT_GE(a->k, 1u);

  // Test_method, alpha and args are all null, so alpha falls back to the default printed in the
  // message checked below (0.05).
  const Record seq = rec({{"test_method", Value()}, {"alpha", Value()}, {"args", Value()}});
  // With a constant response, no component can explain anything. Both modes must fail rather than
  // return k = 0.
  const Eigen::VectorXd flat = Eigen::VectorXd::Constant(12, 2.5);
  // A constant response: no component, so the strict selection refuses.
  auto o = find_k::select_k(zarnet::MatView::of(d.X), zarnet::as_view(flat), std::nullopt, "optimal", 3, nullptr,
                            false, 5);
  ASSERT_FALSE(o);
  EXPECT_STREQ(o.error().code(), "optimal_no_component");
  auto s = find_k::select_k(zarnet::MatView::of(d.X), zarnet::as_view(flat), std::nullopt, "sequence", 2, &seq,
                            false, 5);
  ASSERT_FALSE(s);
  EXPECT_STREQ(s.error().code(), "sequence_no_rejection");
  // The message ends with the alpha actually used, which shows that the null alpha resolved to
  // 0.05.
  EXPECT_NE(s.error().message().find(" at alpha 0.05 (all p-values >= alpha)"), std::string::npos)
      << s.error().message();
  EXPECT_TRUE(s.error().detail().empty());
}

}  // namespace
