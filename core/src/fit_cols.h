// PLS1 fits of several responses on one explicit standardized X, advanced
// component by component together, so that each of X's two products per
// component streams X once for all the responses instead of once per
// response (kernels::col_major_mv_multi / row_major_mv_multi).
//
// Every fit has exactly the bits of pls1_fit_prepared_fro on its own column:
// each response keeps its own loop state, scalar steps and sums; only the
// products are shared, and the multi-vector kernels give each vector the
// single-vector bits. The responses never mix: a column's fit depends on that
// column, X, k, keep and x_fro alone, never on the other columns or on how a
// caller groups them.
//
// Sequential: runs on the calling thread (callers run groups of columns as
// parallel units). Memory: the fits themselves (T, P, W, R per column) plus
// a copy of the responses and the products' work columns, about
// 8 (3 p + 3 n) m bytes for m columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fit.h"
#include "mat.h"

namespace zarnet::fit {

// Most responses per group where callers fit many responses on one X in
// groups (each group one parallel unit): sixteen vectors per pass make X's
// products bound by arithmetic rather than by streaming X.
inline constexpr std::size_t kFitGroup = 16;

// Responses per group for n_cols columns on `threads` threads: kFitGroup, or
// fewer so that few columns still give every thread a group: the columns
// per thread rounded up to a multiple of 4 (the kernels' group of vectors),
// between 4 and kFitGroup. A response's fit never depends on its group, so
// the groups may follow the thread count without moving a bit.
inline std::size_t fit_group_size(std::size_t n_cols, std::size_t threads) {
  const std::size_t t = threads == 0 ? 1 : threads;
  const std::size_t per_thread = n_cols / t + (n_cols % t != 0 ? 1 : 0);
  const std::size_t rounded = (per_thread + 3) / 4 * 4;
  return rounded < 4 ? 4 : (rounded > kFitGroup ? kFitGroup : rounded);
}

// fit_group_size(n_cols, threads), at most `cap` (at least 1): callers cap
// it by how many columns per thread their memory budget holds.
inline std::size_t fit_group_size(std::size_t n_cols, std::size_t threads, std::uint64_t cap) {
  const std::size_t size = fit_group_size(n_cols, threads);
  return cap == 0 ? 1 : (cap < size ? static_cast<std::size_t>(cap) : size);
}

// Whether pls1_fit_prepared_cols shares the products: x contiguous
// column-major with both of its products streamed (linalg::mat_vec_is_streamed
// of x and of its transpose), the forms whose bits the multi-vector kernels
// reproduce. Otherwise it fits the columns one by one.
bool prepared_cols_shared(const MatView& x);

// pls1_fit_prepared_fro(x, y_j, k, keep, x_fro, force_sequential) of every
// column j of y (x.rows x m, any layout): m fits in column order, each with
// the bits of that call. keep, when present, must be in 1..p. Panics when y
// has another row count than x.
std::vector<PreparedFit> pls1_fit_prepared_cols(const MatView& x, const MatView& y, std::uint64_t k,
                                                std::optional<std::uint64_t> keep, double x_fro,
                                                bool force_sequential);

}  // namespace zarnet::fit
