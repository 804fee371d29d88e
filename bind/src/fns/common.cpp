// Helpers shared by the binding entries.
#include "coerce.h"
#include "fns/fns.h"

namespace zarnet_bind::fns {

// Wraps a result as a record value with zero or one warning, for entries whose core step may yield
// a single rerouting warning.
EntryOutput with_warning(value::Record result, std::optional<value::Record> warning) {
  std::vector<value::Record> warnings;
  if (warning) warnings.push_back(std::move(*warning));
  return EntryOutput(value::Value::record(std::move(result)), std::move(warnings));
}

// Borrows a view of optional weights, and none stays none; the view refers into v, so v must
// outlive it.
std::optional<zarnet::VecView> view_of(const std::optional<value::VecF64>& v) {
  if (!v) return std::nullopt;
  return v->view();
}

// Reads the four settings in this order and returns the first refusal.
BindResult<Pls1Settings> pls1_settings(Inputs& in) {
  Pls1Settings s;
  BIND_TRY(s.pre_standardized, in.boolean("pre_standardized"));
  BIND_TRY(s.seed, in.seed("seed"));
  BIND_TRY(s.verbose, in.boolean("verbose"));
  BIND_TRY(s.weights, in.opt_vec("weights"));
  return s;
}

BindResult<value::MatF64> pls3_y(Inputs& in) {
  // Y is taken raw so its kind can be checked before coercion: a 1-D float or integer vector is
  // refused with a pointer to pls1_fit instead of being coerced.
  value::Value v = in.take_raw("Y");
  if (v.kind() == value::Value::Kind::Vec || v.kind() == value::Value::Kind::IntVec)
    return Fail(BindError::invalid_argument(
        "Y must be 2-D, got 1-D. A single-column outcome is a PLS1 problem \xE2\x80\x94 use pls1_fit."));
  auto m = coerce::to_mat(std::move(v));
  // The coercion's message is prefixed with the argument name, giving "Y {problem}".
  if (!m) return Fail(BindError::invalid_argument("Y " + m.error()));
  return std::move(*m);
}

}  // namespace zarnet_bind::fns
