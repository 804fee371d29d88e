// The split_nb gate's stable rank of the weighted column standardization of X
// (resolve_split_nb and split_nb_gate are declared in signal_test.h).
#pragma once

#include <optional>

#include "mat.h"

namespace zarnet::signal_test {

// ||Z||_F^2 / ||Z||_2^2 of Z = the weighted standardization of x (weights
// renormalized to mean one, no row multipliers). p < n: Z is formed and its
// stable rank taken through the p x p Gram matrix. p >= n: the n x n Gram
// matrix G = sum_b Z_b Z_b' is accumulated over column blocks of
// stream_block_width(n) columns (each block standardized on its own), then
// trace(G) / lambda_max(G).
double standardized_stable_rank(const MatView& x, std::optional<VecView> weights);

}  // namespace zarnet::signal_test
