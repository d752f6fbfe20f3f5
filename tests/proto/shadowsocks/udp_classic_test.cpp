// Classic AEAD datagrams: a datagram as a peer opens it with EVP (the
// salt's HKDF subkey, a zero nonce), the least a datagram holds, and the
// refusals.
#include <gtest/gtest.h>

#include <string>

#include "crypto/aead.hpp"
#include "proto/shadowsocks/evp_oracle.hpp"
#include "proto/shadowsocks/udp_packet.hpp"
#include "support/hex.hpp"

namespace vexa::proto::shadowsocks {
namespace {

using base::Bytes;

// Opens the sealed datagram twice: by hand from the subkey, which pins the wire format, and then
// with the codec's own opener, which must yield the same plaintext.
TEST(SsClassicUdp, SealedDatagramOpensUnderTheSaltsSubkey) {
  for (const std::string_view method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    auto keys = method_keys(method, "pw");
    ASSERT_TRUE(keys.has_value());
    const std::size_t n = (*keys)->key_len();
    // The salt is as long as the method's key, so the place where the sealed part starts moves
    // with the method.
    const Bytes salt(n, 0x21);
    const Bytes address = testing::hex("01 7f000001 0035");
    const Bytes payload = {'q', 'u', 'e', 'r', 'y'};
    auto sealed = seal_udp_packet(**keys, salt, address, payload);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_EQ(sealed->size(), n + address.size() + payload.size() + 16);
    EXPECT_TRUE(std::equal(salt.begin(), salt.end(), sealed->begin()));

    // What the peer opens, keyed by EVP from the same subkey.
    auto subkey = derive_subkey(method, *(*keys)->master, salt);
    auto ctx = crypto::AeadContext::create(static_cast<crypto::AeadAlgorithm>((*keys)->kind), *subkey);
    Bytes peer(sealed->begin() + static_cast<std::ptrdiff_t>(n), sealed->end());
    // A constant nonce works because the subkey comes from the salt and seals one datagram only.
    const Nonce zero{};
    ASSERT_TRUE(ctx->open_in_place(zero, peer));
    // Opening in place leaves the 16 tag bytes at the end, so they are cut off. What remains is
    // the address directly followed by the payload.
    EXPECT_EQ(Bytes(peer.begin(), peer.end() - 16), testing::hex("01 7f000001 0035 7175657279"));

    auto opened = open_udp_packet(**keys, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), testing::hex("01 7f000001 0035 7175657279"));
  }
}

TEST(SsClassicUdp, LeastDatagramAndRefusals) {
  auto keys = method_keys("aes-256-gcm", "pw");
  ASSERT_TRUE(keys.has_value());
  const Bytes salt(32, 7);
  // An empty plaintext: salt and tag, which opens to nothing.
  auto empty = seal_udp_packet(**keys, salt, {}, {});
  ASSERT_TRUE(empty.has_value());
  // 32 salt bytes, no ciphertext and 16 tag bytes; one byte fewer is refused for its length before
  // any decryption result matters.
  ASSERT_EQ(empty->size(), 48u);
  auto opened = open_udp_packet(**keys, *empty);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());

  Bytes shorter(empty->begin(), empty->end() - 1);
  EXPECT_EQ(open_udp_packet(**keys, shorter).error().text(), "帧字节不足");
  Bytes broken = *empty;
  // With an empty plaintext the tag fills bytes 32 to 47, so byte 40 lies inside it.
  broken[40] ^= 1;
  EXPECT_EQ(open_udp_packet(**keys, broken).error().text(), "AEAD seal/open 失败");
  // The salt must match the key length: 16 bytes are refused for a method with a 32-byte key.
  EXPECT_EQ(seal_udp_packet(**keys, Bytes(16, 0), {}, {}).error().debug(), "KeyLength { want: 32, got: 16 }");

  // Keys can be made for a 2022 method as well, but the classic datagram format refuses to seal
  // with them.
  auto keys2022 = method_keys("2022-blake3-aes-128-gcm", "AAAAAAAAAAAAAAAAAAAAAA==");
  ASSERT_TRUE(keys2022.has_value());
  EXPECT_EQ(seal_udp_packet(**keys2022, Bytes(16, 0), {}, {}).error().text(),
            "不支持的 method: 2022-blake3-aes-128-gcm");
}

}  // namespace
}  // namespace vexa::proto::shadowsocks
