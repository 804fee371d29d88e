#include "kernels/panel.h"

#include <algorithm>
#include <type_traits>

namespace zarnet::kernels {

std::size_t panel_width(std::size_t n) {
  constexpr std::size_t kPanelBytes = 128 * 1024;
  const std::size_t row_bytes = 8 * std::max<std::size_t>(n, 1);
  return std::clamp<std::size_t>(kPanelBytes / row_bytes / 8 * 8, 8, 32);
}

void copy_panel(const MatView& x, std::optional<RowIdx> rows, std::size_t j0, std::size_t pw, double* buf,
                std::size_t width) {
  ZARNET_ASSERT(pw <= width && width <= kMaxPanelWidth && j0 + pw <= x.cols, "copy_panel: bad panel bounds");
  const std::size_t n = rows ? rows->size() : x.rows;
  const std::ptrdiff_t rs = x.row_stride, cs = x.col_stride;
  auto row_start = [&](std::size_t i) {
    const std::size_t r = rows ? (*rows)[i] : i;
    return x.data + static_cast<std::ptrdiff_t>(r) * rs + static_cast<std::ptrdiff_t>(j0) * cs;
  };
  if (cs == 1) {
    // A run of a row is at most 32 doubles: copies of a fixed size inline
    // as a few vector moves, where a library call per run would cost more
    // than the run itself.
    auto runs = [&](auto fixed) {
      constexpr std::size_t w = decltype(fixed)::value;
      // Rows of a tall X are far apart: ask for each run well before it is
      // copied.
      constexpr std::size_t ahead = 16;
      std::size_t i = 0;
      for (; i + ahead < n; ++i) {
        __builtin_prefetch(row_start(i + ahead));
        __builtin_prefetch(row_start(i + ahead) + w - 1);
        __builtin_memcpy(buf + i * width, row_start(i), w * sizeof(double));
      }
      for (; i < n; ++i) __builtin_memcpy(buf + i * width, row_start(i), w * sizeof(double));
    };
    switch (pw) {
      case 8: runs(std::integral_constant<std::size_t, 8>{}); return;
      case 16: runs(std::integral_constant<std::size_t, 16>{}); return;
      case 24: runs(std::integral_constant<std::size_t, 24>{}); return;
      case 32: runs(std::integral_constant<std::size_t, 32>{}); return;
      default: break;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double* src = row_start(i);
      double* dst = buf + i * width;
      for (std::size_t c = 0; c < pw; ++c) dst[c] = src[c];
    }
    return;
  }
  if (rows) {
    for (std::size_t i = 0; i < n; ++i) {
      const double* src = row_start(i);
      double* dst = buf + i * width;
      for (std::size_t c = 0; c < pw; ++c) dst[c] = src[static_cast<std::ptrdiff_t>(c) * cs];
    }
    return;
  }
  // A blocked transpose: eight rows at a time, a short run of each column is
  // read and spread over eight rows of the buffer.
  const double* col[kMaxPanelWidth];
  for (std::size_t c = 0; c < pw; ++c) col[c] = x.data + static_cast<std::ptrdiff_t>(j0 + c) * cs;
  std::size_t i0 = 0;
  if (rs == 1) {
    for (; i0 + 8 <= n; i0 += 8) {
      double* dst = buf + i0 * width;
      for (std::size_t c = 0; c < pw; ++c) {
        const double* src = col[c] + i0;
#pragma GCC unroll 8
        for (std::size_t t = 0; t < 8; ++t) dst[t * width + c] = src[t];
      }
    }
  } else {
    for (; i0 + 8 <= n; i0 += 8) {
      double* dst = buf + i0 * width;
      for (std::size_t c = 0; c < pw; ++c) {
        const double* src = col[c] + static_cast<std::ptrdiff_t>(i0) * rs;
#pragma GCC unroll 8
        for (std::size_t t = 0; t < 8; ++t) dst[t * width + c] = src[static_cast<std::ptrdiff_t>(t) * rs];
      }
    }
  }
  for (; i0 < n; ++i0)
    for (std::size_t c = 0; c < pw; ++c) buf[i0 * width + c] = col[c][static_cast<std::ptrdiff_t>(i0) * rs];
}

}  // namespace zarnet::kernels
