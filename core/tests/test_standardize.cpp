// Column standardization: bit-exact moments on hand-checked fixtures, the
// power-of-two prescale on huge and tiny columns, layout and block invariance,
// weights by position, and the invariant panics.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "base.h"
#include "common/bits.h"
#include "mat.h"
#include "standardize.h"

using namespace zarnet;
using namespace zarnet::linalg;

namespace {

using zarnet_test::same_bits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Compares bit patterns through same_bits rather than ==, and reports the first position that
// differs. An ASSERT inside this helper returns only from the helper, not from the calling test.
void expect_same_bits(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b, const char* what) {
  ASSERT_EQ(a.rows(), b.rows()) << what;
  ASSERT_EQ(a.cols(), b.cols()) << what;
  for (Eigen::Index j = 0; j < a.cols(); ++j)
    for (Eigen::Index i = 0; i < a.rows(); ++i)
      ASSERT_TRUE(same_bits(a(i, j), b(i, j))) << what << " at (" << i << ", " << j << "): " << a(i, j) << " vs "
                                               << b(i, j);
}

// Column j is drawn with standard deviation 1 + j and shifted by 3j, so the columns differ in both
// location and spread. The seed makes the matrix repeatable.
Eigen::MatrixXd random_matrix(Eigen::Index n, Eigen::Index p, unsigned seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> d(0.0, 1.0);
  Eigen::MatrixXd m(n, p);
  for (Eigen::Index j = 0; j < p; ++j)
    for (Eigen::Index i = 0; i < n; ++i) m(i, j) = d(g) * (1.0 + static_cast<double>(j)) + 3.0 * static_cast<double>(j);
  return m;
}

// Non-owning view over the vector's storage, so the vector must outlive every use of the view.
VecView view(const std::vector<double>& v) { return VecView(v.data(), v.size()); }

}  // namespace

// Hand check for x = 1..4. Max |x| = 4, so scale_back is 4 and scale_down is 1/4. The scaled mean
// is 2.5 / 4 = 0.625, the scaled raw sum of squares is (1 + 4 + 9 + 16) / 16 = 1.875, and the
// scaled centred sum is 5 / 16 = 0.3125. Back in the original units the mean is 2.5 and the scale
// is sqrt(5 / 4) = 1.118.
TEST(Standardize, WorkedExampleBitExact) {
  const std::vector<double> x = {1, 2, 3, 4};
  const ColumnMoments m = scaled_moments(4, view(x), std::nullopt);
  EXPECT_EQ(m.scale_back, 4.0);
  EXPECT_EQ(m.scale_down, 0.25);
  EXPECT_EQ(m.mean_scaled, 0.625);
  EXPECT_EQ(m.css, 0.3125);
  EXPECT_EQ(m.rss, 1.875);
  const ColumnStats st = stats_from_moments(m, 4);
  EXPECT_EQ(st.mean, 2.5);
  EXPECT_EQ(st.scale, 1.118033988749895);
  EXPECT_EQ(st.term, 2.0);

  const StandardizedColumn s = standardize1_weighted(view(x), std::nullopt);
  EXPECT_EQ(s.mean, 2.5);
  EXPECT_EQ(s.scale, 1.118033988749895);
  const double expect[] = {-1.3416407864998738, -0.4472135954999579, 0.4472135954999579, 1.3416407864998738};
  // Each value is (x - 2.5) / 1.118. For example, the first entry is -1.5 / 1.118 = -1.3416.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.values[i], expect[i]) << i;

  // Weights 1, 1, 1, 3 renormalize to 2/3, 2/3, 2/3, 2.
  const std::vector<double> w = {1, 1, 1, 3};
  const VectorXd wr = renormalize_mean_one(view(w));
  EXPECT_EQ(wr[0], 4.0 / 6.0);
  EXPECT_EQ(wr[3], 2.0);
  // With weights 2/3, 2/3, 2/3, 2 the weighted mean is ((1 + 2 + 3) * 2/3 + 4 * 2) / 4 = 3, which
  // is 0.75 after the 1/4 prescale. The weighted variance is (2/3 * (4 + 1 + 0) + 2 * 1) / 4 =
  // 4/3, whose square root is 1.1547.
  const ColumnMoments mw = scaled_moments(4, view(x), as_view(wr));
  EXPECT_EQ(mw.mean_scaled, 0.75);
  const ColumnStats sw = stats_from_moments(mw, 4);
  EXPECT_EQ(sw.mean, 3.0);
  EXPECT_EQ(sw.scale, 1.1547005383792515);
  EXPECT_EQ(sw.term, 2.0);
  // Here the raw weights go in directly, and the result must match the explicitly renormalized
  // path above.
  const StandardizedColumn s1w = standardize1_weighted(view(x), view(w));
  EXPECT_EQ(s1w.mean, 3.0);
  EXPECT_EQ(s1w.scale, 1.1547005383792515);

  // The matrix family gives the same bits as the single-column rule.
  const StandardizedFro sc = standardize_columns(MatView::col_major(x.data(), 4, 1), std::nullopt, std::nullopt,
                                                 std::nullopt);
  EXPECT_EQ(sc.means[0], 2.5);
  EXPECT_EQ(sc.scales[0], 1.118033988749895);
  // fro is the Frobenius norm of the standardized block. Four values whose squares sum to 4 give
  // sqrt(4) = 2.
  EXPECT_EQ(sc.fro, 2.0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sc.values(i, 0), expect[i]);
}

// When the spread vanishes, the scale falls back to max(|mean|, 1). So 7.0 gives 7, -3.5 gives
// 3.5, and 0.25 or an all-zero column gives 1. An empty column has a NaN mean and scale 1.
TEST(Standardize, SpecialColumns) {
  struct Case {
    const char* name;
    std::vector<double> x;
    double mean, scale, term;
  };
  const std::vector<Case> cases = {
      {"ten 0.1", std::vector<double>(10, 0.1), 0.09999999999999999, 1.0, kNaN},
      {"five 7.0", std::vector<double>(5, 7.0), 7.0, 7.0, 0.0},
      {"all zero", std::vector<double>(6, 0.0), 0.0, 1.0, 0.0},
      {"n = 1", {-3.5}, -3.5, 3.5, 0.0},
      {"n = 1 small", {0.25}, 0.25, 1.0, 0.0},
      {"n = 0", {}, kNaN, 1.0, -0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StandardizedColumn s = standardize1_weighted(view(c.x), std::nullopt);
    if (std::isnan(c.mean))
      EXPECT_TRUE(std::isnan(s.mean));
    else
      EXPECT_EQ(s.mean, c.mean);
    EXPECT_EQ(s.scale, c.scale);
    const StandardizedFro m = standardize_columns(MatView::col_major(c.x.data(), c.x.size(), 1), std::nullopt,
                                                  std::nullopt, std::nullopt);
    EXPECT_EQ(m.scales[0], c.scale);
    const StandardizedTerms t = standardize_columns_terms(MatView::col_major(c.x.data(), c.x.size(), 1),
                                                          std::nullopt, std::nullopt, std::nullopt, false);
    // With its last argument false, the terms variant keeps the row count but returns no value
    // columns, only the per-column terms.
    EXPECT_EQ(t.values.rows(), static_cast<Eigen::Index>(c.x.size()));
    EXPECT_EQ(t.values.cols(), 0);
    // A NaN in the table marks a term that is not checked.
    if (!std::isnan(c.term)) {
      EXPECT_TRUE(same_bits(t.terms[0], c.term)) << t.terms[0];
    }
  }

  // Ten entries 0.1: the prescaled sum is not exact, so the centred sum of
  // squares is tiny but positive, below the threshold, and the values are
  // about 1.4e-17 rather than zeros.
  const std::vector<double> tenth(10, 0.1);
  const ColumnMoments m = scaled_moments(10, view(tenth), std::nullopt);
  EXPECT_GT(m.css, 0.0);
  EXPECT_LT(m.css, 1e-29);
  const StandardizedColumn s = standardize1_weighted(view(tenth), std::nullopt);
  EXPECT_NE(s.values[0], 0.0);
  EXPECT_NEAR(s.values[0], 1.4e-17, 1e-18);

  // Five entries 7.0: exact zeros.
  const StandardizedColumn seven = standardize1_weighted(view(std::vector<double>(5, 7.0)), std::nullopt);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seven.values[i], 0.0);

  // n = 0: a block of empty columns has norm 0 and every mean NaN.
  const StandardizedFro empty = standardize_columns(MatView::col_major(nullptr, 0, 3), std::nullopt, std::nullopt,
                                                    std::nullopt);
  EXPECT_EQ(empty.fro, 0.0);
  for (int j = 0; j < 3; ++j) {
    EXPECT_TRUE(std::isnan(empty.means[j]));
    EXPECT_EQ(empty.scales[j], 1.0);
  }
}

// pow2_prescale returns a power of two scale_down such that a * scale_down lies in [1, 2) for
// normal inputs, and scale_back as its exact inverse. The exponent is clamped, so zero and
// subnormals share the smallest normal scale_back 2^-1022, while infinity and the largest double
// share 2^1022.
TEST(Standardize, PrescaleOnHugeAndTinyColumns) {
  EXPECT_EQ(pow2_prescale(4.0).scale_back, 4.0);
  EXPECT_EQ(pow2_prescale(0.0).scale_back, 2.2250738585072014e-308);
  EXPECT_EQ(pow2_prescale(0.0).scale_down, std::ldexp(1.0, 1022));
  EXPECT_EQ(pow2_prescale(1e-310).scale_back, 2.2250738585072014e-308);  // subnormal clamps to e = 1
  EXPECT_EQ(pow2_prescale(kInf).scale_back, std::ldexp(1.0, 1022));      // e = 2047 clamps to 2045
  EXPECT_EQ(pow2_prescale(std::numeric_limits<double>::max()).scale_back, std::ldexp(1.0, 1022));
  for (double a : {0.0, 1e-310, 3e-200, 1.0, 1.5, 7e150, 1.7e308, kInf}) {
    const Pow2Scale p = pow2_prescale(a);
    EXPECT_EQ(p.scale_back * p.scale_down, 1.0) << a;
    // The range check skips inputs whose exponent is clamped: those below the smallest normal and
    // those at or above 2^1023.
    if (a > 2.2250738585072014e-308 && a < 8.98846567431158e307) {
      EXPECT_GE(a * p.scale_down, 1.0) << a;
      EXPECT_LT(a * p.scale_down, 2.0) << a;
    }
  }

  // Huge entries: the naive squares would overflow; the prescaled ones do not.
  const std::vector<double> huge = {1e300, 2e300, 3e300, 4e300};
  const StandardizedColumn h = standardize1_weighted(view(huge), std::nullopt);
  EXPECT_NEAR(h.mean / 2.5e300, 1.0, 1e-15);
  EXPECT_NEAR(h.scale / (1.118033988749895e300), 1.0, 1e-15);
  EXPECT_NEAR(h.values[0], -1.3416407864998738, 1e-15);
  const std::vector<double> near_max = {1.7e308, -1.7e308, 1.7e308, -1.7e308};
  // Squaring 1.7e308 would overflow. After prescaling, the mean is exactly 0 and each entry is
  // exactly one standard deviation from it, so every value is +1 or -1.
  const StandardizedColumn hm = standardize1_weighted(view(near_max), std::nullopt);
  EXPECT_EQ(hm.mean, 0.0);
  EXPECT_EQ(hm.scale, 1.7e308);
  EXPECT_EQ(hm.values[0], 1.0);

  // Tiny but normal entries keep full relative precision.
  const std::vector<double> tiny = {1e-300, 2e-300, 3e-300, 4e-300};
  const StandardizedColumn t = standardize1_weighted(view(tiny), std::nullopt);
  EXPECT_NEAR(t.scale / 1.118033988749895e-300, 1.0, 1e-15);
  EXPECT_NEAR(t.values[3], 1.3416407864998738, 1e-15);

  // Subnormal entries: the standard deviation falls below 2^-1022, so the
  // scale is max(|mean|, 1) = 1.
  const std::vector<double> sub = {1e-310, 2e-310, 3e-310, 4e-310};
  const StandardizedColumn s = standardize1_weighted(view(sub), std::nullopt);
  EXPECT_EQ(s.scale, 1.0);
  EXPECT_NEAR(s.mean, 2.5e-310, 1e-323);
}

// A NaN in column 0 makes its mean, scale and every value NaN, while column 1 stays finite and the
// block norm becomes NaN. fro_from_terms returns NaN if any term is NaN, infinity if a term is
// infinite, 0 for no terms, and the root of the sum of squares otherwise, e.g. 3 and -4 give 5.
TEST(Standardize, NonFiniteEntriesPropagate) {
  Eigen::MatrixXd x(4, 2);
  x << 1, 5, kNaN, 6, 3, 7, 4, 9;
  const StandardizedFro s = standardize_columns(MatView::of(x), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(std::isnan(s.means[0]));
  EXPECT_TRUE(std::isnan(s.scales[0]));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan(s.values(i, 0)));
  EXPECT_TRUE(std::isfinite(s.means[1]));
  EXPECT_TRUE(std::isnan(s.fro));
  EXPECT_TRUE(std::isnan(fro_from_terms(std::vector<double>{1.0, kNaN, kInf})));
  EXPECT_EQ(fro_from_terms(std::vector<double>{1.0, kInf}), kInf);
  EXPECT_EQ(fro_from_terms(std::vector<double>{}), 0.0);
  EXPECT_EQ(fro_from_terms(std::vector<double>{3.0, -4.0}), 5.0);
}

TEST(Standardize, LayoutRowListAndBlockInvariance) {
  const Eigen::Index n = 37, p = 19;  // two full blocks of 8 and a short one of 3
  const Eigen::MatrixXd x = random_matrix(n, p, 7);
  const RowMatrixXd xr = x;
  Eigen::MatrixXd wide(n, 2 * p);  // x in every other column: a strided view
  for (Eigen::Index j = 0; j < p; ++j) {
    wide.col(2 * j) = x.col(j);
    wide.col(2 * j + 1).setConstant(1e9);
  }
  // Row stride 1 and column stride 2n over wide's storage, so the view sees only the copies of x.
  // Reading any 1e9 filler column would change the results.
  const MatView strided{wide.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(p), 1, 2 * n};
  std::vector<std::size_t> all(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<double> w(static_cast<std::size_t>(n));
  // The weights cycle through 0.25, 1.25, ..., 4.25, so no row has zero weight.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.25 + static_cast<double>(i % 5);
  const VectorXd wr = renormalize_mean_one(view(w));
  // The row multipliers are the square roots of the renormalized weights, which is what lets the
  // norm check at the end of the loop hold.
  const VectorXd r = sqrt_col(as_view(wr));

  for (bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "weighted" : "unweighted");
    const std::optional<VecView> wv = weighted ? std::optional<VecView>(as_view(wr)) : std::nullopt;
    const std::optional<VecView> rv = weighted ? std::optional<VecView>(as_view(r)) : std::nullopt;
    // Reference result: column-major with no row list. The four results below vary the layout, the
    // stride and an identity row list, and each must match the reference bit for bit.
    const StandardizedFro ref = standardize_columns(MatView::of(x), std::nullopt, wv, rv);
    const StandardizedFro row = standardize_columns(MatView::of(xr), std::nullopt, wv, rv);
    const StandardizedFro str = standardize_columns(strided, std::nullopt, wv, rv);
    const StandardizedFro lst = standardize_columns(MatView::of(x), RowIdx(all), wv, rv);
    const StandardizedFro lstr = standardize_columns(MatView::of(xr), RowIdx(all), wv, rv);
    for (const StandardizedFro* o : {&row, &str, &lst, &lstr}) {
      expect_same_bits(o->values, ref.values, "values");
      expect_same_bits(o->means, ref.means, "means");
      expect_same_bits(o->scales, ref.scales, "scales");
      EXPECT_TRUE(same_bits(o->fro, ref.fro));
    }
    // A column standardized inside a full block of 8 equals the column alone.
    for (Eigen::Index j : {Eigen::Index{0}, Eigen::Index{5}, Eigen::Index{12}, Eigen::Index{18}}) {
      const Eigen::VectorXd col = x.col(j);
      const StandardizedFro one = standardize_columns(MatView::col_major(col.data(), n, 1), std::nullopt, wv, rv);
      EXPECT_TRUE(same_bits(one.means[0], ref.means[j])) << j;
      EXPECT_TRUE(same_bits(one.scales[0], ref.scales[j])) << j;
      expect_same_bits(one.values.col(0), ref.values.col(j), "single column values");
    }
    // The norm from the moments matches the norm of the returned block when
    // the row multipliers are the square roots of the weights.
    EXPECT_NEAR(ref.fro, ref.values.norm(), 1e-12 * ref.fro);
  }
}

// Weights follow position in the row list, not row number. Row 2 is listed twice and gets weight 0
// at its first listing and 2 at its second.
TEST(Standardize, WeightsByPositionInTheRowList) {
  const Eigen::MatrixXd x = random_matrix(9, 3, 11);
  const std::vector<std::size_t> rows = {6, 2, 2, 8, 0};
  const std::vector<double> w = {1.0, 0.0, 2.0, 0.5, 3.0};  // one weight per listed row, in list order
  Eigen::MatrixXd gathered(5, 3);
  for (std::size_t a = 0; a < rows.size(); ++a) gathered.row(static_cast<Eigen::Index>(a)) = x.row(static_cast<Eigen::Index>(rows[a]));

  // Passing raw weights with a row list must equal gathering those rows first and passing the
  // renormalized weights.
  const StandardizedFro via_rows = standardize_rows_fro(MatView::of(x), RowIdx(rows), view(w), std::nullopt);
  const VectorXd wr = renormalize_mean_one(view(w));
  const StandardizedFro via_gather = standardize_columns(MatView::of(gathered), std::nullopt, as_view(wr), std::nullopt);
  expect_same_bits(via_rows.values, via_gather.values, "values");
  expect_same_bits(via_rows.means, via_gather.means, "means");
  EXPECT_TRUE(same_bits(via_rows.fro, via_gather.fro));

  // A zero-weight row adds nothing to the sums but still counts in n.
  const std::vector<double> col = {1.0, 2.0, 100.0};
  const std::vector<double> w0 = {1.0, 1.0, 0.0};
  const ColumnMoments m = scaled_moments(3, view(col), view(w0));
  // max |x| = 100 -> u = 2^-6; S = (1 + 2) / 64; m = S / 3.
  EXPECT_EQ(m.scale_down, 1.0 / 64.0);
  EXPECT_EQ(m.mean_scaled, (1.0 / 64 + 2.0 / 64) / 3.0);
  EXPECT_EQ(m.rss, (1.0 / 64) * (1.0 / 64) + (2.0 / 64) * (2.0 / 64));

  // standardize_rows_fro renormalizes whatever weights it gets and uses
  // their first n entries.
  const std::vector<double> longer = {1.0, 0.0, 2.0, 0.5, 3.0, 100.0};
  const StandardizedFro lw = standardize_rows_fro(MatView::of(x), RowIdx(rows), view(longer), std::nullopt);
  const VectorXd lr = renormalize_mean_one(view(longer));
  const StandardizedFro lg = standardize_columns(MatView::of(gathered), std::nullopt, as_view(lr), std::nullopt);
  // Both sides renormalize all six weights, 100 included, so the means agree only if each side
  // uses the first five renormalized entries for the five listed rows.
  expect_same_bits(lw.means, lg.means, "means with longer weights");
}

// The parallel whole-X standardization with row multipliers: the means,
// scales and values of standardize_weighted, then row i scaled by r_i, for
// both layouts, weighted or not (the weights renormalized as there).
TEST(Standardize, ParallelWithRowMultipliersEqualsStandardizeThenScale) {
  const Eigen::MatrixXd x = random_matrix(301, 37, 17);
  const RowMatrixXd xr = x;
  std::vector<double> w(301), r(301);
  for (std::size_t i = 0; i < w.size(); ++i) {
    w[i] = 0.25 + static_cast<double>(i % 7);
    r[i] = std::sqrt(w[i]);
  }
  for (bool weighted : {false, true}) {
    const std::optional<VecView> wv = weighted ? std::optional<VecView>(view(w)) : std::nullopt;
    // Reference from the default call, with no row multipliers.
    const Standardized ref = standardize_weighted(MatView::of(x), wv);
    Eigen::MatrixXd scaled = ref.values;
    for (Eigen::Index j = 0; j < scaled.cols(); ++j)
      for (Eigen::Index i = 0; i < scaled.rows(); ++i) scaled(i, j) *= r[static_cast<std::size_t>(i)];
    for (const MatView& xv : {MatView::of(x), MatView::of(xr)}) {
      // Parallel evaluation with no multipliers must reproduce the reference bits, in both
      // layouts.
      const Standardized plain = standardize_weighted(xv, wv, std::nullopt, Par::Parallel);
      expect_same_bits(plain.values, ref.values, "values");
      expect_same_bits(plain.means, ref.means, "means");
      expect_same_bits(plain.scales, ref.scales, "scales");
      // With multipliers, the result must equal the reference values multiplied by r_i afterwards,
      // bit for bit. r is applied as given, with no renormalization, unlike the weights.
      const Standardized mult = standardize_weighted(xv, wv, view(r), Par::Sequential);
      expect_same_bits(mult.values, scaled, "values times row multipliers");
    }
  }
}

// standardize_apply uses the given moments: (1 - 2) / 0.5 = -2, (4 - 2) / 0.5 = 4 and (40 - 20) /
// 4 = 5.
TEST(Standardize, ApplyGivenMoments) {
  Eigen::MatrixXd x(3, 2);
  x << 1, 10, 2, 20, 4, 40;
  const RowMatrixXd xr = x;
  const std::vector<double> means = {2.0, 20.0, 99.0};  // extra entries are ignored
  const std::vector<double> scales = {0.5, 4.0, 99.0};
  for (const MatView& v : {MatView::of(x), MatView::of(xr)}) {
    const Eigen::MatrixXd z = standardize_apply(v, view(means), view(scales));
    EXPECT_EQ(z(0, 0), -2.0);
    EXPECT_EQ(z(2, 0), 4.0);
    EXPECT_EQ(z(2, 1), 5.0);
  }
  const std::vector<std::size_t> rows = {2, 0};
  const std::vector<double> r = {2.0, -1.0};
  // Rows are taken in list order and each output row is then multiplied by its r entry. Row 2
  // gives (4 - 2) / 0.5 * 2 = 8. Row 0 gives (1 - 2) / 0.5 * -1 = 2 in column 0 and (10 - 20) / 4
  // * -1 = 2.5 in column 1.
  const Eigen::MatrixXd za = standardize_apply_rows(MatView::of(x), RowIdx(rows), view(means), view(scales), view(r));
  ASSERT_EQ(za.rows(), 2);
  EXPECT_EQ(za(0, 0), 8.0);
  EXPECT_EQ(za(1, 0), 2.0);
  EXPECT_EQ(za(1, 1), 2.5);
  const Eigen::MatrixXd zn = standardize_apply_rows(MatView::of(x), RowIdx(rows), view(means), view(scales), std::nullopt);
  EXPECT_EQ(zn(0, 1), 5.0);

  // renormalize_mean_one with the caller's count and sum.
  const std::vector<double> w = {1.0, 3.0};
  // With the caller's count 2 and sum 4, each weight is multiplied by 2 / 4, so 1 and 3 become 0.5
  // and 1.5.
  const VectorXd wr = renormalize_mean_one(view(w), 2.0, 4.0);
  EXPECT_EQ(wr[0], 0.5);
  EXPECT_EQ(wr[1], 1.5);
}

// Length and index violations throw Panic rather than returning a value. The first two checks also
// fix the message, which names the function and both lengths.
TEST(Standardize, BrokenInvariantsPanic) {
  const Eigen::MatrixXd x = random_matrix(3, 2, 1);
  const std::vector<double> w2 = {1.0, 2.0};
  try {
    standardize_weighted(MatView::of(x), view(w2));
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "standardize_weighted: weights has 2 rows, x has 3");
  }
  const std::vector<double> y = {1.0, 2.0, 3.0};
  try {
    standardize1_weighted(view(y), view(w2));
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "standardize1_weighted: weights has 2 rows, y has 3");
  }
  const std::vector<std::size_t> bad_rows = {0, 3};
  // Row index 3 is out of range for a 3-row matrix.
  EXPECT_THROW(standardize_columns(MatView::of(x), RowIdx(bad_rows), std::nullopt, std::nullopt), Panic);
  EXPECT_THROW(standardize_apply_rows(MatView::of(x), RowIdx(bad_rows), view(y), view(y), std::nullopt), Panic);
  const std::vector<std::size_t> rows = {0, 1, 2};
  // Two multipliers for three listed rows.
  EXPECT_THROW(standardize_rows_fro(MatView::of(x), RowIdx(rows), std::nullopt, view(w2)), Panic);  // multipliers short
  // One mean for two columns.
  EXPECT_THROW(standardize_apply(MatView::of(x), view(w2).subspan(0, 1), view(w2)), Panic);
  // The declared count 4 exceeds the three entries of y.
  EXPECT_THROW(scaled_moments(4, view(y), std::nullopt), Panic);
}
