// The datagram cipher's two directions, and hostile datagrams.
#include "proto/ssr/udp_cipher.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexa::proto::ssr::udp_cipher_test {
namespace {

using base::Bytes;
using K = shadowsocks::StreamCipherKind;

// The key has exactly the length the kind asks for, and every call for one kind gives the same
// bytes. The sealing and opening sides can therefore each call this and still hold equal keys.
Bytes key_for(K kind) { return Bytes(shadowsocks::stream_cipher_key_len(kind), 0x21); }

TEST(SsrUdpCipher, EveryKindOpensWhatItSeals) {
  const Bytes packet = {0x03, 0x01, 'h', 0x00, 0x50, 'p', 'a', 'y'};
  // The loop counts enumerator codes from 0 up to Dummy, so it covers the whole enum only while
  // the codes have no gaps and Dummy stays the highest.
  for (int code = 0; code <= static_cast<int>(K::Dummy); ++code) {
    const auto kind = static_cast<K>(code);
    SCOPED_TRACE(std::string(shadowsocks::stream_cipher_name(kind)));
    const Bytes iv(shadowsocks::stream_cipher_iv_len(kind), 0x44);
    auto datagram = seal_udp_datagram(kind, key_for(kind), iv, packet);
    ASSERT_TRUE(datagram);
    // The datagram is the IV followed by the ciphertext, with no tag or padding: a 16-byte IV and
    // this 8-byte packet make 24 bytes.
    ASSERT_EQ(datagram->size(), iv.size() + packet.size());
    EXPECT_EQ(Bytes(datagram->begin(), datagram->begin() + static_cast<std::ptrdiff_t>(iv.size())), iv);
    if (kind != K::Dummy) {
      EXPECT_NE(Bytes(datagram->begin() + static_cast<std::ptrdiff_t>(iv.size()), datagram->end()), packet);
    }
    auto opened = open_udp_datagram(kind, key_for(kind), *datagram);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), packet);
  }
}

// A session's cipher keeps its state from datagram to datagram (restarted
// at each IV where the kind allows): every datagram must come out as a
// state built for it alone would make it, also after one that ended inside
// a block, and open back to its packet.
TEST(SsrUdpCipher, SessionStateMatchesAFreshStatePerDatagram) {
  for (int code = 0; code <= static_cast<int>(K::Dummy); ++code) {
    const auto kind = static_cast<K>(code);
    SCOPED_TRACE(std::string(shadowsocks::stream_cipher_name(kind)));
    // Both ciphers must outlive the inner loop. Built inside it, each would see a single datagram
    // and no state would carry over.
    UdpDatagramCipher sealer(kind, key_for(kind), false);
    UdpDatagramCipher opener(kind, key_for(kind), true);
    std::uint8_t fill = 1;
    // The lengths 1, 17, 100 and 33 end inside a 16-byte block (100 = 6 * 16 + 4), and each is
    // followed by another datagram. The 0 in the middle sends an IV alone.
    for (const std::size_t len : {1u, 17u, 100u, 0u, 33u, 1200u}) {
      const Bytes iv(shadowsocks::stream_cipher_iv_len(kind), fill);
      const Bytes packet(len, static_cast<std::uint8_t>(0xA0 + fill));
      // The fill moves on only after both the IV and the packet have used it, so the first
      // datagram has IV bytes 0x01 and payload bytes 0xA1, and the second has 0x02 and 0xA2.
      ++fill;
      auto sealed = sealer.seal(iv, packet);
      auto alone = seal_udp_datagram(kind, key_for(kind), iv, packet);
      ASSERT_TRUE(sealed && alone);
      EXPECT_EQ(*sealed, *alone) << len;
      auto opened = opener.open(*sealed);
      ASSERT_TRUE(opened);
      EXPECT_EQ(Bytes(opened->begin(), opened->end()), packet) << len;
    }
  }
}

TEST(SsrUdpCipher, HostileDatagrams) {
  struct Case {
    K kind;
    std::size_t len;
    std::string error;  // empty: opens to len − IV bytes
  };
  const Case cases[] = {
      {K::Aes128Cfb, 15, "ssr udp cipher: short packet (len 15 < iv_size 16)"},
      {K::Aes128Cfb, 0, "ssr udp cipher: short packet (len 0 < iv_size 16)"},
      {K::XChaCha20, 23, "ssr udp cipher: short packet (len 23 < iv_size 24)"},
      {K::ChaCha20, 7, "ssr udp cipher: short packet (len 7 < iv_size 8)"},
      {K::Aes256Ctr, 16, ""},
      {K::ChaCha20Ietf, 12, ""},
      {K::Dummy, 0, ""},
      {K::Rc4Md5, 16384, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(shadowsocks::stream_cipher_name(c.kind)) + " " + std::to_string(c.len));
    // The filler can be any bytes, because a stream cipher carries no authentication. Only the
    // length decides whether a datagram opens.
    Bytes datagram(c.len, 0xEE);
    auto opened = open_udp_datagram(c.kind, key_for(c.kind), datagram);
    // One comparison covers both outcomes: success counts as the empty text, so an unexpected
    // refusal shows its message and an unexpected success shows up as a missing one.
    EXPECT_EQ(opened ? "" : opened.error().message(), c.error);
    if (opened) {
      // The subtraction cannot wrap here, since a datagram shorter than its IV has been refused. A
      // length equal to the IV opens to 0 bytes.
      EXPECT_EQ(opened->size(), c.len - shadowsocks::stream_cipher_iv_len(c.kind));
    }
  }
  // The message is compared byte for byte, Chinese text included, so the encoding of this source
  // matters as much as the numbers 32 and 31.
  EXPECT_EQ(check_udp_cipher_key(K::XChaCha20, Bytes(31)).error().message(),
            "ssr udp cipher conn: 子密钥长度错误: 期望 32, 实际 31");
  EXPECT_TRUE(check_udp_cipher_key(K::Dummy, Bytes(3)));
}

}  // namespace
}  // namespace vexa::proto::ssr::udp_cipher_test
