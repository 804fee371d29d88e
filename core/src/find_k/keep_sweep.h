// The keep-grid sweep of sparse PLS1: the grid's scoring on the cross-
// validation engine (cv_scoring.h) and the body behind
// spls1_find_keep_optimal (find_k.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "find_k.h"
#include "find_k/cv_scoring.h"
#include "mat.h"

namespace zarnet::find_k {

// The fold evaluator of the keep sweep: position i stands for grid[i], and
// every keep value is its own fit at the fixed k, evaluated in request order.
// For each keep: fit::check_fit_y_and_k(p, y_train, k, keep) (its error ends
// the request), then
//   implicit route: pending when the fold's ratio is above the limit, the
//     backend declines, or a coefficient or prediction is not finite;
//   explicit route: the fit on the fold's blocks (built once per FoldData and
//     shared by its keep values); its error ends the request.
// A fit that stops before k components is scored with the components it has.
struct KeepEvaluator {
  MatView x;
  std::uint64_t k = 0;
  std::span<const std::uint64_t> grid;

  FoldScores operator()(FoldData& fd, bool explicit_route, std::span<const std::size_t> positions) const;
};

// "spls1_find_keep_optimal: sweeping keep grid [1, 2, 4] at fixed k=2\n".
std::string keep_sweep_line(std::span<const std::uint64_t> grid, std::uint64_t k);

// The body of spls1_find_keep_optimal, on the thread the entry sequence
// chose; same contract without the entry sequence's errors.
Result<FindKeepOptimalOutput> find_keep_optimal_impl(const MatView& x, VecView y, std::uint64_t k,
                                                     std::optional<VecView> weights,
                                                     const FindKeepOptimalOptions& opts);

}  // namespace zarnet::find_k
