// The split_exact test for k = 1 without keep: every response column of a
// split through the no-refit kernel at once, the columns it leaves pending
// refitted exactly. Same statistic, z-bars and p-value as the refitting
// routes, but its own draws: the splits and the full shuffles come straight
// from the run's generator, and the permuted responses are stored in one
// outcome matrix. The run operation, run_split_perm_nr, is declared in
// methods.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "mat.h"
#include "rng.h"
#include "signal_test.h"
#include "signal_test/methods.h"
#include "splits.h"

namespace zarnet::signal_test {

// Whether the kernel forms the n_test x n_train cross kernel:
// n p n_cols > (n_cols + p) (n_train n_test) in doubles, strictly.
bool nr_cross_flag(std::uint64_t n, std::uint64_t p, std::uint64_t n_cols, std::size_t n_train,
                   std::size_t n_test) noexcept;

// The z-bars of every column of the outcome matrix (n x n_cols, from
// nr_outcome_matrix) over the given splits: the kernel per split in batches
// of units_at_once(n_splits, nr_plan's bytes per split), each split holding
// nr_plan's column block of outcome columns at a time (all n_cols when they
// fit beside the split, else whole chunks within the budget; the bytes are
// nr_split_bytes of that block, see no_refit.h), then the pending cells by split_column_r (k 1) on the
// splits prepared again, in batches of pending splits and waves of columns.
// data.k must be 1 and data.keep absent. Draws nothing.
std::vector<double> split_perm_nr_zbars(const MethodData& data, std::span<const SplitIdx> splits,
                                        const MatrixXd& outcome);

}  // namespace zarnet::signal_test
