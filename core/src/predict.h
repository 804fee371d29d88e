// Prediction with a fitted PLS1 model.
#pragma once

#include "error.h"
#include "fit.h"
#include "mat.h"

namespace zarnet::predict {

// y_hat_i = (X_new beta)_i + intercept for each of the m rows of x_new (m x q),
// on the calling thread. Only model.beta and model.intercept are read.
// Failures, in order: q != beta.size() gives DimensionMismatch (x_new's shape,
// then the number of coefficients); a NaN or infinite entry of x_new gives
// NonFiniteInput. A model with non-finite beta or intercept gives non-finite
// predictions without an error.
Result<VectorXd> pls1_predict(const fit::Pls1Model& model, const MatView& x_new);

}  // namespace zarnet::predict
