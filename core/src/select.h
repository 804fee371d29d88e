// Shared selection helpers of the PLS fits: the finiteness scan of a matrix,
// the hard keep-k selection of a weight vector with its normalization, and
// the norm and selection gap of the kept entries. Every ranking uses the one
// magnitude order of linalg.h (|x| descending, NaN above +inf, ties by lower
// index).
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "error.h"
#include "linalg.h"
#include "mat.h"

namespace zarnet::fit {

// NonFiniteInput when any entry of the (possibly strided) view is NaN or
// infinite; nothing otherwise (an empty view passes).
Result<void> check_finite_mat(const MatView& x);

// When keep < w.size(): keeps the keep highest-ranked entries by magnitude and
// sets every other entry to 0 (the kept set is unique). keep >= size: no-op.
void hard_select_keep(std::span<double> w, std::size_t keep);
inline void hard_select_keep(Eigen::Ref<VectorXd> w, std::size_t keep) {
  hard_select_keep(std::span<double>(w.data(), static_cast<std::size_t>(w.size())), keep);
}

// hard_select_keep(w, keep), then nu = linalg::norm2(w). nu < floor: returns
// false and leaves w unnormalized (a NaN nu passes). Otherwise w_i becomes
// (1 / nu) * w_i and the result is true.
bool select_and_normalize(std::span<double> w, std::size_t keep, double floor);
inline bool select_and_normalize(Eigen::Ref<VectorXd> w, std::size_t keep, double floor) {
  return select_and_normalize(std::span<double>(w.data(), static_cast<std::size_t>(w.size())), keep, floor);
}

}  // namespace zarnet::fit

namespace zarnet::gram_p {

// (norm, gap) of the entries a keep-k selection of c would keep. With keep
// present and keep < c.size(): norm = sqrt of the sum of the squares of the
// keep largest magnitudes (summed largest first from -0.0), gap = smallest
// kept magnitude - largest dropped magnitude (>= 0; NaN when a kept magnitude
// is NaN). Otherwise norm = linalg::norm2(c) and gap = +inf.
std::pair<double, double> selected_norm_and_gap(VecView c, std::optional<std::size_t> keep);

}  // namespace zarnet::gram_p
