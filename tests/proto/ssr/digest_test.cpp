/*
 * Checks the keyed and plain MD5 and SHA-1 digests against known outputs, and the padding writer
 * against the header bytes expected for each length. The tests share no state. The keyed digests
 * are copied into a byte vector first, so that they compare with the decoded hex.
 */
#include "proto/ssr/digest.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/hex.hpp"

namespace vexa::proto::ssr {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes of(const auto& array) { return Bytes(array.begin(), array.end()); }

// RFC 2202's first, second and long-key cases of both digests.
TEST(SsrDigest, KeyedDigestsGiveRfc2202) {
  const Bytes hi = testing::hex("4869205468657265");
  const Bytes jefe = testing::hex("4a656665");
  const Bytes what = testing::hex("7768617420646f2079612077616e7420666f72206e6f7468696e673f");
  // 80 bytes is more than the 64-byte block of MD5 and SHA-1, so HMAC has to hash this key before
  // padding it.
  const Bytes long_key(80, 0xAA);
  const auto big = base::text_bytes("Test Using Larger Than Block-Size Key - Hash Key First");
  EXPECT_EQ(of(hmac_md5(Bytes(16, 0x0B), hi)), testing::hex("9294727a3638bb1c13f48ef8158bfc9d"));
  EXPECT_EQ(of(hmac_md5(jefe, what)), testing::hex("750c783e6ab0b503eaa86e310a5db738"));
  EXPECT_EQ(of(hmac_md5(long_key, big)), testing::hex("6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"));
  EXPECT_EQ(of(hmac_sha1(Bytes(20, 0x0B), hi)), testing::hex("b617318655057264e28bc0b6fb378c8ef146be00"));
  EXPECT_EQ(of(hmac_sha1(jefe, what)), testing::hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"));
  EXPECT_EQ(of(hmac_sha1(long_key, big)), testing::hex("aa4ae5e15272d00e95705637ce8a3b55ed402112"));
}

TEST(SsrDigest, DigestChoosesByFlag) {
  EXPECT_EQ(digest(true, base::text_bytes("abc")), testing::hex("900150983cd24fb0d6963f7d28e17f72"));
  EXPECT_EQ(digest(false, base::text_bytes("abc")), testing::hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
}

TEST(SsrDigest, RandLenHeaderCountsItselfAndThePadding) {
  struct Case {
    std::size_t n;
    Bytes head;
  };
  // Up to 127 bytes the header is one byte holding n + 1, so 127 gives 0x80. From 128 it is 0xFF
  // and then n + 3 in big-endian order: 300 + 3 = 303 = 0x012F. 65532 is the largest n whose total
  // still fits in 16 bits.
  for (const Case& c : {Case{0, {0x01}}, Case{1, {0x02}}, Case{127, {0x80}}, Case{128, {0xFF, 0x00, 0x83}},
                        Case{300, {0xFF, 0x01, 0x2F}}, Case{65532, {0xFF, 0xFF, 0xFF}}}) {
    SCOPED_TRACE(c.n);
    // One byte is already there because push_rand_len appends; it accounts for the 1 in the size
    // and offsets below.
    Bytes out{0x55};
    const Bytes padding(c.n, 0xA5);
    push_rand_len(out, padding);
    ASSERT_EQ(out.size(), 1 + c.head.size() + c.n);
    EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 1 + static_cast<long>(c.head.size())), c.head);
    // With n = 0 the last byte is the header's 0x01, so the comparison has to be false there.
    EXPECT_EQ(out.back() == 0xA5, c.n > 0);
  }
}

}  // namespace
}  // namespace vexa::proto::ssr
