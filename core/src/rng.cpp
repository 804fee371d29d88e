/*
 * A seeded random generator and the draws built on it. A 64-bit seed is expanded into eight key
 * words by a multiply-add sequence, and each refill runs the 8-round ChaCha block on four
 * consecutive counters to buffer 64 words that next_u32 and next_u64 hand out in order.
 * index_below, permutation and child_seeds draw only through an Rng, so their results follow from
 * its state. resolve_seed takes a given seed as is, or else 8 bytes from the OS random source, and
 * returns that seed along with a generator built from it.
 */
#include "rng.h"

#include <sys/random.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base.h"

namespace zarnet::rng {

namespace {

constexpr std::uint32_t rotl32(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
constexpr std::uint32_t rotr32(std::uint32_t x, unsigned r) {
  // Masking and the r == 0 branch keep both shifts below 32, because shifting a 32-bit value by 32
  // is undefined. The rotation counts passed in come from state >> 59, which is 0..31.
  r &= 31u;
  return r == 0 ? x : (x >> r) | (x << (32 - r));
}

// Four add, xor and rotate steps mix the four chosen words; all arithmetic wraps mod 2^32.
inline void quarter(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = rotl32(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = rotl32(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = rotl32(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = rotl32(s[b] ^ s[c], 7);
}

// "expand 32-byte k"
constexpr std::uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

}  // namespace

void chacha_block(const std::array<std::uint32_t, 16>& input, std::array<std::uint32_t, 16>& out, int rounds) {
  // Each loop pass performs two rounds, so an odd count could not be honoured.
  ZARNET_ASSERT(rounds >= 0 && rounds % 2 == 0, "chacha_block: the round count must be even");
  std::array<std::uint32_t, 16> s = input;
  for (int r = 0; r < rounds; r += 2) {
    // Column round, then diagonal round.
    quarter(s, 0, 4, 8, 12);
    quarter(s, 1, 5, 9, 13);
    quarter(s, 2, 6, 10, 14);
    quarter(s, 3, 7, 11, 15);
    quarter(s, 0, 5, 10, 15);
    quarter(s, 1, 6, 11, 12);
    quarter(s, 2, 7, 8, 13);
    quarter(s, 3, 4, 9, 14);
  }
  // Adding the input back word by word, mod 2^32, makes the block output depend on the key and the
  // counter rather than just being a permutation of the input.
  for (int i = 0; i < 16; ++i) out[i] = s[i] + input[i];
}

std::array<std::uint32_t, 8> key_from_seed(std::uint64_t seed) {
  constexpr std::uint64_t kMul = 6364136223846793005ULL;
  constexpr std::uint64_t kInc = 11634580027462260723ULL;
  std::array<std::uint32_t, 8> key{};
  std::uint64_t state = seed;
  for (auto& word : key) {
    state = state * kMul + kInc;  // unsigned: wraps mod 2^64
    // The top 5 bits of the state choose the rotation of a 32-bit word taken from its upper bits.
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    word = rotr32(xorshifted, static_cast<unsigned>(state >> 59));
  }
  return key;
}

ChaCha8Rng::ChaCha8Rng(std::uint64_t seed) : ChaCha8Rng(key_from_seed(seed)) {}

ChaCha8Rng::ChaCha8Rng(const std::array<std::uint32_t, 8>& key) : key_(key) {}

void ChaCha8Rng::refill() {
  std::array<std::uint32_t, 16> input{};
  for (int i = 0; i < 4; ++i) input[i] = kSigma[i];
  // Words 0..3 hold the constant, 4..11 the key, and 12..13 the 64-bit counter, low half first.
  for (int i = 0; i < 8; ++i) input[4 + i] = key_[i];
  // Words 14 and 15: stream number 0.
  std::array<std::uint32_t, 16> block{};
  // Four counters per refill fill the 64 buffered words, and counter_ advances by 4 so no block is
  // ever repeated.
  for (std::size_t b = 0; b < 4; ++b) {
    const std::uint64_t ctr = counter_ + b;
    input[12] = static_cast<std::uint32_t>(ctr);
    input[13] = static_cast<std::uint32_t>(ctr >> 32);
    chacha_block(input, block, 8);
    for (std::size_t i = 0; i < 16; ++i) buf_[16 * b + i] = block[i];
  }
  counter_ += 4;
  pos_ = 0;
}

std::uint32_t ChaCha8Rng::next_u32() {
  if (pos_ >= buf_.size()) refill();
  // words_used_ counts every word handed out, including the two that make each next_u64.
  ++words_used_;
  return buf_[pos_++];
}

std::uint64_t ChaCha8Rng::next_u64() {
  // Two consecutive words are combined with the first as the low half.
  const std::uint64_t lo = next_u32();
  const std::uint64_t hi = next_u32();
  return lo | (hi << 32);
}

std::uint64_t index_below(Rng& g, std::uint64_t bound) {
  ZARNET_ASSERT(bound >= 1, "index_below: the bound must be at least 1");
  if (bound <= 0xFFFFFFFFULL) {
    const auto b = static_cast<std::uint32_t>(bound);
    std::uint64_t m = static_cast<std::uint64_t>(g.next_u32()) * b;
    auto l = static_cast<std::uint32_t>(m);
    // Only when the low half falls below bound can the draw be biased, so the remainder t is
    // computed just then.
    if (l < b) {
      // Example: for bound 3, t = (2^32 - 3) mod 3 = 1, so only a low half of 0 is redrawn.
      const std::uint32_t t = static_cast<std::uint32_t>(0u - b) % b;  // (2^32 - b) mod b
      while (l < t) {
        m = static_cast<std::uint64_t>(g.next_u32()) * b;
        l = static_cast<std::uint32_t>(m);
      }
    }
    // The high 32 bits of word times bound lie in [0, bound).
    return m >> 32;
  }
  // Bounds above 2^32 - 1 use the same rejection scheme with 64-bit draws and a 128-bit product.
  unsigned __int128 m = static_cast<unsigned __int128>(g.next_u64()) * bound;
  auto l = static_cast<std::uint64_t>(m);
  if (l < bound) {
    const std::uint64_t t = (0 - bound) % bound;  // (2^64 - bound) mod bound
    while (l < t) {
      m = static_cast<unsigned __int128>(g.next_u64()) * bound;
      l = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

std::vector<std::size_t> permutation(std::size_t n, Rng& g) {
  std::vector<std::size_t> idx(n);
  for (std::size_t i = 0; i < n; ++i) idx[i] = i;
  shuffle(idx, g);
  return idx;
}

std::vector<std::uint64_t> child_seeds(Rng& g, std::size_t n) {
  std::vector<std::uint64_t> seeds;
  seeds.reserve(n);
  // Each child seed is the parent's next 64 bits, so the seeds depend only on the parent's state
  // and n, and the parent advances by 2n words.
  for (std::size_t i = 0; i < n; ++i) seeds.push_back(g.next_u64());
  return seeds;
}

namespace detail {

long os_getrandom(unsigned char* buf, std::size_t len) { return static_cast<long>(::getrandom(buf, len, 0)); }

Result<std::uint64_t> entropy_u64(const EntropyRead& read) {
  unsigned char bytes[8] = {};
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // Clearing errno means the value read after a failed call comes from that call.
    errno = 0;
    const long got = read(bytes + filled, sizeof bytes - filled);
    if (got < 0) {
      const int err = errno;
      // A read interrupted by a signal is simply retried.
      if (err == EINTR) continue;
      return Err(ZarnetError::internal("OS entropy unavailable: " +
                                       std::error_code(err, std::generic_category()).message()));
    }
    if (got == 0) {
      // Retrying a source that yields nothing would spin forever.
      return Err(ZarnetError::internal("OS entropy unavailable: the random source returned no bytes"));
    }
    // A reader that reports more bytes than were asked for still moves filled no further than 8.
    filled += static_cast<std::size_t>(got) > sizeof bytes - filled ? sizeof bytes - filled
                                                                      : static_cast<std::size_t>(got);
  }
  std::uint64_t v = 0;
  // bytes[0] becomes the least significant byte.
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  return v;
}

}  // namespace detail

Result<ResolvedSeed> resolve_seed(std::optional<std::uint64_t> seed) {
  std::uint64_t s = 0;
  if (seed) {
    s = *seed;
  } else {
    ZARNET_TRY(s, detail::entropy_u64(&detail::os_getrandom));
  }
  // The resolved seed is returned together with the generator, so the seed that was used can be
  // reported alongside the results.
  return ResolvedSeed{s, Rng(s)};
}

}  // namespace zarnet::rng
