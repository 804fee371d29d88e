// Entries of the confirmatory tests (PLS1 and PLS3), the split_nb gate, the permutation null
// of coefficients and the permutation alpha columns.
//
// X, y and weights reach the core as borrowed views of the argument values;
// the entries check nothing beyond their getters and the method parsing: the
// core checks shapes, values and settings in its own fixed order.
#include <optional>
#include <string>
#include <utility>

#include "convert.h"
#include "fns/fns.h"
#include "methods.h"
#include "perm_alpha.h"
#include "perm_null.h"
#include "pls3_signal_test.h"
#include "rotation_stability.h"
#include "signal_test.h"
#include "warn.h"

namespace zarnet_bind::fns::inference {

namespace {

// The subsample settings shared by the interval of pls1_confirmatory_test
// (read only with ci) and by pls1_rotation_stability. Their registry default
// is null, because the interval settings mean nothing without ci; these are
// what a null stands for.
constexpr std::uint64_t kNBoot = 1000;
constexpr double kMRate = 0.7;
constexpr double kLevel = 0.95;
constexpr double kMaxFailureRate = 0.01;
constexpr double kMaxSkipRate = 0.01;

struct Subsample {
  std::uint64_t n_boot = 0;
  double m_rate = 0.0;
  double level = 0.0;
};

// n_boot, m_rate and level, read in that order; a null takes its default.
BindResult<Subsample> subsample(Inputs& in) {
  BIND_TRY(std::optional<std::uint64_t> n_boot, in.opt_usize("n_boot"));
  BIND_TRY(std::optional<double> m_rate, in.opt_f64("m_rate"));
  BIND_TRY(std::optional<double> level, in.opt_f64("level"));
  return Subsample{n_boot.value_or(kNBoot), m_rate.value_or(kMRate), level.value_or(kLevel)};
}

}  // namespace

BindResult<EntryOutput> pls1_confirmatory_test(Inputs& in) {
  BIND_TRY(value::MatF64 X, in.mat("X"));
  BIND_TRY(value::VecF64 y, in.vec("y"));
  BIND_TRY(std::uint64_t k, in.usize("k"));
  BIND_TRY(std::string test_method, in.string("test_method"));
  BIND_TRY(std::optional<value::Record> args, in.opt_record("args"));
  BIND_TRY(bool ci, in.boolean("ci"));
  BIND_TRY(const Subsample sub, subsample(in));
  BIND_TRY(std::optional<double> max_failure_rate, in.opt_f64("max_failure_rate"));
  BIND_TRY(Pls1Settings s, pls1_settings(in));
  BIND_TRY(std::optional<double> max_skip_rate, in.opt_f64("max_skip_rate"));
  BIND_TRY_VOID(in.finish());

  zarnet::signal_test::ConfirmatoryTestOptions o;
  o.seed = s.seed;
  // The interval settings and their defaults exist only with ci; without it
  // they have passed their type checks and are otherwise ignored.
  o.ci = ci;
  if (ci) {
    o.n_boot = sub.n_boot;
    o.m_rate = sub.m_rate;
    o.level = sub.level;
    o.max_failure_rate = max_failure_rate.value_or(kMaxFailureRate);
  }
  BIND_TRY(o.test_method, methods::confirmatory_args(test_method, methods::ptr(args)));
  o.max_skip_rate = max_skip_rate.value_or(kMaxSkipRate);
  o.keep = std::nullopt;
  o.pre_standardized = s.pre_standardized;
  o.verbose = s.verbose;

  const zarnet::signal_test::ConfirmatoryInput data{X.as_mat(), y.view(), k, view_of(s.weights)};
  auto out = zarnet::signal_test::pls1_confirmatory_test(data, o);
  if (!out) return Fail(BindError::from_core(out.error()));
  std::optional<value::Record> warning =
      warn::rerouted(test_method, out->test_method, out->n_perm, out->stable_rank, out->n_eff);
  return with_warning(convert::confirmatory_test(std::move(*out)), std::move(warning));
}

BindResult<EntryOutput> pls3_confirmatory_test(Inputs& in) {
  BIND_TRY(value::MatF64 X, in.mat("X"));
  BIND_TRY(value::MatF64 Y, pls3_y(in));
  BIND_TRY(std::uint64_t k, in.usize("k"));
  BIND_TRY(std::string test_method, in.string("test_method"));
  BIND_TRY(std::optional<value::Record> args, in.opt_record("args"));
  BIND_TRY(bool pre_standardized_x, in.boolean("pre_standardized_X"));
  BIND_TRY(bool pre_standardized_y, in.boolean("pre_standardized_Y"));
  BIND_TRY(std::optional<std::uint64_t> seed, in.seed("seed"));
  BIND_TRY(bool verbose, in.boolean("verbose"));
  BIND_TRY_VOID(in.finish());

  zarnet::pls3_signal_test::Pls3ConfirmatoryTestOptions o;
  o.keep_x = std::nullopt;
  o.keep_y = std::nullopt;
  o.seed = seed;
  BIND_TRY(o.test_method, methods::pls3_confirmatory_args(test_method, methods::ptr(args)));
  o.max_iter = kPls3MaxIter;
  o.tol = kPls3Tol;
  o.pre_standardized_x = pre_standardized_x;
  o.pre_standardized_y = pre_standardized_y;
  o.verbose = verbose;

  auto out = zarnet::pls3_signal_test::pls3_confirmatory_test(X.as_mat(), Y.as_mat(), k, o);
  if (!out) return Fail(BindError::from_core(out.error()));
  std::optional<value::Record> warning =
      warn::rerouted(test_method, out->test_method, out->n_perm, out->stable_rank, out->n_eff);
  value::Record r = convert::confirmatory_test(std::move(*out));
  r.set("ci", value::Value());
  return with_warning(std::move(r), std::move(warning));
}

BindResult<EntryOutput> pls1_rotation_stability(Inputs& in) {
  BIND_TRY(value::MatF64 X, in.mat("X"));
  BIND_TRY(value::VecF64 y, in.vec("y"));
  BIND_TRY(std::uint64_t k, in.usize("k"));
  BIND_TRY(std::string rotation_method, in.string("rotation_method"));
  BIND_TRY(std::optional<value::Record> rotation_args, in.opt_record("rotation_args"));
  BIND_TRY(std::optional<value::MatF64> L, in.opt_mat("L"));
  BIND_TRY(const Subsample sub, subsample(in));
  BIND_TRY(Pls1Settings s, pls1_settings(in));
  BIND_TRY(std::optional<double> max_skip_rate, in.opt_f64("max_skip_rate"));
  BIND_TRY_VOID(in.finish());

  // Only the exact method name passes, before its settings are parsed.
  if (rotation_method != "varimax")
    return Fail(BindError("rotation_method_not_implemented",
                          "rotation_method '" + rotation_method + "' not implemented in v0.x"));
  BIND_TRY(zarnet::rotate::VarimaxArgs va, methods::varimax_args(methods::ptr(rotation_args)));

  zarnet::rotation_stability::RotationStabilityOpts o;
  o.seed = s.seed;
  o.n_boot = sub.n_boot;
  o.m_rate = sub.m_rate;
  o.level = sub.level;
  o.max_skip_rate = max_skip_rate.value_or(kMaxSkipRate);
  o.pre_standardized = s.pre_standardized;
  o.verbose = s.verbose;

  zarnet::rotation_stability::RotationStabilityInputs data;
  data.x = X.as_mat();
  data.y = y.view();
  data.k = k;
  data.args = va;
  if (L) data.L = L->as_mat();
  data.weights = view_of(s.weights);
  auto out = zarnet::rotation_stability::pls1_rotation_stability(data, o);
  if (!out) return Fail(BindError::from_core(out.error()));
  return with_warning(convert::rotation_stability(std::move(*out)), std::nullopt);
}

BindResult<EntryOutput> split_nb_gate(Inputs& in) {
  BIND_TRY(value::MatF64 X, in.mat("X"));
  BIND_TRY(std::optional<value::VecF64> weights, in.opt_vec("weights"));
  BIND_TRY_VOID(in.finish());

  auto out = zarnet::signal_test::split_nb_gate(X.as_mat(), view_of(weights));
  if (!out) return Fail(BindError::from_core(out.error()));
  value::Record r = value::Record::typed("SplitNbGateResult");
  r.field("fires", value::Value::boolean(out->fires));
  r.field("stable_rank", value::Value::f64(out->stable_rank));
  r.field("n_eff", value::Value::f64(out->n_eff));
  return with_warning(std::move(r), std::nullopt);
}

BindResult<EntryOutput> pls1_perm_null(Inputs& in) {
  BIND_TRY(value::MatF64 X, in.mat("X"));
  BIND_TRY(value::VecF64 y, in.vec("y"));
  BIND_TRY(std::uint64_t k, in.usize("k"));
  BIND_TRY(std::optional<std::uint64_t> n_perm, in.opt_usize("n_perm"));
  BIND_TRY(bool return_perm_matrix, in.boolean("return_perm_matrix"));
  BIND_TRY(Pls1Settings s, pls1_settings(in));
  BIND_TRY_VOID(in.finish());

  zarnet::perm_null::PermNullOpts o;
  // The range of n_perm is the core's to check.
  o.n_perm = n_perm.value_or(1000);
  o.return_perm_matrix = return_perm_matrix;
  o.pre_standardized = s.pre_standardized;
  o.verbose = s.verbose;
  auto out = zarnet::perm_null::pls1_perm_null(X.as_mat(), y.view(), k, view_of(s.weights), o, s.seed);
  if (!out) return Fail(BindError::from_core(out.error()));
  return with_warning(convert::perm_null(std::move(*out)), std::nullopt);
}

BindResult<EntryOutput> pls1_perm_alpha(Inputs& in) {
  BIND_TRY(value::MatF64 gram, in.mat("gram"));
  BIND_TRY(value::MatF64 Y, in.mat("Y"));
  BIND_TRY(std::uint64_t k, in.usize("k"));
  BIND_TRY(std::uint64_t n_features, in.usize("n_features"));
  BIND_TRY_VOID(in.finish());

  auto out = zarnet::perm_alpha::pls1_perm_alpha(gram.as_mat(), Y.as_mat(), k, n_features);
  if (!out) return Fail(BindError::from_core(out.error()));
  return with_warning(convert::perm_alpha(std::move(*out)), std::nullopt);
}

}  // namespace zarnet_bind::fns::inference
