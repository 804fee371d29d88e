// Entries of pls3_fit (also plssvd_fit), spls3_fit and pls3_transform (also
// plssvd_transform). None of them produces a warning.
#include <optional>
#include <utility>

#include "convert.h"
#include "fns/fns.h"
#include "methods.h"
#include "pls3.h"

namespace zarnet_bind::fns::pls3 {

namespace {

// The settings of the public PLS3 fits: threaded, with the given iteration
// settings (which only the sparse fit reads).
zarnet::pls3::Pls3Opts fit_opts(bool pre_x, bool pre_y, std::uint64_t max_iter, double tol) {
  return {.max_iter = max_iter,
          .tol = tol,
          .pre_standardized_X = pre_x,
          .pre_standardized_Y = pre_y,
          .force_sequential = false};
}

}  // namespace

BindResult<EntryOutput> pls3_fit(Inputs& in) {
  BIND_TRY(value::MatF64 X, in.mat("X"));
  BIND_TRY(value::MatF64 Y, pls3_y(in));
  BIND_TRY(std::uint64_t k, in.usize("k"));
  BIND_TRY(bool pre_x, in.boolean("pre_standardized_X"));
  BIND_TRY(bool pre_y, in.boolean("pre_standardized_Y"));
  // Weights are passed on so that the core refuses them in its own words.
  BIND_TRY(std::optional<value::VecF64> weights, in.opt_vec("weights"));
  BIND_TRY_VOID(in.finish());

  const zarnet::pls3::Pls3Opts opts = fit_opts(pre_x, pre_y, kPls3MaxIter, kPls3Tol);
  auto model = zarnet::pls3::pls3_fit(X.as_mat(), Y.as_mat(), k, view_of(weights), opts);
  if (!model) return Fail(BindError::from_core(model.error()));
  return with_warning(convert::pls3_model(*model), std::nullopt);
}

BindResult<EntryOutput> spls3_fit(Inputs& in) {
  BIND_TRY(value::MatF64 X, in.mat("X"));
  BIND_TRY(value::MatF64 Y, pls3_y(in));
  BIND_TRY(std::uint64_t k, in.usize("k"));
  BIND_TRY(std::uint64_t keep_x, in.usize("keep_X"));
  BIND_TRY(std::uint64_t keep_y, in.usize("keep_Y"));
  BIND_TRY(bool pre_x, in.boolean("pre_standardized_X"));
  BIND_TRY(bool pre_y, in.boolean("pre_standardized_Y"));
  BIND_TRY(std::optional<std::uint64_t> max_iter, in.opt_usize("max_iter"));
  BIND_TRY(std::optional<double> tol, in.opt_f64("tol"));
  BIND_TRY(std::optional<value::VecF64> weights, in.opt_vec("weights"));
  BIND_TRY_VOID(in.finish());

  const zarnet::pls3::Pls3Opts opts =
      fit_opts(pre_x, pre_y, max_iter.value_or(kPls3MaxIter), tol.value_or(kPls3Tol));
  auto model = zarnet::pls3::spls3_fit(X.as_mat(), Y.as_mat(), k, keep_x, keep_y, view_of(weights), opts);
  if (!model) return Fail(BindError::from_core(model.error()));
  return with_warning(convert::pls3_model(*model), std::nullopt);
}

BindResult<EntryOutput> pls3_transform(Inputs& in) {
  value::Value model_value = in.take_raw("model");
  BIND_TRY(std::optional<value::MatF64> X_new, in.opt_mat("X_new"));
  BIND_TRY(std::optional<value::MatF64> Y_new, in.opt_mat("Y_new"));
  BIND_TRY(std::string which_text, in.string("which"));
  BIND_TRY_VOID(in.finish());

  // The model is judged before which: a bad model is the first thing to fix.
  BIND_TRY(value::Record rec, convert::model_record(std::move(model_value), "PLS3Result", "model"));
  BIND_TRY(zarnet::pls3::Pls3Model model, convert::pls3_model_from_record(rec));
  BIND_TRY(zarnet::pls3::Which which, methods::which(which_text));

  std::optional<zarnet::MatView> xv, yv;
  if (X_new) xv = X_new->as_mat();
  if (Y_new) yv = Y_new->as_mat();
  auto scores = zarnet::pls3::pls3_transform(model, xv, yv, which);
  if (!scores) return Fail(BindError::from_core(scores.error()));
  return with_warning(convert::pls3_scores(*scores), std::nullopt);
}

}  // namespace zarnet_bind::fns::pls3
