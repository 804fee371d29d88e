// X'v kernels over contiguous rows: the row-streaming sweep of a row-major X
// and the product over a row-by-row panel.
#pragma once

#include <cstddef>

#include "mat.h"

namespace zarnet::kernels {

// out[j - c0] for j in [c0, c1) accumulates x_{r j} * v_r for rows r in
// [r0, r1) in row order; eight rows per sweep over the columns so out is read
// and written once per eight rows, each addition still in row order. x has
// column stride 1.
void t_mul_rows(const MatView& x, const double* v, std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1,
                double* out);

// g[c] = sum over the n rows of x[i * rs + c] * v[i] for the w columns of a
// row-by-row panel, in the order of t_mul_rows under row_major_t_mul: every
// column summed in row order from +0.0, and with `row_blocks` (the parallel
// product) the rows cut into 8 fixed blocks, each summed from +0.0, the later
// blocks added to the running total in block order. Vector lanes each do
// their own column's multiplies and adds (no fused multiply-add) in that
// order, so the width used never changes a bit.
void panel_t_mul(const double* x, std::ptrdiff_t rs, std::size_t n, std::size_t w, const double* v, bool row_blocks,
                 bool wide, double* g);

}  // namespace zarnet::kernels
