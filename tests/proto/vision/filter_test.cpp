// The traffic filter: ServerHellos that allow raw copying and those that do
// not, hellos split over packets, scan starts, and the end of inspection.
#include "proto/vision/filter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/wire.hpp"

namespace vexa::proto::vision {
namespace {

using base::Bytes;

// A ServerHello record of `size` bytes: session id of 32 bytes, `cipher`,
// and the TLS 1.3 supported_versions extension near the end when asked.
Bytes server_hello(std::size_t size, std::uint16_t cipher, bool tls13) {
  Bytes b(size, 0x55);
  b[0] = 0x16, b[1] = 0x03, b[2] = 0x03;
  base::wire::store_be16(base::ByteSpan(b).subspan(3), static_cast<std::uint16_t>(size - 5));
  b[5] = 0x02;
  b[43] = 32;
  base::wire::store_be16(base::ByteSpan(b).subspan(76), cipher);
  if (tls13) {
    const Bytes ext{0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
    std::copy(ext.begin(), ext.end(), b.end() - 10);
  }
  return b;
}

TEST(VisionFilter, ServerHelloVerdicts) {
  struct Row {
    std::uint16_t cipher;
    bool tls13;
    bool direct_ok;
  };
  for (const Row& row : {Row{0x1301, true, true}, Row{0x1304, true, true}, Row{0x1305, true, false},
                         Row{0xC02F, true, false}, Row{0x1301, false, false}}) {
    SCOPED_TRACE(row.cipher);
    FilterState s;
    filter_tls(s, server_hello(127, row.cipher, row.tls13));
    EXPECT_TRUE(s.is_tls);
    EXPECT_TRUE(s.is_tls12_plus);
    EXPECT_EQ(s.cipher, row.cipher);
    EXPECT_EQ(s.direct_ok, row.direct_ok);
    EXPECT_EQ(s.packets_left, 0);
    EXPECT_EQ(s.server_hello_left, 0);
  }
}

TEST(VisionFilter, ServerHelloSplitOverPackets) {
  const Bytes hello = server_hello(1000, 0x1302, true);
  FilterState s;
  filter_tls(s, base::ConstByteSpan(hello).first(600));
  EXPECT_EQ(s.server_hello_left, 400);
  EXPECT_EQ(s.packets_left, 7);
  EXPECT_FALSE(s.direct_ok);
  // The rest arrives with bytes of the next record behind it.
  Bytes next(hello.begin() + 600, hello.end());
  next.resize(500, 0x00);
  filter_tls(s, next);
  EXPECT_TRUE(s.direct_ok);
  EXPECT_EQ(s.packets_left, 0);
}

TEST(VisionFilter, ShortPacketsAndScanStarts) {
  // Too short to read the suite: a later TLS 1.3 match does not allow direct.
  FilterState s;
  Bytes head = server_hello(127, 0x1301, true);
  filter_tls(s, base::ConstByteSpan(head).first(60));
  EXPECT_TRUE(s.is_tls12_plus);
  EXPECT_EQ(s.cipher, 0);
  filter_tls(s, base::ConstByteSpan(head).subspan(60));
  EXPECT_FALSE(s.direct_ok);
  EXPECT_EQ(s.packets_left, 0);

  struct Row {
    const char* name;
    Bytes packet;
    bool is_tls;
  };
  for (const Row& row : {Row{"5 bytes", {0x16, 0x03, 0x03, 0x00, 0x00}, false},
                         Row{"6 bytes", {0x16, 0x03, 0x03, 0x00, 0x00, 0x02}, true},
                         Row{"client hello inside", {0xAA, 0xBB, 0x16, 0x03, 0x01, 0x00, 0x10, 0x01, 0x00}, true},
                         Row{"client hello cut", {0xAA, 0x16, 0x03, 0x01, 0x00, 0x10}, false},
                         Row{"server hello not at 0", {0xAA, 0x16, 0x03, 0x03, 0x00, 0x10, 0x02, 0x00}, false}}) {
    SCOPED_TRACE(row.name);
    FilterState t;
    filter_tls(t, row.packet);
    EXPECT_EQ(t.is_tls, row.is_tls);
  }

  // A pending ServerHello resumes at the first 16 03 03 of the next packet:
  // the supported_versions bytes before it are not seen.
  FilterState p;
  const Bytes hello = server_hello(300, 0x1301, false);
  filter_tls(p, base::ConstByteSpan(hello).first(200));
  ASSERT_EQ(p.server_hello_left, 100);
  Bytes next(10, 0x00);
  const Bytes ext{0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
  std::copy(ext.begin(), ext.end(), next.begin() + 2);
  next.insert(next.end(), {0x16, 0x03, 0x03, 0x00, 0x01});
  next.resize(40, 0x00);
  filter_tls(p, next);
  EXPECT_FALSE(p.direct_ok);
  EXPECT_EQ(p.server_hello_left, 70);
}

TEST(VisionFilter, SessionIdPastThePacketLeavesTheSuite) {
  Bytes hello = server_hello(127, 0x1301, true);
  hello[43] = 250;
  FilterState s;
  s.cipher = 0x1303;
  filter_tls(s, hello);
  EXPECT_EQ(s.cipher, 0x1303);
  EXPECT_TRUE(s.direct_ok);
}

TEST(VisionFilter, StopsAfterEightPackets) {
  FilterState s;
  const Bytes plain(50, 0x41);
  for (int i = 0; i < 8; ++i) filter_tls(s, plain);
  EXPECT_EQ(s.packets_left, 0);
  filter_tls(s, server_hello(127, 0x1301, true));
  EXPECT_FALSE(s.is_tls);
  EXPECT_FALSE(s.direct_ok);
  FilterState empty;
  filter_tls(empty, {});
  EXPECT_EQ(empty.packets_left, 7);
}

}  // namespace
}  // namespace vexa::proto::vision
