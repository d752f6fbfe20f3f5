#include "crypto/ecdh.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex.hpp"
#include "vector_file.hpp"

namespace vexa::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::optional<Bytes> agree(const EcdhKey& key, const Bytes& peer) {
  Bytes out(ecdh_secret_len(key.curve()));
  if (!key.agree(peer, out)) return std::nullopt;
  return out;
}

// RFC 7748 section 5.2: the scalar times the u-coordinate.
TEST(Ecdh, X25519Rfc7748) {
  for (const auto& r : testing::read_vector_file("cryptography_vectors/asymmetric/X25519/rfc7748.txt")) {
    SCOPED_TRACE("case " + r.text("COUNT"));
    auto key = EcdhKey::from_private(EcdhCurve::X25519, r.bytes("INPUT_SCALAR"));
    ASSERT_TRUE(key);
    EXPECT_EQ(agree(*key, r.bytes("INPUT_U")), r.bytes("OUTPUT_U"));
  }
  // Section 6.1: both sides' public keys and their one shared secret.
  auto alice = EcdhKey::from_private(EcdhCurve::X25519,
                                     testing::hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = EcdhKey::from_private(EcdhCurve::X25519,
                                   testing::hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  const Bytes alice_public(alice->public_key().begin(), alice->public_key().end());
  const Bytes bob_public(bob->public_key().begin(), bob->public_key().end());
  EXPECT_EQ(alice_public, testing::hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(bob_public, testing::hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  const Bytes shared = testing::hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(agree(*alice, bob_public), shared);
  EXPECT_EQ(agree(*bob, alice_public), shared);
}

// Wycheproof's X25519 set. Public keys on the twist and non-canonical
// ones are accepted, as RFC 7748 asks; a low-order key, whose shared
// secret is all zeros, is refused (RFC 8446 section 7.4.2).
TEST(Ecdh, X25519Wycheproof) {
  for (const auto& r : testing::read_wycheproof_file("wycheproof/x25519_test.json")) {
    SCOPED_TRACE("tcId " + r.id);
    auto key = EcdhKey::from_private(EcdhCurve::X25519, r.bytes("private"));
    ASSERT_TRUE(key);
    const auto shared = agree(*key, r.bytes("public"));
    if (r.has_flag("ZeroSharedSecret")) {
      EXPECT_FALSE(shared);
    } else {
      EXPECT_EQ(shared, r.bytes("shared")) << r.field("result");
    }
  }
}

// Wycheproof's ECDH sets with raw points, as key shares carry them: every
// valid case agrees; invalid points (off the curve, wrong encoding) and
// compressed ones, which TLS 1.3 does not use, are refused.
TEST(Ecdh, NistWycheproof) {
  struct File {
    const char* path;
    EcdhCurve curve;
  };
  for (const File file : {File{"wycheproof/ecdh_secp256r1_ecpoint_test.json", EcdhCurve::P256},
                          File{"wycheproof/ecdh_secp384r1_ecpoint_test.json", EcdhCurve::P384}}) {
    for (const auto& r : testing::read_wycheproof_file(file.path)) {
      SCOPED_TRACE(std::string(file.path) + " tcId " + r.id);
      auto key = EcdhKey::from_private(file.curve, r.bytes("private"));
      ASSERT_TRUE(key);
      const auto shared = agree(*key, r.bytes("public"));
      if (r.field("result") == "valid") {
        EXPECT_EQ(shared, r.bytes("shared"));
      } else {
        EXPECT_FALSE(shared);
      }
    }
  }
}

// NIST's KAS responses for P-256, P-384 and P-521 (the curve is told by
// the coordinates' width): Z from our static private key and the peer's
// point. A peer point that fails validation is refused; a changed Z is not
// what we compute. The cases about our own key's validity are not ours to
// judge here: agreement does not check its own public key.
TEST(Ecdh, NistKasVectors) {
  int checked = 0;
  for (const auto& r : testing::read_vector_file(
           "cryptography_vectors/asymmetric/ECDH/KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_init.fax")) {
    const std::string x = r.text("QsCAVSx"), result = r.text("Result");
    std::optional<EcdhCurve> curve;
    if (x.size() == 64) curve = EcdhCurve::P256;
    if (x.size() == 96) curve = EcdhCurve::P384;
    if (x.size() == 132) curve = EcdhCurve::P521;
    if (!curve) continue;
    SCOPED_TRACE(x + " " + result);
    const bool peer_invalid = result.starts_with("F (1") || result.starts_with("F (2");
    const bool z_changed = result.starts_with("F (8");
    if (!result.starts_with("P") && !peer_invalid && !z_changed) continue;
    Bytes peer = {0x04};
    for (const Bytes& part : {r.bytes("QsCAVSx"), r.bytes("QsCAVSy")})
      peer.insert(peer.end(), part.begin(), part.end());
    auto key = EcdhKey::from_private(*curve, r.bytes("dsIUT"));
    ASSERT_TRUE(key);
    const auto z = agree(*key, peer);
    if (peer_invalid) {
      EXPECT_FALSE(z);
    } else if (z_changed) {
      ASSERT_TRUE(z);
      EXPECT_NE(*z, r.bytes("Z"));
    } else {
      EXPECT_EQ(z, r.bytes("Z"));
    }
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// Fresh keys: the public key's encoding, and both sides reaching one secret.
TEST(Ecdh, GeneratedPairsAgree) {
  for (const EcdhCurve curve : {EcdhCurve::X25519, EcdhCurve::P256, EcdhCurve::P384, EcdhCurve::P521}) {
    SCOPED_TRACE(static_cast<int>(curve));
    auto a = EcdhKey::generate(curve), b = EcdhKey::generate(curve);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->public_key().size(), ecdh_public_len(curve));
    if (curve != EcdhCurve::X25519) {
      EXPECT_EQ(a->public_key()[0], 0x04);
    }
    const Bytes a_public(a->public_key().begin(), a->public_key().end());
    const Bytes b_public(b->public_key().begin(), b->public_key().end());
    const auto ab = agree(*a, b_public), ba = agree(*b, a_public);
    ASSERT_TRUE(ab);
    EXPECT_EQ(ab, ba);
    // Another length, or one byte changed in a NIST point, is refused.
    Bytes cut = b_public;
    cut.pop_back();
    EXPECT_FALSE(agree(*a, cut));
    if (curve != EcdhCurve::X25519) {
      Bytes off = b_public;
      off.back() ^= 0x01;
      EXPECT_FALSE(agree(*a, off));
    }
  }
}

}  // namespace
}  // namespace vexa::crypto
