// t_mul_rows and panel_t_mul against the plain loops of their contracts:
// every column summed in row order (panel_t_mul: from +0.0, in fixed row
// blocks added in block order), on the two-lane and the four-lane path.
#include <gtest/gtest.h>

#include <vector>

#include "kernels/simd.h"
#include "kernels/t_mul.h"
#include "mat.h"
#include "reference.h"

using namespace zarnet;
using namespace zarnet::kernels;
using namespace zarnet::kernels::testing;

namespace {

// The rows of x have stride p + 2, so each row carries two columns the kernel must not read into
// the result.
TEST(TMulRows, AddsEachRowInRowOrderToTheGivenTotals) {
  struct Case {
    std::size_t n, p, r0, r1, c0, c1;
  };
  // Row ranges around the eight-row steps, column ranges around the
  // four-column vectors, a start and an end inside the matrix.
  const Case cases[] = {{1, 3, 0, 1, 0, 3},      {8, 8, 0, 8, 0, 8},       {23, 17, 0, 23, 0, 17},
                        {40, 37, 5, 38, 3, 30},  {9, 2100, 1, 9, 0, 2100}, {100, 13, 17, 17, 0, 13},
                        {64, 20, 63, 64, 19, 20}};
  for (const Case& c : cases) {
    const std::size_t rs = c.p + 2;
    const std::vector<double> x = values(c.n * rs, 21 + static_cast<unsigned>(c.p));
    const std::vector<double> v = values(c.n, 22 + static_cast<unsigned>(c.n));
    const std::vector<double> start = values(c.c1 - c.c0, 23);
    std::vector<double> want = start;
    // Expected values start from the given totals and add one row at a time in row order. A case
    // with r0 == r1 (17..17) must leave the start values unchanged.
    for (std::size_t r = c.r0; r < c.r1; ++r)
      for (std::size_t j = c.c0; j < c.c1; ++j) want[j - c.c0] += x[r * rs + j] * v[r];
    std::vector<double> got = start;
    // This is a row-major view: row stride rs, column stride 1.
    const MatView xv{x.data(), c.n, c.p, static_cast<std::ptrdiff_t>(rs), 1};
    t_mul_rows(xv, v.data(), c.r0, c.r1, c.c0, c.c1, got.data());
    // A return of -1 means no entry differs in its bits.
    EXPECT_EQ(first_difference(got.data(), want.data(), got.size()), -1)
        << "n " << c.n << " p " << c.p << " rows " << c.r0 << ".." << c.r1 << " cols " << c.c0 << ".." << c.c1;
  }
}

TEST(PanelTMul, EqualsTheRowOrderLoopInFixedRowBlocks) {
  for (std::size_t n : {1, 7, 8, 9, 61, 200}) {
    for (std::size_t w : {1, 3, 4, 8, 13, 32}) {
      const std::size_t rs = 32;
      const std::vector<double> x = values(n * rs, 31 + static_cast<unsigned>(n * w));
      const std::vector<double> v = values(n, 32 + static_cast<unsigned>(n));
      for (bool row_blocks : {false, true}) {
        std::vector<double> want(w);
        // With eight blocks, block k covers rows [k n / 8, (k + 1) n / 8). For n = 61 the block
        // starts are 0, 7, 15, 22, 30, 38, 45, 53. For n = 7, block 0 is empty and its sum stays
        // +0.0.
        const std::size_t nb = row_blocks ? 8 : 1;
        for (std::size_t c = 0; c < w; ++c) {
          double total = 0.0;
          for (std::size_t k = 0; k < nb; ++k) {
            double acc = 0.0;
            for (std::size_t i = k * n / nb; i < (k + 1) * n / nb; ++i) acc += x[i * rs + c] * v[i];
            // Each block is summed from +0.0 on its own, and the block sums are then added in
            // block order.
            total = k == 0 ? acc : acc + total;
          }
          want[c] = total;
        }
        for (bool wide : {false, true}) {
          // The four-lane path runs only where wide vectors are available; the two-lane path
          // always runs.
          if (wide && !wide_vectors_available()) continue;
          // The output is filled with -1 so that any column left unwritten shows up as a
          // difference.
          std::vector<double> got(w, -1.0);
          panel_t_mul(x.data(), static_cast<std::ptrdiff_t>(rs), n, w, v.data(), row_blocks, wide, got.data());
          EXPECT_EQ(first_difference(got.data(), want.data(), w), -1)
              << "n " << n << " w " << w << " row_blocks " << row_blocks << " wide " << wide;
        }
      }
    }
  }
}

}  // namespace
