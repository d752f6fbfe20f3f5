// The process-wide byte allowance: its bound, what a hold gives back, and
// when the end of a burst is heard.
#include "rt/byte_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace vexa::rt {
namespace {

using namespace std::chrono_literals;

TEST(ByteBudgetTest, BoundIsExactAndHoldsGiveBack) {
  ByteBudget budget(100);
  {
    ByteBudget::Hold a(&budget);
    ByteBudget::Hold b(&budget);
    EXPECT_TRUE(a.add(60));
    EXPECT_FALSE(b.add(41));  // one past: nothing taken
    EXPECT_EQ(budget.in_flight(), 60u);
    EXPECT_TRUE(b.add(40));  // up to the bound exactly
    EXPECT_FALSE(b.add(1));
    EXPECT_EQ(budget.holders(), 2u);
  }
  EXPECT_EQ(budget.in_flight(), 0u);
  EXPECT_EQ(budget.holders(), 0u);
  // Without a budget everything passes.
  ByteBudget::Hold free(nullptr);
  EXPECT_TRUE(free.add(SIZE_MAX));
}

TEST(ByteBudgetTest, BurstEndIsHeardOncePerGap) {
  struct Case {
    std::chrono::milliseconds gap;
    int heard_after_two_bursts;
  };
  for (const Case c : {Case{0ms, 2}, Case{1h, 1}}) {
    int heard = 0;
    ByteBudget budget(
        1000, [&heard] { ++heard; }, 32, c.gap);
    for (int burst = 0; burst < 2; ++burst) {
      std::vector<std::unique_ptr<ByteBudget::Hold>> holds;
      for (int i = 0; i < 32; ++i) holds.push_back(std::make_unique<ByteBudget::Hold>(&budget));
      // Over once no more than a sixteenth is left: the last two linger.
      while (holds.size() > 3) holds.pop_back();
      EXPECT_EQ(heard, burst) << "still in the burst";
      holds.pop_back();
      EXPECT_EQ(heard, c.gap == 0ms ? burst + 1 : 1);
    }
    EXPECT_EQ(heard, c.heard_after_two_bursts);
  }
}

TEST(ByteBudgetTest, ConcurrentHoldsNeverPassTheBound) {
  ByteBudget budget(1000);
  std::vector<std::thread> threads;
  std::atomic<bool> passed{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        ByteBudget::Hold h(&budget);
        if (h.add(300) && budget.in_flight() > 1000) passed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(passed.load());
  EXPECT_EQ(budget.in_flight(), 0u);
}

}  // namespace
}  // namespace vexa::rt
