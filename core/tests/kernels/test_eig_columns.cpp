// The AVX2 + FMA column kernels of the eigenvalue reduction against scalar
// loops in their documented summation order, bit for bit: over row ranges of
// every start and length remainder, column counts around the kernels' groups
// of four, with and without a base, for sums of -0 and for non-finite
// entries. Only the rows of the range are read or written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "kernels/gemm.h"
#include "reference.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZARNET_TEST_AVX2 1
#include "kernels/eig_columns.h"
#endif

namespace zarnet::kernels::gemm {
namespace {

#ifdef ZARNET_TEST_AVX2

using testing::kInf;
using testing::kNaN;
using testing::same_bits;
using testing::values;

constexpr double kUntouched = -7.0;

std::size_t at(Index i) { return static_cast<std::size_t>(i); }

// eig_columns.h's order for column_dots, one column.
double dot_reference(const double* x, const double* v, Index i0, Index i1) {
  const Index eights = i0 + (i1 - i0) / 8 * 8;
  const Index full = i0 + (i1 - i0) / 4 * 4;
  double s0[4] = {}, s1[4] = {}, s[4];
  for (Index i = i0; i < eights; i += 8)
    for (Index l = 0; l < 4; ++l) {
      s0[l] = std::fma(x[i + l], v[i + l], s0[l]);
      s1[l] = std::fma(x[i + 4 + l], v[i + 4 + l], s1[l]);
    }
  for (Index l = 0; l < 4; ++l) s[l] = s0[l] + s1[l];
  if (full > eights)
    for (Index l = 0; l < 4; ++l) s[l] = std::fma(x[eights + l], v[eights + l], s[l]);
  double t = (s[0] + s[1]) + (s[2] + s[3]);
  for (Index i = full; i < i1; ++i) t = std::fma(x[i], v[i], t);
  return t;
}

// eig_columns.h's order for pair_sums, one row.
double pair_reference(const avx2_fma::PairTerms& t, Index i) {
  double acc = 0.0;
  for (Index k = 0; k < t.cols; ++k) {
    acc = std::fma(t.p[i + k * t.ld], t.pc[k], acc);
    acc = std::fma(t.q[i + k * t.ld], t.qc[k], acc);
  }
  return t.base != nullptr ? (t.base[i] - acc) * t.scale : acc;
}

// Column-major data of `cols` columns with leading dimension ld: values in
// rows [i0, i1) and NaN in every other row, so that a read outside the range
// shows in the result.
std::vector<double> in_range(Index ld, Index cols, Index i0, Index i1, unsigned seed, double fill = 0.0,
                             bool constant = false) {
  std::vector<double> m(at(ld * (cols > 0 ? cols : 1)), kNaN);
  const std::vector<double> r = values(m.size(), seed, 0.25);
  for (Index k = 0; k < cols || (k == 0 && cols == 0); ++k)
    for (Index i = i0; i < i1; ++i) m[at(i + k * ld)] = constant ? fill : r[at(i + k * ld)];
  return m;
}

const Index kStarts[] = {0, 1, 2, 3, 5, 7};
const Index kCols[] = {0, 1, 3, 4, 5, 9};
// Every remainder mod 8 of the length (hence mod 4), an empty range and one
// row; up to 71 rows: pair_sums' vectors of 32, 16, 8 and 4 rows and its
// masked tail all in one range.
constexpr Index kMaxLength = 71;

void expect_dots(const double* x, Index ldx, Index cols, const double* v, Index i0, Index i1, const char* what) {
  std::vector<double> got(at(cols + 2), kUntouched);
  avx2_fma::column_dots(avx2_fma::ColumnDots{x, ldx, cols, v, i0, i1, got.data()});
  for (Index k = 0; k < cols; ++k) {
    const double want = dot_reference(x + k * ldx, v, i0, i1);
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(got[at(k)])) << what << " i0=" << i0 << " i1=" << i1 << " cols=" << cols << " k=" << k;
    } else {
      ASSERT_TRUE(same_bits(got[at(k)], want))
          << what << " i0=" << i0 << " i1=" << i1 << " cols=" << cols << " k=" << k;
    }
  }
  ASSERT_EQ(got[at(cols)], kUntouched) << what;
  ASSERT_EQ(got[at(cols + 1)], kUntouched) << what;
}

void expect_pairs(const avx2_fma::PairTerms& t, Index i0, Index i1, Index n, const char* what) {
  std::vector<double> got(at(n), kUntouched);
  avx2_fma::pair_sums(t, i0, i1, got.data());
  for (Index i = 0; i < n; ++i) {
    if (i < i0 || i >= i1) {
      ASSERT_EQ(got[at(i)], kUntouched) << what << " i0=" << i0 << " i1=" << i1 << " row " << i;
      continue;
    }
    const double want = pair_reference(t, i);
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(got[at(i)])) << what << " i0=" << i0 << " i1=" << i1 << " cols=" << t.cols << " row " << i;
    } else {
      ASSERT_TRUE(same_bits(got[at(i)], want))
          << what << " i0=" << i0 << " i1=" << i1 << " cols=" << t.cols << " row " << i;
    }
  }
}

TEST(EigColumns, ColumnDotsFollowTheirSummationOrder) {
  if (!fast_kernels()) GTEST_SKIP() << "the AVX2 + FMA set does not run here";
  for (const Index i0 : kStarts)
    for (Index len = 0; len <= kMaxLength; ++len)
      for (const Index cols : kCols) {
        const Index i1 = i0 + len, ld = i1 + 3;
        const auto seed = static_cast<unsigned>(100 * i0 + len);
        const std::vector<double> x = in_range(ld, cols, i0, i1, seed);
        const std::vector<double> v = in_range(i1 + 2, 1, i0, i1, seed + 7);
        expect_dots(x.data(), ld, cols, v.data(), i0, i1, "values");
      }
  // Every product rounds to -0: each sum over a non-empty range is -0 (from
  // +0, through both sets of lanes, the four left over and the tail), the
  // empty one +0.
  for (const Index i0 : {0, 3})
    for (const Index len : {0, 1, 3, 4, 7, 8, 12, 13, 16, 21})
      for (const Index cols : {1, 5}) {
        const Index i1 = i0 + len, ld = i1 + 1;
        const std::vector<double> x = in_range(ld, cols, i0, i1, 1, -1e-200, true);
        const std::vector<double> v = in_range(i1, 1, i0, i1, 2, 1e-200, true);
        expect_dots(x.data(), ld, cols, v.data(), i0, i1, "-0");
        std::vector<double> got(at(cols));
        avx2_fma::column_dots(avx2_fma::ColumnDots{x.data(), ld, cols, v.data(), i0, i1, got.data()});
        for (const double g : got) ASSERT_EQ(std::signbit(g), len > 0) << "i0=" << i0 << " len=" << len;
      }
}

// Infinities and NaN in the first set of lanes, the second, the four left
// over and the tail, alone or meeting one of the other sign, in the columns
// taken four at a time and in the last one taken alone.
TEST(EigColumns, ColumnDotsNonFiniteEntries) {
  if (!fast_kernels()) GTEST_SKIP() << "the AVX2 + FMA set does not run here";
  const Index i0 = 3, i1 = i0 + 8 * 3 + 4 + 3, ld = i1 + 1, cols = 9;
  std::vector<double> x = in_range(ld, cols, i0, i1, 31);
  std::vector<double> v = in_range(i1, 1, i0, i1, 32);
  struct Entry {
    Index row, col;
    double value;
  };
  const Entry entries[] = {{i0 + 1, 0, kInf},       {i0 + 2, 1, kInf},  {i0 + 13, 1, -kInf},
                           {i1 - 1, 2, kNaN},       {i0 + 25, 3, kInf}, {i0 + 9, 4, -kInf},
                           {i0 + 24, 8, -kInf},     {i1 - 2, 8, kInf}};
  // v positive there, so that a product has its entry's sign.
  for (const Entry& e : entries) {
    x[at(e.row + e.col * ld)] = e.value;
    v[at(e.row)] = 0.5;
  }
  expect_dots(x.data(), ld, cols, v.data(), i0, i1, "non-finite");
  std::vector<double> got(at(cols));
  avx2_fma::column_dots(avx2_fma::ColumnDots{x.data(), ld, cols, v.data(), i0, i1, got.data()});
  int nans = 0, infs = 0, finite = 0;
  for (const double g : got) {
    nans += std::isnan(g) ? 1 : 0;
    infs += std::isinf(g) ? 1 : 0;
    finite += std::isfinite(g) ? 1 : 0;
  }
  EXPECT_EQ(nans, 3);  // columns 1, 2 and 8
  EXPECT_EQ(infs, 3);  // columns 0, 3 and 4
  EXPECT_EQ(finite, 3);
}

TEST(EigColumns, PairSumsFollowTheirSummationOrder) {
  if (!fast_kernels()) GTEST_SKIP() << "the AVX2 + FMA set does not run here";
  for (const Index i0 : kStarts)
    for (Index len = 0; len <= kMaxLength; ++len)
      for (const Index cols : kCols) {
        const Index i1 = i0 + len, ld = i1 + 5, n = i1 + 4;
        const auto seed = static_cast<unsigned>(100 * i0 + len + 1000 * cols);
        const std::vector<double> p = in_range(ld, cols, i0, i1, seed);
        const std::vector<double> q = in_range(ld, cols, i0, i1, seed + 1);
        const std::vector<double> pc = values(at(cols + 1), seed + 2), qc = values(at(cols + 1), seed + 3);
        const std::vector<double> base = in_range(n, 1, i0, i1, seed + 4);
        avx2_fma::PairTerms t{p.data(), pc.data(), q.data(), qc.data(), ld, cols};
        expect_pairs(t, i0, i1, n, "plain");
        t.base = base.data();
        t.scale = 0.37;
        expect_pairs(t, i0, i1, n, "base");
        // The output over the base itself, as the reduction calls it.
        std::vector<double> inplace = base;
        avx2_fma::pair_sums(t, i0, i1, inplace.data());
        for (Index i = i0; i < i1; ++i)
          ASSERT_TRUE(same_bits(inplace[at(i)], pair_reference(t, i))) << "in place i0=" << i0 << " row " << i;
      }
}

// -0 sums in every vector width and the masked tail; infinities and NaN in
// p, q and the base in each of them.
TEST(EigColumns, PairSumsSignedZerosAndNonFiniteEntries) {
  if (!fast_kernels()) GTEST_SKIP() << "the AVX2 + FMA set does not run here";
  const Index i0 = 1, i1 = i0 + 32 + 16 + 8 + 4 + 3, ld = i1 + 2, n = i1 + 1, cols = 5;
  {
    const std::vector<double> p = in_range(ld, cols, i0, i1, 1, -1e-200, true);
    const std::vector<double> q = in_range(ld, cols, i0, i1, 2, 1e-200, true);
    const std::vector<double> pc(at(cols), 1e-200), qc(at(cols), -1e-200);
    const avx2_fma::PairTerms t{p.data(), pc.data(), q.data(), qc.data(), ld, cols};
    expect_pairs(t, i0, i1, n, "-0");
    std::vector<double> got(at(n));
    avx2_fma::pair_sums(t, i0, i1, got.data());
    for (Index i = i0; i < i1; ++i) ASSERT_TRUE(std::signbit(got[at(i)]) && got[at(i)] == 0.0) << "row " << i;
  }
  std::vector<double> p = in_range(ld, cols, i0, i1, 41), q = in_range(ld, cols, i0, i1, 42);
  std::vector<double> base = in_range(n, 1, i0, i1, 43);
  const std::vector<double> pc = values(at(cols), 44), qc = values(at(cols), 45);
  // Rows in the vectors of 32, 16, 8 and 4 and in the masked tail.
  p[at(i0 + 5 + 0 * ld)] = kInf;
  q[at(i0 + 5 + 3 * ld)] = pc[0] * qc[3] > 0 ? -kInf : kInf;  // meets the first: NaN
  q[at(i0 + 40 + 4 * ld)] = kNaN;
  p[at(i0 + 50 + 2 * ld)] = -kInf;
  base[at(i0 + 58)] = kInf;
  p[at(i1 - 1 + 1 * ld)] = kInf;
  base[at(i1 - 2)] = kNaN;
  avx2_fma::PairTerms t{p.data(), pc.data(), q.data(), qc.data(), ld, cols};
  expect_pairs(t, i0, i1, n, "non-finite");
  t.base = base.data();
  t.scale = -2.5;
  expect_pairs(t, i0, i1, n, "non-finite with base");
  std::vector<double> got(at(n));
  avx2_fma::pair_sums(t, i0, i1, got.data());
  int nans = 0, infs = 0;
  for (Index i = i0; i < i1; ++i) {
    nans += std::isnan(got[at(i)]) ? 1 : 0;
    infs += std::isinf(got[at(i)]) ? 1 : 0;
  }
  EXPECT_EQ(nans, 3);  // rows i0 + 5, i0 + 40 and i1 - 2
  EXPECT_EQ(infs, 3);  // rows i0 + 50, i0 + 58 and i1 - 1
}

#endif  // ZARNET_TEST_AVX2

}  // namespace
}  // namespace zarnet::kernels::gemm
