// The column moment kernels against one plain loop per column: the
// NaN-ignoring maximum of |x| from +0.0, the power-of-two prescale, S and rss
// in row order from -0.0, m = S / n, css of (x u - m) in row order from -0.0
// (each term times the weight when weighted). Every kernel, path and layout
// must give these bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "kernels/moments.h"
#include "kernels/simd.h"
#include "mat.h"
#include "reference.h"

using namespace zarnet;
using namespace zarnet::kernels;
using namespace zarnet::kernels::testing;

namespace {

// Entry i of the column at col[i * stride]; rows (when given) pick the rows.
ColumnMoments reference_moments(const double* col, std::ptrdiff_t stride, std::size_t n, const double* w,
                                const std::vector<std::size_t>* rows = nullptr) {
  auto at = [&](std::size_t i) { return col[static_cast<std::ptrdiff_t>(rows ? (*rows)[i] : i) * stride]; };
  double a = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double ax = std::fabs(at(i));
    if (ax > a) a = ax;
  }
  const Pow2Scale ps = pow2_prescale(a);
  const double u = ps.scale_down;
  double s = -0.0, r = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double y = at(i) * u;
    if (w) {
      s += y * w[i];
      r += (y * y) * w[i];
    } else {
      s += y;
      r += y * y;
    }
  }
  const double m = s / static_cast<double>(n);
  double css = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = at(i) * u - m;
    css += w ? (d * d) * w[i] : d * d;
  }
  return ColumnMoments{ps.scale_back, u, m, css, r};
}

bool same(const ColumnMoments& a, const ColumnMoments& b) {
  return same_bits(a.scale_back, b.scale_back) && same_bits(a.scale_down, b.scale_down) &&
         same_bits(a.mean_scaled, b.mean_scaled) && same_bits(a.css, b.css) && same_bits(a.rss, b.rss);
}

// An n x p row-major block (row stride rs >= p) whose columns cover the hard
// cases: ordinary values, a large offset, a NaN, an infinity, a constant
// column, zeros, negative zeros and subnormals.
std::vector<double> hard_block(std::size_t n, std::size_t p, std::size_t rs, unsigned seed) {
  std::vector<double> x = values(n * rs, seed);
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      double& e = x[i * rs + j];
      switch (j % 9) {
        case 1: e += 1.0e6; break;
        case 2: if (i == n / 2) e = kNaN; break;
        case 3: if (i == n / 3) e = -kInf; break;
        case 4: e = 3.25; break;
        case 5: e = 0.0; break;
        case 6: e *= 1.0e-310; break;
        case 7: e = -0.0; break;
        default: break;
      }
    }
  }
  return x;
}

TEST(BlockMoments, EightColumnsSideBySideEqualOneColumnLoops) {
  for (std::size_t n : {1, 2, 9, 100}) {
    const std::size_t p = 8, rs = 11;
    const std::vector<double> x = hard_block(n, p, rs, 41 + static_cast<unsigned>(n));
    std::vector<double> w = values(n, 42);
    for (double& e : w) e = std::fabs(e) + 0.5;
    const double* ptr[8];
    for (std::size_t c = 0; c < p; ++c) ptr[c] = x.data() + c;
    ColumnMoments got8[8], got8w[8], got1;
    block_moments<8, false>(ptr, static_cast<std::ptrdiff_t>(rs), n, nullptr, got8);
    block_moments<8, true>(ptr, static_cast<std::ptrdiff_t>(rs), n, w.data(), got8w);
    for (std::size_t c = 0; c < p; ++c) {
      const auto stride = static_cast<std::ptrdiff_t>(rs);
      EXPECT_TRUE(same(got8[c], reference_moments(ptr[c], stride, n, nullptr))) << "n " << n << " column " << c;
      EXPECT_TRUE(same(got8w[c], reference_moments(ptr[c], stride, n, w.data()))) << "n " << n << " column " << c;
      block_moments<1, true>(&ptr[c], stride, n, w.data(), &got1);
      EXPECT_TRUE(same(got1, got8w[c])) << "n " << n << " column " << c;
    }
  }
}

void expect_stats(const double* means, const double* scales, const double* terms, std::size_t c,
                  const ColumnMoments& mo, std::size_t n, const char* what) {
  const ColumnStats st = stats_from_moments(mo, n);
  EXPECT_TRUE(same_bits(means[c], st.mean)) << what << " column " << c << ": " << means[c] << " vs " << st.mean;
  EXPECT_TRUE(same_bits(scales[c], st.scale)) << what << " column " << c;
  EXPECT_TRUE(same_bits(terms[c], st.term)) << what << " column " << c;
}

TEST(RowBlockMoments, EveryWidthAndPathEqualsTheColumnLoop) {
  for (std::size_t n : {1, 2, 5, 64, 333}) {
    for (std::size_t w : {1, 3, 4, 7, 8, 9, 12, 17, 32}) {
      const std::size_t rs = 32;
      const std::vector<double> x = hard_block(n, w, rs, 51 + static_cast<unsigned>(n + w));
      for (bool wide : {false, true}) {
        if (wide && !wide_vectors_available()) continue;
        std::vector<double> means(w), scales(w), terms(w);
        row_block_moments(x.data(), static_cast<std::ptrdiff_t>(rs), n, w, means.data(), scales.data(), terms.data(),
                          wide);
        for (std::size_t c = 0; c < w; ++c)
          expect_stats(means.data(), scales.data(), terms.data(), c,
                       reference_moments(x.data() + c, static_cast<std::ptrdiff_t>(rs), n, nullptr), n,
                       wide ? "wide" : "two-lane");
      }
    }
  }
}

// X'v of one column the way the column-major dense product sums it: blocks
// of `block` rows from row 0, each from +0.0 in row order, added to a total
// begun at +0.0.
double reference_blocked_dot(const double* col, std::ptrdiff_t stride, std::size_t n, const double* v,
                             std::size_t block) {
  double total = 0.0;
  for (std::size_t i0 = 0; i0 < n; i0 += block) {
    double acc = 0.0;
    for (std::size_t i = i0; i < std::min(n, i0 + block); ++i) acc = acc + col[static_cast<std::ptrdiff_t>(i) * stride] * v[i];
    total = total + acc;
  }
  return total;
}

TEST(RowSweepMoments, EveryWidthPathAndXtvBlockEqualsTheColumnLoop) {
  for (std::size_t n : {1, 2, 5, 31, 33, 64, 333}) {
    for (std::size_t w : {1, 3, 4, 7, 8, 9, 12, 17, 45}) {
      const std::size_t rs = w + 3;
      const std::vector<double> x = hard_block(n, w, rs, 61 + static_cast<unsigned>(n + w));
      const std::vector<double> v = values(n, 62 + static_cast<unsigned>(n));
      for (std::size_t block : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{16}, n}) {
        for (bool wide : {false, true}) {
          if (wide && !wide_vectors_available()) continue;
          const char* what = wide ? "wide" : "two-lane";
          std::vector<double> means(w), scales(w), terms(w), xtv(w, 7.0);
          SweepTMul tm{v.data(), block, xtv.data()};
          row_sweep_moments(x.data(), static_cast<std::ptrdiff_t>(rs), n, w, means.data(), scales.data(),
                            terms.data(), block ? &tm : nullptr, wide);
          for (std::size_t c = 0; c < w; ++c) {
            const auto stride = static_cast<std::ptrdiff_t>(rs);
            expect_stats(means.data(), scales.data(), terms.data(), c,
                         reference_moments(x.data() + c, stride, n, nullptr), n, what);
            if (block)
              EXPECT_TRUE(same_bits(xtv[c], reference_blocked_dot(x.data() + c, stride, n, v.data(), block)))
                  << what << " n " << n << " w " << w << " block " << block << " column " << c;
          }
        }
      }
    }
  }
}

TEST(RowMajorChunk, RowListAndWeightsEqualTheColumnLoop) {
  const std::size_t n = 70, p = 23, rs = 25;
  const std::vector<double> x = hard_block(n, p, rs, 61);
  const MatView xv{x.data(), n, p, static_cast<std::ptrdiff_t>(rs), 1};
  const std::vector<std::size_t> rows = {5, 0, 69, 3, 3, 40, 12, 7, 68, 1, 33};
  std::vector<double> w = values(rows.size(), 62);
  for (double& e : w) e = std::fabs(e) + 0.25;
  struct Variant {
    bool with_rows, weighted;
  };
  for (const Variant& v : {Variant{false, false}, Variant{true, false}, Variant{true, true}}) {
    const std::size_t used = v.with_rows ? rows.size() : n;
    std::optional<linalg::RowIdx> ri;
    if (v.with_rows) ri = linalg::RowIdx(rows);
    const std::size_t j0 = 2, width = 19;
    std::vector<double> means(width), scales(width), terms(width);
    row_major_chunk(xv, ri, v.weighted ? w.data() : nullptr, j0, width, means.data(), scales.data(), terms.data());
    for (std::size_t c = 0; c < width; ++c)
      expect_stats(means.data(), scales.data(), terms.data(), c,
                   reference_moments(x.data() + j0 + c, static_cast<std::ptrdiff_t>(rs), used,
                                     v.weighted ? w.data() : nullptr, v.with_rows ? &rows : nullptr),
                   used, "row-major chunk");
  }
}

TEST(ColumnsKernel, EveryLayoutRowListWeightsAndValuesEqualTheColumnLoop) {
  const std::size_t n = 45, p = 19;
  const std::vector<double> rm = hard_block(n, p, p, 71);  // row-major, row stride p
  std::vector<double> cm(n * p);                          // the same matrix column-major
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < p; ++j) cm[j * n + i] = rm[i * p + j];
  const MatView layouts[] = {
      MatView{cm.data(), n, p, 1, static_cast<std::ptrdiff_t>(n)},
      MatView{rm.data(), n, p, static_cast<std::ptrdiff_t>(p), 1},
      MatView{cm.data(), n / 2, p, 2, static_cast<std::ptrdiff_t>(n)},  // every other row
  };
  const std::vector<std::size_t> rows = {4, 4, 0, 21, 9, 11, 2, 20, 13};
  std::vector<double> w = values(n, 72), mult = values(n, 73);
  for (double& e : w) e = std::fabs(e) + 0.5;
  for (const MatView& x : layouts) {
    for (int variant = 0; variant < 3; ++variant) {
      const bool with_rows = variant == 1, weighted = variant == 2;
      const std::size_t used = with_rows ? rows.size() : x.rows;
      std::optional<linalg::RowIdx> ri;
      if (with_rows) ri = linalg::RowIdx(rows);
      std::vector<double> vals(used * p), means(p), scales(p), terms(p);
      columns_kernel(x, ri, weighted ? w.data() : nullptr, mult.data(), vals.data(), means.data(), scales.data(),
                     terms.data());
      for (std::size_t j = 0; j < p; ++j) {
        const double* col = x.data + static_cast<std::ptrdiff_t>(j) * x.col_stride;
        const ColumnMoments mo =
            reference_moments(col, x.row_stride, used, weighted ? w.data() : nullptr, with_rows ? &rows : nullptr);
        expect_stats(means.data(), scales.data(), terms.data(), j, mo, used, "columns kernel");
        const ColumnStats st = stats_from_moments(mo, used);
        for (std::size_t i = 0; i < used; ++i) {
          const double xi = col[static_cast<std::ptrdiff_t>(with_rows ? rows[i] : i) * x.row_stride];
          ASSERT_TRUE(same_bits(vals[j * used + i], ((xi - st.mean) / st.scale) * mult[i]))
              << "column " << j << " row " << i;
        }
      }
    }
  }
}

// The finiteness of the values the chunked kernel reports: true for finite
// values, false when only a row multiplier makes a value overflow (X itself
// finite) and when X holds a NaN, in any chunk.
TEST(ColumnsKernelAllRows, ReportsWhetherEveryValueIsFinite) {
  const std::size_t n = 512, p = 150;
  std::vector<double> x = values(n * p, 94), mult(n, 1.0);
  const MatView xv{x.data(), n, p, static_cast<std::ptrdiff_t>(p), 1};
  std::vector<double> vals(n * p), means(p), scales(p), terms(p);
  const auto finite_values = [&](const double* rm) {
    bool finite = false;
    columns_kernel_all_rows(ColumnsIn{xv, nullptr, rm},
                            ColumnsOut{vals.data(), means.data(), scales.data(), terms.data(), &finite}, true);
    return finite;
  };
  EXPECT_TRUE(finite_values(nullptr));
  mult[300] = 1.7e308;
  EXPECT_FALSE(finite_values(mult.data()));
  x[511 * p + 149] = kNaN;
  EXPECT_FALSE(finite_values(nullptr));
}

// The chunked kernel over every row gives columns_kernel's bits for every
// column, whatever the layout (the row-major in-place path with its
// transposing fill, its scalar tails of rows and columns), the weights, the
// row multipliers, the chunk a column falls in and the thread count.
TEST(ColumnsKernelAllRows, EveryLayoutChunkAndThreadCountEqualsTheColumnKernel) {
  struct Case {
    std::size_t n, p, rs;  // rows, columns, row stride of the row-major source (>= p)
    bool weighted, with_mult;
  };
  const Case cases[] = {
      {45, 19, 19, false, false},   // n % 4 = 1, two full groups of 8 and a tail of 3
      {45, 19, 23, false, true},    // padded rows
      {45, 19, 19, true, true},     // weights: the chunks run columns_kernel
      {3, 8, 8, false, false},      // fewer rows than one transposed quad
      {512, 150, 150, false, true}, // several chunks of columns
      {512, 150, 150, true, false},
  };
  for (const Case& c : cases) {
    const std::vector<double> rm = hard_block(c.n, c.p, c.rs, 91);
    std::vector<double> cm(c.n * c.p);
    for (std::size_t i = 0; i < c.n; ++i)
      for (std::size_t j = 0; j < c.p; ++j) cm[j * c.n + i] = rm[i * c.rs + j];
    std::vector<double> w = values(c.n, 92), mult = values(c.n, 93);
    for (double& e : w) e = std::fabs(e) + 0.5;
    const double* wp = c.weighted ? w.data() : nullptr;
    const double* mp = c.with_mult ? mult.data() : nullptr;
    const MatView layouts[] = {
        MatView{rm.data(), c.n, c.p, static_cast<std::ptrdiff_t>(c.rs), 1},
        MatView{cm.data(), c.n, c.p, 1, static_cast<std::ptrdiff_t>(c.n)},
    };
    for (const MatView& x : layouts) {
      std::vector<double> vals(c.n * c.p), means(c.p), scales(c.p), terms(c.p);
      columns_kernel(x, std::nullopt, wp, mp, vals.data(), means.data(), scales.data(), terms.data());
      for (int threads : {1, 3}) {
        for (bool parallel : {false, true}) {
          std::vector<double> v2(c.n * c.p, 7.0), m2(c.p), s2(c.p), t2(c.p);
          bool finite = true;
          oneapi::tbb::task_arena(threads).execute([&] {
            columns_kernel_all_rows(ColumnsIn{x, wp, mp},
                                    ColumnsOut{v2.data(), m2.data(), s2.data(), t2.data(), &finite}, parallel);
          });
          ASSERT_EQ(finite, all_finite(VecView(vals.data(), vals.size())));
          for (std::size_t j = 0; j < c.p; ++j)
            ASSERT_TRUE(same_bits(m2[j], means[j]) && same_bits(s2[j], scales[j]) && same_bits(t2[j], terms[j]))
                << "n " << c.n << " p " << c.p << " column " << j << " row stride " << x.row_stride;
          for (std::size_t e = 0; e < vals.size(); ++e)
            ASSERT_TRUE(same_bits(v2[e], vals[e])) << "n " << c.n << " p " << c.p << " entry " << e
                                                    << " row stride " << x.row_stride;
          // Without values the moments are the same.
          std::vector<double> m3(c.p), s3(c.p), t3(c.p);
          columns_kernel_all_rows(ColumnsIn{x, wp, mp}, ColumnsOut{nullptr, m3.data(), s3.data(), t3.data()},
                                  parallel);
          for (std::size_t j = 0; j < c.p; ++j)
            ASSERT_TRUE(same_bits(m3[j], means[j]) && same_bits(s3[j], scales[j])) << "column " << j;
        }
      }
    }
  }
}

}  // namespace
