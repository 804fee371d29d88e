/*
 * Holds one constant table of the 16 result record types, each row pointing at an ordered array of
 * field descriptors, and checks values and records against it. find does a linear exact-name
 * lookup over that table. value_fits maps a field's type word onto a value kind and hands record
 * and list words to record_of. check_record walks a record's fields against its row in order and
 * recurses into nested typed records through find again. The tables are const, so the spans and
 * pointers that all() and find() return stay valid for the program's lifetime.
 */
#include "result_types.h"

#include "fmt.h"

namespace zarnet_bind::result_types {

using value::Value;
using Kind = value::Value::Kind;

namespace {

using F = ResultFieldDescriptor;

// Each array below lists one record type's fields in the exact order check_record demands, and the
// third member says whether the field may hold none. Reordering or renaming an entry changes which
// records conform.
constexpr F kPreprocess[] = {
    {"X_std", "mat", true},           {"X_mean", "vec", true},        {"X_scale", "vec", true},
    {"Y_std", "vec_or_mat", true},    {"Y_mean", "f64_or_vec", true}, {"Y_scale", "f64_or_vec", true},
    {"weights_normalized", "vec", true}, {"n_eff", "f64", true},
};
// selection_result names two record types separated by a bar, and record_of accepts a record of
// either.
constexpr F kPls1[] = {
    {"T", "mat", false},
    {"P", "mat", false},
    {"W", "mat", false},
    {"Q", "vec", false},
    {"coef", "vec", false},
    {"beta", "vec", false},
    {"intercept", "f64", false},
    {"k_used", "i64", false},
    {"pre_standardized", "bool", false},
    {"weights", "vec", true},
    {"n_eff", "f64", false},
    {"rotation_spec", "record:RotationSpec", true},
    {"selection_result", "record:FindKOptimalResult|FindKSequenceResult", true},
    {"keep", "i64", true},
};
constexpr F kPls3[] = {
    {"U", "mat", false},
    {"V", "mat", false},
    {"singular_values", "vec", false},
    {"x_scores", "mat", false},
    {"y_scores", "mat", false},
    {"X_mean", "vec", false},
    {"X_scale", "vec", false},
    {"Y_mean", "vec", false},
    {"Y_scale", "vec", false},
    {"k_used", "i64", false},
    {"pre_standardized_X", "bool", false},
    {"pre_standardized_Y", "bool", false},
    {"keep_X", "i64", true},
    {"keep_Y", "i64", true},
    {"converged", "boolvec", true},
    {"n_iter", "intvec", true},
};
constexpr F kPls3Scores[] = {
    {"x_scores", "mat", true},
    {"y_scores", "mat", true},
};
constexpr F kFindKOptimal[] = {
    {"k_star", "i64", false},      {"selector", "str", false},  {"cv_scores", "intmap", true},
    {"cv_scores_se", "intmap", true}, {"bic_scores", "intmap", true}, {"pvalues", "vec", true},
    {"diagnostic", "str", true},   {"seed", "u64", false},      {"n_eff", "f64", false},
    {"stable_rank", "f64", true},
};
constexpr F kFindKSequence[] = {
    {"k_star", "i64", false}, {"pvalues", "vec", false}, {"test_method", "str", false}, {"alpha", "f64", false},
    {"seed", "u64", false},   {"n_eff", "f64", false},   {"stable_rank", "f64", true},
};
constexpr F kFindKeepOptimal[] = {
    {"keep_star", "i64", false},     {"k", "i64", false},         {"cv_scores", "intmap", false},
    {"cv_scores_se", "intmap", false}, {"keep_grid", "intvec", false}, {"seed", "u64", false},
    {"n_eff", "f64", false},
};
// The ci field names ConfirmatoryCI, which must itself be a row of kTypes for the nested check to
// find it.
constexpr F kConfirmatory[] = {
    {"pvalue", "f64", false},   {"statistic", "f64", false}, {"test_method", "str", false},
    {"k", "i64", false},        {"n_perm", "i64", true},     {"n_splits", "i64", true},
    {"seed", "u64", false},     {"n_eff", "f64", false},     {"rho_hat", "f64", true},
    {"stable_rank", "f64", true}, {"ci", "record:ConfirmatoryCI", true},
};
constexpr F kSplitNbGate[] = {
    {"fires", "bool", false},
    {"stable_rank", "f64", false},
    {"n_eff", "f64", false},
};
constexpr F kPermNull[] = {
    {"n_perm", "i64", false},       {"k", "i64", false},           {"seed", "u64", false},
    {"beta_ref", "vec", false},     {"beta_perm_mean", "vec", false}, {"beta_perm_sd", "vec", false},
    {"beta_perm_z", "vec", false},  {"beta_perm_matrix", "mat", true}, {"n_eff", "f64", false},
};
constexpr F kPermAlpha[] = {
    {"alpha", "mat", false},  {"k_used", "intvec", false},    {"resolved", "boolvec", false},
    {"k", "i64", false},      {"n_features", "i64", false},
};
constexpr F kCIScalar[] = {
    {"point", "f64", false},
    {"lower", "f64", false},
    {"upper", "f64", false},
    {"sd", "f64", false},
};
constexpr F kConfirmatoryCI[] = {
    {"n_boot", "i64", false},
    {"m", "i64", false},
    {"m_rate", "f64", false},
    {"level", "f64", false},
    {"beta_sign_z", "vec", false},
    {"beta_sign_z_signed", "vec", false},
    {"leverage_ci_lower", "vec", false},
    {"leverage_ci_upper", "vec", false},
    {"leverage_se", "vec", false},
    {"beta_ci_lower", "vec", false},
    {"beta_ci_upper", "vec", false},
    {"beta_se", "vec", false},
    {"holdout_corr", "record:CIScalar", false},
    {"n_boot_finite", "i64", false},
    {"n_boot_finite_holdout_corr", "i64", false},
};
constexpr F kRotate[] = {
    {"W_rot", "mat", false},
    {"spec", "record:RotationSpec", false},
};
// variance_ratio_per_axis uses a list word: every item must be a CIScalar record, and an empty
// list fits.
constexpr F kRotationStability[] = {
    {"method", "str", false},
    {"n_boot", "i64", false},
    {"m", "i64", false},
    {"m_rate", "f64", false},
    {"level", "f64", false},
    {"seed", "u64", false},
    {"variance_ratio", "record:CIScalar", false},
    {"variance_ratio_per_axis", "list:CIScalar", false},
    {"variance_unrot", "f64", false},
    {"variance_rot", "f64", false},
    {"variance_unrot_per_axis", "vec", false},
    {"variance_rot_per_axis", "vec", false},
    {"degenerate_baseline", "bool", false},
    {"n_boot_finite", "i64", false},
    {"n_eff", "f64", false},
};
// args is the only field word for an untyped record: value_fits requires a record with no type
// name, and check_record does not recurse into it.
constexpr F kRotationSpec[] = {
    {"method", "str", false}, {"args", "args", false},         {"R", "mat", false},
    {"sweeps", "i64", false}, {"V_converged", "f64", false},   {"L_was_provided", "bool", false},
};

// Each row holds a type name, a class word and a field array. find matches on the first column
// only, and every record:X or list:X word above must name a row here for nested checks to pass.
const ResultTypeDescriptor kTypes[] = {
    {"PreprocessResult", "preprocess_result", kPreprocess},
    {"PLS1Result", "pls1_result", kPls1},
    {"PLS3Result", "pls3_result", kPls3},
    {"PLS3Scores", "pls3_scores", kPls3Scores},
    {"FindKOptimalResult", "find_k_optimal_result", kFindKOptimal},
    {"FindKSequenceResult", "find_k_sequence_result", kFindKSequence},
    {"FindKeepOptimalResult", "find_keep_optimal_result", kFindKeepOptimal},
    {"ConfirmatoryTestResult", "confirmatory_test_result", kConfirmatory},
    {"SplitNbGateResult", "split_nb_gate_result", kSplitNbGate},
    {"PermNullResult", "perm_null_result", kPermNull},
    {"PermAlphaResult", "perm_alpha_result", kPermAlpha},
    {"CIScalar", "ci_scalar", kCIScalar},
    {"ConfirmatoryCI", "confirmatory_ci", kConfirmatoryCI},
    {"RotateResult", "rotate_result", kRotate},
    {"RotationStabilityResult", "rotation_stability_result", kRotationStability},
    {"RotationSpec", "rotation_spec", kRotationSpec},
};

// Whether a typed record's type name is one of the bar-separated names.
bool record_of(std::string_view names, const Value& v) {
  const value::Record* r = v.if_record();
  // Non-records and records without a type name never match.
  if (r == nullptr || !r->type_name()) return false;
  const std::string& t = *r->type_name();
  // Example: names "FindKOptimalResult|FindKSequenceResult" against type "FindKSequenceResult".
  // The piece before the bar does not match, so the prefix through the bar is dropped. find then
  // gives npos, substr(0, npos) is the whole remainder, and it matches. A name list without a bar
  // is compared once as a whole.
  while (true) {
    const auto bar = names.find('|');
    if (names.substr(0, bar) == t) return true;
    if (bar == std::string_view::npos) return false;
    names.remove_prefix(bar + 1);
  }
}

}  // namespace

std::span<const ResultTypeDescriptor> all() noexcept { return kTypes; }

// Linear scan; the first row with an equal name wins.
const ResultTypeDescriptor* find(std::string_view name) noexcept {
  for (const auto& t : kTypes)
    if (name == t.name) return &t;
  return nullptr;
}

// Each plain word allows exactly one kind and each or-word allows two. A word not listed fits
// nothing. No branch accepts a none value, so none fails every word.
bool value_fits(std::string_view w, const Value& v) {
  const Kind k = v.kind();
  if (w == "mat") return k == Kind::Mat;
  if (w == "vec") return k == Kind::Vec;
  if (w == "f64") return k == Kind::F64;
  if (w == "i64") return k == Kind::I64;
  if (w == "u64") return k == Kind::U64;
  if (w == "bool") return k == Kind::Bool;
  if (w == "str") return k == Kind::Str;
  if (w == "intmap") return k == Kind::IntMap;
  if (w == "intvec") return k == Kind::IntVec;
  if (w == "boolvec") return k == Kind::BoolVec;
  if (w == "vec_or_mat") return k == Kind::Vec || k == Kind::Mat;
  if (w == "f64_or_vec") return k == Kind::F64 || k == Kind::Vec;
  if (w == "args") return k == Kind::Record && !v.if_record()->type_name();
  // substr(7) drops "record:", so record_of receives only the bar-separated names.
  if (w.starts_with("record:")) return record_of(w.substr(7), v);
  // Every item must be a typed record of the named types; a list with no items fits.
  if (w.starts_with("list:")) {
    const value::List* l = v.if_list();
    if (l == nullptr) return false;
    for (const Value& item : *l)
      if (!record_of(w.substr(5), item)) return false;
    return true;
  }
  return false;
}

// Stops at the first mismatch and prefixes its text with the outer type name, so a nested failure
// reads like "RotateResult: in field 'spec': RotationSpec: ...".
std::optional<std::string> check_record(const value::Record& r) {
  if (!r.type_name()) return std::string("record has no type name");
  const ResultTypeDescriptor* t = find(*r.type_name());
  if (t == nullptr) return "unknown result type '" + *r.type_name() + "'";
  const std::string where = *r.type_name() + ": ";
  const auto& fields = r.fields();
  // The count is compared before the names so the index loop below can read t->fields[i] for every
  // i.
  if (fields.size() != t->fields.size())
    return where + "has " + std::to_string(fields.size()) + " fields, expected " + std::to_string(t->fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const ResultFieldDescriptor& fd = t->fields[i];
    const auto& [name, v] = fields[i];
    if (name != fd.name) return where + "field " + std::to_string(i) + " is '" + name + "', expected '" + fd.name + "'";
    // None is judged here because value_fits rejects it for every word.
    if (v.is_none()) {
      if (!fd.nullable) return where + "field '" + name + "' is none but not nullable";
      continue;
    }
    if (!value_fits(fd.type, v)) return where + "field '" + name + "' does not hold a " + fd.type;
    // Only typed records recurse; untyped ones (the args word) have no row to check against.
    if (const value::Record* nested = v.if_record(); nested != nullptr && nested->type_name()) {
      if (auto bad = check_record(*nested)) return where + "in field '" + name + "': " + *bad;
    }
    // value_fits has already confirmed that each item is a typed record, so if_record is non-null
    // here.
    if (const value::List* l = v.if_list()) {
      for (const Value& item : *l)
        if (auto bad = check_record(*item.if_record())) return where + "in field '" + name + "': " + *bad;
    }
  }
  return std::nullopt;
}

}  // namespace zarnet_bind::result_types
