// row_block_cross against the plain loop of its contract: every entry summed
// in row order from +0.0, on the two-lane and the four-lane path.
#include <gtest/gtest.h>

#include <vector>

#include "kernels/cross.h"
#include "kernels/simd.h"
#include "reference.h"

using namespace zarnet::kernels;
using namespace zarnet::kernels::testing;

namespace {

// Plain reference: for each Y column c and each X column j, sums x[i*rs + j] * y[c*ldy + i] over
// the rows in order, starting from +0.0. The result goes to out[c*ldo + j]; entries of out past
// column w are never written.
void reference_cross(const double* x, std::ptrdiff_t rs, std::size_t n, std::size_t w, const double* y,
                     std::size_t ldy, std::size_t q, double* out, std::size_t ldo) {
  for (std::size_t c = 0; c < q; ++c)
    for (std::size_t j = 0; j < w; ++j) {
      double acc = 0.0;
      for (std::size_t i = 0; i < n; ++i) acc += x[static_cast<std::ptrdiff_t>(i) * rs + static_cast<std::ptrdiff_t>(j)] * y[c * ldy + i];
      out[c * ldo + j] = acc;
    }
}

TEST(RowBlockCross, EqualsTheRowOrderLoopBitForBit) {
  struct Shape {
    std::size_t n, w, q;
  };
  // Row counts around the 64-row blocks, widths around the 4- and 8-column
  // tiles, Y widths around the blocks of five.
  const Shape shapes[] = {{1, 1, 1},   {3, 5, 2},    {64, 8, 5},   {65, 9, 6},  {130, 32, 11},
                          {200, 31, 4}, {127, 16, 10}, {7, 3, 13}, {129, 12, 1}};
  for (const Shape& s : shapes) {
    // Every stride is padded past its width, so the kernel must honour rs, ldy and ldo. Both
    // buffers start at -1.0 and the whole buffer is compared, so any write into a padding slot
    // shows up as a difference.
    const std::size_t rs = s.w + 3, ldy = s.n + 2, ldo = s.w + 1;
    const std::vector<double> x = values(s.n * rs, 11 + static_cast<unsigned>(s.n));
    const std::vector<double> y = values(s.q * ldy, 12 + static_cast<unsigned>(s.w));
    std::vector<double> want(s.q * ldo, -1.0);
    reference_cross(x.data(), static_cast<std::ptrdiff_t>(rs), s.n, s.w, y.data(), ldy, s.q, want.data(), ldo);
    for (bool wide : {false, true}) {
      // The four-lane path runs only where wide vectors are available; the two-lane path always
      // runs.
      if (wide && !wide_vectors_available()) continue;
      std::vector<double> got(s.q * ldo, -1.0);
      row_block_cross(x.data(), static_cast<std::ptrdiff_t>(rs), s.n, s.w, y.data(), ldy, s.q, got.data(), ldo, wide);
      // first_difference gives -1 when every entry matches bit for bit.
      EXPECT_EQ(first_difference(got.data(), want.data(), got.size()), -1)
          << "n " << s.n << " w " << s.w << " q " << s.q << " wide " << wide;
    }
  }
}

TEST(RowBlockCross, NoRowsGiveZerosAndNonFiniteValuesPropagate) {
  std::vector<double> out(2 * 5, 7.0);
  // With no rows and null inputs, every output entry becomes +0.0 and the 7.0 fill is gone.
  // same_bits rejects -0.0 here.
  row_block_cross(nullptr, 5, 0, 5, nullptr, 0, 2, out.data(), 5, wide_vectors_available());
  for (double v : out) EXPECT_TRUE(same_bits(v, 0.0));

  std::vector<double> x = values(10 * 8, 3);
  // A NaN at row 3, column 2 and an infinity at row 4, column 5 of the 10 x 8 X. Their output
  // columns must turn NaN and infinite, and every entry must still match the reference bit for
  // bit.
  x[3 * 8 + 2] = kNaN;
  x[4 * 8 + 5] = kInf;
  const std::vector<double> y = values(10, 4);
  std::vector<double> want(8), got(8);
  reference_cross(x.data(), 8, 10, 8, y.data(), 10, 1, want.data(), 8);
  row_block_cross(x.data(), 8, 10, 8, y.data(), 10, 1, got.data(), 8, wide_vectors_available());
  EXPECT_TRUE(std::isnan(got[2]));
  EXPECT_TRUE(std::isinf(got[5]));
  EXPECT_EQ(first_difference(got.data(), want.data(), 8), -1);
}

}  // namespace
