#include "crypto/chacha.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/sodium.hpp"
#include "support/hex.hpp"
#include "vector_file.hpp"

namespace vexa::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <std::size_t N>
std::array<std::uint8_t, N> fixed(const Bytes& bytes) {
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// RFC 7539 appendix A.2: the keystream with 20 rounds from a given block
// counter, whole and cut at an odd offset (the second call starts its
// counter where the first one's blocks end).
TEST(ChaCha, Rfc7539KeystreamWithTwentyRounds) {
  for (const auto& r : testing::read_vector_file("cryptography_vectors/ciphers/ChaCha20/rfc7539.txt")) {
    SCOPED_TRACE("case " + r.text("COUNT"));
    const auto key = fixed<kChaChaKeyLen>(r.bytes("KEY"));
    const auto nonce = fixed<kAeadNonceLen>(r.bytes("NONCE"));
    const auto counter = static_cast<std::uint32_t>(std::stoul(r.text("INITIAL_BLOCK_COUNTER")));
    Bytes data = r.bytes("PLAINTEXT");
    chacha_xor(20, key, nonce, counter, data);
    EXPECT_EQ(data, r.bytes("CIPHERTEXT"));

    Bytes pieces = r.bytes("PLAINTEXT");
    const std::size_t cut = std::min<std::size_t>(64, pieces.size());
    chacha_xor(20, key, nonce, counter, base::ByteSpan(pieces).first(cut));
    chacha_xor(20, key, nonce, counter + 1, base::ByteSpan(pieces).subspan(cut));
    EXPECT_EQ(pieces, r.bytes("CIPHERTEXT"));
  }
}

// The IETF XChaCha draft's HChaCha20 example (section 2.2.1).
TEST(ChaCha, HChaCha20Example) {
  const auto key = fixed<32>(testing::hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  const auto input = fixed<16>(testing::hex("000000090000004a0000000031415927"));
  std::array<std::uint8_t, 32> out{};
  hchacha20(key, input, out);
  EXPECT_EQ(Bytes(out.begin(), out.end()),
            testing::hex("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"));
}

using XSeal = std::function<bool(XNonce, base::ByteSpan, AeadTag, base::ConstByteSpan)>;
using XOpen = std::function<bool(XNonce, base::ByteSpan, AeadConstTag, base::ConstByteSpan)>;

struct XChaChaPath {
  std::string name;
  XSeal seal;
  XOpen open;
  // What a failed open leaves in the caller's bytes: zeros, or the
  // ciphertext untouched (the tag is checked first). Never plaintext.
  bool zeroes_failed_open = true;
};

// Every XChaCha20-Poly1305 path under one key: the kept context (the paths
// share it, so it is re-keyed between their calls), libsodium's one-shot
// call and the round-count construction.
std::vector<XChaChaPath> xchacha20_paths(const std::array<std::uint8_t, kChaChaKeyLen>& key,
                                         std::optional<XChaCha20Poly1305>& kept) {
  kept = XChaCha20Poly1305::create(key);
  EXPECT_TRUE(kept.has_value());
  XChaCha20Poly1305* aead = kept ? &*kept : nullptr;
  return {
      {"kept context",
       [aead](XNonce n, base::ByteSpan d, AeadTag t, base::ConstByteSpan a) {
         return aead != nullptr && aead->seal(n, d, t, a);
       },
       [aead](XNonce n, base::ByteSpan d, AeadConstTag t, base::ConstByteSpan a) {
         return aead != nullptr && aead->open(n, d, t, a);
       }},
      {"one-shot",
       [&key](XNonce n, base::ByteSpan d, AeadTag t, base::ConstByteSpan a) {
         return xchacha20_poly1305_seal(key, n, d, t, a);
       },
       [&key](XNonce n, base::ByteSpan d, AeadConstTag t, base::ConstByteSpan a) {
         return xchacha20_poly1305_open(key, n, d, t, a);
       }},
      {"round count",
       [&key](XNonce n, base::ByteSpan d, AeadTag t, base::ConstByteSpan a) {
         return xchacha_poly1305_seal(20, key, n, d, t, a);
       },
       [&key](XNonce n, base::ByteSpan d, AeadConstTag t, base::ConstByteSpan a) {
         return xchacha_poly1305_open(20, key, n, d, t, a);
       },
       false},
  };
}

// Outputs of @noble/ciphers (tests/oracles): XChaCha20-Poly1305 through
// every path, and its 8-round form through the round-count construction;
// each seals to the recorded bytes and opens back, and a changed tag or
// associated data fails.
TEST(XChaChaPoly1305, MatchesNobleOutputs) {
  for (const auto& r : testing::read_vector_file("oracles/noble-xchacha-poly1305.txt")) {
    const unsigned rounds = static_cast<unsigned>(std::stoul(r.text("Rounds")));
    SCOPED_TRACE(std::to_string(rounds) + " rounds, " + std::to_string(r.bytes("Plaintext").size()) + " bytes");
    const auto key = fixed<kChaChaKeyLen>(r.bytes("Key"));
    const auto nonce = fixed<kXNonceLen>(r.bytes("Nonce"));
    const Bytes aad = r.bytes("AAD"), plaintext = r.bytes("Plaintext"), ciphertext = r.bytes("Ciphertext");
    const auto tag = fixed<kAeadTagLen>(r.bytes("Tag"));

    std::optional<XChaCha20Poly1305> kept;
    std::vector<XChaChaPath> paths;
    if (rounds == 20) {
      paths = xchacha20_paths(key, kept);
    } else {
      ASSERT_EQ(rounds, 8u);
      paths.push_back({"round count",
                       [&key](XNonce n, base::ByteSpan d, AeadTag t, base::ConstByteSpan a) {
                         return xchacha_poly1305_seal(8, key, n, d, t, a);
                       },
                       [&key](XNonce n, base::ByteSpan d, AeadConstTag t, base::ConstByteSpan a) {
                         return xchacha_poly1305_open(8, key, n, d, t, a);
                       },
                       false});
    }
    for (const XChaChaPath& path : paths) {
      SCOPED_TRACE(path.name);
      Bytes data = plaintext;
      std::array<std::uint8_t, kAeadTagLen> sealed_tag{};
      ASSERT_TRUE(path.seal(nonce, data, sealed_tag, aad));
      EXPECT_EQ(data, ciphertext);
      EXPECT_EQ(sealed_tag, tag);
      ASSERT_TRUE(path.open(nonce, data, tag, aad));
      EXPECT_EQ(data, plaintext);

      Bytes forged = ciphertext;
      auto bad_tag = tag;
      bad_tag[15] ^= 0x80;
      EXPECT_FALSE(path.open(nonce, forged, bad_tag, aad));
      Bytes other_aad = aad;
      other_aad.push_back(0);
      forged = ciphertext;
      EXPECT_FALSE(path.open(nonce, forged, tag, other_aad));
    }
  }
}

struct WycheproofAead {
  std::string id;
  Bytes key, iv, aad, msg, ct, tag;
  bool valid = false;
};

std::vector<WycheproofAead> wycheproof_aead_cases(const std::string& relative) {
  std::vector<WycheproofAead> cases;
  for (const auto& r : testing::read_wycheproof_file(relative)) {
    cases.push_back({r.id, r.bytes("key"), r.bytes("iv"), r.bytes("aad"), r.bytes("msg"), r.bytes("ct"), r.bytes("tag"),
                     r.field("result") == "valid"});
  }
  return cases;
}

// Wycheproof's XChaCha20-Poly1305 set (case 1 is the IETF XChaCha draft's
// example; the rest are sizes around the block and Poly1305 edge cases, and
// changed tags that must not open) through every path. Nonces of other
// lengths than 24 are cases the types already rule out. A failed open
// zeroes the caller's bytes, and leaves the kept context able to open the
// genuine message next.
TEST(XChaChaPoly1305, WycheproofVectors) {
  for (const WycheproofAead& c : wycheproof_aead_cases("wycheproof/xchacha20_poly1305_test.json")) {
    if (c.iv.size() != kXNonceLen) continue;
    SCOPED_TRACE("tcId " + c.id);
    const auto key = fixed<kChaChaKeyLen>(c.key);
    const auto nonce = fixed<kXNonceLen>(c.iv);
    const auto tag = fixed<kAeadTagLen>(c.tag);
    std::optional<XChaCha20Poly1305> kept;
    for (const XChaChaPath& path : xchacha20_paths(key, kept)) {
      SCOPED_TRACE(path.name);
      const Bytes left_by_failure = path.zeroes_failed_open ? Bytes(c.ct.size(), 0) : c.ct;
      Bytes data = c.ct;
      if (!c.valid) {
        EXPECT_FALSE(path.open(nonce, data, tag, c.aad));
        EXPECT_EQ(data, left_by_failure);
        continue;
      }
      Bytes sealed = c.msg;
      std::array<std::uint8_t, kAeadTagLen> sealed_tag{};
      ASSERT_TRUE(path.seal(nonce, sealed, sealed_tag, c.aad));
      EXPECT_EQ(sealed, c.ct);
      EXPECT_EQ(sealed_tag, tag);

      auto bad_tag = tag;
      bad_tag[0] ^= 0x01;
      EXPECT_FALSE(path.open(nonce, data, bad_tag, c.aad));
      EXPECT_EQ(data, left_by_failure);
      data = c.ct;
      ASSERT_TRUE(path.open(nonce, data, tag, c.aad));
      EXPECT_EQ(data, c.msg);
    }
  }
}

}  // namespace
}  // namespace vexa::crypto
