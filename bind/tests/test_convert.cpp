// Result-record writers and model-record readers.
//
// The conformance test builds every record this file's writers produce, in
// each of their shapes (dense and sparse, weighted and not, every optional
// part present and absent), and checks it against the result-type table that
// registry_json prints: field names in row order, none only where nullable,
// each value of its type word. So a writer cannot drift from the table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "convert.h"
#include "registry.h"
#include "result_types.h"
#include "standardize.h"
#include "value.h"

namespace {

using zarnet_bind::BindError;
using zarnet_bind::MatF64;
using zarnet_bind::Record;
using zarnet_bind::Value;
namespace convert = zarnet_bind::convert;
namespace result_types = zarnet_bind::result_types;
using Kind = Value::Kind;

// ---------------------------------------------------------------------------
// An independent reading of the type words, so the test does not rely only
// on the table module's own checker.

bool fits(std::string_view word, const Value& v);

// Splits names on '|' and compares each alternative with the record's type name. For "X|Y" and a
// record typed Y, it compares "X", drops "X|", then compares "Y" and returns true. A non-record or
// an untyped record never matches.
bool typed_as(const Value& v, std::string_view names) {
  const Record* r = v.if_record();
  if (r == nullptr || !r->type_name()) return false;
  while (true) {
    auto bar = names.find('|');
    if (names.substr(0, bar) == *r->type_name()) return true;
    if (bar == std::string_view::npos) return false;
    names.remove_prefix(bar + 1);
  }
}

// Maps each type word of the result table to the value kinds it admits. "args" means an untyped
// record, while "record:" and "list:" require typed records of the listed names.
bool fits(std::string_view word, const Value& v) {
  const Kind k = v.kind();
  if (word == "mat") return k == Kind::Mat;
  if (word == "vec") return k == Kind::Vec;
  if (word == "f64") return k == Kind::F64;
  if (word == "i64") return k == Kind::I64;
  if (word == "u64") return k == Kind::U64;
  if (word == "bool") return k == Kind::Bool;
  if (word == "str") return k == Kind::Str;
  if (word == "intmap") return k == Kind::IntMap;
  if (word == "intvec") return k == Kind::IntVec;
  if (word == "boolvec") return k == Kind::BoolVec;
  if (word == "vec_or_mat") return k == Kind::Vec || k == Kind::Mat;
  if (word == "f64_or_vec") return k == Kind::F64 || k == Kind::Vec;
  if (word == "args") return k == Kind::Record && !v.if_record()->type_name();
  if (word.starts_with("record:")) return typed_as(v, word.substr(7));
  // Every element must be a typed record of one of the listed names. An empty list fits.
  if (word.starts_with("list:")) {
    if (k != Kind::List) return false;
    for (const Value& e : *v.if_list())
      if (!typed_as(e, word.substr(5))) return false;
    return true;
  }
  // An unknown type word fails the test instead of quietly not fitting, so a new word in the table
  // forces this reading to be extended.
  ADD_FAILURE() << "unknown type word " << word;
  return false;
}

// Checks one record (and its nested typed records) against the table.
void expect_conforms(const Record& rec) {
  // ASSERTs in this void helper end it early, so a record without a type name or with an unknown
  // type stops before any field is indexed.
  ASSERT_TRUE(rec.type_name().has_value());
  const auto* row = result_types::find(*rec.type_name());
  ASSERT_NE(row, nullptr) << *rec.type_name();
  // Field count, names and order must all match the table row. A missing, extra or reordered field
  // fails here.
  const auto& fields = rec.fields();
  ASSERT_EQ(fields.size(), row->fields.size()) << row->name;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& want = row->fields[i];
    const auto& [name, value] = fields[i];
    EXPECT_EQ(name, want.name) << row->name << " field " << i;
    if (value.is_none()) {
      EXPECT_TRUE(want.nullable) << row->name << "." << name << " is none but not nullable";
    } else {
      EXPECT_TRUE(fits(want.type, value)) << row->name << "." << name << " does not fit " << want.type;
      // Nested typed records, such as a rotation spec or a selection result, are checked against
      // their own rows recursively. Untyped args records are not.
      if (const Record* nested = value.if_record(); nested && nested->type_name()) expect_conforms(*nested);
    }
  }
  // The table module's own checker must agree with this independent reading.
  auto problem = result_types::check_record(rec);
  EXPECT_FALSE(problem.has_value()) << *problem;
}

// Fills the matrix column by column counting up from start, so a 2 x 2 from 1 is [[1,3],[2,4]].
// Because every value is distinct, a swapped or transposed field shows up in the comparisons.
Eigen::MatrixXd seq_mat(Eigen::Index r, Eigen::Index c, double start = 1.0) {
  Eigen::MatrixXd m(r, c);
  double x = start;
  for (Eigen::Index j = 0; j < c; ++j)
    for (Eigen::Index i = 0; i < r; ++i) m(i, j) = x++;
  return m;
}

Eigen::VectorXd seq_vec(Eigen::Index n, double start = 1.0) {
  Eigen::VectorXd v(n);
  for (Eigen::Index i = 0; i < n; ++i) v[i] = start + static_cast<double>(i);
  return v;
}

// A small PLS1 model: 5 samples, 3 features, 2 components. weighted adds five weights and sparse
// sets keep, so both optional parts can be switched on and off.
zarnet::fit::Pls1Model pls1(bool weighted, bool sparse) {
  zarnet::fit::Pls1Model m;
  m.T = seq_mat(5, 2);
  m.P = seq_mat(3, 2, 10.0);
  m.W = seq_mat(3, 2, 20.0);
  m.Q = seq_vec(2, 0.5);
  m.coef = seq_vec(3, -1.0);
  m.beta = seq_vec(3, 7.0);
  m.intercept = -2.5;
  m.k_used = 2;
  m.pre_standardized = false;
  if (weighted) m.weights = seq_vec(5, 0.2);
  m.n_eff = 4.25;
  if (sparse) m.keep = 2;
  return m;
}

// sparse adds keep counts and per-component convergence flags and iteration counts. The writer
// must emit these and the reader must drop them.
zarnet::pls3::Pls3Model pls3(bool sparse) {
  zarnet::pls3::Pls3Model m;
  m.u_saliences = seq_mat(4, 2);
  m.v_saliences = seq_mat(3, 2, 5.0);
  m.singular_values = seq_vec(2, 9.0);
  m.x_scores = seq_mat(6, 2, 0.25);
  m.y_scores = seq_mat(6, 2, -3.0);
  m.x_mean = seq_vec(4);
  m.x_scale = seq_vec(4, 2.0);
  m.y_mean = seq_vec(3);
  m.y_scale = seq_vec(3, 3.0);
  m.k_used = 2;
  m.pre_standardized_Y = true;
  if (sparse) {
    m.keep_X = 2;
    m.keep_Y = 1;
    m.converged = std::vector<bool>{true, false};
    m.n_iter = std::vector<std::uint64_t>{3, 100};
  }
  return m;
}

// A rotation spec for a 2 x 2 identity rotation. The brace triple becomes the spec's args record
// of max_iter, tol and kaiser_normalize.
Record spec_record() {
  Eigen::MatrixXd R = Eigen::MatrixXd::Identity(2, 2);
  return convert::rotation_spec("varimax", {50, 1e-8, true}, zarnet::MatView::of(R), 3, 0.125, false);
}

// ---------------------------------------------------------------------------
// Conformance.

TEST(ConvertConformance, EveryWrittenRecordFollowsTheResultTypeTable) {
  // All four weighted/sparse combinations, so each optional PLS1 field is seen both present and as
  // none.
  for (bool weighted : {false, true})
    for (bool sparse : {false, true}) {
      SCOPED_TRACE(testing::Message() << "pls1 weighted=" << weighted << " sparse=" << sparse);
      expect_conforms(convert::pls1_model(pls1(weighted, sparse), Value(), Value()));
    }
  // A rotated model and one chosen by a selection carry nested typed records.
  expect_conforms(convert::pls1_model(pls1(false, false), Value::record(spec_record()), Value()));

  // The dense and sparse PLS3 models cover the four sparse-only fields in both states.
  expect_conforms(convert::pls3_model(pls3(false)));
  expect_conforms(convert::pls3_model(pls3(true)));

  // which 0 sets only x scores, 1 only y scores, and 2 both, so either side may be none.
  for (int which = 0; which < 3; ++which) {
    zarnet::pls3::Pls3Scores s;
    if (which != 1) s.x_scores = seq_mat(2, 2);
    if (which != 0) s.y_scores = seq_mat(2, 2);
    expect_conforms(convert::pls3_scores(s));
  }

  for (bool with_ci : {false, true})
    for (bool with_optional : {false, true}) {
      SCOPED_TRACE(testing::Message() << "confirmatory ci=" << with_ci << " optional=" << with_optional);
      zarnet::signal_test::ConfirmatoryTestOutput out;
      out.pvalue = 0.25;
      out.statistic = 0.5;
      out.test_method = "split_nb";
      out.k = 2;
      out.seed = 7;
      out.n_eff = 12.0;
      if (with_optional) {
        out.n_perm = 10;
        out.n_splits = 5;
        out.rho_hat = 0.3;
        out.stable_rank = 4.5;
      }
      if (with_ci) {
        zarnet::subsample::ConfirmatoryCI ci;
        ci.n_boot = 100;
        ci.m = 9;
        ci.m_rate = 0.7;
        ci.level = 0.95;
        // Every per-feature vector of the interval gets the same three values. holdout_corr's four
        // values become a nested typed record.
        for (std::vector<double>* v : {&ci.beta_sign_z, &ci.beta_sign_z_signed, &ci.leverage_ci_lower,
                                   &ci.leverage_ci_upper, &ci.leverage_se, &ci.beta_ci_lower, &ci.beta_ci_upper,
                                   &ci.beta_se})
          *v = {0.5, 1.5, 2.5};
        ci.holdout_corr = {0.4, 0.1, 0.6, 0.05};
        ci.n_boot_finite = 99;
        ci.n_boot_finite_holdout_corr = 98;
        out.ci = std::move(ci);
      }
      Record r = convert::confirmatory_test(std::move(out));
      expect_conforms(r);
      // ci and rho_hat show the optional parts becoming none exactly when they were not set.
      EXPECT_EQ(r.get("ci")->is_none(), !with_ci);
      EXPECT_EQ(r.get("rho_hat")->is_none(), !with_optional);
    }

  for (bool with_matrix : {false, true}) {
    SCOPED_TRACE(testing::Message() << "perm_null matrix=" << with_matrix);
    zarnet::perm_null::PermNullOutput out;
    out.n_perm = 3;
    out.k = 2;
    out.seed = std::numeric_limits<std::uint64_t>::max();
    out.beta_ref = out.beta_perm_mean = out.beta_perm_sd = out.beta_perm_z = {0.5, -1.0, 2.0, 0.25};
    const std::vector<double> buf = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Only the flag's true case sets the optional matrix buffer.
    if (with_matrix) out.beta_perm_matrix = buf;
    out.n_eff = 11.5;
    // The buffer's address is taken before the move, so the check below can show the writer adopts
    // it.
    const double* data = with_matrix ? out.beta_perm_matrix->data() : nullptr;
    Record r = convert::perm_null(std::move(out));
    expect_conforms(r);
    EXPECT_EQ(r.get("seed")->kind(), Kind::U64);
    if (!with_matrix) {
      EXPECT_TRUE(r.get("beta_perm_matrix")->is_none());
      continue;
    }
    const MatF64* m = r.get("beta_perm_matrix")->if_mat();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->rows(), 3u);
    EXPECT_EQ(m->cols(), 4u);
    EXPECT_EQ(m->as_mat().data, data);  // taken over, not copied
    // The 12 values are read as 3 rows of 4: row count from n_perm, column count from the 4
    // coefficients. Element (1, 0) is buf[1 * 4 + 0] = 5.
    EXPECT_EQ(m->as_mat()(1, 0), 5.0);  // row r is permutation r
  }
  {
    zarnet::perm_alpha::PermAlphaOutput out;
    out.alpha = seq_mat(3, 2);
    // The second k_used shows saturation inside an integer vector: u64 max becomes INT64_MAX.
    out.k_used = {1, std::numeric_limits<std::uint64_t>::max()};
    out.resolved = {true, false};
    out.k = 1;
    out.n_features = 7;
    Record r = convert::perm_alpha(std::move(out));
    expect_conforms(r);
    EXPECT_EQ(r.get("k_used")->if_int_vec()->at(1), std::numeric_limits<std::int64_t>::max());
  }
  {
    zarnet::rotation_stability::RotationStabilityOutput out;
    out.n_boot = 1000;
    out.m = std::numeric_limits<std::uint64_t>::max();  // saturates
    out.m_rate = 0.7;
    out.level = 0.95;
    out.seed = 7;
    out.variance_ratio = {0.8, 0.6, 1.1, 0.1};
    // Each per-axis quadruple becomes its own typed record in a list, checked one by one below.
    out.variance_ratio_per_axis = {{0.5, 0.4, 0.6, 0.05}, {1.2, 0.9, 1.4, 0.2}};
    out.variance_unrot = 1.5;
    out.variance_rot = 1.2;
    out.variance_unrot_per_axis = {1.0, 0.5};
    out.variance_rot_per_axis = {0.5, 0.7};
    out.n_boot_finite = 990;
    out.n_eff = 40.0;
    Record r = convert::rotation_stability(std::move(out));
    expect_conforms(r);
    EXPECT_EQ(*r.get("m")->if_i64(), std::numeric_limits<std::int64_t>::max());
    const auto* axes = r.get("variance_ratio_per_axis")->if_list();
    ASSERT_NE(axes, nullptr);
    ASSERT_EQ(axes->size(), 2u);
    for (const Value& a : *axes) {
      ASSERT_NE(a.if_record(), nullptr);
      expect_conforms(*a.if_record());
    }
    // The second axis's third value, 1.4, lands in upper, which fixes the order of the quadruple's
    // positions.
    EXPECT_EQ(*(*axes)[1].if_record()->get("upper")->if_f64(), 1.4);
  }

  expect_conforms(spec_record());
  Eigen::MatrixXd W = seq_mat(4, 2);
  expect_conforms(convert::rotate_result(zarnet::MatView::of(W), spec_record()));

  // The keep sweep, with a selection and with none (empty maps and grid).
  zarnet::find_k::FindKeepOptimalOutput keep;
  keep.keep_star = 2;
  keep.k = 1;
  // Keys 1..3 with their scores and standard errors become integer-keyed maps.
  keep.cv_scores = {{1, 0.5}, {2, 0.75}, {3, 0.7}};
  keep.cv_scores_se = {{1, 0.05}, {2, 0.04}, {3, 0.06}};
  keep.keep_grid = {1, 2, 3};
  keep.seed = 7;
  keep.n_eff = 10.0;
  expect_conforms(convert::find_keep_optimal(keep));
  // A default output has no selection, empty maps and an empty grid, and must still conform.
  expect_conforms(convert::find_keep_optimal(zarnet::find_k::FindKeepOptimalOutput{}));

  // The optimal mode under each selector, with a diagnostic and without, and
  // with no component found (empty maps, empty p-values).
  for (int selector = 0; selector < 3; ++selector)
    for (bool diagnostic : {false, true})
      for (std::uint64_t k_star : {0u, 2u}) {
        SCOPED_TRACE(testing::Message() << "optimal selector=" << selector << " diagnostic=" << diagnostic
                                        << " k_star=" << k_star);
        zarnet::find_k::FindKOptimalOutput o;
        o.k_star = k_star;
        // The selector name is taken from the core's name table by index, so the record carries
        // the same spelling the core uses.
        o.selector = zarnet::find_k::kSelectorNames[static_cast<std::size_t>(selector)];
        const zarnet::find_k::ScoreMap scores =
            k_star == 0 ? zarnet::find_k::ScoreMap{} : zarnet::find_k::ScoreMap{{1, 0.4}, {2, 0.6}, {3, 0.55}};
        // Selector 0 fills cv scores and their errors, 1 only cv scores, and 2 only bic scores.
        // The record must hold none for each map the selector did not fill.
        if (selector < 2) o.cv_scores = scores;
        if (selector == 0) o.cv_scores_se = scores;
        if (selector == 2) o.bic_scores = scores;
        if (diagnostic) {
          o.pvalues.emplace();
          // One p-value per component up to k_star, so k_star 2 gives {0.001, 0.002} and k_star 0
          // an empty but present list.
          for (std::uint64_t i = 0; i < k_star; ++i) o.pvalues->push_back(0.001 * static_cast<double>(i + 1));
          o.diagnostic = "split_exact";
          o.stable_rank = 3.5;
        }
        o.seed = 9;
        o.n_eff = 12.0;
        Record r = convert::find_k_optimal(o);
        expect_conforms(r);
        EXPECT_EQ(r.get("cv_scores")->is_none(), selector == 2);
        EXPECT_EQ(r.get("cv_scores_se")->is_none(), selector != 0);
        EXPECT_EQ(r.get("bic_scores")->is_none(), selector != 2);
        EXPECT_EQ(r.get("pvalues")->is_none(), !diagnostic);
        if (diagnostic) {
          EXPECT_EQ(r.get("pvalues")->if_vec()->size(), k_star);
        }
      }

  // The sequence mode, with the gate's stable rank and without.
  for (bool gate : {false, true}) {
    zarnet::find_k::FindKSequenceOutput s;
    s.k_star = 1;
    s.pvalues = {0.01, 0.3, std::numeric_limits<double>::quiet_NaN()};
    // "e" stands for a method without the gate, so stable_rank stays unset and must come out none.
    s.test_method = gate ? "split_nb" : "e";
    s.alpha = 0.05;
    s.seed = std::numeric_limits<std::uint64_t>::max();
    s.n_eff = 30.0;
    if (gate) s.stable_rank = 4.0;
    Record r = convert::find_k_sequence(s);
    expect_conforms(r);
    EXPECT_EQ(r.get("stable_rank")->is_none(), !gate);
    // Seeds stay u64 and keep their full value, unlike counts, which saturate.
    EXPECT_EQ(*r.get("seed")->if_u64(), std::numeric_limits<std::uint64_t>::max());
    // A NaN p-value passes through unchanged in the vector.
    EXPECT_TRUE(std::isnan(r.get("pvalues")->if_vec()->view()[2]));
  }

  for (bool with_x : {false, true})
    for (int y_form = 0; y_form < 3; ++y_form)  // none, column, block
      for (bool with_w : {false, true}) {
        SCOPED_TRACE(testing::Message() << "preprocess x=" << with_x << " y=" << y_form << " w=" << with_w);
        zarnet::preprocess::Preprocessed pre;
        // Each standardized part is built from values, means and scales of matching lengths: 3 x 2
        // with two means and two scales.
        if (with_x) pre.x = zarnet::linalg::Standardized{seq_mat(3, 2), seq_vec(2), seq_vec(2, 1.0)};
        if (y_form == 1) pre.y = zarnet::linalg::StandardizedColumn{seq_vec(3), 2.0, 1.5};
        if (y_form == 2) pre.y = zarnet::linalg::Standardized{seq_mat(3, 1), seq_vec(1), seq_vec(1)};
        if (with_w) pre.weights = zarnet::preprocess::NormalizedWeights{seq_vec(3), 2.5};
        Record r = convert::preprocess_result(std::move(pre));
        expect_conforms(r);
        EXPECT_EQ(r.get("X_std")->is_none(), !with_x);
        // A column Y gives a vector with a scalar mean, a block Y gives a matrix with a vector of
        // means, and n_eff exists only when weights were given.
        EXPECT_EQ(r.get("Y_std")->kind(), y_form == 0 ? Kind::None : y_form == 1 ? Kind::Vec : Kind::Mat);
        EXPECT_EQ(r.get("Y_mean")->kind(), y_form == 0 ? Kind::None : y_form == 1 ? Kind::F64 : Kind::Vec);
        EXPECT_EQ(r.get("n_eff")->is_none(), !with_w);
      }
}

// The records the entries return, run through the registry: the entries that
// assemble or rebuild records themselves (rotate on a model) conform too.
TEST(ConvertConformance, RecordsReturnedByTheEntriesFollowTheTable) {
  // sin and cos of sequence matrices give fixed inputs with varied values and no random generator.
  const Eigen::MatrixXd X = seq_mat(12, 4).array().sin().matrix();
  const Eigen::MatrixXd Y = seq_mat(12, 3, 0.3).array().cos().matrix();
  const Eigen::VectorXd y = Y.col(0);
  auto args = [&](std::initializer_list<std::pair<const char*, Value>> fields) {
    Record r;
    // Fields are appended in the given order with no duplicate check.
    for (const auto& [name, v] : fields) r.field(name, v);
    return r;
  };
  // Each entry must succeed, and its result pair must have an empty second part. A failing call
  // returns none, and check then stops on the non-record.
  auto run = [](const char* fn, Record a) -> Value {
    auto out = zarnet_bind::registry::call(fn, std::move(a));
    EXPECT_TRUE(out) << fn << ": " << out.error().message();
    if (!out) return Value();
    EXPECT_TRUE(out->second.empty());
    return std::move(out->first);
  };
  auto check = [](const Value& v) {
    ASSERT_NE(v.if_record(), nullptr);
    expect_conforms(*v.if_record());
  };
  // convert::mat and convert::col give the host-style argument values from core matrices and
  // vectors.
  const Value Xv = convert::mat(X), Yv = convert::mat(Y), yv = convert::col(y);

  Value fit = run("pls1_fit", args({{"X", Xv}, {"y", yv}, {"k", Value::i64(2)}}));
  check(fit);
  check(run("spls1_fit", args({{"X", Xv}, {"y", yv}, {"k", Value::i64(2)}, {"keep", Value::i64(2)}})));
  // rotate accepts the fitted model record directly, and the rotation spec it produces nests
  // inside the result.
  Value rotated = run("rotate", args({{"model_or_W", fit}}));
  check(rotated);
  // A plain record of the model's fields comes back as a full typed record.
  Record plain = *fit.if_record();
  // Dropping the type name and the keep field turns the model into a plain record. rotate must
  // still read it and return a full typed record.
  plain.set_type_name(std::nullopt);
  std::erase_if(plain.fields_mut(), [](const Record::Field& f) { return f.first == "keep"; });
  check(run("rotate", args({{"model_or_W", Value::record(plain)}})));
  // A bare matrix with an explicit L takes the rotate path that has no model.
  check(run("rotate", args({{"model_or_W", Xv}, {"L", Xv}})));

  Value p3 = run("pls3_fit", args({{"X", Xv}, {"Y", Yv}, {"k", Value::i64(2)}}));
  check(p3);
  check(run("spls3_fit", args({{"X", Xv}, {"Y", Yv}, {"k", Value::i64(2)}, {"keep_X", Value::i64(2)},
                               {"keep_Y", Value::i64(1)}})));
  for (const char* which : {"x_scores", "y_scores", "both"})
    check(run("plssvd_transform", args({{"model", p3}, {"X_new", Xv}, {"Y_new", Yv}, {"which", Value::str(which)}})));

  // A larger 30 x 6 design. Column 2 of it is used below as y, so each test's response is one of
  // its own predictors.
  const Eigen::MatrixXd Xs = seq_mat(30, 6).array().sin().matrix() + seq_mat(30, 6, 0.7).array().cos().square().matrix();
  const Value Xsv = convert::mat(Xs);
  Record nb_args;
  nb_args.field("n_splits", Value::i64(3));
  // force keeps split_nb from being rerouted, so no second part comes back and run's emptiness
  // check holds.
  nb_args.field("force", Value::boolean(true));
  check(run("pls1_confirmatory_test", args({{"X", Xsv}, {"y", convert::col(Eigen::VectorXd(Xs.col(2)))},
                                            {"test_method", Value::str("split_nb")},
                                            {"args", Value::record(nb_args)}, {"seed", Value::i64(1)}})));
  {
    const Value Ys = convert::mat(Eigen::MatrixXd(Xs.leftCols(3).array().cos().matrix()));
    Record exact_args;
    exact_args.field("n_perm", Value::i64(9));
    exact_args.field("n_splits", Value::i64(3));
    // Both PLS3 tests run on the same design, so the only difference is the method and its args.
    check(run("pls3_confirmatory_test", args({{"X", Xsv}, {"Y", Ys}, {"test_method", Value::str("split_exact")},
                                              {"args", Value::record(exact_args)}, {"seed", Value::i64(1)}})));
    check(run("pls3_confirmatory_test", args({{"X", Xsv}, {"Y", Ys}, {"test_method", Value::str("split_nb")},
                                              {"args", Value::record(nb_args)}, {"seed", Value::i64(1)}})));
  }
  check(run("split_nb_gate", args({{"X", Xv}})));

  check(run("pls1_perm_null", args({{"X", Xv}, {"y", yv}, {"k", Value::i64(1)}, {"n_perm", Value::i64(100)},
                                     {"return_perm_matrix", Value::boolean(true)}, {"seed", Value::u64(3)}})));
  {
    // pls1_perm_alpha takes a Gram matrix of the standardized X rather than X itself, along with
    // the feature count.
    const Eigen::MatrixXd Xs = zarnet::linalg::standardize_weighted(zarnet::MatView::of(X), std::nullopt).values;
    const Eigen::MatrixXd G = Xs * Xs.transpose();
    check(run("pls1_perm_alpha", args({{"gram", convert::mat(G)}, {"Y", Yv}, {"n_features", Value::i64(4)}})));
  }
  // preprocess with no arguments must still return a conforming record. Below, a single vector Y
  // covers the column form.
  check(run("preprocess", Record()));
  check(run("preprocess", args({{"X", Xv}, {"Y", Yv}, {"weights", convert::col(Eigen::VectorXd::LinSpaced(12, 1, 2))}})));
  check(run("preprocess", args({{"Y", yv}})));

  check(run("spls1_find_keep_optimal", args({{"X", Xv}, {"y", yv}, {"k", Value::i64(1)}, {"seed", Value::i64(3)}})));

  // The choice of k: each mode on its own and as the selection of pls1_fit.
  const Value seq_args = Value::record(args({{"n_perm", Value::i64(19)}, {"n_splits", Value::i64(3)}}));
  // The optimal mode with the "e" diagnostic adds p-values to the record, and spls1 with selector
  // "bic" fills only bic scores.
  check(run("pls1_find_k_optimal", args({{"X", Xsv}, {"y", convert::col(Eigen::VectorXd(Xs.col(2)))},
                                         {"k_max", Value::i64(3)}, {"diagnostic", Value::str("e")},
                                         {"seed", Value::i64(2)}})));
  check(run("spls1_find_k_optimal", args({{"X", Xv}, {"y", yv}, {"k_max", Value::i64(2)}, {"keep", Value::i64(2)},
                                          {"selector", Value::str("bic")}, {"seed", Value::i64(2)}})));
  check(run("pls1_find_k_sequence", args({{"X", Xsv}, {"y", convert::col(Eigen::VectorXd(Xs.col(2)))},
                                          {"k_max", Value::i64(2)}, {"args", seq_args}, {"seed", Value::i64(2)}})));
  check(run("spls1_find_k_sequence", args({{"X", Xv}, {"y", yv}, {"k_max", Value::i64(2)}, {"keep", Value::i64(2)},
                                           {"test_method", Value::str("e")}, {"seed", Value::i64(2)}})));
  // The string "optimal" as k makes pls1_fit run the selection and nest its result in the model
  // record.
  Value selected = run("pls1_fit", args({{"X", Xsv}, {"y", convert::col(Eigen::VectorXd(Xs.col(2)))},
                                         {"k", Value::str("optimal")}, {"k_max", Value::i64(3)},
                                         {"seed", Value::i64(2)}}));
  check(selected);
  // A non-record result gives a null pointer here, so the ASSERT reports it rather than
  // dereferencing.
  const Record* sel = selected.if_record() ? selected.if_record()->get("selection_result")->if_record() : nullptr;
  ASSERT_NE(sel, nullptr);
  EXPECT_EQ(*sel->type_name(), "FindKOptimalResult");
}

TEST(ConvertWriters, OptionalPartsAreNoneExactlyWhenTheModelLacksThem) {
  Record dense = convert::pls3_model(pls3(false));
  for (const char* f : {"keep_X", "keep_Y", "converged", "n_iter"}) EXPECT_TRUE(dense.get(f)->is_none()) << f;
  Record sparse = convert::pls3_model(pls3(true));
  EXPECT_EQ(*sparse.get("keep_X")->if_i64(), 2);
  EXPECT_EQ(*sparse.get("converged")->if_bool_vec(), (std::vector<bool>{true, false}));
  EXPECT_EQ(*sparse.get("n_iter")->if_int_vec(), (std::vector<std::int64_t>{3, 100}));

  Record p = convert::pls1_model(pls1(false, false), Value(), Value());
  // A dense, unweighted model with no rotation or selection writes none for all four optional
  // fields.
  for (const char* f : {"weights", "rotation_spec", "selection_result", "keep"}) EXPECT_TRUE(p.get(f)->is_none()) << f;
  Record s = convert::pls1_model(pls1(true, true), Value(), Value());
  EXPECT_EQ(*s.get("keep")->if_i64(), 2);
  EXPECT_EQ(s.get("weights")->if_vec()->size(), 5u);
}

TEST(ConvertWriters, CountsSaturateAndValuesPassUnchanged) {
  auto m = pls1(false, true);
  m.k_used = std::numeric_limits<std::uint64_t>::max();
  // 2^63 is one above INT64_MAX and saturates like u64 max. -0.0 and NaN show that floating fields
  // pass through with sign and NaN kept.
  m.keep = std::uint64_t{1} << 63;
  m.intercept = -0.0;
  m.n_eff = std::nan("");
  Record r = convert::pls1_model(m, Value(), Value());
  EXPECT_EQ(*r.get("k_used")->if_i64(), INT64_MAX);
  EXPECT_EQ(*r.get("keep")->if_i64(), INT64_MAX);
  EXPECT_TRUE(std::signbit(*r.get("intercept")->if_f64()));
  EXPECT_TRUE(std::isnan(*r.get("n_eff")->if_f64()));

  Eigen::MatrixXd R = Eigen::MatrixXd::Identity(1, 1);
  // max_iter and sweeps both saturate from u64 max. The args record holds exactly max_iter, tol
  // and kaiser_normalize in that order.
  Record spec = convert::rotation_spec("varimax", {std::numeric_limits<std::uint64_t>::max(), 1e-6, false},
                                       zarnet::MatView::of(R), std::numeric_limits<std::uint64_t>::max(), 0.5, true);
  const Record& args = *spec.get("args")->if_record();
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args.fields()[0].first, "max_iter");
  EXPECT_EQ(*args.fields()[0].second.if_i64(), INT64_MAX);
  EXPECT_EQ(*args.get("tol")->if_f64(), 1e-6);
  EXPECT_FALSE(*args.get("kaiser_normalize")->if_bool());
  EXPECT_EQ(*spec.get("sweeps")->if_i64(), INT64_MAX);
  EXPECT_TRUE(*spec.get("L_was_provided")->if_bool());
}

TEST(ConvertWriters, ScoreMapsKeepKeyOrderSaturateKeysAndPassValues) {
  const double nan = std::nan("");
  // An empty score map is still an integer-keyed map, not none.
  Value empty = convert::score_map({});
  ASSERT_NE(empty.if_int_map(), nullptr);
  EXPECT_TRUE(empty.if_int_map()->empty());

  // Keys come out in ascending order (1, 2, 3, max) whatever the input order, with each value kept
  // beside its key. The max key saturates to INT64_MAX.
  Value m = convert::score_map({{3, -0.0}, {1, nan}, {std::numeric_limits<std::uint64_t>::max(), 0.25}, {2, 1.5}});
  const zarnet_bind::value::IntMap& pairs = *m.if_int_map();
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0].first, 1);
  EXPECT_TRUE(std::isnan(pairs[0].second));
  EXPECT_EQ(pairs[1], (std::pair<std::int64_t, double>{2, 1.5}));
  EXPECT_EQ(pairs[2].first, 3);
  EXPECT_TRUE(std::signbit(pairs[2].second));
  EXPECT_EQ(pairs[3], (std::pair<std::int64_t, double>{INT64_MAX, 0.25}));

  zarnet::find_k::FindKeepOptimalOutput out;
  out.keep_star = std::numeric_limits<std::uint64_t>::max();
  out.keep_grid = {1, std::numeric_limits<std::uint64_t>::max()};
  out.seed = std::numeric_limits<std::uint64_t>::max();
  Record r = convert::find_keep_optimal(out);
  EXPECT_EQ(*r.get("keep_star")->if_i64(), INT64_MAX);
  EXPECT_EQ(*r.get("keep_grid")->if_int_vec(), (std::vector<std::int64_t>{1, INT64_MAX}));
  EXPECT_EQ(*r.get("seed")->if_u64(), std::numeric_limits<std::uint64_t>::max());
  // cv_scores was never set, yet it comes out as an empty map.
  EXPECT_TRUE(r.get("cv_scores")->if_int_map()->empty());
}

TEST(ConvertWriters, ConfirmatoryIntervalNestedRecord) {
  zarnet::subsample::ConfirmatoryCI ci;
  ci.n_boot = std::numeric_limits<std::uint64_t>::max();
  ci.m = 26;
  ci.m_rate = 0.7;
  ci.level = 0.95;
  ci.beta_sign_z = {1.0, 2.0};
  ci.beta_sign_z_signed = {-1.0, 2.0};
  ci.leverage_ci_lower = {0.1, 0.2};
  ci.leverage_ci_upper = {0.3, 0.4};
  ci.leverage_se = {0.01, 0.02};
  ci.beta_ci_lower = {-std::numeric_limits<double>::infinity(), 0.5};
  ci.beta_ci_upper = {std::numeric_limits<double>::infinity(), 1.5};
  ci.beta_se = {std::nan(""), 0.25};
  ci.holdout_corr = {0.5, 0.25, 0.75, 0.125};
  // 2^63 saturates to INT64_MAX, the same as u64 max in n_boot.
  ci.n_boot_finite = std::uint64_t{1} << 63;
  ci.n_boot_finite_holdout_corr = 7;
  // beta_se's buffer address is kept to show the writer moves the vector into the record.
  const double* moved = ci.beta_se.data();
  Record r = convert::confirmatory_ci(std::move(ci));
  expect_conforms(r);
  EXPECT_EQ(*r.get("n_boot")->if_i64(), INT64_MAX);
  EXPECT_EQ(*r.get("m")->if_i64(), 26);
  EXPECT_EQ(*r.get("n_boot_finite")->if_i64(), INT64_MAX);
  EXPECT_EQ(*r.get("n_boot_finite_holdout_corr")->if_i64(), 7);
  EXPECT_EQ(r.get("beta_se")->if_vec()->view().data(), moved);  // moved, not copied
  EXPECT_EQ(r.get("beta_sign_z_signed")->if_vec()->view()[0], -1.0);
  // The four holdout values map in order to point, lower, upper and sd.
  const Record& h = *r.get("holdout_corr")->if_record();
  expect_conforms(h);
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(*h.get("point")->if_f64(), 0.5);
  EXPECT_EQ(*h.get("lower")->if_f64(), 0.25);
  EXPECT_EQ(*h.get("upper")->if_f64(), 0.75);
  EXPECT_EQ(*h.get("sd")->if_f64(), 0.125);
}

TEST(ConvertWriters, MatricesAreOwnedColumnMajorCopiesOfStridedInput) {
  // A row-major 2 x 3 view over 1..6 is copied column by column.
  const double data[] = {1, 2, 3, 4, 5, 6};
  // The row-major 2 x 3 over 1..6 is [[1,2,3],[4,5,6]], so its column-major buffer reads
  // 1,4,2,5,3,6.
  Value v = convert::mat(zarnet::MatView::row_major(data, 2, 3));
  const MatF64& m = *v.if_mat();
  EXPECT_EQ(m.form(), MatF64::Form::ColMajor);
  EXPECT_EQ(m.rows(), 2u);
  EXPECT_EQ(m.cols(), 3u);
  EXPECT_EQ(m.buffer(), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  // A model with no component: p x 0 matrices and empty vectors.
  zarnet::fit::Pls1Model z;
  // Matrices with zero columns must keep their row counts through the writer, so W comes out 3 x
  // 0.
  z.T = Eigen::MatrixXd(5, 0);
  z.P = Eigen::MatrixXd(3, 0);
  z.W = Eigen::MatrixXd(3, 0);
  z.coef = Eigen::VectorXd::Zero(3);
  z.beta = Eigen::VectorXd::Zero(3);
  Record r = convert::pls1_model(z, Value(), Value());
  expect_conforms(r);
  EXPECT_EQ(r.get("W")->if_mat()->rows(), 3u);
  EXPECT_EQ(r.get("W")->if_mat()->cols(), 0u);
}

// ---------------------------------------------------------------------------
// Readers.

TEST(ConvertReaders, Pls1RoundTripTypedAndUntyped) {
  auto m = pls1(true, true);
  Record typed = convert::pls1_model(m, Value(), Value());
  // The reader accepts both the typed record and the same fields with the type name removed.
  Record untyped = typed;
  untyped.set_type_name(std::nullopt);
  for (Record* rec : {&typed, &untyped}) {
    auto accepted = convert::model_record(Value::record(*rec), "PLS1Result", "model");
    ASSERT_TRUE(accepted);
    auto back = convert::pls1_model_from_record(*accepted);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->T, m.T);
    EXPECT_EQ(back->P, m.P);
    EXPECT_EQ(back->W, m.W);
    EXPECT_EQ(back->Q, m.Q);
    EXPECT_EQ(back->coef, m.coef);
    EXPECT_EQ(back->beta, m.beta);
    EXPECT_EQ(back->intercept, m.intercept);
    EXPECT_EQ(back->k_used, m.k_used);
    EXPECT_EQ(back->pre_standardized, m.pre_standardized);
    ASSERT_TRUE(back->weights);
    EXPECT_EQ(*back->weights, *m.weights);
    EXPECT_EQ(back->n_eff, m.n_eff);
    EXPECT_EQ(back->keep, m.keep);
  }
}

TEST(ConvertReaders, MatrixFieldsInEveryFormAndNumbersAsTheHostSendsThem) {
  // As a host sends a record back: row-major matrices, borrowed vectors,
  // integer-valued doubles for counts, integer vectors, extra fields.
  auto m = pls1(false, false);
  Record r = convert::pls1_model(m, Value(), Value());
  // T is flattened by hand in row-major order, with element (i, j) at i * 2 + j, and sent as an
  // owned RowMajor buffer.
  std::vector<double> t_rm(10);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 2; ++j) t_rm[i * 2 + j] = m.T(i, j);
  r.set("T", Value::mat(MatF64::row_major(5, 2, t_rm)));
  std::vector<double> p_rm(6);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j) p_rm[i * 2 + j] = m.P(i, j);
  // P goes in as a borrowed view with row stride 2 and column stride 1, so the reader meets a
  // strided layout as well.
  r.set("P", Value::mat(MatF64::view(p_rm.data(), 3, 2, 2, 1)));
  std::vector<double> beta(m.beta.data(), m.beta.data() + 3);
  r.set("beta", Value::vec_borrowed(beta));
  // Q arrives as an integer vector and must widen to doubles 4 and 5.
  r.set("Q", Value::int_vec({4, 5}));
  // Counts may arrive as whole doubles and the intercept as an integer. Both convert.
  r.set("k_used", Value::f64(2.0));
  r.set("intercept", Value::i64(3));
  r.set("keep", Value::f64(2.0));
  // Appended with field, not set, so the unknown field sits last and the reader must ignore it.
  r.field("extra", Value::str("ignored"));
  auto back = convert::pls1_model_from_record(r);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->T, m.T);
  EXPECT_EQ(back->P, m.P);
  EXPECT_EQ(back->beta, m.beta);
  EXPECT_EQ(back->Q, (Eigen::VectorXd(2) << 4.0, 5.0).finished());
  EXPECT_EQ(back->k_used, 2u);
  EXPECT_EQ(back->intercept, 3.0);
  EXPECT_EQ(back->keep, std::optional<std::uint64_t>(2));
  // The model owns its data: changing the host buffer afterwards does not reach it.
  beta[0] = 1e9;
  EXPECT_EQ(back->beta[0], m.beta[0]);
}

TEST(ConvertReaders, ModelRecordKindAndTypeRefusals) {
  struct Case {
    Value v;
    const char* expected;
    const char* arg;
    std::string message;
  };
  std::vector<Case> cases;
  // The message is the caller's argument label, then "must be a", then the expected type, then
  // either the other record's type name or describe's wording.
  cases.push_back({Value::record(Record::typed("PLS3Result")), "PLS1Result", "model",
                   "model must be a PLS1Result, got a PLS3Result"});
  cases.push_back({Value::record(Record::typed("PLS1Result")), "PLS3Result", "model",
                   "model must be a PLS3Result, got a PLS1Result"});
  cases.push_back({Value::record(Record::typed("PLS3Result")), "PLS1Result", "rotate() first arg",
                   "rotate() first arg must be a PLS1Result, got a PLS3Result"});
  cases.push_back({Value::mat(MatF64::col_major(1, 1, {1.0})), "PLS1Result", "model",
                   "model must be a PLS1Result, got a matrix"});
  cases.push_back({Value::vec(std::vector<double>{1.0}), "PLS3Result", "model",
                   "model must be a PLS3Result, got a vector"});
  cases.push_back({Value::str("PLS1Result"), "PLS1Result", "model",
                   "model must be a PLS1Result, got the string \"PLS1Result\""});
  cases.push_back({Value::i64(3), "PLS1Result", "model", "model must be a PLS1Result, got 3"});
  for (auto& c : cases) {
    auto r = convert::model_record(std::move(c.v), c.expected, c.arg);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    // Refusals carry the "invalid_argument" code and no detail record.
    EXPECT_STREQ(r.error().code(), "invalid_argument");
    EXPECT_TRUE(r.error().detail().empty());
  }
}

TEST(ConvertReaders, Pls1FieldRefusalsInReadingOrder) {
  const Record good = convert::pls1_model(pls1(false, false), Value(), Value());
  struct Case {
    std::vector<const char*> remove;
    std::vector<std::pair<const char*, Value>> set;
    std::string message;
  };
  // Fields are read in a fixed order and the first problem is the one reported. With both T and
  // beta removed, only T appears in the message.
  std::vector<Case> cases = {
      {{"T", "beta"}, {}, "model is missing field 'T'"},
      {{"beta"}, {}, "model is missing field 'beta'"},
      {{"n_eff"}, {}, "model is missing field 'n_eff'"},
      {{}, {{"intercept", Value()}}, "model field 'intercept' is null"},
      {{}, {{"W", Value::vec(std::vector<double>{1.0})}}, "model field 'W' must be 2-D, got 1-D"},
      {{}, {{"P", Value::f64(1.0)}}, "model field 'P' must be 2-D, got 0-D"},
      {{}, {{"T", Value::str("x")}}, "model field 'T' must be a numeric matrix, got the string \"x\""},
      {{}, {{"Q", Value::mat(MatF64::col_major(2, 1, {1, 2}))}}, "model field 'Q' must be 1-D, got 2-D"},
      {{}, {{"coef", Value::record(Record())}}, "model field 'coef' must be a numeric vector, got a record"},
      {{}, {{"intercept", Value::str("1")}}, "model field 'intercept' must be a number, got the string \"1\""},
      {{}, {{"k_used", Value::i64(-1)}}, "model field 'k_used' must be a non-negative whole number, got -1"},
      {{}, {{"k_used", Value::f64(1.5)}}, "model field 'k_used' must be a non-negative whole number, got 1.5"},
      {{}, {{"pre_standardized", Value::i64(1)}}, "model field 'pre_standardized' must be a bool, got 1"},
      {{}, {{"weights", Value::str("w")}}, "model field 'weights' must be a numeric vector, got the string \"w\""},
      {{}, {{"keep", Value::i64(-2)}}, "model field 'keep' must be a non-negative whole number, got -2"},
      {{}, {{"keep", Value::boolean(true)}}, "model field 'keep' must be a non-negative whole number, got true"},
  };
  for (auto& c : cases) {
    // Each case starts from a fresh copy of the good record, removes every field with a listed
    // name, then replaces or appends the set fields.
    Record r = good;
    for (const char* name : c.remove) {
      auto& f = r.fields_mut();
      std::erase_if(f, [&](const Record::Field& x) { return x.first == name; });
    }
    for (auto& [name, v] : c.set) r.set(name, std::move(v));
    auto back = convert::pls1_model_from_record(r);
    ASSERT_FALSE(back) << c.message;
    EXPECT_EQ(back.error().message(), c.message);
    EXPECT_STREQ(back.error().code(), "invalid_argument");
  }
}

TEST(ConvertReaders, OptionalPls1FieldsMissingOrNullGiveADenseUnweightedModel) {
  // Rotation and selection parts are present here, yet null weights and a removed keep still read
  // back as an unweighted, dense model.
  Record r = convert::pls1_model(pls1(true, true), Value::record(Record::typed("Anything")), Value::i64(7));
  r.set("weights", Value());
  std::erase_if(r.fields_mut(), [](const Record::Field& x) { return x.first == "keep"; });
  auto back = convert::pls1_model_from_record(r);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_FALSE(back->weights);
  EXPECT_FALSE(back->keep);
}

TEST(ConvertReaders, Pls3RoundTripDropsConvergenceAndChecksNoShapes) {
  auto m = pls3(true);
  Record r = convert::pls3_model(m);
  // U with fewer columns than k_used is read as it is: the transform reports it.
  r.set("U", Value::mat(MatF64::col_major(4, 1, {1, 2, 3, 4})));
  r.set("k_used", Value::u64(2));
  auto back = convert::pls3_model_from_record(r);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->u_saliences.cols(), 1);
  EXPECT_EQ(back->v_saliences, m.v_saliences);
  EXPECT_EQ(back->singular_values, m.singular_values);
  EXPECT_EQ(back->x_scores, m.x_scores);
  EXPECT_EQ(back->y_scores, m.y_scores);
  EXPECT_EQ(back->x_mean, m.x_mean);
  EXPECT_EQ(back->x_scale, m.x_scale);
  EXPECT_EQ(back->y_mean, m.y_mean);
  EXPECT_EQ(back->y_scale, m.y_scale);
  EXPECT_EQ(back->k_used, 2u);
  EXPECT_FALSE(back->pre_standardized_X);
  EXPECT_TRUE(back->pre_standardized_Y);
  EXPECT_EQ(back->keep_X, std::optional<std::uint64_t>(2));
  EXPECT_EQ(back->keep_Y, std::optional<std::uint64_t>(1));
  // The convergence flags and iteration counts in the sparse record are not read back.
  EXPECT_FALSE(back->converged);
  EXPECT_FALSE(back->n_iter);

  Record dense = convert::pls3_model(pls3(false));
  auto d = convert::pls3_model_from_record(dense);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->keep_X);
  EXPECT_FALSE(d->keep_Y);
}

TEST(ConvertReaders, Pls3FieldRefusals) {
  const Record good = convert::pls3_model(pls3(false));
  struct Case {
    const char* name;
    bool remove;
    Value v;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"U", true, Value(), "model is missing field 'U'"});
  cases.push_back({"Y_scale", true, Value(), "model is missing field 'Y_scale'"});
  cases.push_back({"singular_values", false, Value(), "model field 'singular_values' is null"});
  cases.push_back({"V", false, Value::vec(std::vector<double>{1}), "model field 'V' must be 2-D, got 1-D"});
  cases.push_back({"pre_standardized_Y", false, Value::f64(0.0),
                   "model field 'pre_standardized_Y' must be a bool, got 0"});
  cases.push_back({"keep_Y", false, Value::f64(0.5), "model field 'keep_Y' must be a non-negative whole number, got 0.5"});
  for (auto& c : cases) {
    Record r = good;
    // A remove case drops the field entirely. A set case keeps it but gives it a null or wrongly
    // typed value.
    if (c.remove)
      std::erase_if(r.fields_mut(), [&](const Record::Field& x) { return x.first == c.name; });
    else
      r.set(c.name, std::move(c.v));
    auto back = convert::pls3_model_from_record(r);
    ASSERT_FALSE(back) << c.message;
    EXPECT_EQ(back.error().message(), c.message);
  }
}

}  // namespace
