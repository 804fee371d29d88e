// Implicit standardized X: moments equal to the explicit standardization bit
// for bit for every layout, chunking and pool size; materialization; the
// row-streaming X'v; the fixed-block sum of squares; products with Xs equal to
// products with the materialized matrix.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <oneapi/tbb/task_arena.h>
#include <random>
#include <vector>

#include "base.h"
#include "common/bits.h"
#include "implicit_x.h"
#include "mat.h"
#include "standardize.h"

using namespace zarnet;
using namespace zarnet::linalg;

namespace {

using zarnet_test::same_bits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Eigen::MatrixXd random_matrix(Eigen::Index n, Eigen::Index p, unsigned seed, double offset = 0.0) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> d(0.0, 1.0);
  Eigen::MatrixXd m(n, p);
  for (Eigen::Index j = 0; j < p; ++j)
    for (Eigen::Index i = 0; i < n; ++i) m(i, j) = d(g) * (1.0 + 0.1 * static_cast<double>(j % 7)) + offset * static_cast<double>(j % 5);
  return m;
}

template <class F>
auto in_arena(int threads, F&& f) {
  oneapi::tbb::task_arena arena(threads);
  return arena.execute(f);
}

std::vector<double> make_weights(std::size_t n) {
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = 0.5 + static_cast<double>((i * 7) % 11) / 4.0;
  return w;
}

VecView view(const std::vector<double>& v) { return VecView(v.data(), v.size()); }

// Moments of fit_x_moments must equal standardize_columns on the same rows
// with the renormalized weights.
void expect_matches_explicit(const FitX& f, const MatView& x, std::optional<RowIdx> rows,
                             const std::vector<double>* w, const char* what) {
  VectorXd wr;
  if (w) wr = renormalize_mean_one(view(*w));
  const StandardizedFro ref =
      standardize_columns(x, rows, w ? std::optional<VecView>(as_view(wr)) : std::nullopt, std::nullopt);
  EXPECT_TRUE(same_bits(f.means, ref.means)) << what;
  EXPECT_TRUE(same_bits(f.scales, ref.scales)) << what;
  EXPECT_TRUE(same_bits(f.fro, ref.fro)) << what << ": " << f.fro << " vs " << ref.fro;
}

}  // namespace

TEST(ImplicitX, MomentsEqualExplicitForEveryLayoutAndPool) {
  struct Shape {
    Eigen::Index n, p;
  };
  // 40000 rows: 8-column chunks; 1025 rows of a row-major X: thread-sized
  // chunks; 3000 columns of 20 rows: many wide chunks.
  for (Shape s : {Shape{37, 19}, Shape{40000, 20}, Shape{1025, 300}, Shape{20, 3000}}) {
    SCOPED_TRACE(std::to_string(s.n) + " x " + std::to_string(s.p));
    const Eigen::MatrixXd x = random_matrix(s.n, s.p, 3, 2.0);
    const RowMatrixXd xr = x;
    const std::vector<double> w = make_weights(static_cast<std::size_t>(s.n));
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < static_cast<std::size_t>(s.n); i += 3) rows.push_back(static_cast<std::size_t>(s.n) - 1 - i);
    const std::vector<double> wrows = make_weights(rows.size());

    for (const MatView& v : {MatView::of(x), MatView::of(xr)}) {
      const char* layout = is_row_major_layout(v) ? "row-major" : "column-major";
      for (int threads : {1, 2, 7, 8}) {
        for (Par par : {Par::Sequential, Par::Parallel}) {
          const FitX a = in_arena(threads, [&] { return fit_x_moments(v, std::nullopt, std::nullopt, par); });
          expect_matches_explicit(a, MatView::of(x), std::nullopt, nullptr, layout);
          EXPECT_EQ(a.row_major, is_row_major_layout(v));
          const FitX b = in_arena(threads, [&] { return fit_x_moments(v, std::nullopt, view(w), par); });
          expect_matches_explicit(b, MatView::of(x), std::nullopt, &w, layout);
          const FitX c = in_arena(threads, [&] { return fit_x_moments(v, RowIdx(rows), view(wrows), par); });
          expect_matches_explicit(c, MatView::of(x), RowIdx(rows), &wrows, layout);
        }
        if (s.n > 2000) break;  // the large shapes once per layout are enough
      }
    }
  }
}

TEST(ImplicitX, MomentsOfStridedViews) {
  // x in every other column of a wider matrix, and a view with both strides
  // above 1 (every other row of a row-major matrix).
  const Eigen::MatrixXd x = random_matrix(50, 21, 8, 1.5);
  Eigen::MatrixXd wide(50, 42);
  for (Eigen::Index j = 0; j < 21; ++j) {
    wide.col(2 * j) = x.col(j);
    wide.col(2 * j + 1).setConstant(kNaN);
  }
  const MatView every_other_col{wide.data(), 50, 21, 1, 100};
  const RowMatrixXd xr = x;
  const MatView every_other_row{xr.data(), 25, 21, 42, 1};  // rows 0, 2, ..., 48: row-major layout
  const Eigen::MatrixXd even_rows = x(Eigen::seq(0, 48, 2), Eigen::all);
  const std::vector<double> w = make_weights(50), w25 = make_weights(25);
  for (Par par : {Par::Sequential, Par::Parallel}) {
    expect_matches_explicit(fit_x_moments(every_other_col, std::nullopt, view(w), par), MatView::of(x), std::nullopt,
                            &w, "every other column");
    expect_matches_explicit(fit_x_moments(every_other_row, std::nullopt, view(w25), par), MatView::of(even_rows),
                            std::nullopt, &w25, "every other row");
  }
}

TEST(ImplicitX, UnweightedMomentsOfEveryLayoutWithAwkwardValues) {
  // Unweighted moments of X without contiguous columns are computed on
  // row-by-row panel copies; they must keep the bits of the column kernel for
  // every layout, with and without a row list, through the 8-, 4- and
  // 1-column steps (p = 75), one row, and above the panel row limit, also
  // when columns hold NaN, infinities, values near the top and bottom of the
  // double range, zeros or a constant.
  struct Case {
    Eigen::Index n, p;
    bool awkward;
  };
  for (Case s : {Case{1, 75, false}, Case{5, 75, true}, Case{37, 75, true}, Case{120, 1003, false},
                 Case{33000, 11, false}}) {
    SCOPED_TRACE(std::to_string(s.n) + " x " + std::to_string(s.p));
    Eigen::MatrixXd x = random_matrix(s.n, s.p, 11, 3.0);
    if (s.awkward) {
      x.col(0).setZero();
      x.col(1).setConstant(-2.5);
      x(s.n - 1, 2) = kNaN;
      x(0, 3) = std::numeric_limits<double>::infinity();
      x(1, 4) = -std::numeric_limits<double>::infinity();
      for (Eigen::Index i = 0; i < s.n; ++i) {
        x(i, 9) *= 1e307;   // squares overflow without the prescale
        x(i, 10) *= 1e-310;  // subnormal
      }
      x(2, 11) = std::numeric_limits<double>::max();
      x(3, 12) = kNaN;  // NaN inside an 8-column step
      x(0, 73) = kNaN;  // NaN in the single-column tail
    }
    const RowMatrixXd xr = x;
    RowMatrixXd padded = RowMatrixXd::Constant(s.n, s.p + 5, kNaN);  // rows with a stride above p
    padded.leftCols(s.p) = x;
    Eigen::MatrixXd spread = Eigen::MatrixXd::Constant(2 * s.n, 2 * s.p, kNaN);  // both strides above 1
    for (Eigen::Index j = 0; j < s.p; ++j)
      for (Eigen::Index i = 0; i < s.n; ++i) spread(2 * i, 2 * j) = x(i, j);
    const auto n = static_cast<std::size_t>(s.n), p = static_cast<std::size_t>(s.p);
    struct Layout {
      MatView v;
      const char* name;
    };
    const Layout layouts[] = {
        {MatView::of(x), "column-major"},
        {MatView::of(xr), "row-major"},
        {MatView{padded.data(), n, p, static_cast<std::ptrdiff_t>(s.p + 5), 1}, "row-major, padded rows"},
        {MatView{spread.data(), n, p, 2, 4 * static_cast<std::ptrdiff_t>(s.n)}, "both strides"},
    };
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < n; i += 2) rows.push_back(n - 1 - i);
    rows.push_back(0);  // a repeated row
    for (const Layout& l : layouts) {
      for (int threads : {1, 8}) {
        for (Par par : {Par::Sequential, Par::Parallel}) {
          const FitX a = in_arena(threads, [&] { return fit_x_moments(l.v, std::nullopt, std::nullopt, par); });
          expect_matches_explicit(a, MatView::of(x), std::nullopt, nullptr, l.name);
          const FitX b = in_arena(threads, [&] { return fit_x_moments(l.v, RowIdx(rows), std::nullopt, par); });
          expect_matches_explicit(b, MatView::of(x), RowIdx(rows), nullptr, l.name);
        }
      }
    }
  }
}

TEST(ImplicitX, MomentsEdgeCases) {
  // p = 0: no chunks, empty moments, fro 0.
  const FitX e = fit_x_moments(MatView::col_major(nullptr, 5, 0), std::nullopt, std::nullopt, Par::Parallel);
  EXPECT_EQ(e.means.size(), 0);
  EXPECT_EQ(e.fro, 0.0);
  // n = 0 through an empty row list: means NaN, scales 1, fro 0.
  const Eigen::MatrixXd x = random_matrix(6, 3, 1);
  const RowMatrixXd xr = x;
  const std::vector<std::size_t> none;
  for (const MatView& v : {MatView::of(x), MatView::of(xr)}) {
    const FitX z = fit_x_moments(v, RowIdx(none), std::nullopt, Par::Sequential);
    for (int j = 0; j < 3; ++j) {
      EXPECT_TRUE(std::isnan(z.means[j]));
      EXPECT_EQ(z.scales[j], 1.0);
    }
    EXPECT_EQ(z.fro, 0.0);
  }
  // A constant column: scale max(|mean|, 1), nothing added to fro; a NaN
  // entry makes fro NaN.
  Eigen::MatrixXd c = x;
  c.col(1).setConstant(-4.0);
  const FitX fc = fit_x_moments(MatView::of(c), std::nullopt, std::nullopt, Par::Sequential);
  EXPECT_EQ(fc.scales[1], 4.0);
  Eigen::MatrixXd c2(6, 2);
  c2.col(0) = x.col(0);
  c2.col(1) = x.col(2);
  const FitX f2 = fit_x_moments(MatView::of(c2), std::nullopt, std::nullopt, Par::Sequential);
  EXPECT_NEAR(fc.fro, f2.fro, 1e-14 * f2.fro);
  c(2, 2) = kNaN;
  EXPECT_TRUE(std::isnan(fit_x_moments(MatView::of(c), std::nullopt, std::nullopt, Par::Sequential).fro));
  // A listed row out of range is a broken invariant.
  const std::vector<std::size_t> bad = {0, 6};
  EXPECT_THROW(fit_x_moments(MatView::of(x), RowIdx(bad), std::nullopt, Par::Sequential), Panic);
  EXPECT_THROW(fit_x_moments(MatView::of(xr), RowIdx(bad), std::nullopt, Par::Sequential), Panic);
}

TEST(ImplicitX, MaterializeFollowsLayout) {
  const Eigen::MatrixXd x = random_matrix(11, 5, 4, 3.0);
  const RowMatrixXd xr = x;
  const std::vector<double> w = make_weights(11);
  const VectorXd wr = renormalize_mean_one(view(w));
  const VectorXd d = sqrt_col(as_view(wr));
  const StandardizedFro ref = standardize_columns(MatView::of(x), std::nullopt, as_view(wr), as_view(d));
  for (const MatView& v : {MatView::of(x), MatView::of(xr)}) {
    FitX f = fit_x_moments(v, std::nullopt, view(w), Par::Sequential);
    EXPECT_FALSE(f.x_std_view().has_value());
    const MatView z = f.materialize(v, as_view(d));
    EXPECT_EQ(z.rows, 11u);
    EXPECT_EQ(z.cols, 5u);
    if (f.row_major) {
      EXPECT_EQ(z.col_stride, 1);
      EXPECT_TRUE(std::holds_alternative<RowMatrixXd>(f.x_std));
    } else {
      EXPECT_EQ(z.row_stride, 1);
      EXPECT_TRUE(std::holds_alternative<MatrixXd>(f.x_std));
    }
    EXPECT_TRUE(same_bits(z.to_owned(), ref.values));
    // Without a row scale: the plain standardized values.
    const MatView z2 = f.materialize(v, std::nullopt);
    EXPECT_EQ((z2(3, 2) - (x(3, 2) - f.means[2]) / f.scales[2]), 0.0);
  }
  FitX f = fit_x_moments(MatView::of(x), std::nullopt, std::nullopt, Par::Sequential);
  const Eigen::MatrixXd narrow = x.leftCols(4);
  EXPECT_THROW(f.materialize(MatView::of(narrow), std::nullopt), Panic);
}

TEST(ImplicitX, RowMajorTMul) {
  // Applies only to a row-major X with at least 2048 columns.
  const Eigen::MatrixXd x2047 = random_matrix(5, 2047, 1);
  const RowMatrixXd r2047 = x2047;
  const std::vector<double> v5 = {1, 2, 3, 4, 5};
  EXPECT_FALSE(row_major_t_mul(MatView::of(r2047), view(v5), Par::Sequential).has_value());
  const Eigen::MatrixXd xc = random_matrix(5, 3000, 2);
  EXPECT_FALSE(row_major_t_mul(MatView::of(xc), view(v5), Par::Sequential).has_value());

  for (Eigen::Index n : {Eigen::Index{7}, Eigen::Index{20}, Eigen::Index{203}}) {
    for (Eigen::Index p : {Eigen::Index{2048}, Eigen::Index{9001}}) {
      SCOPED_TRACE(std::to_string(n) + " x " + std::to_string(p));
      const RowMatrixXd x = random_matrix(n, p, 5);
      std::vector<double> v(static_cast<std::size_t>(n) + 3);  // extra entries are ignored
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<double>(i) + 0.5);
      const auto seq = row_major_t_mul(MatView::of(x), view(v), Par::Sequential);
      ASSERT_TRUE(seq.has_value());
      // Sequential: each column summed in row order from +0.0.
      bool seq_exact = true;
      for (Eigen::Index j = 0; j < p; ++j) {
        double s = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) s += x(i, j) * v[static_cast<std::size_t>(i)];
        seq_exact = seq_exact && same_bits(s, (*seq)[j]);
      }
      EXPECT_TRUE(seq_exact);
      // Parallel: eight fixed row blocks added in block order, whatever the pool.
      const auto p1 = in_arena(1, [&] { return row_major_t_mul(MatView::of(x), view(v), Par::Parallel); });
      const auto p8 = in_arena(8, [&] { return row_major_t_mul(MatView::of(x), view(v), Par::Parallel); });
      ASSERT_TRUE(p1 && p8);
      EXPECT_TRUE(same_bits(*p1, *p8));
      bool par_exact = true;
      for (Eigen::Index j = 0; j < p; ++j) {
        double out = 0.0;
        for (Eigen::Index k = 0; k < 8; ++k) {
          double b = 0.0;
          for (Eigen::Index i = k * n / 8; i < (k + 1) * n / 8; ++i) b += x(i, j) * v[static_cast<std::size_t>(i)];
          out = k == 0 ? b : b + out;
        }
        par_exact = par_exact && same_bits(out, (*p1)[j]);
      }
      EXPECT_TRUE(par_exact);
    }
  }
  const RowMatrixXd x = random_matrix(5, 2048, 1);
  const std::vector<double> short_v = {1, 2};
  EXPECT_THROW(row_major_t_mul(MatView::of(x), view(short_v), Par::Sequential), Panic);
}

TEST(ImplicitX, MomentPassFormsXtvWithTheBitsOfTheProductItReplaces) {
  // X'v formed inside the moment pass must be x_t_mul's X'v bit for bit
  // (row_major_t_mul from 2048 columns, the streamed dense product below),
  // for either product order (Sequential / Parallel) and independently of
  // the order the moment panels run in; the moments stay those of
  // fit_x_moments. Column-major X forms it chunk by chunk where the dense
  // product streams X' (not for a single column) and its columns have at
  // most 24576 rows.
  struct Case {
    Eigen::Index n, p;
    bool row_major, formed;
  };
  const Case cases[] = {
      {1, 2048, true, true},    {7, 2051, true, true},    {9, 2100, true, true},     {203, 4099, true, true},
      {100, 2047, true, true},  {100, 3000, false, true}, {127, 40, true, true},    {5000, 100, true, true},
      {3000, 33, true, true},   {500, 3000, false, true}, {5000, 100, false, true}, {24577, 9, false, false},
      {24576, 9, false, true},  {300, 1, false, false},
      // Long rows of a tall row-major X: swept in place (a column tail of 5).
      {16384, 256, true, true}, {20000, 301, true, true}, {32769, 257, true, false},
  };
  for (const Case& s : cases) {
    SCOPED_TRACE(std::to_string(s.n) + " x " + std::to_string(s.p) + (s.row_major ? " row-major" : " col-major"));
    const Eigen::MatrixXd xc = random_matrix(s.n, s.p, 21, 1.0);
    const RowMatrixXd xr = xc;
    const MatView xv = s.row_major ? MatView::of(xr) : MatView::of(xc);
    std::vector<double> v(static_cast<std::size_t>(s.n));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::cos(static_cast<double>(i) * 0.7) - 0.2;
    for (Par moments_par : {Par::Sequential, Par::Parallel}) {
      for (Par t_mul_par : {Par::Sequential, Par::Parallel}) {
        const FitX f = in_arena(8, [&] { return fit_x_moments_t_mul(xv, view(v), moments_par, t_mul_par); });
        const FitX ref = fit_x_moments(xv, std::nullopt, std::nullopt, Par::Sequential);
        EXPECT_TRUE(same_bits(f.means, ref.means));
        EXPECT_TRUE(same_bits(f.scales, ref.scales));
        EXPECT_TRUE(same_bits(f.fro, ref.fro));
        // Either layout gives the same moments.
        const FitX ref_c = fit_x_moments(MatView::of(xc), std::nullopt, std::nullopt, Par::Sequential);
        EXPECT_TRUE(same_bits(f.means, ref_c.means));
        EXPECT_TRUE(same_bits(f.scales, ref_c.scales));
        EXPECT_TRUE(same_bits(f.fro, ref_c.fro));
        ASSERT_EQ(f.xt_v.has_value(), s.formed);
        if (!s.formed) continue;
        const VectorXd g = in_arena(3, [&] { return x_t_mul(xv, view(v), t_mul_par, 1.0); });
        EXPECT_TRUE(same_bits(*f.xt_v, g));
        // The centred and scaled product from it is xs_t_mul's.
        const ImplicitXs xs{xv, as_view(f.means), as_view(f.scales), std::nullopt, t_mul_par};
        EXPECT_TRUE(same_bits(xs.xs_t_mul_from(view(v), *f.xt_v, 0.5), xs.xs_t_mul(view(v), 0.5)));
      }
    }
  }
  const RowMatrixXd x = random_matrix(5, 2048, 1);
  const std::vector<double> short_v = {1, 2};
  EXPECT_THROW(fit_x_moments_t_mul(MatView::of(x), view(short_v), Par::Sequential, Par::Sequential), Panic);
}

TEST(ImplicitX, SumOfSquares) {
  // Small integers: every partial sum is exact, so the value is known.
  Eigen::MatrixXd x(5, 3);
  x << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15;
  const RowMatrixXd xr = x;
  Eigen::MatrixXd wide(5, 6);
  for (int j = 0; j < 3; ++j) {
    wide.col(2 * j) = x.col(j);
    wide.col(2 * j + 1).setConstant(1e6);
  }
  const MatView strided{wide.data(), 5, 3, 1, 10};
  const MatView both_strided{wide.data(), 3, 3, 2, 10};  // rows 0, 2, 4 of x
  for (const MatView& v : {MatView::of(x), MatView::of(xr), strided}) EXPECT_EQ(sum_of_squares(v, Par::Sequential), 1240.0);
  EXPECT_EQ(sum_of_squares(both_strided, Par::Parallel), 1.0 + 4 + 9 + 49 + 64 + 81 + 169 + 196 + 225);
  EXPECT_EQ(sum_of_squares(MatView::col_major(nullptr, 0, 0), Par::Parallel), 0.0);

  // The same bits sequentially and in pools of 1 and 8, for each layout.
  const Eigen::MatrixXd big = random_matrix(1001, 37, 9);
  const RowMatrixXd bigr = big;
  for (const MatView& v : {MatView::of(big), MatView::of(bigr)}) {
    const double s = sum_of_squares(v, Par::Sequential);
    const double s1 = in_arena(1, [&] { return sum_of_squares(v, Par::Parallel); });
    const double s8 = in_arena(8, [&] { return sum_of_squares(v, Par::Parallel); });
    EXPECT_TRUE(same_bits(s, s1));
    EXPECT_TRUE(same_bits(s, s8));
    EXPECT_NEAR(s, big.squaredNorm(), 1e-12 * s);
  }
}

TEST(ImplicitX, ProductsEqualMaterializedProducts) {
  struct Shape {
    Eigen::Index n, p;
  };
  // 2500 columns puts the row-major case on the row-streaming X'v.
  for (Shape s : {Shape{53, 17}, Shape{40, 2500}}) {
    const Eigen::MatrixXd x = random_matrix(s.n, s.p, 21, 5.0);
    const RowMatrixXd xr = x;
    const std::vector<double> w = make_weights(static_cast<std::size_t>(s.n));
    const VectorXd wr = renormalize_mean_one(view(w));
    const VectorXd d = sqrt_col(as_view(wr));
    const Eigen::VectorXd v_p = random_matrix(s.p, 1, 22).col(0);
    const Eigen::VectorXd v_n = random_matrix(s.n, 1, 23).col(0);
    for (bool weighted : {false, true}) {
      const std::optional<VecView> wv = weighted ? std::optional<VecView>(view(w)) : std::nullopt;
      const std::optional<VecView> dv = weighted ? std::optional<VecView>(as_view(d)) : std::nullopt;
      for (const MatView& xv : {MatView::of(x), MatView::of(xr)}) {
        SCOPED_TRACE(std::to_string(s.p) + (weighted ? " weighted " : " ") + (xv.row_stride == 1 ? "col" : "row"));
        FitX f = fit_x_moments(xv, std::nullopt, wv, Par::Sequential);
        const Eigen::MatrixXd xs = f.materialize(xv, dv).to_owned();
        const ImplicitXs im{xv, as_view(f.means), as_view(f.scales), dv, Par::Sequential};
        const Eigen::VectorXd a = im.xs_mul(as_view(v_p));
        const Eigen::VectorXd ref_a = xs * v_p;
        EXPECT_LT((a - ref_a).norm(), 1e-12 * xs.norm() * v_p.norm());
        const Eigen::VectorXd b = im.xs_t_mul(as_view(v_n), 0.5);
        const Eigen::VectorXd ref_b = 0.5 * (xs.transpose() * v_n);
        EXPECT_LT((b - ref_b).norm(), 1e-12 * xs.norm() * v_n.norm());
        // Parallel products: the same bits in pools of 1 and 8.
        const ImplicitXs ip{xv, as_view(f.means), as_view(f.scales), dv, Par::Parallel};
        const auto a1 = in_arena(1, [&] { return ip.xs_mul(as_view(v_p)); });
        const auto a8 = in_arena(8, [&] { return ip.xs_mul(as_view(v_p)); });
        EXPECT_TRUE(same_bits(a1, a8));
        const auto b1 = in_arena(1, [&] { return ip.xs_t_mul(as_view(v_n)); });
        const auto b8 = in_arena(8, [&] { return ip.xs_t_mul(as_view(v_n)); });
        EXPECT_TRUE(same_bits(b1, b8));
        // The explicit X'v helper agrees with the dense product.
        const Eigen::VectorXd g = x_t_mul(xv, as_view(v_n), Par::Sequential, 2.0);
        EXPECT_LT((g - 2.0 * (x.transpose() * v_n)).norm(), 1e-12 * x.norm() * v_n.norm());
      }
    }
    const Eigen::VectorXd means = Eigen::VectorXd::Zero(s.p), scales = Eigen::VectorXd::Ones(s.p);
    const ImplicitXs bad{MatView::of(x), as_view(means), as_view(scales), std::nullopt, Par::Sequential};
    EXPECT_THROW(bad.xs_mul(as_view(v_n)), Panic);
    EXPECT_THROW(bad.xs_t_mul(as_view(v_p)), Panic);
  }
}

TEST(ImplicitX, ChunkWidthRule) {
  struct Case {
    std::size_t n, p;
    bool row_major;
    std::size_t threads, width;
  };
  const std::vector<Case> cases = {
      {1, 10, false, 1, 262144},        // 2 MiB of one row
      {0, 10, false, 1, 262144},        // no rows counts as one
      {32768, 10, false, 8, 8},         // exactly 2 MiB per column: 8
      {32769, 10, false, 8, 8},         // quotient 0 becomes 8
      {100000, 10, false, 8, 8},
      {1000, 10, false, 8, 256},        // 2097152 / 8000 = 262, rounded down to a multiple of 8
      {1024, 5000, true, 7, 256},       // row-major up to 1024 rows: base
      {1025, 5000, true, 7, 720},       // ceil(5000 / 7) = 715 -> 720
      {1025, 5000, true, 1, 5000},      // sequential: one chunk
      {1025, 100, true, 7, 100},        // capped at p
      {1025, 0, true, 7, 1},            // at least 1
      {40000, 3000, true, 8, 376},      // ceil(3000 / 8) = 375 -> 376
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::fit_x_chunk_width(c.n, c.p, c.row_major, c.threads), c.width)
        << c.n << " x " << c.p << (c.row_major ? " row-major" : "") << ", " << c.threads << " threads";
}

// The one-sweep score and X'u against the two products and the plain loops
// they replace: both layouts, with and without centring shift and row scale,
// shapes on every side of the products' summation-block rules (one block,
// 16- and 4-column blocks, odd row counts, row blocks cut inside).
TEST(ImplicitX, FusedSweepHasTheBitsOfTheTwoProducts) {
  struct Shape {
    Eigen::Index n, p;
  };
  const Shape shapes[] = {{2, 2},     {9, 3},      {127, 5},    {300, 7},   {1001, 129},
                          {4100, 130}, {3001, 600}, {20, 2047}, {5003, 70}, {130, 1200}};
  for (const Shape& s : shapes) {
    const Eigen::MatrixXd xc = random_matrix(s.n, s.p, 900 + static_cast<unsigned>(s.n), 0.5);
    const RowMatrixXd xr = xc;
    const Eigen::MatrixXd vm = random_matrix(s.p, 1, 901);
    const Eigen::MatrixXd ym = random_matrix(s.n, 1, 902);
    Eigen::VectorXd d = random_matrix(s.n, 1, 903).col(0).cwiseAbs();
    for (const MatView& x : {MatView::of(xc), MatView::of(xr)}) {
      ASSERT_TRUE(fused_score_t_mul_applies(x)) << s.n << " x " << s.p;
      for (bool shifted : {false, true}) {
        for (bool scaled : {false, true}) {
          const double shift = 0.37;
          // Reference: the two products and the loops of the backends.
          Eigen::VectorXd t_ref = mat_vec(x, as_view(Eigen::VectorXd(vm.col(0))), Par::Sequential);
          Eigen::VectorXd u_ref(s.n);
          double tt = 0.0, yt = -0.0, sigma = -0.0;
          for (Eigen::Index i = 0; i < s.n; ++i) {
            double ti = t_ref[i];
            if (shifted) ti = ti - shift;
            if (scaled) ti = ti * d[i];
            t_ref[i] = ti;
            u_ref[i] = scaled ? ti * d[i] : ti;
            tt += ti * ti;
            yt += ym(i, 0) * ti;
            sigma += u_ref[i];
          }
          const Eigen::VectorXd g_ref = mat_t_vec(x, as_view(u_ref), Par::Parallel);

          Eigen::VectorXd t(s.n), u(s.n), g(s.p), lanes(2 * s.p);
          const Eigen::VectorXd v = vm.col(0);
          FusedStep st{.v = v.data(), .shift = std::nullopt, .d = scaled ? d.data() : nullptr, .y = ym.data(),
                       .t = t.data(), .u = u.data(), .g = g.data(), .lanes = lanes.data()};
          if (shifted) st.shift = shift;
          const FusedStepSums sums = fused_score_t_mul(x, st);
          const std::string where = std::to_string(s.n) + " x " + std::to_string(s.p) +
                                    (x.row_stride == 1 ? " F" : " C") + (shifted ? " shifted" : "") +
                                    (scaled ? " scaled" : "");
          EXPECT_TRUE(same_bits(t, t_ref)) << where;
          EXPECT_TRUE(same_bits(g, g_ref)) << where;
          EXPECT_TRUE(same_bits(sums.tt, tt) && same_bits(sums.yt, yt) && same_bits(sums.sigma, sigma)) << where;
          // The row-parallel sweep of a row-major X, on 1 and 4 threads.
          if (!fused_score_t_mul_rows_applies(x)) continue;
          for (int threads : {1, 4}) {
            Eigen::VectorXd t2(s.n), u2(s.n), g2(s.p), blocks(static_cast<Eigen::Index>(fused_rows_buffer_size(x)));
            FusedStep st2 = st;
            st2.t = t2.data();
            st2.u = u2.data();
            st2.g = g2.data();
            const FusedStepSums sums2 = in_arena(threads, [&] { return fused_score_t_mul_rows(x, st2, blocks.data()); });
            EXPECT_TRUE(same_bits(t2, t_ref)) << where << " rows, " << threads << " threads";
            EXPECT_TRUE(same_bits(g2, g_ref)) << where << " rows, " << threads << " threads";
            EXPECT_TRUE(same_bits(sums2.tt, tt) && same_bits(sums2.yt, yt) && same_bits(sums2.sigma, sigma))
                << where << " rows";
          }
        }
      }
    }
  }
}

TEST(ImplicitX, FusedSweepTakesContiguousXOnly) {
  const Eigen::MatrixXd xc = random_matrix(50, 6, 910);
  EXPECT_FALSE(fused_score_t_mul_applies(MatView{xc.data(), 25, 6, 2, 50}));  // every other row
  EXPECT_FALSE(fused_score_t_mul_applies(MatView{xc.data(), 50, 1, 1, 50}));  // one column
  const RowMatrixXd wide = random_matrix(3, 2048, 911);
  EXPECT_FALSE(fused_score_t_mul_applies(MatView::of(wide)));  // the row-streaming X'v takes it
}
