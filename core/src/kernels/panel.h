// Row-by-row panels of X: a block of columns of the used rows copied into a
// buffer whose rows are contiguous, so that the moment passes and products
// over it run on a cached copy, vectorized across the panel's columns.
#pragma once

#include <cstddef>
#include <optional>

#include "linalg.h"
#include "mat.h"

namespace zarnet::kernels {

using linalg::RowIdx;

// Row-by-row panels: up to kMaxPanelWidth columns of the used rows copied
// into a buffer with row stride `width`, so that X is read from memory once
// and the moment passes (and any product) run on the cached copy, vectorized
// across the panel's columns.
inline constexpr std::size_t kMaxPanelWidth = 32;

// Columns per panel for n used rows: 8 to 32, a multiple of 8, so that a panel
// stays within 128 KiB where n allows. Depends on n alone.
std::size_t panel_width(std::size_t n);

// Copies columns [j0, j0 + pw) of the used rows of x (the row list, else every
// row) into buf, entry (i, c) at buf[i * width + c]; pw <= width <= 32. Any
// layout: contiguous rows are copied run by run, contiguous or strided columns
// by a blocked transpose.
void copy_panel(const MatView& x, std::optional<RowIdx> rows, std::size_t j0, std::size_t pw, double* buf,
                std::size_t width);

}  // namespace zarnet::kernels
