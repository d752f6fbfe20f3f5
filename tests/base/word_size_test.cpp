// The cases a 32-bit big-endian target exposes that a 64-bit little-endian
// host hides: 64-bit counters that take two words there, sizes at 2^32, and
// times past January 2038.
#include "base/buffer.hpp"
#include "base/unix_time.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace vexa::base {
namespace {

// Traffic and connection counters are 64-bit atomics shared between
// threads. On MIPS32 every operation on them is a libatomic call: adds that
// carry out of the low word must not be lost, and a reader must never see
// the halves of two different values.
TEST(WordSize, SixtyFourBitCountersCarryAcrossTheLowWord) {
  constexpr std::uint64_t kStart = (std::uint64_t{1} << 32) - 5000;
  constexpr int kThreads = 4, kAdds = 5000;
  std::atomic<std::uint64_t> counter{kStart};
  std::atomic<bool> torn{false};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::uint64_t last = kStart;
    while (!done.load()) {
      const std::uint64_t now = counter.load();
      if (now < last || now > kStart + std::uint64_t{kThreads} * kAdds) torn = true;
      last = now;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) counter.fetch_add(1, std::memory_order_relaxed);
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(counter.load(), kStart + std::uint64_t{kThreads} * kAdds);
  EXPECT_FALSE(torn.load());

  std::atomic<std::uint64_t> big{0xFFFF'FFFFu};
  std::uint64_t expected = 0xFFFF'FFFFu;
  EXPECT_TRUE(big.compare_exchange_strong(expected, std::uint64_t{1} << 32));
  EXPECT_EQ(big.exchange(0x1'2345'6789), std::uint64_t{1} << 32);
  EXPECT_EQ(big.fetch_sub(0x2345'678A), 0x1'2345'6789u);
  EXPECT_EQ(big.load(), 0xFFFF'FFFFu);
}

// Sizes at the top of size_t, whatever its width: the pool's class arithmetic
// must not wrap to a small class.
TEST(WordSize, SizesAtTheTopOfSizeTStayOutOfThePool) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t len;
    std::size_t cls;
  } cases[] = {
      {0, 0},
      {65536, 10},
      {65537, 11},
      {kMax / 2 + 1, std::size_t{std::numeric_limits<std::size_t>::digits} - 7},
      {kMax, std::size_t{std::numeric_limits<std::size_t>::digits} - 6},
  };
  for (const auto& c : cases) EXPECT_EQ(buf::class_index(c.len), c.cls) << c.len;
}

// The C library's time functions as the tree is compiled: time_t is 64 bits
// wide on every target, so dates past 2038 convert both ways.
TEST(WordSize, TimesPast2038ConvertBothWays) {
  static_assert(sizeof(time_t) == 8, "time_t must not end in 2038");
  struct Case {
    std::int64_t unix;
    int year, mon, mday, hour, min, sec;
  } cases[] = {
      {0x7FFF'FFFF, 2038, 1, 19, 3, 14, 7},    // the last second of a 32-bit time_t
      {0x8000'0000, 2038, 1, 19, 3, 14, 8},    // the first one past it
      {0x1'0000'0000, 2106, 2, 7, 6, 28, 16},  // past an unsigned 32-bit count
      {-0x8000'0001LL, 1901, 12, 13, 20, 45, 51},
  };
  for (const auto& c : cases) {
    const time_t t = static_cast<time_t>(c.unix);
    tm parts{};
    ASSERT_NE(::gmtime_r(&t, &parts), nullptr) << c.unix;
    EXPECT_EQ(parts.tm_year + 1900, c.year) << c.unix;
    EXPECT_EQ(parts.tm_mon + 1, c.mon) << c.unix;
    EXPECT_EQ(parts.tm_mday, c.mday) << c.unix;
    EXPECT_EQ(parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec, c.hour * 3600 + c.min * 60 + c.sec) << c.unix;
    EXPECT_EQ(static_cast<std::int64_t>(::timegm(&parts)), c.unix);

    timespec ts{t, 250'000'000};
    EXPECT_EQ(unix_micros_of(ts.tv_sec, ts.tv_nsec), c.unix * 1'000'000 + 250'000) << c.unix;
  }
}

}  // namespace
}  // namespace vexa::base
