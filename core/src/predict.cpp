#include "predict.h"

#include "linalg.h"
#include "select.h"

namespace zarnet::predict {

Result<VectorXd> pls1_predict(const fit::Pls1Model& model, const MatView& x_new) {
  const auto n_coef = static_cast<std::size_t>(model.beta.size());
  if (x_new.cols != n_coef) return Err(ZarnetError::dimension_mismatch(x_new.rows, x_new.cols, n_coef));
  // One pass over x_new: a NaN or infinite entry makes its row's product
  // non-finite whatever the order of the sum (non-finite values absorb every
  // addition), so x_new is scanned only when some product is not finite; the
  // sums are then discarded if the scan finds a non-finite entry.
  VectorXd y_hat = linalg::mat_vec(x_new, as_view(model.beta), linalg::Par::Sequential);
  if (!all_finite(y_hat)) ZARNET_TRY_VOID(fit::check_finite_mat(x_new));
  for (Eigen::Index i = 0; i < y_hat.size(); ++i) y_hat[i] = y_hat[i] + model.intercept;
  return y_hat;
}

}  // namespace zarnet::predict
