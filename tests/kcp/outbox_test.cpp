// The outbox a session seals its datagrams into: each stays where it was
// laid out, whole, until the step's datagrams have left.
#include "kcp/outbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vexa::kcp {
namespace {

std::uint8_t mark(std::size_t datagram, std::size_t at) { return static_cast<std::uint8_t>(datagram * 31 + at); }

// Sizes that fill a pooled buffer, cross into the next, take one of their
// own above its size, and come back to small ones, with a datagram that
// could not be made taken back in between: the rest keep their bytes.
TEST(KcpOutbox, DatagramsKeepTheirBytesAcrossBuffersAndDrops) {
  const std::vector<std::size_t> sizes = {1382, 1382, 64000, 1382, 70000, 1, 0, 1382, 40000, 30000};
  for (int step = 0; step < 2; ++step) {
    Outbox box;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const base::ByteSpan room = box.add(sizes[i]);
      ASSERT_EQ(room.size(), sizes[i]);
      for (std::size_t k = 0; k < room.size(); ++k) room[k] = mark(i, k);
      if (i % 4 == 3) {
        box.drop_last();
      } else {
        kept.push_back(i);
      }
    }
    ASSERT_EQ(box.datagrams().size(), kept.size());
    for (std::size_t j = 0; j < kept.size(); ++j) {
      const auto d = box.datagrams()[j];
      ASSERT_EQ(d.size(), sizes[kept[j]]) << "datagram " << kept[j];
      for (std::size_t k = 0; k < d.size(); ++k) ASSERT_EQ(d[k], mark(kept[j], k)) << "datagram " << kept[j];
    }
    // No two overlap.
    for (std::size_t a = 0; a < kept.size(); ++a)
      for (std::size_t b = a + 1; b < kept.size(); ++b) {
        const auto x = box.datagrams()[a], y = box.datagrams()[b];
        if (x.empty() || y.empty()) continue;
        EXPECT_TRUE(x.data() + x.size() <= y.data() || y.data() + y.size() <= x.data()) << a << " and " << b;
      }
    box.clear();
    EXPECT_TRUE(box.empty());
    const base::ByteSpan again = box.add(10);
    EXPECT_EQ(again.size(), 10u);
    EXPECT_EQ(box.datagrams().size(), 1u);
  }
}

}  // namespace
}  // namespace vexa::kcp
