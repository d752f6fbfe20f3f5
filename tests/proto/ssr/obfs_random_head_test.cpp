// The random_head opening packet: the random bytes, then 0xFFFFFFFF minus
// their CRC-32, little-endian.
#include "proto/ssr/obfs_random_head.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace vexa::proto::ssr {
namespace {

TEST(SsrRandomHeadPacket, CheckValueIsTheComplementedCrcLittleEndian) {
  const std::string_view digits = "123456789";  // CRC-32 cbf43926
  const base::Bytes random(digits.begin(), digits.end());
  base::Bytes expected = random;
  const auto check = testing::hex("d9 c6 0b 34");
  expected.insert(expected.end(), check.begin(), check.end());
  EXPECT_EQ(random_head_packet(random), expected);
  // Four zero bytes: CRC-32 2144df1c.
  EXPECT_EQ(random_head_packet(base::Bytes(4, 0)), testing::hex("00000000 e3 20 bb de"));
}

}  // namespace
}  // namespace vexa::proto::ssr
