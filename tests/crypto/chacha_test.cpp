#include "crypto/chacha.hpp"

#include <gtest/gtest.h>

#include <array>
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

// Outputs of @noble/ciphers (tests/oracles): XChaCha20-Poly1305 through
// libsodium and through the round-count construction, and its 8-round form
// through the latter; each seals to the recorded bytes and opens back, and
// a changed tag or associated data fails.
TEST(XChaChaPoly1305, MatchesNobleOutputs) {
  for (const auto& r : testing::read_vector_file("oracles/noble-xchacha-poly1305.txt")) {
    const unsigned rounds = static_cast<unsigned>(std::stoul(r.text("Rounds")));
    SCOPED_TRACE(std::to_string(rounds) + " rounds, " + std::to_string(r.bytes("Plaintext").size()) + " bytes");
    const auto key = fixed<kChaChaKeyLen>(r.bytes("Key"));
    const auto nonce = fixed<kXNonceLen>(r.bytes("Nonce"));
    const Bytes aad = r.bytes("AAD"), plaintext = r.bytes("Plaintext"), ciphertext = r.bytes("Ciphertext");
    const auto tag = fixed<kAeadTagLen>(r.bytes("Tag"));

    using Seal = bool (*)(ChaChaKey, XNonce, base::ByteSpan, AeadTag, base::ConstByteSpan);
    using Open = bool (*)(ChaChaKey, XNonce, base::ByteSpan, AeadConstTag, base::ConstByteSpan);
    struct Path {
      const char* name;
      Seal seal;
      Open open;
    };
    std::vector<Path> paths;
    if (rounds == 20) {
      paths.push_back({"libsodium", xchacha20_poly1305_seal, xchacha20_poly1305_open});
      paths.push_back({"round count",
                       [](ChaChaKey k, XNonce n, base::ByteSpan d, AeadTag t, base::ConstByteSpan a) {
                         return xchacha_poly1305_seal(20, k, n, d, t, a);
                       },
                       [](ChaChaKey k, XNonce n, base::ByteSpan d, AeadConstTag t, base::ConstByteSpan a) {
                         return xchacha_poly1305_open(20, k, n, d, t, a);
                       }});
    } else {
      ASSERT_EQ(rounds, 8u);
      paths.push_back({"round count",
                       [](ChaChaKey k, XNonce n, base::ByteSpan d, AeadTag t, base::ConstByteSpan a) {
                         return xchacha_poly1305_seal(8, k, n, d, t, a);
                       },
                       [](ChaChaKey k, XNonce n, base::ByteSpan d, AeadConstTag t, base::ConstByteSpan a) {
                         return xchacha_poly1305_open(8, k, n, d, t, a);
                       }});
    }
    for (const Path& path : paths) {
      SCOPED_TRACE(path.name);
      Bytes data = plaintext;
      std::array<std::uint8_t, kAeadTagLen> sealed_tag{};
      ASSERT_TRUE(path.seal(key, nonce, data, sealed_tag, aad));
      EXPECT_EQ(data, ciphertext);
      EXPECT_EQ(sealed_tag, tag);
      ASSERT_TRUE(path.open(key, nonce, data, tag, aad));
      EXPECT_EQ(data, plaintext);

      Bytes forged = ciphertext;
      auto bad_tag = tag;
      bad_tag[15] ^= 0x80;
      EXPECT_FALSE(path.open(key, nonce, forged, bad_tag, aad));
      Bytes other_aad = aad;
      other_aad.push_back(0);
      EXPECT_FALSE(path.open(key, nonce, forged, tag, other_aad));
    }
  }
}

}  // namespace
}  // namespace vexa::crypto
