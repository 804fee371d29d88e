#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "rng.h"

namespace rng = zarnet::rng;
using rng::ChaCha8Rng;

namespace {

std::string hex_le(const std::array<std::uint32_t, 16>& words) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint32_t w : words) {
    for (int b = 0; b < 4; ++b) {
      const unsigned byte = (w >> (8 * b)) & 0xffu;
      s += digits[byte >> 4];
      s += digits[byte & 15];
    }
  }
  return s;
}

constexpr std::array<std::uint32_t, 4> kSigma = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

}  // namespace

// RFC 8439 section 2.3.2: key 00 01 .. 1f, block counter 1, nonce
// 00 00 00 09 00 00 00 4a 00 00 00 00, 20 rounds.
TEST(ChaCha, BlockMatchesRfc8439Vector) {
  std::array<std::uint32_t, 16> in{};
  for (int i = 0; i < 4; ++i) in[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) {
    std::uint32_t w = 0;
    for (int b = 3; b >= 0; --b) w = (w << 8) | static_cast<std::uint32_t>(4 * i + b);
    in[4 + i] = w;
  }
  in[12] = 1;
  in[13] = 0x09000000u;
  in[14] = 0x4a000000u;
  in[15] = 0;
  std::array<std::uint32_t, 16> out{};
  rng::chacha_block(in, out, 20);
  EXPECT_EQ(hex_le(out),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
}

// The published 8-round keystream for an all-zero 256-bit key and zero IV,
// read through the generator: checks the block layout (counter and stream
// words) and the little-endian word order as well as the rounds.
TEST(ChaCha, GeneratorMatchesChaCha8ZeroKeyVector) {
  ChaCha8Rng g(std::array<std::uint32_t, 8>{});
  std::array<std::uint32_t, 16> first{};
  for (auto& w : first) w = g.next_u32();
  EXPECT_EQ(hex_le(first),
            "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
            "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42");

  // The buffer holds 4 blocks; words 64.. come from block counter 4, and the
  // high counter word and the stream words stay in their places.
  ChaCha8Rng h(std::array<std::uint32_t, 8>{});
  for (int i = 0; i < 64; ++i) h.next_u32();
  std::array<std::uint32_t, 16> in{};
  for (int i = 0; i < 4; ++i) in[i] = kSigma[i];
  in[12] = 4;
  std::array<std::uint32_t, 16> want{};
  rng::chacha_block(in, want, 8);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(h.next_u32(), want[i]) << i;
}

TEST(ChaCha, BlockRejectsOddRounds) {
  std::array<std::uint32_t, 16> in{}, out{};
  EXPECT_THROW(rng::chacha_block(in, out, 7), zarnet::Panic);
}

// The seeded streams are fixed forever: these values pin the PCG32 keying,
// the 64-bit draw, the uniform index and the shuffle (cross-checked against
// an independent implementation when they were recorded).
TEST(Rng, SeededStreamsArePinned) {
  EXPECT_EQ(rng::key_from_seed(0), (std::array<std::uint32_t, 8>{0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06,
                                                                  0xe3a3d0d0, 0x67e71733, 0x72ea9bf2, 0xfe7d8ad7}));
  EXPECT_EQ(rng::key_from_seed(42), (std::array<std::uint32_t, 8>{0x7ba18fa4, 0x0a3d3258, 0xcca1b8ea, 0xb8140169,
                                                                   0x75c88c2b, 0x54f7b418, 0xa16e448d, 0xf220dfe4}));
  ChaCha8Rng g(42);
  const std::vector<std::uint64_t> want64 = {12578764544318200737ULL, 17529487244874322312ULL,
                                             7886285670807131020ULL, 11572758976476374866ULL};
  for (auto w : want64) EXPECT_EQ(g.next_u64(), w);

  ChaCha8Rng p(42);
  EXPECT_EQ(rng::permutation(10, p), (std::vector<std::size_t>{3, 0, 7, 1, 5, 8, 2, 9, 4, 6}));

  ChaCha8Rng u(7);
  const std::vector<std::uint64_t> bounds = {1,          2,          3,          10,         1000,
                                             4294967295, 4294967296, 4294967297, 1ULL << 63, ~0ULL};
  const std::vector<std::uint64_t> want = {0,          0,          0,          1,
                                           270,        3024842936, 3121330102, 2582387807,
                                           3314551271235321619ULL, 1532177833826564250ULL};
  for (std::size_t i = 0; i < bounds.size(); ++i) EXPECT_EQ(rng::index_below(u, bounds[i]), want[i]) << bounds[i];
}

TEST(Rng, Next64IsTwoWordsLowFirstAcrossRefill) {
  ChaCha8Rng a(5), b(5);
  for (int i = 0; i < 63; ++i) a.next_u32(), b.next_u32();
  // The pair straddles the buffer boundary.
  const std::uint64_t lo = a.next_u32();
  const std::uint64_t hi = a.next_u32();
  EXPECT_EQ(b.next_u64(), lo | (hi << 32));
  EXPECT_EQ(b.words_used(), 65u);
}

TEST(Rng, IndexBelowStaysInRangeAndPanicsOnZero) {
  ChaCha8Rng g(11);
  for (std::uint64_t b : {1ULL, 2ULL, 3ULL, 7ULL, 1000003ULL, 4294967295ULL, 4294967296ULL, 12345678901234ULL, ~0ULL}) {
    for (int i = 0; i < 200; ++i) EXPECT_LT(rng::index_below(g, b), b);
  }
  EXPECT_THROW(rng::index_below(g, 0), zarnet::Panic);
  // Below 2^32 one 32-bit word per accepted draw, from 2^32 on two words.
  ChaCha8Rng w(3);
  rng::index_below(w, 10);
  EXPECT_EQ(w.words_used(), 1u);
  rng::index_below(w, 1ULL << 40);
  EXPECT_EQ(w.words_used(), 3u);
}

// An unbiased index and a correct forward Fisher-Yates give every order of
// three items the same frequency.
TEST(Rng, ShuffleIsUniformOverOrders) {
  ChaCha8Rng g(2024);
  std::map<std::vector<int>, int> counts;
  const int trials = 60000;
  for (int t = 0; t < trials; ++t) {
    std::vector<int> v = {0, 1, 2};
    rng::shuffle(v, g);
    ++counts[v];
  }
  ASSERT_EQ(counts.size(), 6u);
  for (const auto& [order, c] : counts) EXPECT_NEAR(c, trials / 6, 450);  // ~5 sigma
  // Index draws with a bound that is not a power of two: equal frequencies.
  std::array<int, 5> hits{};
  for (int t = 0; t < 50000; ++t) ++hits[rng::index_below(g, 5)];
  for (int h : hits) EXPECT_NEAR(h, 10000, 450);
}

// For B = 3/4 of the word range a bare multiply-high maps two words onto every
// third value (residue 0 would come up half of the time); the rejection step
// is what makes the residues equally likely. Checked on both word widths.
TEST(Rng, IndexBelowRejectsTheBiasedZone) {
  ChaCha8Rng g(77);
  for (std::uint64_t b : {3ULL << 30, 3ULL << 62}) {
    std::array<int, 3> by_residue{};
    for (int t = 0; t < 30000; ++t) ++by_residue[rng::index_below(g, b) % 3];
    for (int c : by_residue) EXPECT_NEAR(c, 10000, 450) << b;
  }
}

TEST(Rng, ShuffleDrawCountsAndPermutation) {
  ChaCha8Rng g(9);
  std::vector<int> empty, one = {7};
  rng::shuffle(empty, g);
  rng::shuffle(one, g);
  EXPECT_EQ(g.words_used(), 0u);
  EXPECT_EQ(one, std::vector<int>{7});
  std::vector<int> two = {1, 2};
  rng::shuffle(two, g);
  EXPECT_EQ(g.words_used(), 1u);  // only item 1 draws

  auto p = rng::permutation(1000, g);
  std::vector<std::size_t> sorted = p;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::size_t> iota(1000);
  std::iota(iota.begin(), iota.end(), std::size_t{0});
  EXPECT_EQ(sorted, iota);
  EXPECT_NE(p, iota);
}

TEST(Rng, ChildSeeds) {
  ChaCha8Rng g(1);
  const ChaCha8Rng before = g;
  EXPECT_TRUE(rng::child_seeds(g, 0).empty());
  EXPECT_EQ(g, before);

  ChaCha8Rng a(1), b(1);
  auto s3 = rng::child_seeds(a, 3);
  auto s2 = rng::child_seeds(a, 2);
  auto s5 = rng::child_seeds(b, 5);
  s3.insert(s3.end(), s2.begin(), s2.end());
  EXPECT_EQ(s3, s5);
  EXPECT_EQ(b.words_used(), 10u);
  EXPECT_EQ(a, b);

  // A child's generator is the generator of that seed.
  EXPECT_EQ(rng::child_rng(s5[2]), ChaCha8Rng(s5[2]));
  EXPECT_NE(rng::child_rng(s5[2]), rng::child_rng(s5[3]));
}

TEST(Rng, ResolveSeed) {
  auto given = rng::resolve_seed(12345);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->seed, 12345u);
  EXPECT_EQ(given->rng, ChaCha8Rng(12345));

  // Without a seed: the reported seed reproduces the run.
  auto a = rng::resolve_seed(std::nullopt);
  ASSERT_TRUE(a.has_value());
  auto again = rng::resolve_seed(a->seed);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(a->rng.next_u64(), again->rng.next_u64());
  auto b = rng::resolve_seed(std::nullopt);
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(a->seed, b->seed);  // 2^-64 chance of a false failure
}

TEST(Rng, EntropyRetriesInterruptsAndShortReads) {
  // EINTR, then 3 bytes, then 5 bytes: bytes 01..08 read little-endian.
  int call = 0;
  unsigned char next = 1;
  auto read = [&](unsigned char* buf, std::size_t len) -> long {
    ++call;
    if (call == 1) {
      errno = EINTR;
      return -1;
    }
    const std::size_t take = call == 2 ? std::min<std::size_t>(3, len) : len;
    for (std::size_t i = 0; i < take; ++i) buf[i] = next++;
    return static_cast<long>(take);
  };
  auto v = rng::detail::entropy_u64(read);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 0x0807060504030201ULL);
  EXPECT_EQ(call, 3);
}

TEST(Rng, EntropyFailureIsInternalError) {
  auto fail = rng::detail::entropy_u64([](unsigned char*, std::size_t) -> long {
    errno = ENOSYS;
    return -1;
  });
  ASSERT_FALSE(fail.has_value());
  EXPECT_EQ(fail.error().kind(), zarnet::error::Kind::Internal);
  EXPECT_EQ(fail.error().message(), "internal error: OS entropy unavailable: Function not implemented");

  // A source that yields nothing fails instead of spinning.
  auto empty = rng::detail::entropy_u64([](unsigned char*, std::size_t) -> long { return 0; });
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), zarnet::error::Kind::Internal);
  EXPECT_EQ(empty.error().message().rfind("internal error: OS entropy unavailable: ", 0), 0u);
}
