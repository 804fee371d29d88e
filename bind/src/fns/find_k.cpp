// Entries of the choice-of-k family: the optimal and sequence modes (dense
// and sparse), the keep-grid sweep of sparse PLS1, and the k modes of
// pls1_fit (select_k).
//
// The four find-k entries run their mode non-strict: a selected k of 0 is an
// ordinary result. pls1_fit runs the same modes strict, because it must then
// fit at the selected k and a zero k has no model to fit.
//
// Host arrays reach the core as borrowed views; the result record owns its
// maps, vectors and texts.
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "coerce.h"
#include "convert.h"
#include "find_k.h"
#include "fns/fns.h"
#include "methods.h"
#include "warn.h"

namespace zarnet_bind::fns::find_k {

namespace {

// Every rerouted warning of these modes names the core's rerouted count: a
// rerouted split_nb falls back to split_exact with that many permutations
// whatever args holds (split_nb admits no n_perm key).
using zarnet::signal_test::kReroutedNPerm;

// The settings of a mode's run besides its data and method settings.
struct FindKCommon {
  std::optional<std::uint64_t> seed;
  bool pre_standardized = false;
  bool verbose = false;
};

// The arguments both find-k entries begin with: X, y, k_max and, sparse only,
// keep.
struct Head {
  value::MatF64 X;
  value::VecF64 y;
  std::uint64_t k_max = 0;
  std::optional<std::uint64_t> keep;
};

BindResult<Head> head(Inputs& in, bool sparse) {
  BIND_TRY(value::MatF64 X, in.mat("X"));
  BIND_TRY(value::VecF64 y, in.vec("y"));
  BIND_TRY(std::uint64_t k_max, in.usize("k_max"));
  std::optional<std::uint64_t> keep;
  if (sparse) {
    BIND_TRY(keep, in.usize("keep"));
  }
  return Head{std::move(X), std::move(y), k_max, keep};
}

// The data of one call, borrowed from the host.
struct Data {
  zarnet::MatView X;
  zarnet::VecView y;
  std::optional<zarnet::VecView> weights;
};

template <class Out>
using WithWarning = std::pair<Out, std::optional<value::Record>>;

// Mode "optimal": the settings (selector, diagnostic, args) are checked in
// full before the core runs; the core's own errors pass through converted.
BindResult<WithWarning<zarnet::find_k::FindKOptimalOutput>> optimal_core(
    const Data& d, std::uint64_t k_max, std::optional<std::uint64_t> keep, std::string_view selector,
    std::optional<std::string_view> diagnostic, const value::Record* args, const FindKCommon& c, bool strict) {
  BIND_TRY(const zarnet::find_k::FindKOptimalOptions opts,
           methods::find_k_optimal_opts(selector, diagnostic, args, c.seed, c.pre_standardized, c.verbose));
  auto out = keep ? zarnet::find_k::spls1_find_k_optimal(d.X, d.y, k_max, *keep, d.weights, opts)
                  : zarnet::find_k::pls1_find_k_optimal(d.X, d.y, k_max, d.weights, opts);
  if (!out) return Fail(BindError::from_core(out.error()));
  if (strict && out->k_star == 0) return Fail(BindError::from_core(zarnet::ZarnetError::optimal_no_component()));
  std::optional<value::Record> warning =
      warn::rerouted(diagnostic, out->diagnostic, kReroutedNPerm, out->stable_rank, out->n_eff);
  return WithWarning<zarnet::find_k::FindKOptimalOutput>(std::move(*out), std::move(warning));
}

// Mode "sequence": test_method, its keys and values under the method's
// context, alpha 0.05 when none; then the core.
BindResult<WithWarning<zarnet::find_k::FindKSequenceOutput>> sequence_core(
    const Data& d, std::uint64_t k_max, std::optional<std::uint64_t> keep, std::string_view test_method,
    std::optional<double> alpha, const value::Record* args, const FindKCommon& c, bool strict) {
  BIND_TRY(const zarnet::find_k::FindKSequenceOptions opts,
           methods::find_k_sequence_opts(test_method, alpha, args, c.seed, c.pre_standardized, c.verbose));
  auto out = keep ? zarnet::find_k::spls1_find_k_sequence(d.X, d.y, k_max, *keep, d.weights, opts)
                  : zarnet::find_k::pls1_find_k_sequence(d.X, d.y, k_max, d.weights, opts);
  if (!out) return Fail(BindError::from_core(out.error()));
  if (strict && out->k_star == 0)
    return Fail(BindError::from_core(zarnet::ZarnetError::sequence_no_rejection(out->alpha)));
  std::optional<value::Record> warning =
      warn::rerouted(test_method, out->test_method, kReroutedNPerm, out->stable_rank, out->n_eff);
  return WithWarning<zarnet::find_k::FindKSequenceOutput>(std::move(*out), std::move(warning));
}

BindResult<EntryOutput> optimal_entry(Inputs& in, bool sparse) {
  BIND_TRY(Head h, head(in, sparse));
  BIND_TRY(std::string selector, in.string("selector"));
  BIND_TRY(std::optional<std::string> diagnostic, in.opt_string("diagnostic"));
  BIND_TRY(std::optional<value::Record> args, in.opt_record("args"));
  BIND_TRY(Pls1Settings s, pls1_settings(in));
  BIND_TRY_VOID(in.finish());

  std::optional<std::string_view> diag;
  if (diagnostic) diag = *diagnostic;
  const Data d{h.X.as_mat(), h.y.view(), view_of(s.weights)};
  const FindKCommon c{s.seed, s.pre_standardized, s.verbose};
  BIND_TRY(auto out, optimal_core(d, h.k_max, h.keep, selector, diag, methods::ptr(args), c, /*strict=*/false));
  return with_warning(convert::find_k_optimal(out.first), std::move(out.second));
}

BindResult<EntryOutput> sequence_entry(Inputs& in, bool sparse) {
  BIND_TRY(Head h, head(in, sparse));
  BIND_TRY(std::string test_method, in.string("test_method"));
  BIND_TRY(std::optional<double> alpha, in.opt_f64("alpha"));
  BIND_TRY(std::optional<value::Record> args, in.opt_record("args"));
  BIND_TRY(Pls1Settings s, pls1_settings(in));
  BIND_TRY_VOID(in.finish());

  const Data d{h.X.as_mat(), h.y.view(), view_of(s.weights)};
  const FindKCommon c{s.seed, s.pre_standardized, s.verbose};
  BIND_TRY(auto out, sequence_core(d, h.k_max, h.keep, test_method, alpha, methods::ptr(args), c, /*strict=*/false));
  return with_warning(convert::find_k_sequence(out.first), std::move(out.second));
}

std::string quoted(std::string_view mode) { return "'" + std::string(mode) + "'"; }

// An absent text setting of find_k_args takes the default of the registry row
// of the same parameter of the find-k functions.
std::string or_default(const std::optional<std::string>& given, const registry::ParamDescriptor& row) {
  return given.value_or(row.default_value.s);
}

}  // namespace

BindResult<std::optional<std::string>> fk_str(const value::Record& fields, std::string_view name) {
  const value::Value* v = fields.get(name);
  if (v == nullptr || v->is_none()) return std::optional<std::string>();
  if (const value::Text* t = v->if_str()) return std::optional<std::string>(std::string(t->view()));
  return Fail(BindError::invalid_args("find_k_args['" + std::string(name) + "'] must be a string, got " +
                                      coerce::describe(*v)));
}

BindResult<std::optional<double>> fk_f64(const value::Record& fields) {
  const value::Value* v = fields.get("alpha");
  if (v == nullptr || v->is_none()) return std::optional<double>();
  auto x = coerce::to_f64(*v);
  if (!x) return Fail(BindError::invalid_args("find_k_args['alpha'] " + x.error()));
  return std::optional<double>(*x);
}

BindResult<const value::Record*> fk_args(const value::Record& fields) {
  const value::Value* v = fields.get("args");
  if (v == nullptr || v->is_none()) return static_cast<const value::Record*>(nullptr);
  if (const value::Record* r = v->if_record()) return r;
  return Fail(BindError::invalid_args("find_k_args['args'] must be a record of named values, got " +
                                      coerce::describe(*v)));
}

BindResult<Selection> select_k(const zarnet::MatView& X, zarnet::VecView y, std::optional<zarnet::VecView> weights,
                               std::string_view mode, std::optional<std::uint64_t> k_max,
                               const value::Record* find_k_args, bool pre_standardized,
                               std::optional<std::uint64_t> seed) {
  // k_max is judged before the mode, so an unknown mode without k_max is told
  // about k_max first.
  if (!k_max) return Fail(BindError::invalid_argument("k=" + quoted(mode) + " requires k_max"));
  const value::Record empty;
  const value::Record& fields = find_k_args != nullptr ? *find_k_args : empty;
  const Data d{X, y, weights};
  const FindKCommon c{seed, pre_standardized, /*verbose=*/false};
  Selection sel;

  if (mode == "sequence") {
    static constexpr std::array<std::string_view, 3> kNames = {"test_method", "alpha", "args"};
    BIND_TRY_VOID(methods::validate_keys("find_k_args", &fields, kNames));
    BIND_TRY(std::optional<std::string> test_method, fk_str(fields, "test_method"));
    BIND_TRY(std::optional<double> alpha, fk_f64(fields));
    BIND_TRY(const value::Record* args, fk_args(fields));
    const std::string method = or_default(test_method, registry::kSequenceTestMethodParam);
    BIND_TRY(auto out, sequence_core(d, *k_max, std::nullopt, method, alpha, args, c, /*strict=*/true));
    sel.record = value::Value::record(convert::find_k_sequence(out.first));
    sel.k = out.first.k_star;
    if (out.second) sel.warnings.push_back(std::move(*out.second));
    return sel;
  }
  if (mode == "optimal") {
    static constexpr std::array<std::string_view, 3> kNames = {"selector", "diagnostic", "args"};
    BIND_TRY_VOID(methods::validate_keys("find_k_args", &fields, kNames));
    BIND_TRY(std::optional<std::string> selector, fk_str(fields, "selector"));
    BIND_TRY(std::optional<std::string> diagnostic, fk_str(fields, "diagnostic"));
    BIND_TRY(const value::Record* args, fk_args(fields));
    std::optional<std::string_view> diag;
    if (diagnostic) diag = *diagnostic;
    BIND_TRY(auto out, optimal_core(d, *k_max, std::nullopt, or_default(selector, registry::kSelectorParam), diag,
                                    args, c, /*strict=*/true));
    sel.record = value::Value::record(convert::find_k_optimal(out.first));
    sel.k = out.first.k_star;
    if (out.second) sel.warnings.push_back(std::move(*out.second));
    return sel;
  }
  return Fail(BindError::invalid_argument("unknown k mode " + quoted(mode) + "; use int, 'optimal', or 'sequence'"));
}

BindResult<EntryOutput> pls1_find_k_optimal(Inputs& in) { return optimal_entry(in, false); }
BindResult<EntryOutput> spls1_find_k_optimal(Inputs& in) { return optimal_entry(in, true); }
BindResult<EntryOutput> pls1_find_k_sequence(Inputs& in) { return sequence_entry(in, false); }
BindResult<EntryOutput> spls1_find_k_sequence(Inputs& in) { return sequence_entry(in, true); }

BindResult<EntryOutput> spls1_find_keep_optimal(Inputs& in) {
  BIND_TRY(value::MatF64 X, in.mat("X"));
  BIND_TRY(value::VecF64 y, in.vec("y"));
  BIND_TRY(std::uint64_t k, in.usize("k"));
  BIND_TRY(std::optional<value::Record> args, in.opt_record("args"));
  BIND_TRY(std::optional<std::uint64_t> seed, in.seed("seed"));
  BIND_TRY(bool verbose, in.boolean("verbose"));
  BIND_TRY(std::optional<value::VecF64> weights, in.opt_vec("weights"));
  BIND_TRY_VOID(in.finish());
  BIND_TRY(zarnet::find_k::FindKeepOptimalOptions opts,
           methods::keep_optimal_opts(methods::ptr(args), seed, verbose));

  auto out = zarnet::find_k::spls1_find_keep_optimal(X.as_mat(), y.view(), k, view_of(weights), opts);
  if (!out) return Fail(BindError::from_core(out.error()));
  return EntryOutput(value::Value::record(convert::find_keep_optimal(*out)), {});
}

}  // namespace zarnet_bind::fns::find_k
