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

// X * U for an X whose columns are contiguous (row stride 1) and a U with few
// columns, streaming X once. Up to kStreamRows rows the columns are cut into
// blocks (a partition chosen from the shape alone) that each read their own
// contiguous stretch of X into a partial result; the partials are added in
// block order. Taller X is cut into row blocks instead, which never changes a
// sum. Sequential runs use the same partition, so they give the bits of the
// parallel ones. Panics unless x.row_stride == 1 and u has x.cols rows.
MatrixXd stream_mul(const MatView& x, const MatrixXd& u, Par par);

// X * U for a row-major X (contiguous rows) and a U with few columns: every
// row of X is streamed once per five columns of U, two rows at a time. The
// rows are independent, so row blocks run as parallel tasks give the bits of
// the sequential run. Panics unless x.col_stride == 1 and u has x.cols rows.
MatrixXd row_stream_mul(const MatView& x, const MatrixXd& u, Par par);

}  // namespace zarnet::kernels
