// X * U for a U with few columns by streaming X once: the score products of
// PLS3 (a general product would copy and pack all of X for only a few
// multiply-adds per entry).
#pragma once

#include <cstddef>

#include "linalg.h"
#include "mat.h"

namespace zarnet::kernels {

using linalg::Par;

// Rows of X above which stream_mul cuts X into row blocks instead of column
// blocks.
inline constexpr std::size_t kStreamRows = 8192;

// X * U (n x r) for an X whose columns are contiguous (row stride 1) and a U
// (p x r) with few columns, streaming X once. Over a stretch of columns
// [j0, j1) entry (i, a) starts at +0.0 and adds, eight columns at a time,
// ((x_i0 u_0a + x_i1 u_1a) + (x_i2 u_2a + x_i3 u_3a)) + ((x_i4 u_4a + x_i5 u_5a)
// + (x_i6 u_6a + x_i7 u_7a)) (j counted from the stretch's start), then the
// stretch's last p mod 8 columns one product at a time. Up to kStreamRows
// rows the columns are cut into par::blocks_for((p + 7) / 8, n p r) stretches
// of whole groups of eight (par::block_range), each summed alone, and the
// partial results are added in stretch order; taller X is one stretch over
// all columns (cut into row blocks, which never changes a sum). Sequential
// runs use the same partition, so they give the bits of the parallel ones.
// Two rows per vector, each lane doing its row's arithmetic. Panics unless
// x.row_stride == 1 and u has x.cols rows.
MatrixXd stream_mul(const MatView& x, const MatrixXd& u, Par par);

// X * U (n x r) for a row-major X (contiguous rows) and a U (p x r) with few
// columns: every row of X is streamed once per five columns of U, two rows at
// a time. Entry (i, a) is the sum of x_ij u_ja over the even j and the sum over
// the odd j below 2 floor(p / 2), each in index order from +0.0, added at the
// end (even + odd), plus x_i,p-1 u_p-1,a last when p is odd; the order depends
// on p alone. The rows are independent, so row blocks run as parallel tasks
// give the bits of the sequential run. Panics unless x.col_stride == 1 and u
// has x.cols rows.
MatrixXd row_stream_mul(const MatView& x, const MatrixXd& u, Par par);

}  // namespace zarnet::kernels
