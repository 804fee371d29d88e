// Entry of rotate: varimax rotation of a bare weight matrix W (p x K), or of
// a fitted PLS1 model given as its record. A model is rotated at most once:
// its record then carries the RotationSpec, and a second rotation is refused.
#include <optional>
#include <string>
#include <utility>

#include "coerce.h"
#include "convert.h"
#include "fns/fns.h"
#include "linalg.h"
#include "methods.h"
#include "result_types.h"
#include "rotate.h"

namespace zarnet_bind::fns::rotate {

namespace {

struct Rotated {
  Eigen::MatrixXd W_rot;
  Eigen::MatrixXd R;
  value::Record spec;
};

// A·B, owned. Inner dimensions that differ are a broken invariant.
Eigen::MatrixXd product(const zarnet::MatView& a, const zarnet::MatView& b) {
  return zarnet::linalg::mat_mul(a, b, zarnet::linalg::Par::Sequential);
}

BindResult<Rotated> rotate_array(const zarnet::MatView& W, const std::string& method,
                                 const std::optional<value::MatF64>& L, const std::optional<value::Record>& args) {
  if (method != "varimax")
    return Fail(BindError("rotation_method_not_implemented",
                          "rotation method '" + method + "' is not implemented in this version"));
  BIND_TRY(zarnet::rotate::VarimaxArgs va, methods::varimax_args(methods::ptr(args)));
  std::optional<zarnet::MatView> lv;
  if (L) lv = L->as_mat();
  auto out = zarnet::rotate::rotate(W, va, lv);
  if (!out) return Fail(BindError::from_core(out.error()));
  value::Record spec = convert::rotation_spec(method, {va.max_iter, va.tol, va.kaiser_normalize},
                                              zarnet::MatView::of(out->R), out->sweeps, out->criterion,
                                              L.has_value());
  return Rotated{std::move(out->W_rot), std::move(out->R), std::move(spec)};
}

std::string shape_message(const char* field, const char* what, Eigen::Index got, const char* w_what,
                          Eigen::Index want) {
  return std::string("model field '") + field + "' has " + std::to_string(got) + " " + what + ", W has " +
         std::to_string(want) + w_what;
}

BindResult<value::Record> rotate_model(value::Record rec, const std::string& method,
                                       const std::optional<value::MatF64>& L,
                                       const std::optional<value::Record>& args) {
  if (const value::Value* spec = rec.get("rotation_spec"); spec != nullptr && !spec->is_none())
    return Fail(BindError("already_rotated", "model already has a rotation_spec; re-rotation is not supported"));
  BIND_TRY(zarnet::fit::Pls1Model m, convert::pls1_model_from_record(rec));

  // The rotation is applied to T, P and Q as well, so their shapes must
  // match W before anything is computed.
  const Eigen::Index K = m.W.cols();
  if (m.T.cols() != K)
    return Fail(BindError::invalid_argument(shape_message("T", "columns", m.T.cols(), "", K)));
  if (m.P.cols() != K)
    return Fail(BindError::invalid_argument(shape_message("P", "columns", m.P.cols(), "", K)));
  if (m.P.rows() != m.W.rows())
    return Fail(BindError::invalid_argument(shape_message("P", "rows", m.P.rows(), " rows", m.W.rows())));
  if (m.Q.size() != K)
    return Fail(BindError::invalid_argument("model field 'Q' has length " + std::to_string(m.Q.size()) +
                                            ", W has " + std::to_string(K)));

  BIND_TRY(Rotated rot, rotate_array(zarnet::MatView::of(m.W), method, L, args));
  const zarnet::MatView R = zarnet::MatView::of(rot.R);
  Eigen::MatrixXd T_rot = product(zarnet::MatView::of(m.T), R);
  Eigen::MatrixXd P_rot = product(zarnet::MatView::of(m.P), R);
  Eigen::MatrixXd Q_rot = product(zarnet::linalg::transpose(R), zarnet::linalg::col_view(zarnet::as_view(m.Q)));

  rec.set("T", convert::mat(T_rot));
  rec.set("P", convert::mat(P_rot));
  rec.set("W", convert::mat(rot.W_rot));
  rec.set("Q", value::Value::vec(std::vector<double>(Q_rot.data(), Q_rot.data() + Q_rot.size())));
  rec.set("rotation_spec", value::Value::record(std::move(rot.spec)));

  // Exactly the fields of "PLS1Result", in order: a plain mapping from the
  // host may lack some (null) or carry others (dropped). The values move
  // over; the replaced ones are not copied.
  const result_types::ResultTypeDescriptor* row = result_types::find("PLS1Result");
  ZARNET_ASSERT(row != nullptr, "the result types have no PLS1Result row");
  value::Record out = value::Record::typed(row->name);
  for (const auto& field : row->fields) {
    value::Value* v = rec.get_mut(field.name);
    out.field(field.name, v != nullptr ? std::move(*v) : value::Value());
  }
  // The kept fields may still borrow host arrays; the result must own its data.
  return std::move(out).into_owned();
}

}  // namespace

BindResult<EntryOutput> rotate(Inputs& in) {
  value::Value first = in.take_raw("model_or_W");
  BIND_TRY(std::string method, in.string("method"));
  BIND_TRY(std::optional<value::MatF64> L, in.opt_mat("L"));
  BIND_TRY(std::optional<value::Record> args, in.opt_record("args"));
  BIND_TRY_VOID(in.finish());

  if (const value::MatF64* W = first.if_mat()) {
    BIND_TRY(Rotated rot, rotate_array(W->as_mat(), method, L, args));
    return with_warning(convert::rotate_result(zarnet::MatView::of(rot.W_rot), std::move(rot.spec)), std::nullopt);
  }
  if (first.if_record() != nullptr) {
    BIND_TRY(value::Record rec, convert::model_record(std::move(first), "PLS1Result", "rotate() first arg"));
    BIND_TRY(value::Record out, rotate_model(std::move(rec), method, L, args));
    return with_warning(std::move(out), std::nullopt);
  }
  return Fail(BindError::invalid_argument("rotate() first arg must be a PLS1Result or a matrix, got " +
                                          coerce::describe(first)));
}

}  // namespace zarnet_bind::fns::rotate
