#include "pls3.h"

namespace zarnet::pls3 {

const char* which_name(Which w) {
  switch (w) {
    case Which::XScores:
      return "x_scores";
    case Which::YScores:
      return "y_scores";
    case Which::Both:
      return "both";
  }
  return "both";
}

Result<Pls3Model> pls3_fit(const MatView& X, const MatView& Y, std::uint64_t k, std::optional<VecView> weights,
                           const Pls3Opts& opts) {
  return pls3_fit_impl(X, Y, k, weights, opts);
}

Result<Pls3Model> pls3_fit_impl(const MatView&, const MatView&, std::uint64_t, std::optional<VecView>,
                                const Pls3Opts&) {
  return Err(ZarnetError::internal("pls3_fit is not available yet"));
}

Result<Pls3Model> spls3_fit(const MatView& X, const MatView& Y, std::uint64_t k, std::uint64_t keep_x,
                            std::uint64_t keep_y, std::optional<VecView> weights, const Pls3Opts& opts) {
  return spls3_fit_impl(X, Y, k, keep_x, keep_y, weights, opts);
}

Result<Pls3Model> spls3_fit_impl(const MatView&, const MatView&, std::uint64_t, std::uint64_t, std::uint64_t,
                                 std::optional<VecView>, const Pls3Opts&) {
  return Err(ZarnetError::internal("spls3_fit is not available yet"));
}

Result<void> validate_sparse(std::optional<std::uint64_t>, std::optional<std::uint64_t>, std::uint64_t,
                             std::uint64_t, const SparseOpts&) {
  return {};
}

Result<Components> dense_components(const MatView&, std::uint64_t, linalg::Par, const Floor&) {
  return Err(ZarnetError::internal("SVD of X'Y failed to converge in pls3_fit"));
}

void pin_component_signs(MatrixXd&, MatrixXd&) {}

Result<std::optional<Lv1>> pls3_lv1_from_cross_cov(const MatView&, double) { return std::optional<Lv1>{}; }

Result<SparseComponents> sparse_components(const MatView&, std::uint64_t, std::uint64_t, std::uint64_t,
                                           const SparseOpts&, linalg::Par, const Floor&) {
  return SparseComponents{};
}

Result<Pls3Scores> pls3_transform(const Pls3Model&, std::optional<MatView>, std::optional<MatView>, Which) {
  return Pls3Scores{};
}

}  // namespace zarnet::pls3
