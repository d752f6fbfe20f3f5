/*
 * Checks the 64 by 64 bit multiply against fixed products and the compiler's 128-bit type, then
 * the system random source for range, rough fairness, complete buffer filling, and separate output
 * per thread and forked child. Draws come from a block buffered per thread, so lengths around the
 * block size and a fork with a part-used block are tested on their own. The statistical limits are
 * wide enough that an even source practically never misses them.
 */
#include "rt/rand.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace vexa::rt {
namespace {

TEST(MulWide, MatchesReferenceProducts) {
  struct Case {
    std::uint64_t a, b, hi, lo;
  };
  // All-ones squared is 2^128 - 2^65 + 1, so hi is 2^64 - 2 and lo is 1, which needs the carries
  // between partial products. 2^32 squared is 2^64 and leaves lo empty.
  const Case cases[] = {
      {0, 0, 0, 0},
      {1, 1, 0, 1},
      {~0ULL, ~0ULL, 0xfffffffffffffffeULL, 1},
      {~0ULL, 2, 1, 0xfffffffffffffffeULL},
      {0x100000000ULL, 0x100000000ULL, 1, 0},
      {0xffffffffULL, 0xffffffffULL, 0, 0xfffffffe00000001ULL},
      {0x123456789abcdef0ULL, 0x0fedcba987654321ULL, 0x0121fa00ad77d742ULL, 0x2236d88fe5618cf0ULL},
  };
  for (const auto& c : cases) {
    const auto p = mul_wide(c.a, c.b);
    EXPECT_EQ(p.hi, c.hi) << c.a << " * " << c.b;
    EXPECT_EQ(p.lo, c.lo) << c.a << " * " << c.b;
  }
#ifdef __SIZEOF_INT128__
  SystemRand r;
  for (int i = 0; i < 10000; ++i) {
    // The shift cuts b down to as little as one bit (i % 64 == 63), so products with an empty high
    // word are covered too.
    const std::uint64_t a = r.next_u64(), b = r.next_u64() >> (i % 64);
    const unsigned __int128 ref = static_cast<unsigned __int128>(a) * b;
    const auto p = mul_wide(a, b);
    ASSERT_EQ(p.hi, static_cast<std::uint64_t>(ref >> 64));
    ASSERT_EQ(p.lo, static_cast<std::uint64_t>(ref));
  }
#endif
}

TEST(SystemRand, IntnStaysInRangeAndIsFair) {
  SystemRand r;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(r.intn(1), 0);
  // 0 and 1 over 100000 draws: a fair coin lands within 50000 +- 2000
  // (more than 12 standard deviations).
  int ones = 0;
  for (int i = 0; i < 100000; ++i) {
    const auto v = r.intn(2);
    ASSERT_TRUE(v == 0 || v == 1);
    ones += static_cast<int>(v);
  }
  EXPECT_NEAR(ones, 50000, 2000);
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  bool upper_half = false;
  for (int i = 0; i < 1000; ++i) {
    const auto v = r.intn(big);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, big);
    upper_half |= v > big / 2;
  }
  EXPECT_TRUE(upper_half);
  std::array<int, 7> counts{};
  // Each value is expected 70000 / 7 = 10000 times with a standard deviation near 93, so 800
  // allows more than 8 of them.
  for (int i = 0; i < 70000; ++i) ++counts[static_cast<std::size_t>(r.intn(7))];
  for (int c : counts) EXPECT_NEAR(c, 10000, 800);
}

TEST(SystemRand, NextF64InUnitInterval) {
  SystemRand r;
  double lo = 1, hi = 0;
  for (int i = 0; i < 100000; ++i) {
    const double v = r.next_f64();
    ASSERT_GE(v, 0.0);
    ASSERT_LT(v, 1.0);
    // A multiple of 2^-53.
    const double scaled = v * 9007199254740992.0;
    // Scaling by a power of two is exact, so the round trip through an integer changes only values
    // with finer bits: 2^-54 would scale to 0.5 and come back as 0.
    ASSERT_EQ(scaled, static_cast<double>(static_cast<std::uint64_t>(scaled)));
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, 0.99);
}

TEST(SystemRand, FillBytesCoversEveryByteAndLeavesEmptyAlone) {
  SystemRand r;
  r.fill_bytes({});
  EXPECT_EQ(r.debug(), "SystemRand");
  // Lengths around the per-thread block size; every byte position must take
  // more than one value over a few fills (a missed position stays 0).
  for (std::size_t len : {1u, 7u, 1023u, 1024u, 1025u, 5000u}) {
    std::vector<std::uint8_t> seen_or(len, 0);
    for (int round = 0; round < 16; ++round) {
      std::vector<std::uint8_t> buf(len, 0);
      r.fill_bytes(buf);
      // A random byte is 0 in all 16 rounds with chance 2^-128.
      for (std::size_t i = 0; i < len; ++i) seen_or[i] |= buf[i];
    }
    for (std::size_t i = 0; i < len; ++i) ASSERT_NE(seen_or[i], 0) << "len " << len << " index " << i;
  }
}

TEST(SystemRand, ThreadsDrawDifferentStreams) {
  std::array<std::uint64_t, 2> first{};
  std::thread a([&] { first[0] = SystemRand().next_u64(); });
  std::thread b([&] { first[1] = SystemRand().next_u64(); });
  a.join();
  b.join();
  EXPECT_NE(first[0], first[1]);
}

// A forked child inherits the parent's buffered bytes; it must not hand out
// the numbers the parent is about to hand out.
TEST(SystemRand, ForkedChildDoesNotRepeatParent) {
  SystemRand r;
  (void)r.next_u64();  // leaves most of this thread's block buffered
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A new object does not mean a new block: the child's thread starts with a copy of the
    // parent's.
    const std::uint64_t v = SystemRand().next_u64();
    const bool ok = ::write(fds[1], &v, sizeof v) == static_cast<ssize_t>(sizeof v);
    ::_exit(ok ? 0 : 1);
  }
  // Drawn after the fork from the block filled before it, so this is the number a careless child
  // would repeat.
  const std::uint64_t mine = r.next_u64();
  std::uint64_t child = 0;
  ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_NE(mine, child);
}

TEST(SystemRandDeathTest, IntnBelowOneAborts) {
  SystemRand r;
  EXPECT_DEATH(r.intn(0), "RuntimeRand::intn: n must be >= 1");
  EXPECT_DEATH(r.intn(-5), "RuntimeRand::intn: n must be >= 1");
}

}  // namespace
}  // namespace vexa::rt
