#include "kernels/cross.h"

#include <algorithm>

#include "kernels/simd.h"

namespace zarnet::kernels {

// The product with four lanes per vector, taken where wide_vectors_available().
// Every lane does the arithmetic of its own column with separate multiplies
// and adds in the same order as the two-lane tiles below, so the bits are
// those of the baseline kernel.
#ifdef ZARNET_WIDE
ZARNET_WIDE_BEGIN
namespace wide {

template <int CB>
inline __attribute__((always_inline)) void cross_tile(const double* x, std::ptrdiff_t rs, std::size_t i0,
                                                      std::size_t i1, const double* const* yc, double* const* oc,
                                                      std::size_t j, bool first) {
  V4 acc[CB][2];
#pragma GCC unroll 8
  for (int c = 0; c < CB; ++c) {
    if (first) {
      acc[c][0] = V4{0.0, 0.0, 0.0, 0.0};
      acc[c][1] = V4{0.0, 0.0, 0.0, 0.0};
    } else {
      __builtin_memcpy(&acc[c][0], oc[c] + j, sizeof(V4));
      __builtin_memcpy(&acc[c][1], oc[c] + j + 4, sizeof(V4));
    }
  }
  for (std::size_t i = i0; i < i1; ++i) {
    const double* xi = x + static_cast<std::ptrdiff_t>(i) * rs + j;
    V4 x0, x1;
    __builtin_memcpy(&x0, xi, sizeof(V4));
    __builtin_memcpy(&x1, xi + 4, sizeof(V4));
#pragma GCC unroll 8
    for (int c = 0; c < CB; ++c) {
      const double yv = yc[c][i];
      const V4 yb = V4{yv, yv, yv, yv};
      acc[c][0] += x0 * yb;
      acc[c][1] += x1 * yb;
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < CB; ++c) {
    __builtin_memcpy(oc[c] + j, &acc[c][0], sizeof(V4));
    __builtin_memcpy(oc[c] + j + 4, &acc[c][1], sizeof(V4));
  }
}

// Columns [0, w8) of the block in tiles of eight; the caller does the rest.
void row_block_cross8(const double* x, std::ptrdiff_t rs, std::size_t i0, std::size_t i1, std::size_t w8,
                      const double* const* yc, double* const* oc, std::size_t nc, bool first) {
  for (std::size_t j = 0; j < w8; j += 8) {
    switch (nc) {
      case 1: cross_tile<1>(x, rs, i0, i1, yc, oc, j, first); break;
      case 2: cross_tile<2>(x, rs, i0, i1, yc, oc, j, first); break;
      case 3: cross_tile<3>(x, rs, i0, i1, yc, oc, j, first); break;
      case 4: cross_tile<4>(x, rs, i0, i1, yc, oc, j, first); break;
      default: cross_tile<5>(x, rs, i0, i1, yc, oc, j, first); break;
    }
  }
}

}  // namespace wide
ZARNET_WIDE_END
#endif

namespace {

// Rows per block of the running sums. Four columns of X by up to five of Y
// stay in registers.
constexpr std::size_t kCrossRows = 64;

template <int CB>
void cross_tile(const double* x, std::ptrdiff_t rs, std::size_t i0, std::size_t i1, const double* const* yc,
                double* const* oc, std::size_t j, bool first) {
  // Fully unrolled, so the accumulators live in registers.
  V2 acc[CB][2];
#pragma GCC unroll 8
  for (int c = 0; c < CB; ++c) {
    acc[c][0] = first ? splat2(0.0) : load2(oc[c] + j);
    acc[c][1] = first ? splat2(0.0) : load2(oc[c] + j + 2);
  }
  for (std::size_t i = i0; i < i1; ++i) {
    const double* xi = x + static_cast<std::ptrdiff_t>(i) * rs + j;
    const V2 x0 = load2(xi), x1 = load2(xi + 2);
#pragma GCC unroll 8
    for (int c = 0; c < CB; ++c) {
      const V2 yv = splat2(yc[c][i]);
      acc[c][0] += x0 * yv;
      acc[c][1] += x1 * yv;
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < CB; ++c) {
    store2(oc[c] + j, acc[c][0]);
    store2(oc[c] + j + 2, acc[c][1]);
  }
}

}  // namespace

void row_block_cross(const double* x, std::ptrdiff_t rs, std::size_t n, std::size_t w, const double* y,
                     std::size_t ldy, std::size_t q, double* out, std::size_t ldo, bool wide) {
  if (n == 0) {
    for (std::size_t c = 0; c < q; ++c) std::fill(out + c * ldo, out + c * ldo + w, 0.0);
    return;
  }
  const std::size_t w4 = w / 4 * 4;
  // Balanced blocks of at most five columns of Y.
  const std::size_t n_cb = (q + 4) / 5;
  // Block cb: its columns [c0, c1) and pointers to them in Y and in out.
  struct ColBlock {
    std::size_t c0, c1;
    const double* yc[5];
    double* oc[5];
  };
  const auto col_block = [&](std::size_t cb) {
    ColBlock b;
    b.c0 = cb * q / n_cb;
    b.c1 = (cb + 1) * q / n_cb;
    for (std::size_t c = b.c0; c < b.c1; ++c) {
      b.yc[c - b.c0] = y + c * ldy;
      b.oc[c - b.c0] = out + c * ldo;
    }
    return b;
  };
  for (std::size_t i0 = 0; i0 < n; i0 += kCrossRows) {
    const std::size_t i1 = std::min(n, i0 + kCrossRows);
    const bool first = i0 == 0;
#ifdef ZARNET_WIDE
    const std::size_t w8 = wide ? w / 8 * 8 : 0;
    if (w8 > 0) {
      for (std::size_t cb = 0; cb < n_cb; ++cb) {
        const ColBlock b = col_block(cb);
        wide::row_block_cross8(x, rs, i0, i1, w8, b.yc, b.oc, b.c1 - b.c0, first);
      }
    }
#else
    (void)wide;
    const std::size_t w8 = 0;
#endif
    for (std::size_t j = w8; j < w; j += 4) {
      for (std::size_t cb = 0; cb < n_cb; ++cb) {
        const ColBlock b = col_block(cb);
        if (j < w4) {
          switch (b.c1 - b.c0) {
            case 1: cross_tile<1>(x, rs, i0, i1, b.yc, b.oc, j, first); break;
            case 2: cross_tile<2>(x, rs, i0, i1, b.yc, b.oc, j, first); break;
            case 3: cross_tile<3>(x, rs, i0, i1, b.yc, b.oc, j, first); break;
            case 4: cross_tile<4>(x, rs, i0, i1, b.yc, b.oc, j, first); break;
            default: cross_tile<5>(x, rs, i0, i1, b.yc, b.oc, j, first); break;
          }
          continue;
        }
        for (std::size_t jj = j; jj < w; ++jj) {
          for (std::size_t c = 0; c < b.c1 - b.c0; ++c) {
            double acc = first ? 0.0 : b.oc[c][jj];
            for (std::size_t i = i0; i < i1; ++i)
              acc += x[static_cast<std::ptrdiff_t>(i) * rs + static_cast<std::ptrdiff_t>(jj)] * b.yc[c][i];
            b.oc[c][jj] = acc;
          }
        }
      }
    }
  }
}

}  // namespace zarnet::kernels
