// Column-block width of the streaming passes over X: about 2 MiB of doubles
// per block, from the row count alone. Shared by the split_nb gate, the
// no-refit kernel, the PLS3 streamed split_nb and the cross-validation dual
// route, so their blocks agree.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarnet::stream {

// max(8, B) with B = floor(2^21 / (8 max(rows, 1))) rounded down to a multiple
// of 8 (B = 0 when 8 max(rows, 1) exceeds 2^21).
inline std::size_t stream_block_width(std::size_t rows) noexcept {
  const std::uint64_t r = rows == 0 ? 1 : static_cast<std::uint64_t>(rows);
  const std::uint64_t bytes_per_col = r >= (std::uint64_t{1} << 61) ? ~std::uint64_t{0} : 8 * r;
  const std::uint64_t b = ((std::uint64_t{1} << 21) / bytes_per_col) / 8 * 8;
  return static_cast<std::size_t>(b < 8 ? 8 : b);
}

}  // namespace zarnet::stream
