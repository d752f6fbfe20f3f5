#include "base/published.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace vexa::base {
namespace {

// A value whose halves must agree, counting the copies alive so that a
// leaked or doubly released snapshot shows.
struct Pair {
  Pair(std::uint32_t n, std::atomic<int>& alive) : gen(n), check(~n), alive_(alive) { ++alive_; }
  ~Pair() { --alive_; }
  std::uint32_t gen;
  std::uint32_t check;
  std::atomic<int>& alive_;
};

TEST(Published, ASnapshotOutlivesItsReplacement) {
  std::atomic<int> alive{0};
  Published<const Pair> slot;
  EXPECT_EQ(slot.get(), nullptr);
  slot.publish(std::make_shared<const Pair>(1, alive));
  const auto held = slot.get();
  slot.publish(std::make_shared<const Pair>(2, alive));
  EXPECT_EQ(alive.load(), 2);  // the reader's copy is still there
  EXPECT_EQ(held->gen, 1u);
  EXPECT_EQ(slot.get()->gen, 2u);
  const auto old = slot.exchange(nullptr);
  EXPECT_EQ(old->gen, 2u);
  EXPECT_EQ(slot.get(), nullptr);
}

// One writer publishing in order while readers take snapshots: every
// snapshot is whole, a reader never sees an older one after a newer, and
// once everyone is done only the last object is left.
TEST(Published, ConcurrentPublishAndRead) {
  constexpr std::uint32_t kPublishes = 20000;
  constexpr int kReaders = 4;
  std::atomic<int> alive{0};
  Published<const Pair> slot(std::make_shared<const Pair>(0, alive));
  std::atomic<bool> done{false};
  std::atomic<int> running{0};
  std::atomic<int> torn{0};
  std::atomic<int> backwards{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      ++running;
      std::uint32_t last = 0;
      while (!done.load(std::memory_order_acquire)) {
        const auto s = slot.get();
        if (s->check != ~s->gen) ++torn;
        if (s->gen < last) ++backwards;
        last = s->gen;
      }
    });
  }
  while (running.load() < kReaders) std::this_thread::yield();
  for (std::uint32_t n = 1; n <= kPublishes; ++n) slot.publish(std::make_shared<const Pair>(n, alive));
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(slot.get()->gen, kPublishes);
  EXPECT_EQ(alive.load(), 1);
}

}  // namespace
}  // namespace vexa::base
