// X'Y over a row-by-row block of X: the cross product of the fused moment
// pass of PLS3.
#pragma once

#include <cstddef>

namespace zarnet::kernels {

// out[c * ldo + j] = sum over rows i of x[i * rs + j] * y[c * ldy + i] for
// the w columns j of a row-major block and the q columns c of a column-major
// Y: every entry summed in row order from +0.0 (rows in blocks, each block
// continuing the running sums), so the bits depend on nothing but the values.
// `wide` takes the four-lane tiles (only where wide_vectors_available()); the
// bits are the same either way.
void row_block_cross(const double* x, std::ptrdiff_t rs, std::size_t n, std::size_t w, const double* y,
                     std::size_t ldy, std::size_t q, double* out, std::size_t ldo, bool wide);

}  // namespace zarnet::kernels
