// Small shared building blocks of the core: the panic exception for broken
// internal invariants, saturating unsigned arithmetic and the NaN-safe
// conversions that batch-size estimates rely on.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <span>
#include <string>
#include <utility>

namespace zarnet {

// A broken internal invariant. Never used for validation of caller input:
// validated public input never reaches one. The binding layer's guard turns
// it into an "internal" error; nothing else catches it.
class Panic : public std::exception {
 public:
  explicit Panic(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  const std::string& message() const noexcept { return msg_; }

 private:
  std::string msg_;
};

[[noreturn]] inline void panic(std::string msg) { throw Panic(std::move(msg)); }

}  // namespace zarnet

// Checked in every build type (unlike assert / eigen_assert).
#define ZARNET_ASSERT(cond, msg)                  \
  do {                                            \
    if (!(cond)) ::zarnet::panic(std::string(msg)); \
  } while (0)

namespace zarnet {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

inline constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}

inline constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

inline constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept {
  return a > b ? a - b : 0;
}

// x rounded up to a multiple of 8, saturating at 2^64 - 1.
inline constexpr std::uint64_t pad8(std::uint64_t x) noexcept {
  return x > kU64Max - 7 ? kU64Max : (x + 7) / 8 * 8;
}

// double -> unsigned as a saturating cast: NaN and negatives give 0, values at
// or above 2^64 give 2^64 - 1, others truncate toward zero.
inline std::uint64_t sat_u64(double x) noexcept {
  if (!(x > 0.0)) return 0;  // also NaN
  if (x >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(x);
}

}  // namespace zarnet
