// The observed test-half correlation of the first PLS3 latent variable on
// each split, for the split_nb form of the PLS3 test: a primal route for
// every option and a streamed route for dense weights that never holds a
// standardized n x p block and sends uncertified splits back to the primal
// route.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mat.h"
#include "pls3_split.h"
#include "resample.h"

namespace zarnet::pls3_signal_test {

// One split on the primal route: X and Y standardized on the training rows
// (test rows by those means and scales, then zero_dead_test_columns); a
// non-finite test block of X, then of Y, gives 0; else
// pls3_split_column_r_primal.
double pls3_split_r_primal(const MatView& X, const MatView& Y, const signal_test::SplitIdx& split,
                           const pls3_split::PrimalColumnOpts& o);

// The primal route over all splits, in batches of
// units_at_once(B, primal_split_unit_bytes(splits, p, q, 1)); split order.
std::vector<double> pls3_split_lv_correlations(const MatView& X, const MatView& Y,
                                               std::span<const signal_test::SplitIdx> splits,
                                               const pls3_split::PrimalColumnOpts& o);

// One split on the streamed route (dense weights): X walked in column blocks
// of stream_block_width(max(n_train, n_test, 1)) columns, accumulating
// X_tr'Y_tr and X_te X_tr'Y_tr (both test blocks through
// zero_dead_test_columns). Nothing (pending) when that cross-covariance,
// the product or the standardized test block of Y is non-finite; when the
// leading component is missing or its singular value is NaN, below 1e-12 or
// below 8 times the rounding floor max(p, q, n_train) 2^-52 ||X_tr||_F
// ||Y_tr||_F; or when either test-half score has no spread the guarded
// correlation can trust. Sequential.
std::optional<double> pls3_split_r_streamed(const MatView& X, const MatView& Y, const signal_test::SplitIdx& split);

// Bytes of one streamed split: the thin SVD workspace and the component
// matrices of a p x q cross-covariance, plus one pair of column blocks
// sized from the first split (left out with no split); saturating.
std::uint64_t streamed_split_unit_bytes(std::span<const signal_test::SplitIdx> splits, std::uint64_t p,
                                        std::uint64_t q);

// The streamed route over all splits (batches of
// units_at_once(B, streamed_split_unit_bytes)); pending splits are filled in
// split order by pls3_split_r_primal with dense options. Split order; the
// values and which splits stay pending do not depend on threads or budget.
std::vector<double> pls3_split_lv_correlations_streamed(const MatView& X, const MatView& Y,
                                                        std::span<const signal_test::SplitIdx> splits);

}  // namespace zarnet::pls3_signal_test
