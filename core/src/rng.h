// Seeds and random streams.
//
// Every random draw of the core comes from one 64-bit seed per public call:
// the seed keys a ChaCha8 generator (the root generator); parallel steps draw
// one child seed per unit from it before they start, and unit i builds its
// own generator from child seed i. Results therefore depend on the seed only,
// never on thread counts or memory budgets.
//
// The generator
//   ChaCha with 8 rounds used as a random number generator. Block input
//   words: the four ChaCha constants, the 8 key words, a 64-bit block counter
//   (low word, high word) starting at 0, a 64-bit stream number fixed at 0
//   (low, high). Output: the keystream as little-endian 32-bit words, in
//   order; an internal buffer holds 4 consecutive blocks (64 words) and is
//   refilled when exhausted.
//
// Key from a seed (PCG32 expansion)
//   state = seed; for j = 1..8: state = state * 6364136223846793005
//   + 11634580027462260723 (mod 2^64); key word j = rotr32(
//   (uint32)(((state >> 18) ^ state) >> 27), state >> 59).
//
// Draw primitives (every seeded result of the library depends on these
// exact rules; they must never change)
//   next_u32:       the next output word.
//   next_u64:       two consecutive output words, the first as the low half.
//   index_below(B): an unbiased integer in [0, B), B >= 1, by Lemire's
//                   widening multiply with rejection. For B < 2^32: x = a
//                   32-bit word, m = x * B (64-bit), l = low 32 bits of m;
//                   if l < B, let t = (2^32 - B) mod B and, while l < t, draw
//                   a new word and recompute m and l; the result is
//                   m >> 32. For B >= 2^32 the same with 64-bit draws and a
//                   128-bit product (t = (2^64 - B) mod B, result = high 64
//                   bits).
//   shuffle:        forward Fisher-Yates: for i = 1, ..., n - 1, swap item i
//                   with item index_below(i + 1). Lists of 0 or 1 items are
//                   left unchanged and cost no draw.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base.h"
#include "error.h"

namespace zarnet::rng {

// One ChaCha block: `out` = the 16 state words after `rounds` rounds (must be
// even) added word-wise to `input`. Exposed so it can be checked against
// published test vectors; the generator uses rounds = 8.
void chacha_block(const std::array<std::uint32_t, 16>& input, std::array<std::uint32_t, 16>& out, int rounds);

// The 32-byte key (as 8 little-endian words) that a seed expands to.
std::array<std::uint32_t, 8> key_from_seed(std::uint64_t seed);

// ChaCha8 random stream (block counter from 0, stream 0). A value type: copy
// it to fork an identical stream. Owned by one thread at a time.
class ChaCha8Rng {
 public:
  // Keyed by the PCG32 expansion of `seed`.
  explicit ChaCha8Rng(std::uint64_t seed);
  // Keyed by 8 key words directly.
  explicit ChaCha8Rng(const std::array<std::uint32_t, 8>& key);

  std::uint32_t next_u32();
  std::uint64_t next_u64();

  // Number of output words consumed so far (for tests and diagnostics).
  std::uint64_t words_used() const noexcept { return words_used_; }

  bool operator==(const ChaCha8Rng& o) const = default;

 private:
  void refill();

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;  // the block counter of the next refill
  std::array<std::uint32_t, 64> buf_{};
  std::size_t pos_ = 64;  // 64 = buffer exhausted
  std::uint64_t words_used_ = 0;
};

// The generator type every randomised operation draws from.
using Rng = ChaCha8Rng;

// A resolved seed and the root generator keyed from it.
struct ResolvedSeed {
  std::uint64_t seed;
  Rng rng;
};

// The given seed, or 8 bytes of operating-system entropy (getrandom(2)) read
// as a little-endian u64. Fails only without entropy: Internal
// "OS entropy unavailable: {}" with the OS's description of the failure.
Result<ResolvedSeed> resolve_seed(std::optional<std::uint64_t> seed);

// n successive 64-bit draws of `g`, in order (advances g by 2n words).
std::vector<std::uint64_t> child_seeds(Rng& g, std::size_t n);

// The generator keyed from one child seed (the same keying as the root).
inline Rng child_rng(std::uint64_t seed) { return Rng(seed); }

// Uniform integer in [0, bound); see the header comment for the exact method.
// bound = 0 is a broken invariant of the caller (a panic).
std::uint64_t index_below(Rng& g, std::uint64_t bound);

// Forward Fisher-Yates shuffle in place (see the header comment).
template <class T>
void shuffle(std::span<T> items, Rng& g) {
  const std::size_t n = items.size();
  for (std::size_t i = 1; i < n; ++i) {
    const auto k = static_cast<std::size_t>(index_below(g, static_cast<std::uint64_t>(i) + 1));
    if (k != i) std::swap(items[i], items[k]);
  }
}
template <class T>
void shuffle(std::vector<T>& items, Rng& g) {
  shuffle(std::span<T>(items), g);
}

// 0, 1, ..., n - 1 shuffled in full by `g` (no draw for n <= 1).
std::vector<std::size_t> permutation(std::size_t n, Rng& g);

namespace detail {
// The entropy source behind resolve_seed, injectable for tests: `read` fills
// up to `len` bytes at `buf` and returns the count, or -1 with errno set
// (as getrandom(2) does). EINTR and short reads are retried until 8 bytes
// are filled; a read of 0 bytes or any other error fails.
using EntropyRead = std::function<long(unsigned char* buf, std::size_t len)>;
Result<std::uint64_t> entropy_u64(const EntropyRead& read);
// getrandom(2) with flags 0.
long os_getrandom(unsigned char* buf, std::size_t len);
}  // namespace detail

}  // namespace zarnet::rng
