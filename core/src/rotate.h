// Varimax rotation of a loading / weight matrix by sweeps of pairwise planar
// rotations, optionally on Kaiser row-normalized rows. Runs sequentially on
// the calling thread and reads no environment setting.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <optional>

#include "error.h"
#include "mat.h"

namespace zarnet::rotate {

// Rotation settings; the binding supplies every field (none is checked here).
struct VarimaxArgs {
  std::uint64_t max_iter = 0;     // the most sweeps
  double tol = 0.0;               // the least criterion gain per sweep that keeps sweeping
  bool kaiser_normalize = false;  // normalize rows before computing the criterion
};

struct VarimaxOutput {
  MatrixXd W_rot;           // p x K, W * R with the W given
  MatrixXd R;               // K x K orthogonal
  std::uint64_t sweeps = 0; // sweeps run
  double criterion = 0.0;   // varimax criterion (reported by the binding as V_converged)
};

// Finds the K x K rotation R maximizing the varimax criterion of A (L when
// given, else W; row-normalized when args.kaiser_normalize) and returns W * R.
// W is p x K; L, when given, has K columns and any number of rows. Errors, in
// order: InvalidInput "W has K=0"; InvalidInput "W contains non-finite
// values"; ShapeMismatch "L.ncols={} but W.ncols={}"; InvalidInput "L contains
// non-finite values"; InvalidInput "W has no rows" (without L) or "L has no
// rows" (with L): the criterion is an average over the rows of the matrix it
// is computed on.
Result<VarimaxOutput> rotate(const MatView& W, const VarimaxArgs& args, std::optional<MatView> L = std::nullopt);

// Entry (i, j) is m(i, j) / h[i]. Panics when h has another length than the
// rows of m.
MatrixXd row_normalize(const MatrixXd& m, const VectorXd& h);

}  // namespace zarnet::rotate
