// The no-refit route of split_nb's correlations (one component, no keep):
// every split through the streamed kernel, the splits it leaves pending
// refitted exactly. It returns what the refit route returns, up to the
// kernel's certificate.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "mat.h"
#include "resample.h"
#include "splits.h"

namespace zarnet::signal_test {

// r_b for every split, in split order. The outcome matrix is y times the
// power-of-two prescale of y (one column). cross = n p > (1 + p) n_train
// n_test in doubles. Splits run through nr_split_r in batches of
// units_at_once(B, nr_split_bytes of one outcome column) (nr_plan), each
// batch an ordered parallel map; the pending splits, in split order, get
// split_half_r(x, column 0 of the outcome matrix, 1, split, weights, no keep)
// in batches of units_at_once(pending, split_refit_bytes(splits, p, 1)). Which splits go pending depends on the
// data alone, so the result depends neither on the thread count nor on the
// memory budget. Every split must have the sizes `sizes`. Not charged to the
// budget: the outcome column (8 n bytes) and the per-split results (24 B bytes
// at most).
std::vector<double> split_nb_correlations_nr(const MatView& x, VecView y, std::span<const SplitIdx> splits,
                                             std::optional<VecView> weights, splits::SplitSizes sizes);

}  // namespace zarnet::signal_test
