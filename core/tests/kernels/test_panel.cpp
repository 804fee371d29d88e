// copy_panel against direct indexing for every layout, with and without a row
// list; the panel width rule.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "kernels/panel.h"
#include "mat.h"
#include "reference.h"

using namespace zarnet;
using namespace zarnet::kernels;
using namespace zarnet::kernels::testing;

namespace {

// The first two views hold the same matrix, since rm is built as the transpose of cm. The third
// has row stride 3 and column stride 3n, so its largest index is 3*36 + 3*37*44 = 4992, inside
// big's 9990 entries. The buffer is filled with -7 so that a write past the panel can be detected.
TEST(CopyPanel, EveryLayoutAndRowListCopiesTheEntriesExactly) {
  const std::size_t n = 37, p = 45;
  const std::vector<double> cm = values(n * p, 81);  // column-major
  std::vector<double> rm(n * p);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < p; ++j) rm[i * p + j] = cm[j * n + i];
  const std::vector<double> big = values(3 * n * 2 * p, 82);
  const MatView layouts[] = {
      MatView{cm.data(), n, p, 1, static_cast<std::ptrdiff_t>(n)},
      MatView{rm.data(), n, p, static_cast<std::ptrdiff_t>(p), 1},
      MatView{big.data(), n, p, 3, static_cast<std::ptrdiff_t>(3 * n)},  // strided both ways
  };
  // The list is out of order, repeats row 5 and includes the first and last rows (0 and 36).
  // Output row i must take matrix row rows[i].
  const std::vector<std::size_t> rows = {36, 0, 5, 5, 17, 2, 30, 8, 9, 1};
  for (const MatView& x : layouts) {
    for (bool with_rows : {false, true}) {
      std::optional<linalg::RowIdx> ri;
      if (with_rows) ri = linalg::RowIdx(rows);
      const std::size_t used = with_rows ? rows.size() : n;
      // With j0 = 13 and pw = 32, the panel reaches column 44, which is p - 1, the last column.
      for (std::size_t j0 : {0, 13}) {
        for (std::size_t pw : {1, 8, 19, 32}) {
          const std::size_t width = 32;
          std::vector<double> buf(used * width, -7.0);
          copy_panel(x, ri, j0, pw, buf.data(), width);
          for (std::size_t i = 0; i < used; ++i) {
            const std::size_t r = with_rows ? rows[i] : i;
            for (std::size_t c = 0; c < width; ++c) {
              // The expected value comes from plain strided indexing of the view, checked bit for
              // bit.
              const double want = c < pw ? x.data[static_cast<std::ptrdiff_t>(r) * x.row_stride +
                                                   static_cast<std::ptrdiff_t>(j0 + c) * x.col_stride]
                                         : -7.0;  // beyond the panel the buffer is untouched
              ASSERT_TRUE(same_bits(buf[i * width + c], want)) << "row " << i << " column " << c;
            }
          }
        }
      }
    }
  }
}

TEST(PanelWidth, EightToThirtyTwoColumnsWithinAbout128KiB) {
  struct Case {
    std::size_t n, width;
  };
  // These pairs match n * width * 8 bytes staying within 131072. For example, 512 * 32 * 8 =
  // 131072 exactly, while 513 * 32 * 8 exceeds it and drops the width to 24. Likewise 682/683 step
  // down to 16 and 1024/1025 to 8, and no n goes below 8.
  const Case cases[] = {{0, 32}, {1, 32}, {512, 32}, {513, 24}, {682, 24}, {683, 16}, {1024, 16}, {1025, 8},
                        {100000, 8}};
  for (const Case& c : cases) EXPECT_EQ(panel_width(c.n), c.width) << "n " << c.n;
}

}  // namespace
