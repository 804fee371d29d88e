/*
 * Exercises the binding registry in three ways: calling a function by name with a record of
 * arguments, the JSON text that describes every function and result type, and the result-type
 * table with its record checker. For the call tests, with_entry copies a real descriptor row,
 * swaps its entry for record_entry or throwing_entry, and passes the one-row table to call_in.
 * record_entry reports what it received through g_seen and g_seen_fn, and throwing_entry picks its
 * failure from g_throw_kind. Each test therefore sets or reads these globals right around a single
 * call. The JSON tests first compare exact text, then parse it with nlohmann ordered_json to check
 * every parameter in order.
 */
#include <gtest/gtest.h>

#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "base.h"
#include "registry.h"
#include "result_types.h"

using zarnet_bind::Inputs;
using zarnet_bind::MatF64;
using zarnet_bind::Record;
using zarnet_bind::Value;
namespace registry = zarnet_bind::registry;

namespace {

// What the recording entry saw: the entry names and their values described.
std::vector<std::string> g_seen;
// Set from Inputs::fn_name, so a test can confirm the name the entry was dispatched under.
std::string g_seen_fn;

// Reduces a value to a short tag for comparison: scalars show their contents, a matrix or vector
// shows only its kind, and any kind not listed (records included) becomes "?". The "?" is why a
// record passed as a model shows up as "model=?".
std::string show(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: return "null";
    case Value::Kind::Bool: return *v.if_bool() ? "true" : "false";
    case Value::Kind::I64: return std::to_string(*v.if_i64());
    case Value::Kind::Str: return "'" + std::string(v.if_str()->view()) + "'";
    case Value::Kind::Mat: return "mat";
    case Value::Kind::Vec: return "vec";
    default: return "?";
  }
}

// Clears g_seen first, so only the latest call is visible. It then returns the fixed result 42
// with one warning record, and the tests check that both reach the caller unchanged.
zarnet_bind::BindResult<registry::EntryOutput> record_entry(Inputs& in) {
  g_seen.clear();
  g_seen_fn = std::string(in.fn_name());
  // Pushed in the order Inputs presents its entries, which is the order the default-filling test
  // asserts.
  for (const auto& [name, v] : in.entries()) g_seen.push_back(name + "=" + show(v));
  std::vector<Record> warnings;
  warnings.push_back(Record().field("kind", Value::str("rerouted")));
  return registry::EntryOutput(Value::i64(42), std::move(warnings));
}

// Picks the branch of throwing_entry; the run lambda in PanicGuard sets it before each call.
int g_throw_kind = 0;
// Kinds 0, 1, 2, 3 and 5 leave by different throws (a Panic, a std::exception, a non-exception
// int, out of memory, and an oversized-length error). Kind 4, or any other value, returns an
// ordinary BindError failure instead.
zarnet_bind::BindResult<registry::EntryOutput> throwing_entry(Inputs&) {
  switch (g_throw_kind) {
    case 0: zarnet::panic("index out of range");
    case 1: throw std::runtime_error("worker failed");
    case 2: throw 42;
    case 3: throw std::bad_alloc();
    case 5: throw std::length_error("vector::reserve");
    // A normal failure, so the guard test can check that an entry's own error code and message
    // pass through untouched.
    default: return zarnet_bind::Fail(zarnet_bind::BindError("shape_mismatch", "from the entry"));
  }
}

// A copy of the real row of `name` whose entry is replaced.
std::vector<registry::FunctionDescriptor> with_entry(const char* name, registry::EntryFn entry) {
  // Precondition: name must be registered, because the result of find is dereferenced directly.
  registry::FunctionDescriptor fd = *registry::find(name);
  fd.entry = entry;
  // Parameters stay those of the real row, so the argument checks match the registered function;
  // only the entry differs, and call_in can see no other function.
  return {fd};
}

// A 2×2 column-major matrix holding 1..4, used wherever a "mat" argument is required.
Value some_mat() { return Value::mat(MatF64::col_major(2, 2, {1, 2, 3, 4})); }

// Expects the call to fail with code invalid_argument and returns the message. An unexpected
// success returns "" so the caller's comparison fails with a readable diff, rather than error()
// being read from a success.
std::string call_error(const char* name, Record args) {
  auto r = registry::call(name, std::move(args));
  EXPECT_FALSE(r);
  if (r) return "";
  EXPECT_STREQ(r.error().code(), "invalid_argument");
  return r.error().message();
}

}  // namespace

// Name lookup is exact and case-sensitive: a near miss, an upper-case spelling and the empty name
// are all reported as unknown. Unexpected names are then reported before missing required ones.
TEST(RegistryCall, RefusalsInStepOrder) {
  EXPECT_EQ(call_error("pls1_fitt", Record()), "unknown function 'pls1_fitt'");
  EXPECT_EQ(call_error("PLS1_FIT", Record()), "unknown function 'PLS1_FIT'");
  EXPECT_EQ(call_error("", Record()), "unknown function ''");
  // split_nb_gate declares only X and weights, so k is foreign to it.
  EXPECT_EQ(call_error("split_nb_gate", Record().field("X", some_mat()).field("k", Value::i64(1))),
            "split_nb_gate() got an unexpected argument 'k'");
  // An unexpected name is reported although a required one is missing too.
  EXPECT_EQ(call_error("pls1_fit", Record().field("bogus", Value::none())),
            "pls1_fit() got an unexpected argument 'bogus'");
  // X is reported and y is not, although both are missing, so the missing check walks the
  // parameters in declared order and stops at the first.
  EXPECT_EQ(call_error("pls1_fit", Record().field("k", Value::i64(2))), "pls1_fit() missing required argument 'X'");
  // A required argument bound to null counts as missing.
  EXPECT_EQ(call_error("pls1_fit", Record().field("X", some_mat()).field("y", Value::none())),
            "pls1_fit() missing required argument 'y'");
  // n_features is keyword-only and required; gram and Y are present and k has a default, so it is
  // the first gap.
  EXPECT_EQ(call_error("pls1_perm_alpha", Record().field("gram", some_mat()).field("Y", some_mat())),
            "pls1_perm_alpha() missing required argument 'n_features'");
  // The plssvd_fit alias checks against its own parameter row, and the unexpected zz is reported
  // before the missing X.
  EXPECT_EQ(call_error("plssvd_fit", Record().field("zz", Value::i64(1))),
            "plssvd_fit() got an unexpected argument 'zz'");
  // With an empty record, the first declared required parameter (model) is the one named.
  EXPECT_EQ(call_error("plssvd_transform", Record()), "plssvd_transform() missing required argument 'model'");
}

// Given arguments keep the caller's order (y before X here), and a null k is replaced by its
// default 1 in place. Every parameter not given is then appended in registry order with its
// default.
TEST(RegistryCall, DefaultsFilledInPlaceThenAppendedInRegistryOrder) {
  auto table = with_entry("pls1_fit", &record_entry);
  Record args;
  // k is optional, so null here means "use the default", unlike a null for the required y in the
  // refusal test.
  args.field("y", Value::vec(std::vector<double>{1, 2})).field("X", some_mat()).field("k", Value::none());
  auto r = registry::call_in(table, "pls1_fit", std::move(args));
  ASSERT_TRUE(r);
  EXPECT_EQ(g_seen_fn, "pls1_fit");
  EXPECT_EQ(g_seen, (std::vector<std::string>{"y=vec", "X=mat", "k=1", "k_max=null", "find_k_args=null",
                                              "pre_standardized=false", "seed=null", "weights=null"}));
  // The entry's result and warnings come back unchanged.
  EXPECT_EQ(*r->first.if_i64(), 42);
  // The warnings vector is the second member of the entry output, passed back as the entry built
  // it.
  ASSERT_EQ(r->second.size(), 1u);
  EXPECT_EQ(r->second[0].get("kind")->if_str()->view(), "rerouted");

  // Every parameter of preprocess is optional with a null default, so an empty record succeeds and
  // each name still reaches the entry, as null.
  auto pre = with_entry("preprocess", &record_entry);
  ASSERT_TRUE(registry::call_in(pre, "preprocess", Record()));
  EXPECT_EQ(g_seen, (std::vector<std::string>{"X=null", "Y=null", "weights=null"}));

  auto tr = with_entry("pls3_transform", &record_entry);
  // call_in accepts a typed record but passes on only its fields.
  Record targs = Record::typed("Ignored");  // a type name on the argument record is dropped
  targs.field("which", Value::none()).field("model", Value::record(Record()));
  ASSERT_TRUE(registry::call_in(tr, "pls3_transform", std::move(targs)));
  // which stays first because it was given first, although it is the last declared, keyword-only
  // parameter; its null became the default 'both'.
  EXPECT_EQ(g_seen, (std::vector<std::string>{"which='both'", "model=?", "X_new=null", "Y_new=null"}));
}

// The guard maps a Panic, any std::exception and even a thrown int to code "internal" with message
// "panic in <function>: <text>". A thrown int gets the fixed text "non-string panic payload". A
// failure returned by the entry keeps its own code, and detail stays empty in every case.
TEST(RegistryCall, PanicGuard) {
  auto table = with_entry("rotate", &throwing_entry);
  // Passes the one required argument so the checks succeed and the entry is actually reached.
  auto run = [&](int kind) {
    g_throw_kind = kind;
    return registry::call_in(table, "rotate", Record().field("model_or_W", some_mat()));
  };
  struct Case {
    int kind;
    const char* code;
    const char* message;
  };
  // Kind 4 lands in the default branch of throwing_entry, the ordinary returned failure.
  const Case cases[] = {
      {0, "internal", "panic in rotate: index out of range"},
      {1, "internal", "panic in rotate: worker failed"},
      {2, "internal", "panic in rotate: non-string panic payload"},
      {4, "shape_mismatch", "from the entry"},
  };
  for (const auto& c : cases) {
    auto r = run(c.kind);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().detail().empty());
  }
  // Out of memory is not a broken invariant: it reaches the host module.
  EXPECT_THROW(run(3), std::bad_alloc);
  // Nor is a container asked for more elements than it can address.
  EXPECT_THROW(run(5), std::bad_alloc);
  // The next call starts afresh.
  auto ok = with_entry("rotate", &record_entry);
  EXPECT_TRUE(registry::call_in(ok, "rotate", Record().field("model_or_W", some_mat())));
}

// The alias pairs share the entry function pointer and have parameter rows of equal length; find
// is exact, so a mixed-case name returns nullptr.
TEST(Registry, AliasesShareEntriesAndKeepRows) {
  EXPECT_EQ(registry::find("plssvd_fit")->entry, registry::find("pls3_fit")->entry);
  EXPECT_EQ(registry::find("plssvd_transform")->entry, registry::find("pls3_transform")->entry);
  EXPECT_EQ(registry::find("pls3_fit")->params.size(), registry::find("plssvd_fit")->params.size());
  EXPECT_EQ(registry::find("pls1_FIT"), nullptr);
  // In every function the keyword-only parameters come after all the others.
  for (const auto& f : registry::functions()) {
    // Becomes true at the first keyword-only parameter and stays true. Every later parameter must
    // then be keyword-only, otherwise the failure names function.parameter.
    bool kw = false;
    for (const auto& p : f.params) {
      if (kw) {
        EXPECT_TRUE(p.keyword_only) << f.name << "." << p.name;
      }
      kw = kw || p.keyword_only;
    }
  }
}

// ---- registry_json ----

namespace {

// Cuts one entry's text from the head up to and including its closing "\n    ]}". That closing is
// 7 characters, hence end + 7 - at. Returns "" when the head does not occur at all.
std::string entry_of(const std::string& json, const std::string& head) {
  const auto at = json.find(head);
  if (at == std::string::npos) return "";
  const auto end = json.find("\n    ]}", at);
  return json.substr(at, end + 7 - at);
}

}  // namespace

// The layout is fixed: two spaces before top-level keys, four before each entry, eight before each
// parameter or field. Keys come in a constant order, so these comparisons are character-exact.
TEST(RegistryJson, ExactEntries) {
  const std::string j = registry::registry_json();
  // The first 18 characters are the opening brace, newline, two spaces, "functions", colon, space
  // and "[".
  EXPECT_EQ(j.substr(0, 18), "{\n  \"functions\": [");
  // The text ends with the closing bracket, brace and a final newline: 7 characters in all.
  EXPECT_EQ(j.substr(j.size() - 7), "\n  ]\n}\n");
  // A function with no result types still emits an empty result_types array, and a required
  // parameter's default is written as null.
  EXPECT_EQ(entry_of(j, "    {\"name\": \"pls1_predict\""),
            "    {\"name\": \"pls1_predict\", \"result_types\": [], \"params\": [\n"
            "        {\"name\": \"model\", \"kind\": \"model\", \"required\": true, \"keyword_only\": false, "
            "\"default\": null},\n"
            "        {\"name\": \"X_new\", \"kind\": \"mat\", \"required\": true, \"keyword_only\": false, "
            "\"default\": null}\n"
            "    ]}");
  // rotate lists two result types, in the order it declares them.
  EXPECT_EQ(entry_of(j, "    {\"name\": \"rotate\""),
            "    {\"name\": \"rotate\", \"result_types\": [\"RotateResult\", \"PLS1Result\"], \"params\": [\n"
            "        {\"name\": \"model_or_W\", \"kind\": \"model_or_mat\", \"required\": true, \"keyword_only\": "
            "false, \"default\": null},\n"
            "        {\"name\": \"method\", \"kind\": \"str\", \"required\": false, \"keyword_only\": true, "
            "\"default\": \"varimax\"},\n"
            "        {\"name\": \"L\", \"kind\": \"mat\", \"required\": false, \"keyword_only\": true, "
            "\"default\": null},\n"
            "        {\"name\": \"args\", \"kind\": \"args\", \"required\": false, \"keyword_only\": true, "
            "\"default\": null}\n"
            "    ]}");
  EXPECT_EQ(entry_of(j, "    {\"name\": \"pls1_fit\""),
            "    {\"name\": \"pls1_fit\", \"result_types\": [\"PLS1Result\"], \"params\": [\n"
            "        {\"name\": \"X\", \"kind\": \"mat\", \"required\": true, \"keyword_only\": false, "
            "\"default\": null},\n"
            "        {\"name\": \"y\", \"kind\": \"vec\", \"required\": true, \"keyword_only\": false, "
            "\"default\": null},\n"
            "        {\"name\": \"k\", \"kind\": \"k_or_mode\", \"required\": false, \"keyword_only\": false, "
            "\"default\": 1},\n"
            "        {\"name\": \"k_max\", \"kind\": \"int\", \"required\": false, \"keyword_only\": true, "
            "\"default\": null},\n"
            "        {\"name\": \"find_k_args\", \"kind\": \"args\", \"required\": false, \"keyword_only\": true, "
            "\"default\": null},\n"
            "        {\"name\": \"pre_standardized\", \"kind\": \"bool\", \"required\": false, \"keyword_only\": "
            "true, \"default\": false},\n"
            "        {\"name\": \"seed\", \"kind\": \"seed\", \"required\": false, \"keyword_only\": true, "
            "\"default\": null},\n"
            "        {\"name\": \"weights\", \"kind\": \"vec\", \"required\": false, \"keyword_only\": true, "
            "\"default\": null}\n"
            "    ]}");
  // Result-type entries use r_class and fields where functions use result_types and params. They
  // close with the same "\n    ]}", so entry_of finds them as well.
  EXPECT_EQ(entry_of(j, "    {\"name\": \"CIScalar\""),
            "    {\"name\": \"CIScalar\", \"r_class\": \"ci_scalar\", \"fields\": [\n"
            "        {\"name\": \"point\", \"type\": \"f64\", \"nullable\": false},\n"
            "        {\"name\": \"lower\", \"type\": \"f64\", \"nullable\": false},\n"
            "        {\"name\": \"upper\", \"type\": \"f64\", \"nullable\": false},\n"
            "        {\"name\": \"sd\", \"type\": \"f64\", \"nullable\": false}\n"
            "    ]}");
  // Entries are separated by ",\n"; the last function closes the array.
  EXPECT_NE(j.find("    ]},\n    {\"name\": \"pls1_fit\""), std::string::npos);
  // pls1_rotation_stability is the last function, which the next check ties to the closing of the
  // array.
  EXPECT_NE(j.find("\"pls1_rotation_stability\""), std::string::npos);
  // No comma follows the last function's "]}". The functions array closes with "],", and the
  // result_types array starts with PreprocessResult.
  EXPECT_NE(j.find("    ]}\n  ],\n  \"result_types\": [\n    {\"name\": \"PreprocessResult\""), std::string::npos);
  // Two calls give identical text, so the output carries no varying content.
  EXPECT_EQ(j, registry::registry_json());
}

// The registry transcribed compactly: "name kind default", "*" before a
// keyword-only name; R = required, N = null, F = false, 1, or a quoted text.
TEST(RegistryJson, EveryFunctionParameterKindAndDefault) {
  // Matched to the parsed functions by index, so the registry's function order is checked as well
  // as each row.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"preprocess", "X mat N; Y vec_or_mat N; weights vec N"},
      {"pls1_fit", "X mat R; y vec R; k k_or_mode 1; *k_max int N; *find_k_args args N; *pre_standardized bool F; "
                   "*seed seed N; *weights vec N"},
      {"pls1_predict", "model model R; X_new mat R"},
      {"pls1_find_k_optimal", "X mat R; y vec R; k_max int R; *selector str 'r2_se'; *diagnostic str N; *args args N; "
                              "*pre_standardized bool F; *seed seed N; *verbose bool F; *weights vec N"},
      {"pls1_find_k_sequence", "X mat R; y vec R; k_max int R; *test_method str 'auto'; *alpha float N; *args args N; "
                               "*pre_standardized bool F; *seed seed N; *verbose bool F; *weights vec N"},
      {"spls1_fit", "X mat R; y vec R; k int R; keep int R; *pre_standardized bool F; *weights vec N"},
      {"spls1_find_keep_optimal",
       "X mat R; y vec R; k int R; *args args N; *seed seed N; *verbose bool F; *weights vec N"},
      {"spls1_find_k_optimal", "X mat R; y vec R; k_max int R; keep int R; *selector str 'r2_se'; *diagnostic str N; "
                               "*args args N; *pre_standardized bool F; *seed seed N; *verbose bool F; *weights vec N"},
      {"spls1_find_k_sequence", "X mat R; y vec R; k_max int R; keep int R; *test_method str 'auto'; *alpha float N; "
                                "*args args N; *pre_standardized bool F; *seed seed N; *verbose bool F; *weights vec N"},
      {"pls3_fit", "X mat R; Y mat R; k int 1; *pre_standardized_X bool F; *pre_standardized_Y bool F; *weights vec N"},
      {"plssvd_fit",
       "X mat R; Y mat R; k int 1; *pre_standardized_X bool F; *pre_standardized_Y bool F; *weights vec N"},
      {"pls3_transform", "model model R; X_new mat N; Y_new mat N; *which str 'both'"},
      {"plssvd_transform", "model model R; X_new mat N; Y_new mat N; *which str 'both'"},
      {"spls3_fit", "X mat R; Y mat R; k int R; keep_X int R; keep_Y int R; *pre_standardized_X bool F; "
                    "*pre_standardized_Y bool F; *max_iter int N; *tol float N; *weights vec N"},
      {"pls1_confirmatory_test",
       "X mat R; y vec R; k int 1; *test_method str 'auto'; *args args N; *ci bool F; *n_boot int N; *m_rate float N; "
       "*level float N; *max_failure_rate float N; *pre_standardized bool F; *seed seed N; *verbose bool F; "
       "*weights vec N; *max_skip_rate float N"},
      {"split_nb_gate", "X mat R; *weights vec N"},
      {"pls1_perm_null", "X mat R; y vec R; k int R; *n_perm int N; *return_perm_matrix bool F; "
                         "*pre_standardized bool F; *seed seed N; *verbose bool F; *weights vec N"},
      {"pls3_confirmatory_test", "X mat R; Y mat R; k int 1; *test_method str 'auto'; *args args N; "
                                 "*pre_standardized_X bool F; *pre_standardized_Y bool F; *seed seed N; "
                                 "*verbose bool F"},
      {"pls1_perm_alpha", "gram mat R; Y mat R; k int 1; *n_features int R"},
      {"rotate", "model_or_W model_or_mat R; *method str 'varimax'; *L mat N; *args args N"},
      {"pls1_rotation_stability",
       "X mat R; y vec R; k int R; *rotation_method str 'varimax'; *rotation_args args N; *L mat N; *n_boot int N; "
       "*m_rate float N; *level float N; *pre_standardized bool F; *seed seed N; *verbose bool F; *weights vec N; "
       "*max_skip_rate float N"},
  };
  // Parallel to expected by index. pls1_predict has an empty list, matching its exact-text entry
  // above.
  const std::vector<std::vector<std::string>> expected_types = {
      {"PreprocessResult"},        {"PLS1Result"},          {},
      {"FindKOptimalResult"},      {"FindKSequenceResult"}, {"PLS1Result"},
      {"FindKeepOptimalResult"},   {"FindKOptimalResult"},  {"FindKSequenceResult"},
      {"PLS3Result"},              {"PLS3Result"},          {"PLS3Scores"},
      {"PLS3Scores"},              {"PLS3Result"},          {"ConfirmatoryTestResult"},
      {"SplitNbGateResult"},       {"PermNullResult"},      {"ConfirmatoryTestResult"},
      {"PermAlphaResult"},         {"RotateResult", "PLS1Result"}, {"RotationStabilityResult"},
  };

  // ordered_json keeps keys in the order they appear in the text, which is what lets begin().key()
  // and the key-order check below mean something.
  const auto doc = nlohmann::ordered_json::parse(registry::registry_json());
  // Exactly two top-level keys: functions and result_types.
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.begin().key(), "functions");
  const auto& fns = doc["functions"];
  ASSERT_EQ(fns.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& f = fns[i];
    EXPECT_EQ(f["name"], expected[i].first);
    // The streamed function name labels a failure, since the loop runs over every function.
    EXPECT_EQ(f["result_types"].get<std::vector<std::string>>(), expected_types[i]) << expected[i].first;
    std::string got;
    for (const auto& p : f["params"]) {
      if (!got.empty()) got += "; ";
      if (p["keyword_only"].get<bool>()) got += "*";
      got += p["name"].get<std::string>() + " " + p["kind"].get<std::string>() + " ";
      const auto& d = p["default"];
      // A required parameter must carry a null default; it is transcribed as R whatever its kind.
      if (p["required"].get<bool>()) {
        EXPECT_TRUE(d.is_null());
        got += "R";
      } else if (d.is_null()) {
        got += "N";
      } else if (d.is_boolean()) {
        got += d.get<bool>() ? "T" : "F";
      } else if (d.is_number_integer()) {
        // An integer default is written as its digits, e.g. pls1_fit's k default becomes "1".
        got += std::to_string(d.get<long long>());
      } else {
        // Any remaining default must be a JSON string; get<std::string> throws a nlohmann type
        // error on anything else, such as a float.
        got += "'" + d.get<std::string>() + "'";
      }
      // Each parameter object must have exactly these five keys in this order.
      EXPECT_EQ(std::vector<std::string>({"name", "kind", "required", "keyword_only", "default"}),
                [&] {
                  std::vector<std::string> keys;
                  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
                  return keys;
                }());
    }
    EXPECT_EQ(got, expected[i].second) << expected[i].first;
  }

  // Each result type's name paired with its r_class, in table order.
  const std::vector<std::pair<std::string, std::string>> types = {
      {"PreprocessResult", "preprocess_result"},
      {"PLS1Result", "pls1_result"},
      {"PLS3Result", "pls3_result"},
      {"PLS3Scores", "pls3_scores"},
      {"FindKOptimalResult", "find_k_optimal_result"},
      {"FindKSequenceResult", "find_k_sequence_result"},
      {"FindKeepOptimalResult", "find_keep_optimal_result"},
      {"ConfirmatoryTestResult", "confirmatory_test_result"},
      {"SplitNbGateResult", "split_nb_gate_result"},
      {"PermNullResult", "perm_null_result"},
      {"PermAlphaResult", "perm_alpha_result"},
      {"CIScalar", "ci_scalar"},
      {"ConfirmatoryCI", "confirmatory_ci"},
      {"RotateResult", "rotate_result"},
      {"RotationStabilityResult", "rotation_stability_result"},
      {"RotationSpec", "rotation_spec"},
  };
  const auto& rts = doc["result_types"];
  ASSERT_EQ(rts.size(), types.size());
  // Field counts parallel to types. They agree with the per-type transcriptions in ResultTypes;
  // for example, PreprocessResult has 8 fields.
  const std::vector<std::size_t> field_counts = {8, 14, 16, 2, 10, 7, 7, 11, 3, 9, 5, 4, 15, 2, 15, 6};
  for (std::size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(rts[i]["name"], types[i].first);
    EXPECT_EQ(rts[i]["r_class"], types[i].second);
    EXPECT_EQ(rts[i]["fields"].size(), field_counts[i]) << types[i].first;
  }
}

TEST(RegistryJson, JsonStr) {
  EXPECT_EQ(registry::json_str("a\"b\\c\nd\te\rf"), "\"a\\\"b\\\\c\\nd\\u0009e\\u000df\"");
  // The explicit length 3 makes the string exactly those three bytes. 0x01 and 0x1f are escaped
  // with lower-case hex, while 0x7f passes through unescaped.
  EXPECT_EQ(registry::json_str(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\x7f\"");
  // Non-ASCII UTF-8 bytes are copied unchanged, not escaped.
  EXPECT_EQ(registry::json_str("\xE2\x80\x94"), "\"\xE2\x80\x94\"");
}

// ---- result-type table ----

TEST(ResultTypes, TableIsConsistent) {
  namespace rt = zarnet_bind::result_types;
  // The same count of 16 as the r_class list in the JSON test.
  EXPECT_EQ(rt::all().size(), 16u);
  // A field type "record:A|B" or "list:A" names result types separated by '|'. Each name must
  // resolve through rt::find; e.g. "record:FindKOptimalResult|FindKSequenceResult" needs two
  // lookups.
  for (const auto& t : rt::all()) {
    for (const auto& f : t.fields) {
      std::string_view w = f.type;
      std::string_view names;
      if (w.starts_with("record:")) names = w.substr(7);
      if (w.starts_with("list:")) names = w.substr(5);
      while (!names.empty()) {
        // With no '|', bar is npos, so substr(0, npos) takes the whole remainder and names then
        // becomes empty, ending the loop.
        const auto bar = names.find('|');
        EXPECT_NE(rt::find(names.substr(0, bar)), nullptr) << t.name << "." << f.name;
        names = bar == std::string_view::npos ? std::string_view() : names.substr(bar + 1);
      }
    }
  }
}

// The result-type table transcribed compactly: "name type" per field, "?"
// after a nullable type.
TEST(ResultTypes, EveryFieldTypeAndNullability) {
  namespace rt = zarnet_bind::result_types;
  // Matched against rt::all() by index, so table order is part of the contract.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PreprocessResult", "X_std mat?; X_mean vec?; X_scale vec?; Y_std vec_or_mat?; Y_mean f64_or_vec?; "
                           "Y_scale f64_or_vec?; weights_normalized vec?; n_eff f64?"},
      {"PLS1Result", "T mat; P mat; W mat; Q vec; coef vec; beta vec; intercept f64; k_used i64; "
                     "pre_standardized bool; weights vec?; n_eff f64; rotation_spec record:RotationSpec?; "
                     "selection_result record:FindKOptimalResult|FindKSequenceResult?; keep i64?"},
      {"PLS3Result", "U mat; V mat; singular_values vec; x_scores mat; y_scores mat; X_mean vec; X_scale vec; "
                     "Y_mean vec; Y_scale vec; k_used i64; pre_standardized_X bool; pre_standardized_Y bool; "
                     "keep_X i64?; keep_Y i64?; converged boolvec?; n_iter intvec?"},
      {"PLS3Scores", "x_scores mat?; y_scores mat?"},
      {"FindKOptimalResult", "k_star i64; selector str; cv_scores intmap?; cv_scores_se intmap?; bic_scores intmap?; "
                             "pvalues vec?; diagnostic str?; seed u64; n_eff f64; stable_rank f64?"},
      {"FindKSequenceResult",
       "k_star i64; pvalues vec; test_method str; alpha f64; seed u64; n_eff f64; stable_rank f64?"},
      {"FindKeepOptimalResult",
       "keep_star i64; k i64; cv_scores intmap; cv_scores_se intmap; keep_grid intvec; seed u64; n_eff f64"},
      {"ConfirmatoryTestResult", "pvalue f64; statistic f64; test_method str; k i64; n_perm i64?; n_splits i64?; "
                                 "seed u64; n_eff f64; rho_hat f64?; stable_rank f64?; ci record:ConfirmatoryCI?"},
      {"SplitNbGateResult", "fires bool; stable_rank f64; n_eff f64"},
      {"PermNullResult", "n_perm i64; k i64; seed u64; beta_ref vec; beta_perm_mean vec; beta_perm_sd vec; "
                         "beta_perm_z vec; beta_perm_matrix mat?; n_eff f64"},
      {"PermAlphaResult", "alpha mat; k_used intvec; resolved boolvec; k i64; n_features i64"},
      {"CIScalar", "point f64; lower f64; upper f64; sd f64"},
      {"ConfirmatoryCI", "n_boot i64; m i64; m_rate f64; level f64; beta_sign_z vec; beta_sign_z_signed vec; "
                         "leverage_ci_lower vec; leverage_ci_upper vec; leverage_se vec; beta_ci_lower vec; "
                         "beta_ci_upper vec; beta_se vec; holdout_corr record:CIScalar; n_boot_finite i64; "
                         "n_boot_finite_holdout_corr i64"},
      {"RotateResult", "W_rot mat; spec record:RotationSpec"},
      {"RotationStabilityResult", "method str; n_boot i64; m i64; m_rate f64; level f64; seed u64; "
                                  "variance_ratio record:CIScalar; variance_ratio_per_axis list:CIScalar; "
                                  "variance_unrot f64; variance_rot f64; variance_unrot_per_axis vec; "
                                  "variance_rot_per_axis vec; degenerate_baseline bool; n_boot_finite i64; n_eff f64"},
      {"RotationSpec", "method str; args args; R mat; sweeps i64; V_converged f64; L_was_provided bool"},
  };
  ASSERT_EQ(rt::all().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& t = rt::all()[i];
    EXPECT_EQ(t.name, expected[i].first);
    std::string got;
    for (const auto& f : t.fields) {
      if (!got.empty()) got += "; ";
      // Nullability is a separate flag; the "?" exists only in this transcription.
      got += std::string(f.name) + " " + f.type + (f.nullable ? "?" : "");
    }
    EXPECT_EQ(got, expected[i].second) << expected[i].first;
  }
}

// check_record returns an optional that holds a value when the record fails. Fields must appear in
// table order (same fields swapped fail), a non-nullable field rejects null, and kinds must match
// exactly (an i64 is not accepted for an f64). An untyped record fails as well.
TEST(ResultTypes, CheckRecord) {
  namespace rt = zarnet_bind::result_types;
  auto ci = [](double p) {
    return Value::record(Record::typed("CIScalar")
                             .field("point", Value::f64(p))
                             .field("lower", Value::f64(0))
                             .field("upper", Value::f64(1))
                             .field("sd", Value::f64(0.1)));
  };
  const Record ok = Record::typed("SplitNbGateResult")
                        .field("fires", Value::boolean(true))
                        .field("stable_rank", Value::f64(2.5))
                        .field("n_eff", Value::f64(30));
  EXPECT_FALSE(rt::check_record(ok).has_value());

  Record swapped = Record::typed("SplitNbGateResult")
                       .field("stable_rank", Value::f64(2.5))
                       .field("fires", Value::boolean(true))
                       .field("n_eff", Value::f64(30));
  EXPECT_TRUE(rt::check_record(swapped).has_value());
  Record none_bad = Record::typed("SplitNbGateResult")
                        .field("fires", Value::none())
                        .field("stable_rank", Value::f64(2.5))
                        .field("n_eff", Value::f64(30));
  EXPECT_TRUE(rt::check_record(none_bad).has_value());
  Record wrong_kind = Record::typed("SplitNbGateResult")
                          .field("fires", Value::boolean(true))
                          .field("stable_rank", Value::i64(2))
                          .field("n_eff", Value::f64(30));
  EXPECT_TRUE(rt::check_record(wrong_kind).has_value());
  EXPECT_TRUE(rt::check_record(Record()).has_value());

  // Both PLS3Scores fields are nullable, so an all-null record passes.
  EXPECT_FALSE(rt::check_record(Record::typed("PLS3Scores").field("x_scores", Value::none()).field("y_scores", Value::none())));
  // A nested record is checked against its declared type: spec holds a typed CIScalar where a
  // RotationSpec is declared.
  Record list_of_ci = Record::typed("RotateResult")
                          .field("W_rot", Value::mat(MatF64()))
                          .field("spec", ci(1.0));  // a CIScalar where a RotationSpec belongs
  EXPECT_TRUE(rt::check_record(list_of_ci).has_value());
  // Only two of CIScalar's four fields are given, so the missing upper and sd make it fail.
  Record bad_nested = Record::typed("CIScalar").field("point", Value::f64(1)).field("lower", Value::f64(1));
  EXPECT_TRUE(rt::check_record(bad_nested).has_value());
}
