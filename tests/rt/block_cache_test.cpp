#include "asio/block_cache.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace vexa::asio_blocks {
namespace {

namespace asio = boost::asio;
using Info = asio::detail::thread_info_base;

void* take(Info* info, std::size_t size, std::size_t align = alignof(std::max_align_t)) {
  return Info::allocate(Info::awaitable_frame_tag(), info, size, align);
}
void give(Info* info, void* p, std::size_t size) { Info::deallocate(Info::awaitable_frame_tag(), info, p, size); }

bool aligned(const void* p, std::size_t align) { return reinterpret_cast<std::uintptr_t>(p) % align == 0; }

// Each test starts from an empty shelf: what earlier tests left on this
// thread is taken back off first (sizes in steps of 8 reach every class).
class BlockCache : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t size = 8; size <= kLargestKept && kept_on_this_thread().blocks > 0; size += 8) {
      for (;;) {
        const auto before = kept_on_this_thread().blocks;
        std::free(take(&info_, size));
        if (kept_on_this_thread().blocks == before) break;  // a fresh block: this class is empty
      }
    }
    ASSERT_EQ(kept_on_this_thread().blocks, 0u);
    ASSERT_EQ(kept_on_this_thread().bytes, 0u);
  }
  Info info_;
};

TEST_F(BlockCache, ABlockServesOnlyRequestsOfItsOwnClass) {
  const std::size_t size = 600;
  const std::size_t cap = block_capacity(size);
  ASSERT_GE(cap, size);
  std::size_t lowest = size;  // the smallest request of the same class
  while (block_capacity(lowest - 1) == cap) --lowest;
  // Whatever its capacity says, the block holds it: written end to end.
  void* block = take(&info_, size);
  std::memset(block, 0xA5, cap);
  give(&info_, block, size);
  ASSERT_EQ(kept_on_this_thread().blocks, 1u);
  // A much smaller request, or one just below or above the class, does not
  // take the block (a small one would keep a big block for as long as it
  // lives); any request of the class does.
  std::vector<void*> others;
  for (const std::size_t other : {std::size_t{64}, lowest - 1, cap + 1}) {
    others.push_back(take(&info_, other));
    EXPECT_NE(others.back(), block) << other;
    EXPECT_EQ(kept_on_this_thread().blocks, 1u) << other;
  }
  for (const std::size_t same : {lowest, size, cap}) {
    EXPECT_EQ(take(&info_, same), block) << same;
    give(&info_, block, same);
  }
  for (void* p : others) std::free(p);
}

TEST_F(BlockCache, EachClassAndThreadKeepsOnlyAFew) {
  // One class: all but kKeptPerClass freed blocks go back to malloc.
  std::vector<void*> blocks;
  for (unsigned i = 0; i < kKeptPerClass + 3; ++i) blocks.push_back(take(&info_, 200));
  for (void* p : blocks) give(&info_, p, 200);
  EXPECT_EQ(kept_on_this_thread().blocks, kKeptPerClass);
  std::set<void*> reused;
  for (unsigned i = 0; i < kKeptPerClass; ++i) reused.insert(take(&info_, 200));
  EXPECT_EQ(kept_on_this_thread().blocks, 0u);
  for (void* p : reused) EXPECT_TRUE(std::find(blocks.begin(), blocks.end(), p) != blocks.end());
  for (void* p : reused) std::free(p);

  // Every class: the bytes kept stay within the thread's bound.
  std::vector<std::pair<void*, std::size_t>> all;
  for (std::size_t size = 16; size <= kLargestKept; size += 16)
    for (unsigned i = 0; i < kKeptPerClass; ++i) all.emplace_back(take(&info_, size), size);
  for (auto [p, size] : all) give(&info_, p, size);
  EXPECT_GT(kept_on_this_thread().bytes, kKeptBytesPerThread / 2);
  EXPECT_LE(kept_on_this_thread().bytes, kKeptBytesPerThread);

  // Larger than kept, or freed where no context runs: straight back.
  const auto before = kept_on_this_thread();
  give(&info_, take(&info_, kLargestKept + 1), kLargestKept + 1);
  give(nullptr, take(nullptr, 64), 64);
  EXPECT_EQ(kept_on_this_thread().blocks, before.blocks);
}

TEST_F(BlockCache, BlocksAreAlignedAsAskedWhenReusedToo) {
  // Asio asks for its default alignment, over-aligned types for more; a kept
  // block (malloc-aligned) serves a stricter request only if it happens to
  // be aligned for it. 32-bit targets align malloc to 8 bytes only.
  struct Case {
    std::size_t size, align;
  };
  const Case cases[] = {{1, 1}, {24, 8}, {100, alignof(std::max_align_t)}, {100, 32}, {500, 64}, {2000, 128},
                        {kLargestKept, 64}, {kLargestKept + 8, 64}};
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      void* p = take(&info_, c.size, c.align);
      EXPECT_TRUE(aligned(p, std::max(c.align, std::size_t{alignof(std::max_align_t)}))) << c.size << "/" << c.align;
      std::memset(p, 0x5A, block_capacity(c.size));
      give(&info_, p, c.size);
      // The same class at the default alignment may take it back.
      void* q = take(&info_, c.size);
      EXPECT_TRUE(aligned(q, alignof(std::max_align_t)));
      give(&info_, q, c.size);
    }
  }
}

asio::awaitable<std::uintptr_t> child() {
  int local = 0;  // lives in the frame: its address tells the frame's block
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return reinterpret_cast<std::uintptr_t>(&local);
}

TEST_F(BlockCache, CoroutineFramesComeFromTheCache) {
  // Without the declarations ahead of Asio's headers a frame would come from
  // Asio's own cache and never reach this one.
  asio::io_context ioc;
  std::vector<std::uintptr_t> frames;
  Kept after_child;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) frames.push_back(co_await child());
        after_child = kept_on_this_thread();
      },
      asio::detached);
  ioc.run();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_GE(after_child.blocks, 1u);  // the last child's frame, kept
  // The second and third child ran in the first one's block.
  EXPECT_EQ(frames[1], frames[0]);
  EXPECT_EQ(frames[2], frames[0]);
}

TEST_F(BlockCache, EachThreadKeepsItsOwnAndEndsWithoutThem) {
  // Blocks freed on a thread land on its shelf, not another thread's; the
  // thread's end frees them (a heap checker would report them otherwise).
  Kept kept_in_thread;
  std::thread t([&] {
    Info info;
    std::vector<void*> blocks;
    for (int i = 0; i < 3; ++i) blocks.push_back(take(&info, 300));
    for (void* p : blocks) give(&info, p, 300);
    kept_in_thread = kept_on_this_thread();
  });
  t.join();
  EXPECT_EQ(kept_in_thread.blocks, 3u);
  EXPECT_EQ(kept_in_thread.bytes, 3 * block_capacity(300));
  EXPECT_EQ(kept_on_this_thread().blocks, 0u);
}

}  // namespace
}  // namespace vexa::asio_blocks
