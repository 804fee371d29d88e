/*
 * Turns the method texts and optional args records of the library entries into option structs for
 * the confirmatory tests, varimax, the keep sweep, and the optimal and sequence modes of the
 * choice of k. Each builder first checks the args field names against the key list of the chosen
 * method with validate_keys. It then reads each setting with arg_usize or arg_bool, falling back
 * to a shared default when the field is absent or null. A null args pointer stands for no record,
 * so every setting takes its default. All returned failures carry code invalid_args.
 */
#include "methods.h"

#include <array>
#include <string>
#include <vector>

#include "coerce.h"
#include "fmt.h"
#include "format.h"

namespace zarnet_bind::methods {

using value::Record;
using value::Value;

namespace {

// Formats "args['{key}'] for {context} {problem}". For example, key n_perm under context
// "test_method='auto'" gives "args['n_perm'] for test_method='auto' must ...".
BindError args_error(std::string_view key, std::string_view context, std::string_view problem) {
  std::string msg = "args['";
  msg.append(key);
  msg += "'] for ";
  msg.append(context);
  msg.push_back(' ');
  msg.append(problem);
  return BindError::invalid_args(std::move(msg));
}

// The first field of that name when it is present and not null.
const Value* given(const Record* args, std::string_view key) {
  // A field that is present but null counts as not given, so its default applies.
  if (args == nullptr) return nullptr;
  const Value* v = args->get(key);
  return (v == nullptr || v->is_none()) ? nullptr : v;
}

// Builds the context "test_method='{text}'" used by the value errors of the confirmatory and
// sequence builders.
std::string method_context(std::string_view text) {
  std::string c = "test_method='";
  c.append(text);
  c.push_back('\'');
  return c;
}

// The defaults of the method settings of an args record, the same for the
// confirmatory tests, the keep sweep and both modes of the choice of k.
constexpr std::uint64_t kDefaultNPerm = 1000;
constexpr std::uint64_t kDefaultNFolds = 5;
constexpr std::uint64_t kDefaultNSplits = 50;
constexpr bool kDefaultForce = false;

// Key lists per method; a refusal prints them in this order as its allowed list.
constexpr std::string_view kRawPermKeys[] = {"n_perm", "n_folds"};
constexpr std::string_view kSplitNbKeys[] = {"n_splits", "force"};
constexpr std::string_view kPermSplitKeys[] = {"n_perm", "n_splits"};
constexpr std::string_view kVarimaxKeys[] = {"max_iter", "tol", "kaiser_normalize"};
constexpr std::string_view kKeepOptimalKeys[] = {"n_folds"};
constexpr std::string_view kOptimalKeys[] = {"n_folds", "n_perm", "n_splits", "force"};
constexpr std::string_view kSequenceRawPermKeys[] = {"n_perm"};

}  // namespace

// The position in kMethodNames is cast straight to MethodTag, so that name table must list the
// methods in enumerator order. Any text not in it fails.
BindResult<MethodTag> parse_method(std::string_view text) {
  for (std::size_t i = 0; i < zarnet::signal_test::kMethodNames.size(); ++i)
    if (text == zarnet::signal_test::kMethodNames[i]) return static_cast<MethodTag>(i);
  return Fail(BindError::invalid_args("unknown method: " + std::string(text)));
}

// Checks field names only, not values, so an unknown key is refused even when its value is null.
// The first bad field in record order is reported. An empty keys span refuses every field, and a
// null args passes.
BindResult<void> validate_keys(std::string_view context, const Record* args, std::span<const std::string_view> keys) {
  if (args == nullptr) return {};
  for (const auto& f : args->fields()) {
    bool ok = false;
    for (auto k : keys)
      if (f.first == k) ok = true;
    if (!ok) {
      std::string msg(context);
      msg += " does not accept arg '";
      msg += f.first;
      msg += "'; allowed: ";
      msg += fmt::py_list(std::vector<std::string_view>(keys.begin(), keys.end()));
      return Fail(BindError::invalid_args(std::move(msg)));
    }
  }
  return {};
}

BindResult<std::uint64_t> arg_usize(const Record* args, std::string_view context, std::string_view key,
                                    std::uint64_t def) {
  const Value* v = given(args, key);
  if (v == nullptr) return def;
  // The problem text from to_usize is appended after the key and context, so the caller sees both
  // the argument and the method.
  auto u = coerce::to_usize(*v);
  if (!u) return Fail(args_error(key, context, u.error()));
  return *u;
}

BindResult<bool> arg_bool(const Record* args, std::string_view context, std::string_view key, bool def) {
  const Value* v = given(args, key);
  if (v == nullptr) return def;
  // Only a Value::Bool passes; numbers are not read as bools.
  if (const bool* b = v->if_bool()) return *b;
  return Fail(args_error(key, context, "must be a bool, got " + coerce::describe(*v)));
}

BindResult<TestMethod> confirmatory_args(std::string_view test_method, const Record* args) {
  BIND_TRY(const MethodTag tag, parse_method(test_method));
  const std::string ctx = method_context(test_method);
  // raw_perm takes n_perm and n_folds, split_nb takes n_splits and force, and split_exact and auto
  // share one key list and branch, differing only in the constructor picked.
  switch (tag) {
    case MethodTag::RawPerm: {
      BIND_TRY_VOID(validate_keys(ctx, args, kRawPermKeys));
      BIND_TRY(const auto n_perm, arg_usize(args, ctx, "n_perm", kDefaultNPerm));
      BIND_TRY(const auto n_folds, arg_usize(args, ctx, "n_folds", kDefaultNFolds));
      return TestMethod::raw_perm(n_perm, n_folds);
    }
    case MethodTag::SplitNb: {
      BIND_TRY_VOID(validate_keys(ctx, args, kSplitNbKeys));
      BIND_TRY(const auto n_splits, arg_usize(args, ctx, "n_splits", kDefaultNSplits));
      BIND_TRY(const bool force, arg_bool(args, ctx, "force", kDefaultForce));
      return TestMethod::split_nb(n_splits, force);
    }
    case MethodTag::SplitExact:
    case MethodTag::Auto: {
      BIND_TRY_VOID(validate_keys(ctx, args, kPermSplitKeys));
      BIND_TRY(const auto n_perm, arg_usize(args, ctx, "n_perm", kDefaultNPerm));
      BIND_TRY(const auto n_splits, arg_usize(args, ctx, "n_splits", kDefaultNSplits));
      return tag == MethodTag::Auto ? TestMethod::auto_(n_perm, n_splits) : TestMethod::split_exact(n_perm, n_splits);
    }
    case MethodTag::Score:
    case MethodTag::E:
      // An empty key list, so any field in args is refused for score and e.
      BIND_TRY_VOID(validate_keys(ctx, args, {}));
      return tag == MethodTag::Score ? TestMethod::score() : TestMethod::e();
  }
  // Reached only for a tag value the switch does not name.
  zarnet::panic("unknown test method tag");
}

BindResult<TestMethod> pls3_confirmatory_args(std::string_view test_method, const Record* args) {
  // The text is screened before parsing, so "raw_perm", "score" or "e" get this pls3 refusal
  // rather than a later settings error. The allowed list is written out here in its own order.
  if (test_method != "auto" && test_method != "split_nb" && test_method != "split_exact") {
    std::string msg = "test_method='";
    msg.append(test_method);
    msg += "' is not available for pls3_confirmatory_test; allowed: ";
    msg += fmt::py_list({"split_exact", "split_nb", "auto"});
    return Fail(BindError::invalid_args(std::move(msg)));
  }
  return confirmatory_args(test_method, args);
}

BindResult<zarnet::rotate::VarimaxArgs> varimax_args(const Record* args) {
  constexpr std::string_view ctx = "method='varimax'";
  BIND_TRY_VOID(validate_keys(ctx, args, kVarimaxKeys));
  zarnet::rotate::VarimaxArgs out;
  // Assigned straight through BIND_TRY; the default is 50 iterations.
  BIND_TRY(out.max_iter, arg_usize(args, ctx, "max_iter", 50));
  out.tol = 1e-8;
  // There is no args helper for doubles, so tol is read inline. It keeps 1e-8 unless a non-null
  // field converts, and a bad one gets the same args['tol'] error form as the other settings.
  if (const Value* v = given(args, "tol")) {
    auto d = coerce::to_f64(*v);
    if (!d) return Fail(args_error("tol", ctx, d.error()));
    out.tol = *d;
  }
  BIND_TRY(out.kaiser_normalize, arg_bool(args, ctx, "kaiser_normalize", true));
  return out;
}

BindResult<zarnet::find_k::FindKeepOptimalOptions> keep_optimal_opts(const Record* args,
                                                                     std::optional<std::uint64_t> seed, bool verbose) {
  constexpr std::string_view ctx = "method='keep_optimal'";
  // Only n_folds is accepted; seed and verbose come from the entry's own parameters, not from
  // args.
  BIND_TRY_VOID(validate_keys(ctx, args, kKeepOptimalKeys));
  zarnet::find_k::FindKeepOptimalOptions out;
  out.seed = seed;
  BIND_TRY(out.n_folds, arg_usize(args, ctx, "n_folds", kDefaultNFolds));
  out.verbose = verbose;
  return out;
}

BindResult<zarnet::pls3::Which> which(std::string_view text) {
  if (text == "x_scores") return zarnet::pls3::Which::XScores;
  if (text == "y_scores") return zarnet::pls3::Which::YScores;
  if (text == "both") return zarnet::pls3::Which::Both;
  return Fail(BindError::invalid_args("unknown which: " + std::string(text) +
                                      "; allowed: ['x_scores', 'y_scores', 'both']"));
}

BindResult<void> check_diagnostic_key(const Record* args, std::optional<MethodTag> diagnostic, std::string_view key,
                                      std::span<const MethodTag> accepted, std::string_view label) {
  if (given(args, key) == nullptr) return {};
  if (!diagnostic) return Fail(BindError::invalid_args("args['" + std::string(key) + "'] requires diagnostic to be set"));
  for (MethodTag m : accepted)
    if (m == *diagnostic) return {};
  return Fail(BindError::invalid_args("args['" + std::string(key) + "'] only valid for " + std::string(label)));
}

BindResult<zarnet::find_k::FindKOptimalOptions> find_k_optimal_opts(std::string_view selector,
                                                                    std::optional<std::string_view> diagnostic,
                                                                    const Record* args,
                                                                    std::optional<std::uint64_t> seed,
                                                                    bool pre_standardized, bool verbose) {
  using zarnet::find_k::Selector;
  constexpr std::string_view ctx = "method='optimal'";
  zarnet::find_k::FindKOptimalOptions out;
  // Exact, case-sensitive matching; the selector is settled before anything in args is looked at.
  if (selector == "r2_se") {
    out.selector = Selector::R2Se;
  } else if (selector == "r2_max") {
    out.selector = Selector::R2Max;
  } else if (selector == "bic") {
    out.selector = Selector::Bic;
  } else {
    return Fail(BindError::invalid_args("unknown selector: " + std::string(selector)));
  }
  // The diagnostic text is parsed before the keys are validated, so an unknown diagnostic is
  // reported ahead of an unknown key.
  if (diagnostic) {
    BIND_TRY(const MethodTag d, parse_method(*diagnostic));
    out.diagnostic = d;
  }
  BIND_TRY_VOID(validate_keys(ctx, args, kOptimalKeys));
  // n_folds is converted before the bic check. Under bic, a malformed n_folds reports its
  // conversion problem, while a well-formed one gets the bic refusal.
  BIND_TRY(out.n_folds, arg_usize(args, ctx, "n_folds", kDefaultNFolds));
  if (out.selector == Selector::Bic && given(args, "n_folds") != nullptr)
    return Fail(BindError::invalid_args("selector='bic' does not accept arg 'n_folds'"));

  // Which diagnostics allow each key: n_perm needs raw_perm or split_exact, n_splits needs
  // split_nb or split_exact, and force needs split_nb. For example, diagnostic auto with n_perm
  // given is refused, and n_perm with no diagnostic gets the "requires diagnostic" error.
  static constexpr MethodTag kPermMethods[] = {MethodTag::RawPerm, MethodTag::SplitExact};
  static constexpr MethodTag kSplitMethods[] = {MethodTag::SplitNb, MethodTag::SplitExact};
  static constexpr MethodTag kForceMethods[] = {MethodTag::SplitNb};
  BIND_TRY_VOID(check_diagnostic_key(args, out.diagnostic, "n_perm", kPermMethods, "diagnostic in {raw_perm, split_exact}"));
  BIND_TRY_VOID(
      check_diagnostic_key(args, out.diagnostic, "n_splits", kSplitMethods, "diagnostic in {split_nb, split_exact}"));
  BIND_TRY_VOID(check_diagnostic_key(args, out.diagnostic, "force", kForceMethods, "diagnostic='split_nb'"));

  // These reads follow the per-key checks, so any given value has already passed them. Without a
  // given field, the defaults are stored even when no diagnostic uses them.
  BIND_TRY(out.n_perm, arg_usize(args, ctx, "n_perm", kDefaultNPerm));
  BIND_TRY(out.n_splits, arg_usize(args, ctx, "n_splits", kDefaultNSplits));
  // The context names split_nb because the check above admits force only under that diagnostic.
  BIND_TRY(out.force, arg_bool(args, "diagnostic='split_nb'", "force", kDefaultForce));
  out.seed = seed;
  out.pre_standardized = pre_standardized;
  out.verbose = verbose;
  return out;
}

BindResult<zarnet::find_k::FindKSequenceOptions> find_k_sequence_opts(std::string_view test_method,
                                                                      std::optional<double> alpha,
                                                                      const Record* args,
                                                                      std::optional<std::uint64_t> seed,
                                                                      bool pre_standardized, bool verbose) {
  BIND_TRY(const MethodTag tag, parse_method(test_method));
  // score is refused before any key check, so its args are never examined.
  if (tag == MethodTag::Score)
    return Fail(BindError::invalid_args("test_method='" + std::string(test_method) + "' has no sequential variant"));
  constexpr std::string_view key_ctx = "method='sequence'";
  std::span<const std::string_view> keys;
  // The default branch is reached only by e, since score has returned. Its span stays empty, so
  // any args field is refused.
  switch (tag) {
    case MethodTag::RawPerm: keys = kSequenceRawPermKeys; break;
    case MethodTag::SplitNb: keys = kSplitNbKeys; break;
    case MethodTag::SplitExact:
    case MethodTag::Auto: keys = kPermSplitKeys; break;
    default: break;  // e: no key
  }
  BIND_TRY_VOID(validate_keys(key_ctx, args, keys));
  // Key errors use the "method='sequence'" context, while value errors below use the
  // "test_method='{text}'" context.
  const std::string ctx = method_context(test_method);
  zarnet::find_k::FindKSequenceOptions out;
  out.seed = seed;
  out.alpha = alpha.value_or(0.05);
  // A level outside (0, 1), NaN included, would let every or no p-value
  // reject: refused before any test runs.
  if (!(out.alpha > 0.0 && out.alpha < 1.0))
    return Fail(BindError::invalid_args("alpha must satisfy 0 < alpha < 1, got " + zarnet::fmt::num(out.alpha)));
  // All three settings are read for every method. A key the method's list did not allow cannot be
  // present, so it takes its default; raw_perm, for instance, ends with n_splits 50 and force
  // false.
  BIND_TRY(out.n_perm, arg_usize(args, ctx, "n_perm", kDefaultNPerm));
  BIND_TRY(out.n_splits, arg_usize(args, ctx, "n_splits", kDefaultNSplits));
  BIND_TRY(out.force, arg_bool(args, ctx, "force", kDefaultForce));
  out.pre_standardized = pre_standardized;
  out.verbose = verbose;
  out.test_method = tag;
  return out;
}

}  // namespace zarnet_bind::methods
