#include "preprocess.h"

#include <cmath>
#include <string>

#include "weights.h"

namespace zarnet::preprocess {

namespace {

// Steps 1 to 6 shared by both operations: the response enters only through
// its length (row count) and its finiteness test, so one routine serves a
// column and a block alike. `y_finite` is called only when step 4 is reached.
template <class YFinite>
Result<std::optional<NormalizedWeights>> validate(const std::optional<MatView>& x,
                                                  std::optional<std::size_t> y_len, YFinite&& y_finite,
                                                  const std::optional<VecView>& weights) {
  if (x && y_len && x->rows != *y_len) return Err(ZarnetError::dimension_mismatch(x->rows, x->cols, *y_len));

  if (weights) {
    // With both X and y given their lengths already agree, so comparing with
    // X covers y too. A weights-only call has nothing to compare with.
    std::optional<std::size_t> n = x ? std::optional<std::size_t>(x->rows) : y_len;
    if (n && weights->size() != *n)
      return Err(ZarnetError::invalid_weights(error::weights_reason::kLengthMismatch));
  }

  if (x && !all_finite(*x)) return Err(ZarnetError::non_finite_input());
  if (y_len && !y_finite()) return Err(ZarnetError::non_finite_input());

  if (x || y_len) {
    const std::size_t n = x ? x->rows : *y_len;
    if (n == 0) return Err(ZarnetError::invalid_argument("insufficient n: need n >= 1 (got n=0)"));
  }

  return normalized_weights(weights);
}

std::optional<VecView> weight_view(const std::optional<NormalizedWeights>& w) {
  if (!w) return std::nullopt;
  return as_view(w->weights);
}

// Both operations once the response's row count is read: validation, then X
// and the response standardized on the normalized weights, the response by
// `standardize_y(y, weights)` (a column and a block have their own rule).
template <class Y, class StandardizeY>
Result<Preprocessed> run(const std::optional<MatView>& x, const std::optional<Y>& y,
                         std::optional<std::size_t> y_len, const std::optional<VecView>& weights,
                         StandardizeY&& standardize_y) {
  ZARNET_TRY(auto w, validate(x, y_len, [&] { return all_finite(*y); }, weights));

  Preprocessed out;
  const auto wv = weight_view(w);
  if (x) out.x = linalg::standardize_weighted(*x, wv);
  if (y) out.y = StandardizedResponse(standardize_y(*y, wv));
  out.weights = std::move(w);
  return out;
}

}  // namespace

Result<std::optional<NormalizedWeights>> normalized_weights(std::optional<VecView> weights) {
  if (!weights) return std::optional<NormalizedWeights>();
  ZARNET_TRY(weights::Normalized w, weights::normalize(*weights));
  // Unlike a fit, preprocessing reports equal weights as given (n_eff = n).
  return std::optional<NormalizedWeights>(NormalizedWeights{std::move(w.weights), w.n_eff});
}

Result<Preprocessed> preprocess(std::optional<MatView> x, std::optional<VecView> y,
                                std::optional<VecView> weights) {
  return run(x, y, y ? std::optional<std::size_t>(y->size()) : std::nullopt, weights,
             [](VecView v, std::optional<VecView> w) { return linalg::standardize1_weighted(v, w); });
}

Result<Preprocessed> preprocess_block(std::optional<MatView> x, std::optional<MatView> y,
                                      std::optional<VecView> weights) {
  return run(x, y, y ? std::optional<std::size_t>(y->rows) : std::nullopt, weights,
             [](const MatView& v, std::optional<VecView> w) { return linalg::standardize_weighted(v, w); });
}

}  // namespace zarnet::preprocess
