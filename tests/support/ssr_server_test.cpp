// The in-test ShadowsocksR server against bytes made here by hand from the
// wire layouts: its generator and padding rules against the published
// numbers, its ciphers against the NIST and RFC 8439 vectors, then each of
// its layers by a client written out in this file.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <string>
#include <vector>

#include "base/wire.hpp"
#include "crypto/aes_block.hpp"
#include "crypto/checksum.hpp"
#include "crypto/rc4.hpp"
#include "support/eventually.hpp"
#include "support/hex.hpp"
#include "support/loopback_server.hpp"
#include "support/ssr_peer_wire.hpp"
#include "support/ssr_server.hpp"
#include "support/udp_echo.hpp"

namespace vexa::testing {
namespace {

using ssr_peer::Bytes;
namespace wire = base::wire;

TEST(SsrPeerWire, XorShiftAndSeeds) {
  ssr_peer::XorShift128Plus g;
  g.s[0] = 1;
  g.s[1] = 2;
  EXPECT_EQ(g.next(), 0x800045u);
  EXPECT_EQ(g.s[0], 2u);
  EXPECT_EQ(g.s[1], 0x800043u);
  EXPECT_EQ(g.next(), 0x2000104u);
  EXPECT_EQ(g.s[0], 0x800043u);
  EXPECT_EQ(g.s[1], 0x18000C1u);

  ssr_peer::XorShift128Plus zero;
  EXPECT_EQ(zero.next(), 0u);
  EXPECT_EQ(zero.s[0] | zero.s[1], 0u);

  Bytes seed(16);
  for (std::size_t i = 0; i < 16; ++i) seed[i] = static_cast<std::uint8_t>(i);
  g.init_from_bin(seed);
  EXPECT_EQ(g.s[0], 0x0706050403020100u);
  EXPECT_EQ(g.s[1], 0x0F0E0D0C0B0A0908u);

  g.init_from_bin_with_length(Bytes(16, 0), 300);
  EXPECT_EQ(g.s[0], 0x4B00009612C000u);
  EXPECT_EQ(g.s[1], 0x9640436Cu);
}

TEST(SsrPeerWire, ChainPaddingTables) {
  const Bytes zero(16, 0);
  ssr_peer::XorShift128Plus g;
  const ssr_peer::ChainSizes none;
  struct Case {
    std::size_t length;
    std::size_t padding;
  };
  for (const Case c : {Case{100, 628}, {401, 293}, {1000, 36}, {1301, 22}, {1440, 12}, {1441, 0}, {0, 0}}) {
    EXPECT_EQ(ssr_peer::chain_padding(ssr_peer::ChainVariant::A, c.length, zero, g, none, 4), c.padding) << c.length;
    if (c.length == 100) {
      EXPECT_EQ(ssr_peer::chain_split(g, 628), 198u);
    }
  }
  ssr_peer::ChainSizes b;
  b.first = {100, 500, 1000, 1400};
  b.second = {50, 300, 700, 900, 1100, 1200, 1300, 1439};
  for (const Case c : {Case{0, 96}, {100, 796}, {401, 95}, {1000, 435}, {1301, 95}, {1439, 0}, {1440, 0}})
    EXPECT_EQ(ssr_peer::chain_padding(ssr_peer::ChainVariant::B, c.length, zero, g, b, 4), c.padding) << c.length;

  EXPECT_EQ(ssr_peer::chain_udp_padding(g, zero), 0u);

  for (const auto* password : {"a", "password", "ssr test key 3"}) {
    const auto sizes = ssr_peer::ChainSizes::from_key(ssr_peer::password_key(password, 16));
    EXPECT_GE(sizes.first.size(), 4u);
    EXPECT_LE(sizes.first.size(), 11u);
    EXPECT_GE(sizes.second.size(), 8u);
    EXPECT_LE(sizes.second.size(), 23u);
    for (const auto* list : {&sizes.first, &sizes.second}) {
      EXPECT_TRUE(std::is_sorted(list->begin(), list->end()));
      for (const auto v : *list) EXPECT_LT(v, 1440);
    }
  }
}

TEST(SsrPeerWire, PaddingLengthHeader) {
  struct Case {
    std::size_t n;
    Bytes head;
  };
  for (const auto& c : {Case{0, {0x01}}, {127, {0x80}}, {128, {0xFF, 0x00, 0x83}}}) {
    Bytes out;
    ssr_peer::push_rand_len(out, Bytes(c.n, 0xAA));
    ASSERT_EQ(out.size(), c.head.size() + c.n);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.head.size())), c.head) << c.n;
  }
}

TEST(SsrPeerWire, CipherNames) {
  for (const auto* name : {"rc4-md5", "RC4-MD5", "Aes-256-Cfb", "none", "chacha20", "xchacha20"})
    EXPECT_NE(ssr_peer::find_cipher(name), nullptr) << name;
  for (const auto* name : {"", "aes-128-gcm", "aes-256-cfb8", "chacha20-ietf-poly1305"})
    EXPECT_EQ(ssr_peer::find_cipher(name), nullptr) << name;
  EXPECT_EQ(ssr_peer::find_cipher("chacha20-ietf")->iv_len, 12u);
  EXPECT_EQ(ssr_peer::find_cipher("xchacha20")->iv_len, 24u);
  EXPECT_EQ(ssr_peer::find_cipher("chacha20")->iv_len, 8u);
  EXPECT_EQ(ssr_peer::find_cipher("none")->iv_len, 0u);
}

// NIST SP 800-38A F.5.1 and F.3.13 (first block), RFC 8439 A.1 test 1
// (the 8-byte nonce form gives the same block for an all-zero nonce).
TEST(SsrPeerWire, CipherVectors) {
  struct Case {
    const char* name;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"aes-128-ctr", "2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "6bc1bee22e409f96e93d7e117393172a", "874d6191b620e3261bef6864990db6ce"},
      {"aes-128-cfb", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
       "6bc1bee22e409f96e93d7e117393172a", "3b3fd92eb72dad20333449f8e83cfb4a"},
      {"chacha20-ietf", "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "0000000000000000000000000000000000000000000000000000000000000000",
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"},
      {"chacha20", "0000000000000000000000000000000000000000000000000000000000000000", "0000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000000",
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"},
  };
  for (const auto& c : cases) {
    Bytes data = hex(c.plain);
    ssr_peer::make_cipher(*ssr_peer::find_cipher(c.name), hex(c.key), hex(c.iv), false)->apply(data);
    EXPECT_EQ(data, hex(c.cipher)) << c.name;
  }
}

// Every kind gives the same bytes however a stream is cut, and its
// decrypting side gives the plaintext back.
TEST(SsrPeerWire, CiphersCutAnywhere) {
  const Bytes plain = ssr_peer::random_bytes(1000);
  for (const auto* name : {"aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",
                           "rc4-md5", "chacha20-ietf", "xchacha20", "chacha20"}) {
    const auto& spec = *ssr_peer::find_cipher(name);
    const Bytes key = ssr_peer::random_bytes(spec.key_len);
    const Bytes iv = ssr_peer::random_bytes(spec.iv_len);
    Bytes whole = plain;
    ssr_peer::make_cipher(spec, key, iv, false)->apply(whole);
    EXPECT_NE(whole, plain) << name;
    Bytes cut = plain;
    auto enc = ssr_peer::make_cipher(spec, key, iv, false);
    std::size_t at = 0;
    for (const std::size_t step : {1u, 3u, 63u, 64u, 65u, 200u, 17u}) {
      enc->apply(base::ByteSpan(cut).subspan(at, step));
      at += step;
    }
    enc->apply(base::ByteSpan(cut).subspan(at));
    EXPECT_EQ(cut, whole) << name;
    auto dec = ssr_peer::make_cipher(spec, key, iv, true);
    dec->apply(base::ByteSpan(cut).first(7));
    dec->apply(base::ByteSpan(cut).subspan(7));
    EXPECT_EQ(cut, plain) << name;
  }
}

}  // namespace
}  // namespace vexa::testing
