// The sealed datagram form, pinned by a datagram another ChaCha20-Poly1305
// and HKDF implementation made, and the refusals of open.
#include "proto/kcp/protection.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/hex.hpp"

namespace vexa::proto::kcp {
namespace {

using testing::hex;

const auto kAck = hex("0a0b0c0d 52 00 0080 00000064 00000007 00000003 00000000");

TEST(KcpProtection, KeyDerivation) {
  const auto k = derive_packet_key("k");
  const auto empty = derive_packet_key("");
  EXPECT_EQ(base::Bytes(k.begin(), k.end()), hex("90e5cdddc54a9dec3daf63ac503dbe3909ab6e4fde4a088502c9dc886bb35acf"));
  EXPECT_EQ(base::Bytes(empty.begin(), empty.end()),
            hex("1fb9c5bc0ed8015a6a8e0da64416a967f50a6c9afc84761a9a9807970795aaba"));
}

TEST(KcpProtection, OpensAForeignDatagramAndRefusesAnyChangeBeyondTheClearBytes) {
  auto p = PacketProtection::keyed("k");
  ASSERT_TRUE(p);
  const auto sealed =
      hex("0a0b0c0d 0102030405060708090a0b0c 31d371fdba8a493a2f03a4c8b2f9e0fe0e361027c123b8f5 "
          "5c01532c553338f59a71beb54fb99e4d");
  EXPECT_EQ(p->open(sealed), kAck);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto bad = sealed;
    bad[i] ^= 0x01;
    if (i < 4) EXPECT_EQ(p->open(bad), kAck) << "clear byte " << i;
    else EXPECT_FALSE(p->open(bad)) << "byte " << i;
  }
}

TEST(KcpProtection, SealSizesAndShortDatagrams) {
  auto p = PacketProtection::keyed("k");
  ASSERT_TRUE(p);
  auto a = p->seal(kAck);
  auto b = p->seal(kAck);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 56u);
  EXPECT_TRUE(std::equal(kAck.begin(), kAck.begin() + 4, a->begin()));
  EXPECT_NE(*a, *b) << "a fresh nonce per datagram";
  EXPECT_EQ(p->open(*a), kAck);
  // Nonces are drawn in batches: none comes twice, across draws too.
  std::set<base::Bytes> nonces;
  for (int i = 0; i < 200; ++i) {
    auto sealed = p->seal(kAck);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(p->open(*sealed), kAck);
    nonces.emplace(sealed->begin() + 4, sealed->begin() + 16);
  }
  EXPECT_EQ(nonces.size(), 200u);

  EXPECT_FALSE(p->seal(hex("010203"))) << "no conversation id";
  EXPECT_FALSE(p->open(base::Bytes(31, 0)));
  EXPECT_FALSE(p->open(base::Bytes(32, 0)));
  // Clear bytes, nonce and the tag of an empty plaintext: 32 bytes that open.
  EXPECT_EQ(p->open(hex("00000000 0102030405060708090a0b0c 6cce5f7b1d61a5a5d78a72ac32f6e4a9")), base::Bytes{});
}

// A plaintext sealed from its pieces and trailing zeros opens to them
// joined, keyed or plain, whatever the cuts: one shorter than the clear
// bytes, an empty one, and lengths off the cipher's block size that reach
// its wide runs.
TEST(KcpProtection, PiecesSealAsTheirJoinedBytes) {
  base::Bytes long_body(1339);
  for (std::size_t i = 0; i < long_body.size(); ++i) long_body[i] = static_cast<std::uint8_t>(i * 7);
  const auto head = hex("0a0b0c0d 00000005 f1 0540");
  const base::ConstByteSpan ack(kAck);
  struct Case {
    std::vector<base::ConstByteSpan> pieces;
    std::size_t zeros;
  };
  const std::vector<Case> cases = {
      {{ack}, 0},
      {{ack.first(2), ack.subspan(2)}, 0},
      {{{}, ack}, 40},
      {{head, long_body}, 58},
      {{ack.first(1), ack.subspan(1, 1), ack.subspan(2)}, 1},
  };
  for (const auto& key : {std::optional<std::string>("k"), std::optional<std::string>()}) {
    auto p = key ? PacketProtection::keyed(*key) : PacketProtection::plain();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      base::Bytes joined;
      for (const auto& piece : cases[i].pieces) joined.insert(joined.end(), piece.begin(), piece.end());
      joined.resize(joined.size() + cases[i].zeros, 0);
      auto sealed = p->seal(cases[i].pieces, cases[i].zeros);
      ASSERT_TRUE(sealed) << "case " << i;
      EXPECT_EQ(sealed->size(), joined.size() + (key ? 32 : 0)) << "case " << i;
      EXPECT_TRUE(std::equal(joined.begin(), joined.begin() + 4, sealed->begin())) << "case " << i;
      EXPECT_EQ(p->open(*sealed), joined) << "case " << i;
      // Opened where it lies: the plaintext is the datagram's own bytes
      // behind the clear bytes and the nonce.
      auto opened = p->open_in_place(*sealed);
      ASSERT_TRUE(opened) << "case " << i;
      EXPECT_EQ(opened->data(), sealed->data() + (key ? 16 : 0)) << "case " << i;
      EXPECT_TRUE(std::equal(opened->begin(), opened->end(), joined.begin(), joined.end())) << "case " << i;
      // Into a buffer of the caller's that holds old bytes: the padding is
      // zeroed all the same, and a buffer of any other size takes nothing.
      base::Bytes dirty(joined.size() + (key ? 32 : 0), 0xAA);
      ASSERT_TRUE(p->seal_into(cases[i].pieces, cases[i].zeros, dirty)) << "case " << i;
      EXPECT_EQ(p->open(dirty), joined) << "case " << i;
      base::Bytes longer(dirty.size() + 1);
      EXPECT_FALSE(p->seal_into(cases[i].pieces, cases[i].zeros, longer)) << "case " << i;
      EXPECT_FALSE(p->seal_into(cases[i].pieces, cases[i].zeros, base::ByteSpan(longer).first(dirty.size() - 1)))
          << "case " << i;
    }
  }
  const base::ConstByteSpan three[] = {ack.first(3)};
  EXPECT_FALSE(PacketProtection::keyed("k")->seal(three, 0)) << "no conversation id";
}

TEST(KcpProtection, EmptyKeyStillEncryptsAndPlainPassesBytes) {
  auto keyed = PacketProtection::keyed("");
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(keyed->enabled());
  EXPECT_EQ(keyed->seal(kAck)->size(), kAck.size() + 32);

  auto plain = PacketProtection::plain();
  EXPECT_FALSE(plain->enabled());
  EXPECT_EQ(plain->seal(kAck), kAck);
  EXPECT_EQ(plain->open(hex("01")), hex("01"));
}

}  // namespace
}  // namespace vexa::proto::kcp
