// SlimFifo: order across the ring's wrap and its growth, items that can
// only move, and no storage kept once it drains.
#include "io/slim_fifo.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vexa::io {
namespace {

TEST(SlimFifo, KeepsOrderAcrossWrapAndGrowthAndHoldsNothingOnceDrained) {
  SlimFifo<std::unique_ptr<int>> q;
  EXPECT_EQ(q.capacity(), 0u);
  int next_in = 0, next_out = 0;
  const auto take = [&] {
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(*q.front(), next_out++);
    q.pop_front();
  };
  // Three in, two out, over and over: the head walks round the ring while
  // it grows, so items are moved from a wrapped ring into a bigger one.
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 3; ++i) q.push_back(std::make_unique<int>(next_in++));
    take();
    take();
  }
  EXPECT_EQ(q.size(), 40u);
  SlimFifo<std::unique_ptr<int>> moved(std::move(q));
  EXPECT_TRUE(q.empty());
  q = std::move(moved);
  while (!q.empty()) take();
  EXPECT_EQ(next_out, next_in);
  EXPECT_EQ(q.capacity(), 0u) << "a drained store keeps no slots";
  q.push_back(std::make_unique<int>(7));
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.capacity(), 0u);
}

}  // namespace
}  // namespace vexa::io
