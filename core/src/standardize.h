// Column standardization: the one rule by which the library centres each
// column by its (weighted) mean and divides it by its population standard
// deviation (divisor n), with a safe scale for constant and near-constant
// columns. Moments are computed after an exact power-of-two prescale of the
// column, so they neither overflow nor lose relative precision for huge or
// tiny values, and every sum runs left to right in row order from -0.0. A
// given column with given weights therefore gets bit-identical means and
// scales wherever it is standardized, whatever the layout of X.
//
// No operation returns an error: non-finite input propagates as NaN. Length
// and index disagreements are broken invariants and throw zarnet::Panic.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "linalg.h"
#include "mat.h"

namespace zarnet::linalg {

// Moments of one column after the power-of-two prescale.
struct ColumnMoments {
  double scale_back;   // b = 2^(e - 1023), e the clamped exponent of max |x|
  double scale_down;   // u = 2^(1023 - e); b * u == 1 exactly
  double mean_scaled;  // (weighted) mean of x * u (sum divided by n)
  double css;          // (weighted) centred sum of squares of x * u
  double rss;          // (weighted) raw sum of squares of x * u
};

// One standardized column: values (n), mean, scale.
struct StandardizedColumn {
  VectorXd values;
  double mean = 0.0;
  double scale = 1.0;
};

// A standardized n x p block with its column means and scales.
struct Standardized {
  MatrixXd values;  // n x p, column-major
  VectorXd means;   // p
  VectorXd scales;  // p
};

// A standardized block together with the Frobenius norm of the weighted
// standardized block, computed from the moments (row multipliers never enter
// it).
struct StandardizedFro : Standardized {
  double fro = 0.0;
};

// Everything the column kernel produces. `values` is n x 0 when the kernel
// ran without materializing.
struct StandardizedTerms {
  MatrixXd values;
  VectorXd means;
  VectorXd scales;
  std::vector<double> terms;  // per column: weighted 2-norm of the standardized column
};

// Mean, scale and norm term of one column from its moments.
struct ColumnStats {
  double mean;
  double scale;
  double term;
};

// The power-of-two pair (b, u) for a largest magnitude a >= 0 (NaN-free): e =
// the biased exponent of a clamped to 1..2045, b = 2^(e - 1023), u = 2^(1023 -
// e), built from their exponent bits.
struct Pow2Scale {
  double scale_back;
  double scale_down;
};
Pow2Scale pow2_prescale(double max_abs) noexcept;

// Mean, scale and term of a column of n rows from its moments (n as a double):
// mean = m * b; sd = sqrt(css / n) * b; scale = max(|mean|, 1) (1 for a NaN
// mean) when css <= ((2n * 2^-52)^2) * rss or sd < 2^-1022, else sd;
// term = (b / scale) * sqrt(css).
ColumnStats stats_from_moments(const ColumnMoments& m, std::size_t n) noexcept;

// Whether stats_from_moments gives the column the fallback scale: css <=
// ((2n * 2^-52)^2) * rss or sd < 2^-1022. Such a column has no spread, so
// whatever a fit gives it is rounding noise.
bool takes_fallback_scale(const ColumnMoments& m, std::size_t n) noexcept;

// Frobenius norm from column terms: 0 without terms, NaN when any term is NaN,
// l = max |t_j| when l is 0 or infinite, else l * sqrt(sum (t_j / l)^2) in
// column order.
double fro_from_terms(std::span<const double> terms) noexcept;

// w'_i = (w_i * L) / s with L = w.size() and s the sum of w from -0.0. No
// guard for s == 0 (callers have rejected all-zero weights).
VectorXd renormalize_mean_one(VecView w);
// The same with the count and sum given by the caller: w_i * count / sum.
VectorXd renormalize_mean_one(VecView w, double count, double sum);

// The weights at `rows` rescaled to mean one over those rows (w_i m / s, s the
// sum from -0.0 in row-list order): renormalize_mean_one of the gathered
// weights with count m and that sum; absent for no rows or s = 0. Every
// per-split and per-fold weighting takes its weights from here.
std::optional<VectorXd> renormalized_slice_weights(VecView weights, std::span<const std::size_t> rows);

// The base data (X0, y0) of a fit on standardized data with its resampling.
// Pre-standardized: X is used in place when its columns are contiguous (else
// an owned column-major copy) and y is copied; otherwise both are
// standardized (standardize_weighted, standardize1_weighted; weighted when
// weights are given). The weights are not applied to the values. x() borrows
// either x_owned or the caller's X, which must outlive it.
struct BaseData {
  std::optional<MatrixXd> x_owned;
  MatView x_borrowed;  // used when x_owned is none
  VectorXd y;
  MatView x() const { return x_owned ? MatView::of(*x_owned) : x_borrowed; }
};
BaseData base_data(const MatView& x, VecView y, std::optional<VecView> weights, bool pre_standardized);

// Moments of the first n entries of `values` (at least n entries), weights
// (at least n entries, when given) used unchanged.
ColumnMoments scaled_moments(std::size_t n, VecView values, std::optional<VecView> weights);

// One column. Weights, when given, must have y.size() entries (panic
// "standardize1_weighted: weights has {} rows, y has {}") and are renormalized
// to mean one first.
StandardizedColumn standardize1_weighted(VecView y, std::optional<VecView> weights);

// The matrix kernel: columns in blocks of 8, moments per column with the
// weights unchanged, values z_ij = (x_ij - mean_j) / scale_j (times the row
// multiplier r_i when given) when `materialize`. n = rows->size() with a row
// list, else x.rows; weights and row multipliers are indexed by position in
// the used rows and need at least n entries. Panics on a row index >= x.rows.
StandardizedTerms standardize_columns_terms(const MatView& x, std::optional<RowIdx> rows,
                                            std::optional<VecView> weights,
                                            std::optional<VecView> row_mult, bool materialize);

// standardize_columns_terms with materialize on, plus the Frobenius norm of
// its terms.
StandardizedFro standardize_columns(const MatView& x, std::optional<RowIdx> rows,
                                    std::optional<VecView> weights, std::optional<VecView> row_mult);

// All rows of x. Weights, when given, must have x.rows entries (panic
// "standardize_weighted: weights has {} rows, x has {}"); they are
// renormalized to mean one.
Standardized standardize_weighted(const MatView& x, std::optional<VecView> weights);

// Every row of x standardized into caller-owned storage: values (x.rows x
// x.cols column-major with leading dimension x.rows; null: not formed),
// means and scales (x.cols entries each). Weights (x.rows entries, used as
// given: the caller renormalizes them) enter the moments; row multipliers
// (x.rows entries) multiply the values. Under Par::Parallel the columns run
// in chunks as tasks of the current pool (kernels::columns_kernel_all_rows);
// every column gets the bits standardize_columns gives it, whatever the
// thread count.
// With values_finite, whether every value is finite (found while the values
// are in cache).
struct ColumnsInto {
  double* values = nullptr;
  double* means = nullptr;
  double* scales = nullptr;
  bool* values_finite = nullptr;
};
void standardize_columns_into(const MatView& x, std::optional<VecView> weights, std::optional<VecView> row_mult,
                              const ColumnsInto& out, Par par);

// standardize_weighted (weights renormalized to mean one, x.rows entries)
// with standardize_columns_into under `par`, the values multiplied by the row
// multipliers when given (x.rows entries). The same bits as
// standardize_weighted followed by scaling row i of the values by r_i.
Standardized standardize_weighted(const MatView& x, std::optional<VecView> weights, std::optional<VecView> row_mult,
                                  Par par);

// Selected rows of x (|rows| x p), standardized over those rows alone.
// Weights (of those rows, by position) are renormalized to mean one over their
// own length; their first |rows| entries are used. Row multipliers multiply the
// values only.
StandardizedFro standardize_rows_fro(const MatView& x, RowIdx rows, std::optional<VecView> weights,
                                     std::optional<VecView> row_mult);

// z_ij = (x_ij - means_j) / scales_j for every row; means and scales need at
// least p entries.
MatrixXd standardize_apply(const MatView& x, VecView means, VecView scales);

// Selected rows: z_aj = (x_{rows_a, j} - means_j) / scales_j, times r_a with
// row multipliers (indexed by position in the row list, at least |rows|).
MatrixXd standardize_apply_rows(const MatView& x, RowIdx rows, VecView means, VecView scales,
                                std::optional<VecView> row_mult);

}  // namespace zarnet::linalg
