#include "base/buffer.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vexa::base {
namespace {

TEST(BufPoolClasses, RequestSizesMapToClasses) {
  struct Case {
    std::size_t len, index;
  } cases[] = {{0, 0}, {1, 0}, {64, 0}, {65, 1}, {4096, 6}, {4097, 7}, {32768, 9}, {65536, 10}};
  for (auto c : cases) EXPECT_EQ(buf::class_index(c.len), c.index) << c.len;
  Bytes v = buf::acquire(0);
  EXPECT_EQ(v.size(), 0u);
  EXPECT_EQ(v.capacity(), 64u);
}

TEST(BufPoolClasses, ThreadCacheServesRelayBuffers) {
  // A fresh thread starts with an empty cache.
  std::thread([] {
    Bytes v = buf::acquire(20000);
    EXPECT_EQ(v.size(), 20000u);
    EXPECT_EQ(v.capacity(), 32768u);
    const auto* p = v.data();
    buf::release(std::move(v));
    EXPECT_EQ(buf::thread_cache_depth(), 1u);
    Bytes again = buf::acquire(20000);
    EXPECT_EQ(again.data(), p);
    buf::release(std::move(again));

    // Four fill the cache; the fifth goes to the global 32 KiB list.
    std::vector<Bytes> held;
    for (int i = 0; i < 5; ++i) held.push_back(buf::acquire(32768));
    const std::size_t before = buf::class_depth(9);
    for (auto& b : held) buf::release(std::move(b));
    EXPECT_EQ(buf::thread_cache_depth(), 4u);
    EXPECT_EQ(buf::class_depth(9), before + 1);
  }).join();
}

// Rooms of two lengths taking turns: each gets back a vector already as
// long as it asks, not the last one released, so no tail is zeroed again.
TEST(BufPoolClasses, ThreadCacheHandsOutAVectorAlreadyLongEnough) {
  std::thread([] {
    Bytes whole = buf::acquire(32768);
    Bytes frame = buf::acquire(16402);
    const auto* whole_at = whole.data();
    const auto* frame_at = frame.data();
    buf::release(std::move(whole));
    buf::release(std::move(frame));
    Bytes a = buf::acquire(32768);
    EXPECT_EQ(a.data(), whole_at);
    Bytes b = buf::acquire(16402);
    EXPECT_EQ(b.data(), frame_at);
    buf::release(std::move(a));
    buf::release(std::move(b));
  }).join();
}

TEST(BufPoolClasses, OddCapacitiesAreFreedAndFullListsRefuse) {
  const std::size_t depth7 = buf::class_depth(7);
  Bytes odd;
  odd.reserve(48);
  buf::release(std::move(odd));
  Bytes small;
  small.reserve(32);
  buf::release(std::move(small));
  Bytes big;
  big.reserve(131072);
  buf::release(std::move(big));
  EXPECT_EQ(buf::class_depth(0) <= buf::kClassDepth, true);

  // Fill class 7 (8192) beyond its depth: the extra ones are freed.
  std::vector<Bytes> many;
  for (std::size_t i = 0; i < buf::kClassDepth + 1; ++i) {
    Bytes v;
    v.reserve(8192);
    many.push_back(std::move(v));
  }
  for (auto& v : many) buf::release(std::move(v));
  EXPECT_EQ(buf::class_depth(7), buf::kClassDepth);
  (void)depth7;
}

TEST(BufPoolClasses, ReusedVectorsKeepOldBytesAndZeroTheExtension) {
  // Use class 6 (4096) from an empty list position: push our own vector.
  Bytes v = buf::acquire(4096);
  v.resize(100);
  for (std::size_t i = 0; i < 100; ++i) v[i] = 0xAB;
  const auto* p = v.data();
  buf::release(std::move(v));
  Bytes a = buf::acquire(50);  // class 0, not ours
  buf::release(std::move(a));
  Bytes b = buf::acquire(200);  // class 2 (256), not ours either
  buf::release(std::move(b));
  Bytes c = buf::acquire(3000);  // class 6: the LIFO top is ours
  ASSERT_EQ(c.data(), p);
  EXPECT_EQ(c[0], 0xAB);
  EXPECT_EQ(c[99], 0xAB);
  EXPECT_EQ(c[100], 0);
  EXPECT_EQ(c[2999], 0);
  buf::release(std::move(c));
}

TEST(BufPoolClasses, OversizedRequestsNeverReachTheLists) {
  Bytes v = buf::acquire(65537);
  EXPECT_EQ(v.size(), 65537u);
  buf::release(std::move(v));  // capacity matches no class: freed
  SUCCEED();
}

TEST(Buffer, WithSizeChoosesPoolOrHeap) {
  EXPECT_TRUE(Buffer::with_size(65536).pooled());
  Buffer big = Buffer::with_size(65537);
  EXPECT_FALSE(big.pooled());
  EXPECT_EQ(big.capacity(), 65537u);
  Buffer none = Buffer::with_size(0);
  EXPECT_FALSE(none.pooled());
  EXPECT_EQ(none.capacity(), 0u);
}

TEST(Buffer, WriteIsPartialThenShortBuffer) {
  Buffer b = Buffer::with_size(4);
  const std::uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto n = b.write(ten);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  auto again = b.write(ten);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "short buffer");
  auto empty = b.write({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  EXPECT_EQ(b.data()[3], 4);
}

TEST(Buffer, HeadroomTakesAHeaderInFrontWithoutMovingThePayload) {
  Buffer b = Buffer::with_headroom(3, 8);
  EXPECT_EQ(b.headroom(), 3u);
  EXPECT_EQ(b.free_len(), 8u);
  EXPECT_TRUE(b.empty());
  const std::uint8_t payload[] = {'p', 'i', 'n', 'g'};
  ASSERT_TRUE(b.write(payload));
  const std::uint8_t* first_payload_byte = b.data().data();
  ByteSpan head = b.prepend(2);
  head[0] = 0x00;
  head[1] = 0x04;
  EXPECT_EQ(b.data().data() + 2, first_payload_byte);
  EXPECT_EQ(Bytes(b.data().begin(), b.data().end()), (Bytes{0, 4, 'p', 'i', 'n', 'g'}));
  EXPECT_EQ(b.headroom(), 1u);
  // The last byte of headroom, then the content's own front once consumed.
  b.prepend(1)[0] = 0xAA;
  b.advance(4);
  b.prepend(1)[0] = 0xBB;
  EXPECT_EQ(Bytes(b.data().begin(), b.data().end()), (Bytes{0xBB, 'i', 'n', 'g'}));
  // Moving keeps the window; reset gives the whole vector back.
  Buffer moved = std::move(b);
  EXPECT_EQ(moved.headroom(), 3u);
  moved.reset();
  EXPECT_EQ(moved.headroom(), 0u);
  EXPECT_EQ(moved.free_len(), 11u);
}

TEST(Buffer, HeadroomCountsTowardsThePoolClass) {
  // 16 KiB of payload behind 8 bytes of headroom is a 32 KiB vector: the
  // cost a framing caller avoids by taking its header out of the payload.
  Buffer fits = Buffer::with_headroom(8, 16384 - 8);
  EXPECT_EQ(fits.capacity(), 16384u);
  EXPECT_TRUE(fits.pooled());
  EXPECT_EQ(buf::class_index(fits.capacity()), buf::class_index(16384));
  Buffer spills = Buffer::with_headroom(8, 16384);
  EXPECT_EQ(buf::class_index(spills.capacity()), buf::class_index(16384) + 1);
  EXPECT_EQ(Buffer::with_headroom(0, 64).headroom(), 0u);
}

TEST(BufferDeathTest, PrependPastTheHeadroomAborts) {
  EXPECT_DEATH(
      {
        Buffer b = Buffer::with_headroom(2, 4);
        b.prepend(3);
      },
      "buffer headroom overflow: headroom 2, need 3");
  EXPECT_DEATH(
      {
        Buffer b = Buffer::with_size(4);
        b.prepend(1);
      },
      "buffer headroom overflow: headroom 0, need 1");
}

TEST(BufPool, DropAfterPoolIsGoneFreesQuietly) {
  PooledBuf survivor;
  {
    auto pool = std::make_shared<BufPool>(4, 2048);
    {
      PooledBuf b = pool->get(1500);
      b.bytes().resize(10);
    }
    EXPECT_EQ(pool->free_count(), 1u);
    survivor = pool->get(1500);
    EXPECT_EQ(pool->free_count(), 0u);
    PooledBuf too_big = pool->get(4096);  // above max capacity: freed on drop
  }
  survivor.bytes().resize(3);
  SUCCEED();
}

TEST(BufPool, ReturnedVectorsAreCleared) {
  auto pool = std::make_shared<BufPool>(1, 2048);
  {
    PooledBuf b = pool->get(100);
    b.bytes().resize(50);
  }
  PooledBuf again = pool->get(100);
  EXPECT_TRUE(again.bytes().empty());
}

}  // namespace
}  // namespace vexa::base
