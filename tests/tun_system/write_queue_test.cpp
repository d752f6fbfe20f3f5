// The write queue's two lanes: limits and hand-back, drop counting, the
// alternation under load, peaks, and closing.
#include "tun_system/write_queue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vexa::tun_system {
namespace write_queue_test {

using base::BufPool;
using base::PooledBuf;

// A packet whose one byte tells where it came from.
PooledBuf packet(std::uint8_t tag, const std::shared_ptr<BufPool>& pool = nullptr) {
  if (pool) {
    PooledBuf b = pool->get(64);
    b.bytes().assign(1, tag);
    return b;
  }
  return PooledBuf(base::Bytes{tag}, {});
}

std::vector<std::uint8_t> drain(WriteQueue& q) {
  std::vector<std::uint8_t> tags;
  while (auto p = q.pop()) tags.push_back(p->bytes().at(0));
  return tags;
}

TEST(WriteQueue, FullLaneHandsThePacketBackAndCountsOnlyWhenAsked) {
  WriteQueue q;
  for (int i = 0; i < 64; ++i) ASSERT_EQ(q.push(WriteLane::A, true, packet(1)).status, PushStatus::Pushed);
  auto full = q.push(WriteLane::A, true, packet(65));
  EXPECT_EQ(full.status, PushStatus::Full);
  ASSERT_TRUE(full.packet.has_value());
  EXPECT_EQ(full.packet->bytes().at(0), 65);
  EXPECT_EQ(q.stats().dropped_a, 1u);
  // The reader's TCP pushes wait for room instead: not counted.
  EXPECT_EQ(q.push(WriteLane::A, false, packet(66)).status, PushStatus::Full);
  EXPECT_EQ(q.stats().dropped_a, 1u);
  // Lane B has room of its own, up to 256.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(q.push(WriteLane::B, true, packet(2)).status, PushStatus::Pushed);
  EXPECT_EQ(q.push(WriteLane::B, true, packet(3)).status, PushStatus::Full);
  const auto stats = q.stats();
  EXPECT_EQ(stats.dropped_b, 1u);
  EXPECT_EQ(stats.peak_a, 64u);
  EXPECT_EQ(stats.peak_b, 256u);
  EXPECT_EQ(stats.peak_total, 320u);
  // One pop frees one place.
  ASSERT_TRUE(q.pop().has_value());
  EXPECT_EQ(q.stats().len_a + q.stats().len_b, 319u);
}

TEST(WriteQueue, LanesAlternateUnderLoadAndDrainAloneInOrder) {
  WriteQueue q;
  for (std::uint8_t i = 0; i < 3; ++i) {
    q.push(WriteLane::A, true, packet(static_cast<std::uint8_t>(10 + i)));
    q.push(WriteLane::B, true, packet(static_cast<std::uint8_t>(20 + i)));
  }
  EXPECT_EQ(drain(q), (std::vector<std::uint8_t>{10, 20, 11, 21, 12, 22}));
  // The last choice between two lanes with packets took A (12): the last B
  // came alone. Lane B alone drains in order and leaves the preference on B.
  for (std::uint8_t i = 0; i < 3; ++i) q.push(WriteLane::B, true, packet(static_cast<std::uint8_t>(30 + i)));
  EXPECT_EQ(q.pop()->bytes().at(0), 30);
  q.push(WriteLane::A, true, packet(40));
  EXPECT_EQ(drain(q), (std::vector<std::uint8_t>{31, 40, 32}));
  // An uneven mix: the longer lane's tail comes once the other is empty.
  q.push(WriteLane::B, true, packet(50));
  q.push(WriteLane::A, true, packet(60));
  q.push(WriteLane::A, true, packet(61));
  q.push(WriteLane::A, true, packet(62));
  EXPECT_EQ(drain(q), (std::vector<std::uint8_t>{50, 60, 61, 62}));
}

TEST(WriteQueue, CloseDropsQueuedPacketsIntoTheirPoolAndRefusesTheRest) {
  auto pool = std::make_shared<BufPool>(16, 2048);
  WriteQueue q;
  q.push(WriteLane::A, true, packet(1, pool));
  q.push(WriteLane::B, true, packet(2, pool));
  EXPECT_EQ(pool->free_count(), 0u);
  q.close();
  EXPECT_EQ(pool->free_count(), 2u);
  EXPECT_TRUE(q.closed());
  EXPECT_FALSE(q.pop().has_value());
  auto refused = q.push(WriteLane::B, true, packet(3, pool));
  EXPECT_EQ(refused.status, PushStatus::Closed);
  ASSERT_TRUE(refused.packet.has_value());
  EXPECT_EQ(refused.packet->bytes().at(0), 3);
  EXPECT_EQ(q.stats().dropped_b, 0u);  // a closed queue counts nothing
}

}  // namespace write_queue_test
}  // namespace vexa::tun_system
