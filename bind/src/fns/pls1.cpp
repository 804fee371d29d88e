// Entries of preprocess, pls1_fit, spls1_fit and pls1_predict.
//
// Host arrays reach the core as borrowed views (X and X_new may be row-major
// views of host memory); every vector and matrix in a result is an owned copy.
#include <optional>
#include <utility>
#include <vector>

#include "coerce.h"
#include "convert.h"
#include "fit.h"
#include "fns/fns.h"
#include "methods.h"
#include "predict.h"
#include "preprocess.h"

namespace zarnet_bind::fns::pls1 {

namespace {

// The settings of the public fits: strict, threaded. keep stays none: a
// sparse fit's keep travels as its own argument, and the core fit validates
// it and sets it.
zarnet::fit::FitOpts fit_opts(bool pre_standardized) {
  return {.keep = std::nullopt, .pre_standardized = pre_standardized, .strict = true, .force_sequential = false};
}

}  // namespace

BindResult<EntryOutput> preprocess(Inputs& in) {
  BIND_TRY(std::optional<value::MatF64> X, in.opt_mat("X"));
  // Y is taken as it is: whether it is a matrix decides between the
  // single-column and the block rule, so it must not be coerced first.
  value::Value Y = in.take_raw("Y");
  BIND_TRY(std::optional<value::VecF64> weights, in.opt_vec("weights"));
  BIND_TRY_VOID(in.finish());

  std::optional<zarnet::MatView> xv;
  if (X) xv = X->as_mat();
  const auto wv = view_of(weights);

  zarnet::Result<zarnet::preprocess::Preprocessed> pre;
  if (Y.is_none()) {
    pre = zarnet::preprocess::preprocess(xv, std::nullopt, wv);
  } else if (const value::MatF64* ym = Y.if_mat()) {
    pre = zarnet::preprocess::preprocess_block(xv, ym->as_mat(), wv);
    ZARNET_ASSERT(!pre || pre->y.has_value(), "preprocess_block returned no standardized Y");
  } else {
    auto y = coerce::to_vec(std::move(Y));
    if (!y) return Fail(BindError::invalid_argument("Y " + y.error()));
    pre = zarnet::preprocess::preprocess(xv, y->view(), wv);
  }
  if (!pre) return Fail(BindError::from_core(pre.error()));
  return with_warning(convert::preprocess_result(std::move(*pre)), std::nullopt);
}

BindResult<EntryOutput> pls1_fit(Inputs& in) {
  BIND_TRY(value::MatF64 X, in.mat("X"));
  BIND_TRY(value::VecF64 y, in.vec("y"));
  // k is an integer or a mode text; it is read as it is and judged below.
  value::Value k = in.take_raw("k");
  BIND_TRY(std::optional<std::uint64_t> k_max, in.opt_usize("k_max"));
  BIND_TRY(std::optional<value::Record> find_k_args, in.opt_record("find_k_args"));
  BIND_TRY(bool pre_standardized, in.boolean("pre_standardized"));
  // Only a selection of k draws random numbers; with an integer k the seed
  // is read (so a bad one is still refused) and has no use.
  BIND_TRY(std::optional<std::uint64_t> seed, in.seed("seed"));
  BIND_TRY(std::optional<value::VecF64> weights, in.opt_vec("weights"));
  BIND_TRY_VOID(in.finish());

  // A text k is a mode: k is chosen first (strict, so at least 1) and the
  // selection record and its warnings travel with the fitted model.
  std::uint64_t k_fit = 0;
  value::Value selection;
  std::vector<value::Record> warnings;
  if (const value::Text* mode = k.if_str()) {
    BIND_TRY(find_k::Selection sel, find_k::select_k(X.as_mat(), y.view(), view_of(weights), mode->view(), k_max,
                                                     methods::ptr(find_k_args), pre_standardized, seed));
    k_fit = sel.k;
    selection = std::move(sel.record);
    warnings = std::move(sel.warnings);
  } else {
    if (k_max || find_k_args)
      return Fail(BindError::invalid_argument("k_max and find_k_args apply only when k is 'optimal' or 'sequence'"));
    auto k_count = coerce::to_usize(k);
    if (!k_count) return Fail(BindError::invalid_argument("k " + k_count.error()));
    k_fit = *k_count;
  }

  const zarnet::fit::FitOpts opts = fit_opts(pre_standardized);
  auto model = zarnet::fit::pls1_fit(X.as_mat(), y.view(), k_fit, view_of(weights), opts);
  if (!model) return Fail(BindError::from_core(model.error()));
  return EntryOutput(value::Value::record(convert::pls1_model(*model, value::Value(), std::move(selection))),
                     std::move(warnings));
}

BindResult<EntryOutput> spls1_fit(Inputs& in) {
  BIND_TRY(value::MatF64 X, in.mat("X"));
  BIND_TRY(value::VecF64 y, in.vec("y"));
  BIND_TRY(std::uint64_t k, in.usize("k"));
  BIND_TRY(std::uint64_t keep, in.usize("keep"));
  BIND_TRY(bool pre_standardized, in.boolean("pre_standardized"));
  BIND_TRY(std::optional<value::VecF64> weights, in.opt_vec("weights"));
  BIND_TRY_VOID(in.finish());

  const zarnet::fit::FitOpts opts = fit_opts(pre_standardized);
  auto model = zarnet::fit::spls1_fit(X.as_mat(), y.view(), k, keep, view_of(weights), opts);
  if (!model) return Fail(BindError::from_core(model.error()));
  return with_warning(convert::pls1_model(*model, value::Value(), value::Value()), std::nullopt);
}

BindResult<EntryOutput> pls1_predict(Inputs& in) {
  value::Value model_value = in.take_raw("model");
  BIND_TRY(value::MatF64 X_new, in.mat("X_new"));
  BIND_TRY_VOID(in.finish());

  BIND_TRY(value::Record rec, convert::model_record(std::move(model_value), "PLS1Result", "model"));
  BIND_TRY(zarnet::fit::Pls1Model model, convert::pls1_model_from_record(rec));
  auto pred = zarnet::predict::pls1_predict(model, X_new.as_mat());
  if (!pred) return Fail(BindError::from_core(pred.error()));
  return EntryOutput(convert::col(*pred), {});
}

}  // namespace zarnet_bind::fns::pls1
