#include "base/lru_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexa::base {
namespace {

class ManualClock final : public WallClock {
 public:
  std::int64_t unix_time_now() const override { return now; }
  std::int64_t unix_time_micros() const override { return now * 1000000; }
  // Set by the test between calls; the cache itself is single-threaded.
  std::int64_t now = 1000;
};

TEST(LruCache, EvictsTheLeastRecentlyUsed) {
  LruCache<int, std::string> c({2, 0, false, nullptr});
  c.set(1, "a");
  c.set(2, "b");
  ASSERT_NE(c.get(1), nullptr);  // 1 is now the most recent
  c.set(3, "c");
  EXPECT_EQ(c.get(2), nullptr);
  EXPECT_EQ(*c.get(1), "a");
  EXPECT_EQ(*c.get(3), "c");
  c.set(1, "a2");  // an update moves, never evicts
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(*c.get(1), "a2");
  EXPECT_TRUE(c.remove(1));
  EXPECT_FALSE(c.remove(1));
  EXPECT_EQ(c.size(), 1u);
}

TEST(LruCache, ExpiresByAgeAndRefreshesOnReadWhenAsked) {
  auto clock = std::make_shared<ManualClock>();
  for (bool refresh : {false, true}) {
    SCOPED_TRACE(refresh ? "refresh on get" : "fixed age");
    clock->now = 1000;
    LruCache<int, int> c({0, 10, refresh, clock});
    c.set(1, 1);
    c.set(2, 2);
    clock->now = 1010;  // at the expiry second the entries still count
    ASSERT_NE(c.get(1), nullptr);
    clock->now = 1011;
    // 2 expired and is dropped whatever the mode; 1 lives on only when the
    // read at 1010 gave it a fresh age.
    EXPECT_EQ(c.get(2), nullptr);
    EXPECT_EQ(c.get(1) != nullptr, refresh);
    EXPECT_EQ(c.size(), refresh ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vexa::base
