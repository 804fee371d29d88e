/*
 * Moves results between the core's C++ structs and the binding's Value records. The writers copy
 * each model or output into a Record tagged with a type name such as "PLS1Result", with fields in
 * a fixed order, counts passed through sat_i64 and absent optionals written as the default Value.
 * Outputs taken by rvalue hand their vectors over with std::move. The readers go the other way:
 * model_record checks the tag, the need_ and opt_ helpers fetch and coerce one field each, and the
 * *_from_record functions chain them with BIND_TRY. The first missing, null or ill-typed field
 * therefore ends the read with an invalid_argument error naming that field.
 */
#include "convert.h"

#include <algorithm>

#include <string>
#include <utility>
#include <vector>

#include "coerce.h"

namespace zarnet_bind::convert {

using value::MatF64;
using value::Record;
using value::sat_i64;
using value::Value;

namespace {

// An empty optional stays empty; a present count is stored as i64 through sat_i64.
std::optional<Value> opt_i64(const std::optional<std::uint64_t>& x) {
  if (!x) return std::nullopt;
  return Value::i64(sat_i64(*x));
}

// An absent value becomes the default Value, the form the writers use for a null field.
Value or_none(std::optional<Value> v) { return v ? std::move(*v) : Value(); }

// For example, problem "must be a bool, got 3" on field "k" gives "model field 'k' must be a bool,
// got 3".
BindError field_error(std::string_view name, const std::string& problem) {
  return BindError::invalid_argument("model field '" + std::string(name) + "' " + problem);
}

// An owned column-major Eigen copy of any matrix form.
Eigen::MatrixXd owned_matrix(const MatF64& m) { return m.as_mat().to_owned(); }

// Copies element by element from the view, so the result owns its data even when the VecF64 only
// borrowed it.
Eigen::VectorXd owned_vector(const value::VecF64& v) {
  auto s = v.view();
  Eigen::VectorXd out(static_cast<Eigen::Index>(s.size()));
  for (std::size_t i = 0; i < s.size(); ++i) out[static_cast<Eigen::Index>(i)] = s[i];
  return out;
}

// A copy of a field value converted to a vector (the record is only read:
// a vector is copied straight into the result, with no intermediate copy;
// any other value is converted from a copy of its own).
BindResult<Eigen::VectorXd> to_col(const Value& v, std::string_view name) {
  // A vector is copied straight from the record with no intermediate Value.
  if (const value::VecF64* vec = v.if_vec()) return owned_vector(*vec);
  // to_vec consumes its argument and the record is const, so it gets a copy of the field.
  auto r = coerce::to_vec(Value(v));
  if (!r) return Fail(field_error(name, r.error()));
  return owned_vector(*r);
}

}  // namespace

// ---------------------------------------------------------------------------
// Writers.

Value col(zarnet::VecView v) { return Value::vec(std::vector<double>(v.begin(), v.end())); }
// The Eigen overload goes through a view and reaches the same std::vector copy as the VecView
// form.
Value col(const Eigen::VectorXd& v) { return col(zarnet::as_view(v)); }

Value mat(const zarnet::MatView& m) { return Value::mat(MatF64::from_mat(m)); }
Value mat(const Eigen::MatrixXd& m) { return mat(zarnet::MatView::of(m)); }

// rotation_spec and selection_result are moved into the record unchanged. weights is null when the
// model has none, and keep is null when unset.
Record pls1_model(const zarnet::fit::Pls1Model& m, Value rotation_spec, Value selection_result) {
  Record r = Record::typed("PLS1Result");
  r.field("T", mat(m.T));
  r.field("P", mat(m.P));
  r.field("W", mat(m.W));
  r.field("Q", col(m.Q));
  r.field("coef", col(m.coef));
  r.field("beta", col(m.beta));
  r.field("intercept", Value::f64(m.intercept));
  r.field("k_used", Value::i64(sat_i64(m.k_used)));
  r.field("pre_standardized", Value::boolean(m.pre_standardized));
  r.field("weights", m.weights ? col(*m.weights) : Value());
  r.field("n_eff", Value::f64(m.n_eff));
  r.field("rotation_spec", std::move(rotation_spec));
  r.field("selection_result", std::move(selection_result));
  r.field("keep", or_none(opt_i64(m.keep)));
  return r;
}

// The record names differ from the struct members (U for u_saliences, V for v_saliences, X_mean
// for x_mean). pls3_model_from_record reads the same names, so a rename here must be made there
// too.
Record pls3_model(const zarnet::pls3::Pls3Model& m) {
  Record r = Record::typed("PLS3Result");
  r.field("U", mat(m.u_saliences));
  r.field("V", mat(m.v_saliences));
  r.field("singular_values", col(m.singular_values));
  r.field("x_scores", mat(m.x_scores));
  r.field("y_scores", mat(m.y_scores));
  r.field("X_mean", col(m.x_mean));
  r.field("X_scale", col(m.x_scale));
  r.field("Y_mean", col(m.y_mean));
  r.field("Y_scale", col(m.y_scale));
  r.field("k_used", Value::i64(sat_i64(m.k_used)));
  r.field("pre_standardized_X", Value::boolean(m.pre_standardized_X));
  r.field("pre_standardized_Y", Value::boolean(m.pre_standardized_Y));
  r.field("keep_X", or_none(opt_i64(m.keep_X)));
  r.field("keep_Y", or_none(opt_i64(m.keep_Y)));
  r.field("converged", m.converged ? Value::bool_vec(*m.converged) : Value());
  // The iteration counts are converted one at a time through sat_i64 into an integer vector. When
  // the model has no counts, the field is null.
  if (m.n_iter) {
    value::IntVec it;
    it.reserve(m.n_iter->size());
    for (std::uint64_t x : *m.n_iter) it.push_back(sat_i64(x));
    r.field("n_iter", Value::int_vec(std::move(it)));
  } else {
    r.field("n_iter", Value());
  }
  return r;
}

// Returns a Value rather than a Record, so the result can be a record field (holdout_corr,
// variance_ratio) or a list element (variance_ratio_per_axis).
Value ci_scalar(const zarnet::subsample::CIScalar& c) {
  Record r = Record::typed("CIScalar");
  r.field("point", Value::f64(c.point));
  r.field("lower", Value::f64(c.lower));
  r.field("upper", Value::f64(c.upper));
  r.field("sd", Value::f64(c.sd));
  return Value::record(std::move(r));
}

// Takes the interval output by rvalue; each result vector is moved into its field.
Record confirmatory_ci(zarnet::subsample::ConfirmatoryCI&& ci) {
  Record r = Record::typed("ConfirmatoryCI");
  r.field("n_boot", Value::i64(sat_i64(ci.n_boot)));
  r.field("m", Value::i64(sat_i64(ci.m)));
  r.field("m_rate", Value::f64(ci.m_rate));
  r.field("level", Value::f64(ci.level));
  r.field("beta_sign_z", Value::vec(std::move(ci.beta_sign_z)));
  r.field("beta_sign_z_signed", Value::vec(std::move(ci.beta_sign_z_signed)));
  r.field("leverage_ci_lower", Value::vec(std::move(ci.leverage_ci_lower)));
  r.field("leverage_ci_upper", Value::vec(std::move(ci.leverage_ci_upper)));
  r.field("leverage_se", Value::vec(std::move(ci.leverage_se)));
  r.field("beta_ci_lower", Value::vec(std::move(ci.beta_ci_lower)));
  r.field("beta_ci_upper", Value::vec(std::move(ci.beta_ci_upper)));
  r.field("beta_se", Value::vec(std::move(ci.beta_se)));
  r.field("holdout_corr", ci_scalar(ci.holdout_corr));
  r.field("n_boot_finite", Value::i64(sat_i64(ci.n_boot_finite)));
  r.field("n_boot_finite_holdout_corr", Value::i64(sat_i64(ci.n_boot_finite_holdout_corr)));
  return r;
}

namespace {

Value opt_f64_value(const std::optional<double>& x) { return x ? Value::f64(*x) : Value(); }

}  // namespace

// seed is written as u64 so the full 64-bit seed survives. n_perm and n_splits are null when the
// test used none, and ci is a nested record or null.
Record confirmatory_test(zarnet::signal_test::ConfirmatoryTestOutput&& out) {
  Record r = Record::typed("ConfirmatoryTestResult");
  r.field("pvalue", Value::f64(out.pvalue));
  r.field("statistic", Value::f64(out.statistic));
  r.field("test_method", Value::str(std::move(out.test_method)));
  r.field("k", Value::i64(sat_i64(out.k)));
  r.field("n_perm", or_none(opt_i64(out.n_perm)));
  r.field("n_splits", or_none(opt_i64(out.n_splits)));
  r.field("seed", Value::u64(out.seed));
  r.field("n_eff", Value::f64(out.n_eff));
  r.field("rho_hat", opt_f64_value(out.rho_hat));
  r.field("stable_rank", opt_f64_value(out.stable_rank));
  r.field("ci", out.ci ? Value::record(confirmatory_ci(std::move(*out.ci))) : Value());
  return r;
}

// When kept, the permutation betas are a flat buffer read as row-major with n_perm rows. A buffer
// of 49,950 values with n_perm 999 gives 50 columns. max(rows, 1) keeps the division defined when
// n_perm is 0.
Record perm_null(zarnet::perm_null::PermNullOutput&& out) {
  Record r = Record::typed("PermNullResult");
  r.field("n_perm", Value::i64(sat_i64(out.n_perm)));
  r.field("k", Value::i64(sat_i64(out.k)));
  r.field("seed", Value::u64(out.seed));
  r.field("beta_ref", Value::vec(std::move(out.beta_ref)));
  r.field("beta_perm_mean", Value::vec(std::move(out.beta_perm_mean)));
  r.field("beta_perm_sd", Value::vec(std::move(out.beta_perm_sd)));
  r.field("beta_perm_z", Value::vec(std::move(out.beta_perm_z)));
  if (out.beta_perm_matrix) {
    const std::uint64_t rows = out.n_perm;
    const std::uint64_t cols = out.beta_perm_matrix->size() / std::max<std::uint64_t>(rows, 1);
    r.field("beta_perm_matrix", Value::mat(value::MatF64::row_major(rows, cols, std::move(*out.beta_perm_matrix))));
  } else {
    r.field("beta_perm_matrix", Value());
  }
  r.field("n_eff", Value::f64(out.n_eff));
  return r;
}

// The per-axis intervals become a list of CIScalar records in the output's axis order.
Record rotation_stability(zarnet::rotation_stability::RotationStabilityOutput&& out) {
  Record r = Record::typed("RotationStabilityResult");
  r.field("method", Value::str(std::move(out.method)));
  r.field("n_boot", Value::i64(sat_i64(out.n_boot)));
  r.field("m", Value::i64(sat_i64(out.m)));
  r.field("m_rate", Value::f64(out.m_rate));
  r.field("level", Value::f64(out.level));
  r.field("seed", Value::u64(out.seed));
  r.field("variance_ratio", ci_scalar(out.variance_ratio));
  value::List axes;
  axes.reserve(out.variance_ratio_per_axis.size());
  for (const auto& c : out.variance_ratio_per_axis) axes.push_back(ci_scalar(c));
  r.field("variance_ratio_per_axis", Value::list(std::move(axes)));
  r.field("variance_unrot", Value::f64(out.variance_unrot));
  r.field("variance_rot", Value::f64(out.variance_rot));
  r.field("variance_unrot_per_axis", Value::vec(std::move(out.variance_unrot_per_axis)));
  r.field("variance_rot_per_axis", Value::vec(std::move(out.variance_rot_per_axis)));
  r.field("degenerate_baseline", Value::boolean(out.degenerate_baseline));
  r.field("n_boot_finite", Value::i64(sat_i64(out.n_boot_finite)));
  r.field("n_eff", Value::f64(out.n_eff));
  return r;
}

// k_used is converted element by element so every entry is a signed 64-bit integer.
Record perm_alpha(zarnet::perm_alpha::PermAlphaOutput&& out) {
  Record r = Record::typed("PermAlphaResult");
  r.field("alpha", mat(out.alpha));
  value::IntVec k_used(out.k_used.size());
  for (std::size_t i = 0; i < k_used.size(); ++i) k_used[i] = sat_i64(out.k_used[i]);
  r.field("k_used", Value::int_vec(std::move(k_used)));
  r.field("resolved", Value::bool_vec(std::move(out.resolved)));
  r.field("k", Value::i64(sat_i64(out.k)));
  r.field("n_features", Value::i64(sat_i64(out.n_features)));
  return r;
}

// Either score block may be absent; an absent block is written as null.
Record pls3_scores(const zarnet::pls3::Pls3Scores& s) {
  Record r = Record::typed("PLS3Scores");
  r.field("x_scores", s.x_scores ? mat(*s.x_scores) : Value());
  r.field("y_scores", s.y_scores ? mat(*s.y_scores) : Value());
  return r;
}

// With no X block, all three X fields are null so the record keeps one shape. Otherwise the block
// is copied into three fields, and reset() destroys the standardized copy right away rather than
// when pre goes out of scope.
void put_x(Record& rec, std::optional<zarnet::linalg::Standardized>&& x) {
  if (!x) {
    rec.field("X_std", Value());
    rec.field("X_mean", Value());
    rec.field("X_scale", Value());
    return;
  }
  rec.field("X_std", mat(x->values));
  rec.field("X_mean", col(x->means));
  rec.field("X_scale", col(x->scales));
  x.reset();
}

// Y takes one of three forms. With no Y, all three fields are null. A standardized block gives a
// matrix and mean/scale vectors. A single standardized column gives a vector and scalar
// mean/scale, so Y_mean's type depends on how Y came in.
Record preprocess_result(zarnet::preprocess::Preprocessed&& pre) {
  Record r = Record::typed("PreprocessResult");
  put_x(r, std::move(pre.x));
  if (!pre.y) {
    r.field("Y_std", Value());
    r.field("Y_mean", Value());
    r.field("Y_scale", Value());
  } else if (auto* block = std::get_if<zarnet::linalg::Standardized>(&*pre.y)) {
    r.field("Y_std", mat(block->values));
    r.field("Y_mean", col(block->means));
    r.field("Y_scale", col(block->scales));
  } else {
    const auto& y = std::get<zarnet::linalg::StandardizedColumn>(*pre.y);
    r.field("Y_std", col(y.values));
    r.field("Y_mean", Value::f64(y.mean));
    r.field("Y_scale", Value::f64(y.scale));
  }
  // weights_normalized and n_eff are written together: both values or both null.
  if (pre.weights) {
    r.field("weights_normalized", col(pre.weights->weights));
    r.field("n_eff", Value::f64(pre.weights->n_eff));
  } else {
    r.field("weights_normalized", Value());
    r.field("n_eff", Value());
  }
  return r;
}

// The settings go into an untyped "args" sub-record. The fitted rotation matrix, the sweep count
// and the convergence value sit beside it in the typed spec.
Record rotation_spec(std::string_view method, const RotationSettings& settings, const zarnet::MatView& R,
                     std::uint64_t sweeps, double v_converged, bool l_was_provided) {
  Record args;
  args.field("max_iter", Value::i64(sat_i64(settings.max_iter)));
  args.field("tol", Value::f64(settings.tol));
  args.field("kaiser_normalize", Value::boolean(settings.kaiser_normalize));
  Record r = Record::typed("RotationSpec");
  r.field("method", Value::str(std::string(method)));
  r.field("args", Value::record(std::move(args)));
  r.field("R", mat(R));
  r.field("sweeps", Value::i64(sat_i64(sweeps)));
  r.field("V_converged", Value::f64(v_converged));
  r.field("L_was_provided", Value::boolean(l_was_provided));
  return r;
}

Record rotate_result(const zarnet::MatView& W_rot, Record spec) {
  Record r = Record::typed("RotateResult");
  r.field("W_rot", mat(W_rot));
  r.field("spec", Value::record(std::move(spec)));
  return r;
}

// Keys pass through sat_i64, and the pairs keep m's iteration order.
Value score_map(const zarnet::find_k::ScoreMap& m) {
  value::IntMap pairs;
  pairs.reserve(m.size());
  for (const auto& [key, v] : m) pairs.emplace_back(sat_i64(key), v);
  return Value::int_map(std::move(pairs));
}

// Each optional score table, p-value vector and diagnostic goes through Value::opt with the
// converter given beside it.
Record find_k_optimal(const zarnet::find_k::FindKOptimalOutput& out) {
  Record r = Record::typed("FindKOptimalResult");
  r.field("k_star", Value::i64(sat_i64(out.k_star)));
  r.field("selector", Value::str(out.selector));
  r.field("cv_scores", Value::opt(out.cv_scores, score_map));
  r.field("cv_scores_se", Value::opt(out.cv_scores_se, score_map));
  r.field("bic_scores", Value::opt(out.bic_scores, score_map));
  r.field("pvalues", Value::opt(out.pvalues, [](const auto& v) { return Value::vec(v); }));
  r.field("diagnostic", Value::opt(out.diagnostic, [](const auto& t) { return Value::str(t); }));
  r.field("seed", Value::u64(out.seed));
  r.field("n_eff", Value::f64(out.n_eff));
  r.field("stable_rank", opt_f64_value(out.stable_rank));
  return r;
}

Record find_k_sequence(const zarnet::find_k::FindKSequenceOutput& out) {
  Record r = Record::typed("FindKSequenceResult");
  r.field("k_star", Value::i64(sat_i64(out.k_star)));
  r.field("pvalues", Value::vec(out.pvalues));
  r.field("test_method", Value::str(out.test_method));
  r.field("alpha", Value::f64(out.alpha));
  r.field("seed", Value::u64(out.seed));
  r.field("n_eff", Value::f64(out.n_eff));
  r.field("stable_rank", opt_f64_value(out.stable_rank));
  return r;
}

// Here the score maps are not optional and are always written. The grid is converted element by
// element.
Record find_keep_optimal(const zarnet::find_k::FindKeepOptimalOutput& out) {
  Record r = Record::typed("FindKeepOptimalResult");
  r.field("keep_star", Value::i64(sat_i64(out.keep_star)));
  r.field("k", Value::i64(sat_i64(out.k)));
  r.field("cv_scores", score_map(out.cv_scores));
  r.field("cv_scores_se", score_map(out.cv_scores_se));
  value::IntVec grid;
  grid.reserve(out.keep_grid.size());
  for (std::uint64_t keep : out.keep_grid) grid.push_back(sat_i64(keep));
  r.field("keep_grid", Value::int_vec(std::move(grid)));
  r.field("seed", Value::u64(out.seed));
  r.field("n_eff", Value::f64(out.n_eff));
  return r;
}

// ---------------------------------------------------------------------------
// Readers.

BindResult<Record> model_record(Value v, std::string_view expected, std::string_view arg_name) {
  // An untyped record is accepted as any model; a typed one must match `expected` exactly. For
  // example, expecting "PLS1Result" with tag "PLS3Result" gives "model must be a PLS1Result, got a
  // PLS3Result" when arg_name is "model". The record is moved out of v, which is taken by value.
  if (Record* rec = v.if_record()) {
    const auto& t = rec->type_name();
    if (!t || *t == expected) return std::move(*rec);
    return Fail(BindError::invalid_argument(std::string(arg_name) + " must be a " + std::string(expected) +
                                            ", got a " + *t));
  }
  // A value that is not a record is described through coerce::describe in the message.
  return Fail(BindError::invalid_argument(std::string(arg_name) + " must be a " + std::string(expected) + ", got " +
                                          coerce::describe(v)));
}

// A missing field and a null field give different messages. The returned pointer points into r and
// is only valid while r lives.
BindResult<const Value*> need(const Record& r, std::string_view name) {
  const Value* v = r.get(name);
  if (v == nullptr) return Fail(BindError::invalid_argument("model is missing field '" + std::string(name) + "'"));
  if (v->is_none()) return Fail(BindError::invalid_argument("model field '" + std::string(name) + "' is null"));
  return v;
}

BindResult<Eigen::MatrixXd> need_mat(const Record& r, std::string_view name) {
  BIND_TRY(const Value* v, need(r, name));
  // The matrix form gives an owned column-major copy.
  if (const MatF64* m = v->if_mat()) return owned_matrix(*m);
  // Not a matrix: the coercion refuses it with the words every matrix
  // argument uses ("must be 2-D, got 1-D", ...).
  auto c = coerce::to_mat(Value(*v));
  if (!c) return Fail(field_error(name, c.error()));
  return owned_matrix(*c);
}

BindResult<Eigen::VectorXd> need_col(const Record& r, std::string_view name) {
  BIND_TRY(const Value* v, need(r, name));
  return to_col(*v, name);
}

// Integers are accepted and converted; NaN and infinities pass, as in to_f64.
BindResult<double> need_f64(const Record& r, std::string_view name) {
  BIND_TRY(const Value* v, need(r, name));
  auto x = coerce::to_f64(*v);
  if (!x) return Fail(field_error(name, x.error()));
  return *x;
}

// Follows to_usize's rules: for example, 3.0 is read as 3 and -1 is refused.
BindResult<std::uint64_t> need_usize(const Record& r, std::string_view name) {
  BIND_TRY(const Value* v, need(r, name));
  auto x = coerce::to_usize(*v);
  if (!x) return Fail(field_error(name, x.error()));
  return *x;
}

// Only a Bool passes. No number is read as a truth value.
BindResult<bool> need_bool(const Record& r, std::string_view name) {
  BIND_TRY(const Value* v, need(r, name));
  if (const bool* b = v->if_bool()) return *b;
  return Fail(field_error(name, "must be a bool, got " + coerce::describe(*v)));
}

// A missing field and a null field both mean "not set"; a present value must pass to_usize.
BindResult<std::optional<std::uint64_t>> opt_usize(const Record& r, std::string_view name) {
  const Value* v = r.get(name);
  if (v == nullptr || v->is_none()) return std::optional<std::uint64_t>();
  auto x = coerce::to_usize(*v);
  if (!x) return Fail(field_error(name, x.error()));
  return std::optional<std::uint64_t>(*x);
}

// As opt_usize, but a present value goes through to_col, so scalars and integer or logical vectors
// are accepted.
BindResult<std::optional<Eigen::VectorXd>> opt_col(const Record& r, std::string_view name) {
  const Value* v = r.get(name);
  if (v == nullptr || v->is_none()) return std::optional<Eigen::VectorXd>();
  BIND_TRY(auto c, to_col(*v, name));
  return std::optional<Eigen::VectorXd>(std::move(c));
}

// Fields are read in a fixed order, and the first failure returns its error with nothing after it
// read. The record's rotation_spec and selection_result fields are not read here.
BindResult<zarnet::fit::Pls1Model> pls1_model_from_record(const Record& r) {
  zarnet::fit::Pls1Model m;
  BIND_TRY(m.T, need_mat(r, "T"));
  BIND_TRY(m.P, need_mat(r, "P"));
  BIND_TRY(m.W, need_mat(r, "W"));
  BIND_TRY(m.Q, need_col(r, "Q"));
  BIND_TRY(m.coef, need_col(r, "coef"));
  BIND_TRY(m.beta, need_col(r, "beta"));
  BIND_TRY(m.intercept, need_f64(r, "intercept"));
  BIND_TRY(m.k_used, need_usize(r, "k_used"));
  BIND_TRY(m.pre_standardized, need_bool(r, "pre_standardized"));
  BIND_TRY(m.weights, opt_col(r, "weights"));
  BIND_TRY(m.n_eff, need_f64(r, "n_eff"));
  BIND_TRY(m.keep, opt_usize(r, "keep"));
  return m;
}

// Reads the field names pls3_model writes (U into u_saliences, V into v_saliences, X_mean into
// x_mean and so on); keep_X and keep_Y may be missing or null.
BindResult<zarnet::pls3::Pls3Model> pls3_model_from_record(const Record& r) {
  zarnet::pls3::Pls3Model m;
  BIND_TRY(m.u_saliences, need_mat(r, "U"));
  BIND_TRY(m.v_saliences, need_mat(r, "V"));
  BIND_TRY(m.singular_values, need_col(r, "singular_values"));
  BIND_TRY(m.x_scores, need_mat(r, "x_scores"));
  BIND_TRY(m.y_scores, need_mat(r, "y_scores"));
  BIND_TRY(m.x_mean, need_col(r, "X_mean"));
  BIND_TRY(m.x_scale, need_col(r, "X_scale"));
  BIND_TRY(m.y_mean, need_col(r, "Y_mean"));
  BIND_TRY(m.y_scale, need_col(r, "Y_scale"));
  BIND_TRY(m.k_used, need_usize(r, "k_used"));
  BIND_TRY(m.pre_standardized_X, need_bool(r, "pre_standardized_X"));
  BIND_TRY(m.pre_standardized_Y, need_bool(r, "pre_standardized_Y"));
  BIND_TRY(m.keep_X, opt_usize(r, "keep_X"));
  BIND_TRY(m.keep_Y, opt_usize(r, "keep_Y"));
  return m;
}

}  // namespace zarnet_bind::convert
