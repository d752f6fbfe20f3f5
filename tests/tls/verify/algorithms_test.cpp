// The verification algorithms against published vectors (Wycheproof and
// NIST CAVP), and the table's shape.
#include <gtest/gtest.h>

#include <set>

#include "crypto/vector_file.hpp"
#include "tls/verify/der.hpp"
#include "tls/verify/supported.hpp"

namespace vexa::tls::verify {
namespace {

// The key decoded once, as the library decodes a certificate's.
std::optional<crypto::PublicKey> decoded(const VerificationAlgorithm& alg, base::ConstByteSpan key) {
  // The first content byte of a DER BIT STRING counts the unused bits at its end. A key is whole
  // bytes, so the count is 0.
  static const std::uint8_t kNoUnusedBits[] = {0x00};
  // Rebuilds the SubjectPublicKeyInfo around the bare key of a vector: an outer SEQUENCE (0x30)
  // holds the algorithm identifier in its own SEQUENCE, then the BIT STRING (0x03). The inner wrap
  // is needed because public_key_alg_id holds the identifier's contents without their header.
  return crypto::PublicKey::from_spki(
      der_wrap(0x30, der_wrap(0x30, alg.public_key_alg_id), der_wrap(0x03, kNoUnusedBits, key)));
}

// Runs each record through both overloads of verify_signature, the one that takes raw key bytes
// and the one that also takes a decoded key, so the two cannot drift apart unnoticed.
TEST(VerificationAlgorithms, PublishedVectors) {
  struct Case {
    const char* file;
    const VerificationAlgorithm& alg;
  };
  // A file's records name no algorithm to this loop, so the row beside the file has to match its
  // curve and hash: cavp_ecdsa_p384_sha256 goes with P-384 keys and SHA-256.
  const Case cases[] = {
      {"signatures/wycheproof_ecdsa_p256_sha256.txt", alg::ecdsa_p256_sha256},
      {"signatures/wycheproof_ecdsa_p384_sha384.txt", alg::ecdsa_p384_sha384},
      {"signatures/wycheproof_ed25519.txt", alg::ed25519},
      {"signatures/wycheproof_rsa_pss_sha256.txt", alg::rsa_pss_sha256},
      {"signatures/wycheproof_rsa_pkcs1_sha256.txt", alg::rsa_pkcs1_sha256},
      {"signatures/cavp_ecdsa_p256_sha256.txt", alg::ecdsa_p256_sha256},
      {"signatures/cavp_ecdsa_p256_sha384.txt", alg::ecdsa_p256_sha384},
      {"signatures/cavp_ecdsa_p256_sha512.txt", alg::ecdsa_p256_sha512},
      {"signatures/cavp_ecdsa_p384_sha256.txt", alg::ecdsa_p384_sha256},
      {"signatures/cavp_ecdsa_p384_sha384.txt", alg::ecdsa_p384_sha384},
      {"signatures/cavp_ecdsa_p384_sha512.txt", alg::ecdsa_p384_sha512},
      {"signatures/cavp_ecdsa_p521_sha256.txt", alg::ecdsa_p521_sha256},
      {"signatures/cavp_ecdsa_p521_sha384.txt", alg::ecdsa_p521_sha384},
      {"signatures/cavp_ecdsa_p521_sha512.txt", alg::ecdsa_p521_sha512},
  };
  for (const Case& c : cases) {
    int valid = 0;
    for (const auto& r : vexa::testing::read_vector_file(c.file)) {
      // Any text other than "1" marks a record whose signature has to be refused.
      const bool want = r.text("Valid") == "1";
      valid += want;
      EXPECT_EQ(c.alg.verify_signature(r.bytes("Key"), r.bytes("Msg"), r.bytes("Sig")), want)
          << c.file << " " << r.text("Msg").substr(0, 32) << " " << r.text("Sig").substr(0, 32);
      const auto key = decoded(c.alg, r.bytes("Key"));
      // A key that does not decode counts as a refusal: the && stops before the dereference and
      // gives false, which passes only where the record is invalid too.
      EXPECT_EQ(key && c.alg.verify_signature(*key, r.bytes("Key"), r.bytes("Msg"), r.bytes("Sig")), want)
          << "decoded key, " << c.file << " " << r.text("Sig").substr(0, 32);
    }
    // Without a valid record the checks above would also pass for a verifier that refuses
    // everything, or for a file that yields no records.
    EXPECT_GT(valid, 0) << c.file;
  }
}

TEST(VerificationAlgorithms, KeysOfAnotherKindOrSizeNeverVerify) {
  // The P-256 key of the first Wycheproof case against the P-384 rows, and
  // an EC point that is no point.
  const auto records = vexa::testing::read_vector_file("signatures/wycheproof_ecdsa_p256_sha256.txt");
  // front() on an empty vector is undefined, so the test has to end here if nothing was read.
  ASSERT_FALSE(records.empty());
  const auto& r = records.front();
  // The record must be a valid one. Otherwise the refusals below could come from its signature and
  // would say nothing about the key.
  ASSERT_EQ(r.text("Valid"), "1");
  EXPECT_TRUE(alg::ecdsa_p256_sha256.verify_signature(r.bytes("Key"), r.bytes("Msg"), r.bytes("Sig")));
  // The hash is SHA-256 in both rows, so only the expected key differs from the accepted call
  // above.
  EXPECT_FALSE(alg::ecdsa_p384_sha256.verify_signature(r.bytes("Key"), r.bytes("Msg"), r.bytes("Sig")));
  EXPECT_FALSE(alg::rsa_pkcs1_sha256.verify_signature(r.bytes("Key"), r.bytes("Msg"), r.bytes("Sig")));
  auto prefixed = r.bytes("Key");
  // No X9.62 point encoding starts with 0x05. The coordinates stay as they were, so the leading
  // byte alone has to cause the refusal.
  prefixed[0] = 0x05;
  EXPECT_FALSE(alg::ecdsa_p256_sha256.verify_signature(prefixed, r.bytes("Msg"), r.bytes("Sig")));
  EXPECT_FALSE(alg::ecdsa_p256_sha256.verify_signature({}, r.bytes("Msg"), r.bytes("Sig")));
}

TEST(VerificationAlgorithms, TableOrderAndMapping) {
  const auto all = all_verification_algorithms();
  // Fatal on a mismatch, because the fixed index 9 below relies on the size.
  ASSERT_EQ(all.size(), 19u);
  EXPECT_EQ(all.front(), &alg::ecdsa_p256_sha256);
  EXPECT_EQ(all[9], &alg::ed25519);
  EXPECT_EQ(all.back(), &alg::rsa_pkcs1_sha512_absent_params);
  // A set drops repeats, so two rows with the same pair would leave fewer than 19 entries. The
  // pair is what has to be distinct: rows for one curve with different hashes share the key
  // identifier.
  std::set<std::pair<base::Bytes, base::Bytes>> ids;
  for (const auto* a : all) {
    EXPECT_FALSE(a->fips()) << a->name;
    ids.emplace(base::Bytes(a->public_key_alg_id.begin(), a->public_key_alg_id.end()),
                base::Bytes(a->signature_alg_id.begin(), a->signature_alg_id.end()));
  }
  EXPECT_EQ(ids.size(), all.size()) << "every row names a distinct pair of identifiers";

  const WebPkiSupportedAlgorithms supported = default_supported_algorithms();
  // The text lists the schemes in mapping order, so a reordering fails here even when no scheme is
  // added or lost.
  EXPECT_EQ(supported.debug(),
            "WebPkiSupportedAlgorithms { all: [ .. ], mapping: [ECDSA_NISTP384_SHA384, ECDSA_NISTP256_SHA256, "
            "ECDSA_NISTP521_SHA512, ED25519, RSA_PSS_SHA512, RSA_PSS_SHA384, RSA_PSS_SHA256, RSA_PKCS1_SHA512, "
            "RSA_PKCS1_SHA384, RSA_PKCS1_SHA256] }");
  const auto* p384 = supported.find(codec::SignatureScheme::ECDSA_NISTP384_SHA384);
  ASSERT_NE(p384, nullptr);
  // One scheme maps to several rows because TLS 1.2 ties an ECDSA scheme to its hash and not to a
  // curve. The P-384 row comes first, then the other curves with SHA-384.
  ASSERT_EQ(p384->algorithms.size(), 3u);
  EXPECT_EQ(p384->algorithms[0], &alg::ecdsa_p384_sha384);
  EXPECT_EQ(p384->algorithms[1], &alg::ecdsa_p256_sha384);
  EXPECT_EQ(p384->algorithms[2], &alg::ecdsa_p521_sha384);
  // The RSA schemes check handshake signatures with the parameters-present rows only.
  EXPECT_EQ(supported.find(codec::SignatureScheme::RSA_PKCS1_SHA256)->algorithms[0], &alg::rsa_pkcs1_sha256);
  // A scheme outside the mapping gives a null pointer, so a caller has to test the result before
  // using it.
  EXPECT_EQ(supported.find(codec::SignatureScheme::ED448), nullptr);
}

}  // namespace
}  // namespace vexa::tls::verify
