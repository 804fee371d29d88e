/*
 * Applies one standardization rule everywhere: each column is prescaled by an exact power of two,
 * the kernels sum its moments, and stats_from_moments turns them into a mean, a scale (with a
 * fallback when the column has no spread) and a norm term. fro_from_terms combines those terms
 * into a Frobenius norm. The weight helpers rescale weights to mean one, either whole or gathered
 * at a row list, before they reach the moments. Single columns call block_moments directly, while
 * matrices go through the column kernel into owned results or into caller storage.
 * standardize_apply and standardize_apply_rows reuse means and scales computed elsewhere, such as
 * training moments on test rows.
 */
#include "standardize.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "kernels/moments.h"
#include "tolerances.h"

namespace zarnet::linalg {

Pow2Scale pow2_prescale(double max_abs) noexcept {
  // Bits 52 to 62 hold the biased exponent. Example: 6.0 = 1.5 * 2^2 has e = 1025, so b = 2^2 = 4
  // and u = 2^-2, and the scaled maximum 1.5 lies in [1, 2).
  std::uint64_t e = (std::bit_cast<std::uint64_t>(max_abs) >> 52) & 0x7FF;
  // Zero and subnormal maxima take the smallest normal exponent; infinite
  // ones the largest exponent whose reciprocal is still a normal double.
  e = std::clamp<std::uint64_t>(e, 1, 2045);
  // A zero mantissa with exponent field e is exactly 2^(e - 1023), and the field 2046 - e gives
  // 2^(1023 - e), so b * u == 1 exactly. The clamp keeps both fields in 1..2045, so both values
  // are normal.
  return Pow2Scale{std::bit_cast<double>(e << 52), std::bit_cast<double>((2046 - e) << 52)};
}

bool takes_fallback_scale(const ColumnMoments& mo, std::size_t n) noexcept {
  const double nd = static_cast<double>(n);
  // The deviation is taken back to the column's own units through scale_back before it is compared
  // with the smallest normal.
  const double sd = std::sqrt(mo.css / nd) * mo.scale_back;
  // A centred sum of squares at rounding level of the raw one means the column
  // has no spread worth dividing by; so does a deviation below the normal
  // range.
  return tol::lacks_spread(mo.css, mo.rss, n) || sd < tol::kMinNormal;
}

ColumnStats stats_from_moments(const ColumnMoments& mo, std::size_t n) noexcept {
  const double nd = static_cast<double>(n);
  const double mean = mo.mean_scaled * mo.scale_back;
  const double sd = std::sqrt(mo.css / nd) * mo.scale_back;
  // Example: a column of all 500s has css 0, so its scale is 500 and every standardized value is
  // (500 - 500) / 500 = 0; a column of all 0.25s gets scale 1.
  const double fallback = std::isnan(mean) ? 1.0 : std::max(std::fabs(mean), 1.0);
  // The fallback keeps the standardized values of a column without spread
  // near zero.
  const double scale = takes_fallback_scale(mo, n) ? fallback : sd;
  // The weighted 2-norm of the standardized column, found without forming it. Example: for values
  // 1 and 3 unweighted, e = 1024 and u = 0.5, giving scaled values 0.5 and 1.5 with mean 1 and css
  // 0.5. So the mean is 2, sd is sqrt(0.25) * 2 = 1, and term is 2 * sqrt(0.5) = sqrt(2), the norm
  // of (-1, 1).
  const double term = (mo.scale_back / scale) * std::sqrt(mo.css);
  return ColumnStats{mean, scale, term};
}

double fro_from_terms(std::span<const double> terms) noexcept {
  if (terms.empty()) return 0.0;
  double l = 0.0;
  for (double t : terms) {
    // A NaN term returns at once; std::max(l, NaN) would return l and drop it.
    if (std::isnan(t)) return std::numeric_limits<double>::quiet_NaN();
    l = std::max(l, std::fabs(t));
  }
  // All-zero terms give 0 and an infinite term gives infinity here, before any division by l.
  if (l == 0.0 || std::isinf(l)) return l;
  double s = -0.0;
  for (double t : terms) {
    // Dividing by the largest magnitude keeps each square at most 1, so the sum cannot overflow.
    // Example: terms 3 and 4 give l = 4, s = 0.5625 + 1 = 1.5625 and 4 * 1.25 = 5.
    const double q = t / l;
    s += q * q;
  }
  return l * std::sqrt(s);
}

VectorXd renormalize_mean_one(VecView w) {
  // The sum runs left to right from -0.0, so the same weights always give the same bits.
  double s = -0.0;
  for (double x : w) s += x;
  return renormalize_mean_one(w, static_cast<double>(w.size()), s);
}

VectorXd renormalize_mean_one(VecView w, double count, double sum) {
  VectorXd out(static_cast<Eigen::Index>(w.size()));
  // Multiplication comes before division, in that order. Example: weights 1 and 3 give count 2 and
  // sum 4, so 0.5 and 1.5, mean one. A zero sum is not guarded here.
  for (std::size_t i = 0; i < w.size(); ++i) out[static_cast<Eigen::Index>(i)] = (w[i] * count) / sum;
  return out;
}

std::optional<VectorXd> renormalized_slice_weights(VecView weights, std::span<const std::size_t> rows) {
  const std::size_t m = rows.size();
  // No rows give no weights rather than an empty vector.
  if (m == 0) return std::nullopt;
  VectorXd w(static_cast<Eigen::Index>(m));
  double s = -0.0;
  for (std::size_t i = 0; i < m; ++i) {
    ZARNET_ASSERT(rows[i] < weights.size(), "renormalized_slice_weights: row index out of range");
    w[static_cast<Eigen::Index>(i)] = weights[rows[i]];
    s += weights[rows[i]];
  }
  // A zero sum returns no weights instead of dividing by zero. The gathered count and sum are
  // passed on, so the sum is not taken a second time.
  if (s == 0.0) return std::nullopt;
  return renormalize_mean_one(as_view(w), static_cast<double>(m), s);
}

BaseData base_data(const MatView& x, VecView y, std::optional<VecView> weights, bool pre_standardized) {
  BaseData base;
  // Pre-standardized data are used as given: x_owned holds a column-major copy only when one is
  // needed, x_borrowed always views the caller's X, and y is copied unchanged. The weights are
  // ignored on this path.
  if (pre_standardized) {
    base.x_owned = col_major_or_copy(x);
    base.x_borrowed = x;
    base.y = VectorXd(static_cast<Eigen::Index>(y.size()));
    for (std::size_t i = 0; i < y.size(); ++i) base.y[static_cast<Eigen::Index>(i)] = y[i];
    return base;
  }
  // Otherwise both are standardized with the weights in the moments only; the values carry no
  // weight factor.
  base.x_owned = standardize_weighted(x, weights).values;
  base.y = standardize1_weighted(y, weights).values;
  return base;
}

ColumnMoments scaled_moments(std::size_t n, VecView values, std::optional<VecView> weights) {
  ZARNET_ASSERT(values.size() >= n, "scaled_moments: values has " + std::to_string(values.size()) +
                                        " entries, need " + std::to_string(n));
  const double* col = values.data();
  ColumnMoments m;
  if (weights) {
    ZARNET_ASSERT(weights->size() >= n, "scaled_moments: weights has fewer entries than rows");
    // The weights go into the kernel as given, unlike standardize1_weighted, which renormalizes
    // them first.
    kernels::block_moments<1, true>(&col, 1, n, weights->data(), &m);
  } else {
    kernels::block_moments<1, false>(&col, 1, n, nullptr, &m);
  }
  return m;
}

StandardizedColumn standardize1_weighted(VecView y, std::optional<VecView> weights) {
  const std::size_t n = y.size();
  VectorXd w;
  if (weights) {
    ZARNET_ASSERT(weights->size() == n, "standardize1_weighted: weights has " + std::to_string(weights->size()) +
                                            " rows, y has " + std::to_string(n));
    // Renormalizing to mean one before the moments means only the relative size of the weights
    // enters them.
    w = renormalize_mean_one(*weights);
  }
  const double* col = y.data();
  ColumnMoments mo;
  if (weights) {
    kernels::block_moments<1, true>(&col, 1, n, w.data(), &mo);
  } else {
    kernels::block_moments<1, false>(&col, 1, n, nullptr, &mo);
  }
  const ColumnStats st = stats_from_moments(mo, n);
  StandardizedColumn out;
  out.values.resize(static_cast<Eigen::Index>(n));
  // The weights enter only the mean and scale; the values are not multiplied by any weight.
  for (std::size_t i = 0; i < n; ++i) out.values[static_cast<Eigen::Index>(i)] = (y[i] - st.mean) / st.scale;
  out.mean = st.mean;
  out.scale = st.scale;
  return out;
}

StandardizedTerms standardize_columns_terms(const MatView& x, std::optional<RowIdx> rows,
                                            std::optional<VecView> weights,
                                            std::optional<VecView> row_mult, bool materialize) {
  const std::size_t p = x.cols;
  const std::size_t n = rows ? rows->size() : x.rows;
  if (rows)
    for (std::size_t r : *rows)
      ZARNET_ASSERT(r < x.rows, "standardize_columns: row index " + std::to_string(r) + " out of range for " +
                                    std::to_string(x.rows) + " rows");
  if (weights)
    ZARNET_ASSERT(weights->size() >= n, "standardize_columns: weights has " + std::to_string(weights->size()) +
                                            " entries, need " + std::to_string(n));
  if (row_mult)
    ZARNET_ASSERT(row_mult->size() >= n, "standardize_columns: row multipliers has " +
                                             std::to_string(row_mult->size()) + " entries, need " +
                                             std::to_string(n));

  StandardizedTerms out;
  // Without materializing, values is n x 0 and the kernel gets a null pointer for it, so only
  // means, scales and terms are formed.
  out.values.resize(static_cast<Eigen::Index>(n), materialize ? static_cast<Eigen::Index>(p) : 0);
  out.means = VectorXd::Zero(static_cast<Eigen::Index>(p));
  out.scales = VectorXd::Zero(static_cast<Eigen::Index>(p));
  out.terms.assign(p, 0.0);
  kernels::columns_kernel(x, rows, weights ? weights->data() : nullptr, row_mult ? row_mult->data() : nullptr,
                         materialize ? out.values.data() : nullptr, out.means.data(), out.scales.data(),
                         out.terms.data());
  return out;
}

StandardizedFro standardize_columns(const MatView& x, std::optional<RowIdx> rows, std::optional<VecView> weights,
                                    std::optional<VecView> row_mult) {
  StandardizedTerms t = standardize_columns_terms(x, rows, weights, row_mult, true);
  StandardizedFro out;
  // The norm comes from the terms, so row multipliers, which touch only the values, do not change
  // it.
  out.fro = fro_from_terms(t.terms);
  out.values = std::move(t.values);
  out.means = std::move(t.means);
  out.scales = std::move(t.scales);
  return out;
}

namespace {

// The weights renormalized to mean one (empty without weights); one weight
// per row of x is the caller's invariant.
VectorXd mean_one_weights(const MatView& x, std::optional<VecView> weights) {
  if (!weights) return VectorXd();
  ZARNET_ASSERT(weights->size() == x.rows, "standardize_weighted: weights has " + std::to_string(weights->size()) +
                                               " rows, x has " + std::to_string(x.rows));
  return renormalize_mean_one(*weights);
}

}  // namespace

Standardized standardize_weighted(const MatView& x, std::optional<VecView> weights) {
  const VectorXd w = mean_one_weights(x, weights);
  // The renormalized copy w lives in this frame, so the view passed on stays valid for the whole
  // call; standardize_columns then uses it unchanged.
  StandardizedFro s =
      standardize_columns(x, std::nullopt, weights ? std::optional<VecView>(as_view(w)) : std::nullopt, std::nullopt);
  return Standardized{std::move(s.values), std::move(s.means), std::move(s.scales)};
}

void standardize_columns_into(const MatView& x, std::optional<VecView> weights, std::optional<VecView> row_mult,
                              const ColumnsInto& out, Par par) {
  ZARNET_ASSERT(!weights || weights->size() >= x.rows, "standardize_columns_into: weights has " +
                                                           std::to_string(weights ? weights->size() : 0) +
                                                           " entries, need " + std::to_string(x.rows));
  ZARNET_ASSERT(!row_mult || row_mult->size() >= x.rows, "standardize_columns_into: row multipliers has " +
                                                             std::to_string(row_mult ? row_mult->size() : 0) +
                                                             " entries, need " + std::to_string(x.rows));
  // The kernel writes one term per column; they are not returned from here.
  std::vector<double> terms(x.cols);
  kernels::columns_kernel_all_rows(
      kernels::ColumnsIn{x, weights ? weights->data() : nullptr, row_mult ? row_mult->data() : nullptr},
      kernels::ColumnsOut{out.values, out.means, out.scales, terms.data(), out.values_finite}, is_parallel(par));
}

Standardized standardize_weighted(const MatView& x, std::optional<VecView> weights, std::optional<VecView> row_mult,
                                  Par par) {
  const VectorXd w = mean_one_weights(x, weights);
  Standardized out;
  out.values.resize(static_cast<Eigen::Index>(x.rows), static_cast<Eigen::Index>(x.cols));
  out.means = VectorXd::Zero(static_cast<Eigen::Index>(x.cols));
  out.scales = VectorXd::Zero(static_cast<Eigen::Index>(x.cols));
  // w outlives this call, which uses the weights unchanged.
  standardize_columns_into(x, weights ? std::optional<VecView>(as_view(w)) : std::nullopt, row_mult,
                           ColumnsInto{out.values.data(), out.means.data(), out.scales.data()}, par);
  return out;
}

StandardizedFro standardize_rows_fro(const MatView& x, RowIdx rows, std::optional<VecView> weights,
                                     std::optional<VecView> row_mult) {
  VectorXd w;
  // Renormalized over their whole length before the columns see them, since standardize_columns
  // uses weights unchanged.
  if (weights) w = renormalize_mean_one(*weights);
  return standardize_columns(x, rows, weights ? std::optional<VecView>(as_view(w)) : std::nullopt, row_mult);
}

MatrixXd standardize_apply(const MatView& x, VecView means, VecView scales) {
  const std::size_t n = x.rows, p = x.cols;
  ZARNET_ASSERT(means.size() >= p && scales.size() >= p,
                "standardize_apply: means or scales shorter than the " + std::to_string(p) + " columns");
  MatrixXd out(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
  const auto ni = static_cast<Eigen::Index>(n);
  for (std::size_t j = 0; j < p; ++j) {
    Eigen::Map<Eigen::ArrayXd> dst(out.col(static_cast<Eigen::Index>(j)).data(), ni);
    // Column j starts col_stride elements after column 0; rows within it are row_stride apart.
    const double* src = x.data + static_cast<std::ptrdiff_t>(j) * x.col_stride;
    const double m = means[j], s = scales[j];
    // Element-wise: the unit-stride case vectorizes without changing a bit.
    if (x.row_stride == 1)
      dst = (Eigen::Map<const Eigen::ArrayXd>(src, ni) - m) / s;
    else
      dst = (Eigen::Map<const Eigen::ArrayXd, 0, Eigen::InnerStride<>>(src, ni, Eigen::InnerStride<>(x.row_stride)) - m) / s;
  }
  return out;
}

MatrixXd standardize_apply_rows(const MatView& x, RowIdx rows, VecView means, VecView scales,
                                std::optional<VecView> row_mult) {
  const std::size_t n = rows.size(), p = x.cols;
  ZARNET_ASSERT(means.size() >= p && scales.size() >= p,
                "standardize_apply_rows: means or scales shorter than the " + std::to_string(p) + " columns");
  for (std::size_t r : rows) ZARNET_ASSERT(r < x.rows, "standardize_apply_rows: row index out of range");
  if (row_mult) ZARNET_ASSERT(row_mult->size() >= n, "standardize_apply_rows: row multipliers too short");
  MatrixXd out(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
  for (std::size_t j = 0; j < p; ++j) {
    double* dst = out.col(static_cast<Eigen::Index>(j)).data();
    const double m = means[j], s = scales[j];
    for (std::size_t a = 0; a < n; ++a) {
      // Reads through the view's accessor, so any stride works; the multiplier is indexed by
      // position a in the list, not by the row number rows[a].
      const double z = (x(rows[a], j) - m) / s;
      dst[a] = row_mult ? z * (*row_mult)[a] : z;
    }
  }
  return out;
}

}  // namespace zarnet::linalg
