/*
 * Follows private keys from PEM text to signatures and certified chains. make_certs has to fill
 * the two static maps before a test looks up a name; key() then turns a name into parsed DER, and
 * load() passes that to the library's key provider. The tests build on those helpers to check
 * which containers load, whether a signature verifies under the key's own exported public key,
 * which scheme is picked from an offer, and whether a key is accepted for a certificate chain.
 */
#include "tls/keys/signing_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/public_key.hpp"
#include "support/process.hpp"
#include "tls/keys/certified_key.hpp"
#include "tls/verify/pem.hpp"
#include "tls/verify/test_pki.hpp"

namespace vexa::tls::keys {
namespace {

using codec::SignatureScheme;
using verify::PrivateKeyDer;
using verify::PrivateKeyForm;
using verify::testing::Issued;
using verify::testing::KeyKind;
using verify::testing::TestPki;

// Mixes schemes of all three key types, so a key offered this list has to pass over those it
// cannot sign with. RSA has two usable entries here, which makes its choice a matter of
// preference.
const std::vector<SignatureScheme> kEveryScheme = {
    SignatureScheme::ECDSA_NISTP256_SHA256, SignatureScheme::ECDSA_NISTP384_SHA384,
    SignatureScheme::ECDSA_NISTP521_SHA512, SignatureScheme::ED25519,
    SignatureScheme::RSA_PSS_SHA256,        SignatureScheme::RSA_PKCS1_SHA256};

// Self-signed certificates of each key kind, their keys in the containers
// openssl writes them in.
class SigningKeyTest : public verify::testing::PkiSuite<SigningKeyTest> {
 public:
  // The loop comes first because the conversions after it read the key_path it stores. A failed
  // ASSERT returns from this function at once and leaves the maps partly filled; at() then throws
  // for a missing name.
  static void make_certs(TestPki& pki) {
    const std::vector<std::pair<std::string, KeyKind>> kinds = {
        {"rsa2048", KeyKind::rsa(2048)}, {"rsa1024", KeyKind::rsa(1024)}, {"p256", KeyKind::ec("P-256")},
        {"p384", KeyKind::ec("P-384")},  {"p521", KeyKind::ec("P-521")},  {"ed25519", KeyKind::ed25519()}};
    for (const auto& [name, kind] : kinds) {
      auto issued = pki.root(name, {kind, verify::testing::ca_extensions()});
      ASSERT_TRUE(issued) << pki.last_error();
      certs_[name] = *issued;
    }
    // The legacy containers: PKCS#1 for RSA, SEC1 for EC.
    ASSERT_TRUE(pki.run({"rsa", "-in", certs_["rsa2048"].key_path, "-traditional", "-out", pki.file("rsa2048.pkcs1")}));
    // openssl ec writes SEC1 by default, so the -traditional flag is needed for RSA alone.
    ASSERT_TRUE(pki.run({"ec", "-in", certs_["p384"].key_path, "-out", pki.file("p384.sec1")}));
    ASSERT_TRUE(pki.run({"ec", "-in", certs_["p521"].key_path, "-out", pki.file("p521.sec1")}));
    // The converted text is kept under its file name, so "p384" and "p384.sec1" name one key in
    // two containers.
    for (const std::string name : {"rsa2048.pkcs1", "p384.sec1", "p521.sec1"})
      files_[name] = vexa::testing::read_file(pki.file(name));
  }

  static const Issued& cert(const std::string& name) { return certs_.at(name); }
  // Looks in files_ first and falls back to the key file made with the certificate. The two sets
  // of names do not overlap: "rsa2048.pkcs1" comes from files_, "rsa2048" from its key_path.
  static PrivateKeyDer key(const std::string& name) {
    const std::string text =
        files_.count(name) != 0 ? files_.at(name) : vexa::testing::read_file(certs_.at(name).key_path);
    return verify::parse_private_key_pem(text).value();
  }
  // For keys that must load; rows that may expect a refusal call the provider directly so that
  // they can read the error.
  static SigningKeyPtr load(const std::string& name) {
    return library_key_provider().load_private_key(key(name)).value();
  }

  inline static std::map<std::string, Issued> certs_;
  inline static std::map<std::string, std::string> files_;
};

TEST_F(SigningKeyTest, KeysLoadInEveryContainerTheirTypeAllows) {
  struct Row {
    std::string key;
    std::optional<PrivateKeyForm> retag;  // the DER claimed to be in another container
    std::string expect;                   // the key's debug form, or the error
  };
  // The 1024-bit RSA key and the mislabelled containers end in this same message, so the text does
  // not tell which of the two went wrong.
  const std::string refused = "unexpected error: failed to parse private key as RSA, ECDSA, or EdDSA";
  const std::vector<Row> rows = {
      {"rsa2048", std::nullopt, "RsaSigningKey { algorithm: RSA }"},
      {"rsa2048.pkcs1", std::nullopt, "RsaSigningKey { algorithm: RSA }"},
      {"rsa2048.pkcs1", PrivateKeyForm::Sec1, refused},
      {"rsa1024", std::nullopt, refused},
      {"p256", std::nullopt, "EcdsaSigningKey { algorithm: ECDSA }"},
      {"p384.sec1", std::nullopt, "EcdsaSigningKey { algorithm: ECDSA }"},
      {"p521.sec1", std::nullopt, "EcdsaSigningKey { algorithm: ECDSA }"},
      {"p384.sec1", PrivateKeyForm::Pkcs1, refused},
      {"ed25519", std::nullopt, "Ed25519SigningKey { algorithm: ED25519 }"},
      {"ed25519", PrivateKeyForm::Sec1, refused},
      {"ed25519", PrivateKeyForm::Pkcs1, refused},
  };
  for (const Row& row : rows) {
    PrivateKeyDer der = key(row.key);
    // Changes the label and leaves the bytes alone: the "p384.sec1" row with Pkcs1 offers SEC1
    // bytes as PKCS#1. The provider must refuse them rather than try the container that would fit.
    if (row.retag) der.form = *row.retag;
    auto loaded = library_key_provider().load_private_key(der);
    EXPECT_EQ(loaded ? (*loaded)->debug() : loaded.error().message(), row.expect) << row.key;
  }
  // Bytes after the document are not part of a key.
  PrivateKeyDer padded = key("p256");
  // The outer DER length does not count this byte, so a parser that stops at the end of the
  // document still has to notice that input remains.
  padded.der.push_back(0);
  EXPECT_FALSE(library_key_provider().load_private_key(padded));
}

TEST_F(SigningKeyTest, SignaturesVerifyWithTheKeysOwnPublicKey) {
  // The scheme each key picks from every scheme offered, and its
  // SubjectPublicKeyInfo's size.
  struct Row {
    std::string key;
    SignatureScheme scheme;
    crypto::SignatureEncoding encoding;
    crypto::Digest digest;
    // In bytes, DER wrapping included: for P-256, 26 bytes of wrapping and a 65-byte uncompressed
    // point make 91.
    std::size_t spki_len;
  };
  const std::vector<Row> rows = {
      {"rsa2048", SignatureScheme::RSA_PSS_SHA256, crypto::SignatureEncoding::RsaPss, crypto::Digest::Sha256, 294},
      {"p256", SignatureScheme::ECDSA_NISTP256_SHA256, crypto::SignatureEncoding::EcdsaDer, crypto::Digest::Sha256, 91},
      {"p384.sec1", SignatureScheme::ECDSA_NISTP384_SHA384, crypto::SignatureEncoding::EcdsaDer, crypto::Digest::Sha384,
       120},
      {"p521", SignatureScheme::ECDSA_NISTP521_SHA512, crypto::SignatureEncoding::EcdsaDer, crypto::Digest::Sha512,
       158},
      {"ed25519", SignatureScheme::ED25519, crypto::SignatureEncoding::Ed25519, crypto::Digest::Sha512, 44},
  };
  const std::string text = "TLS 1.3, server CertificateVerify";
  const base::ConstByteSpan message(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (const Row& row : rows) {
    SigningKeyPtr key = load(row.key);
    auto signer = key->choose_scheme(kEveryScheme);
    ASSERT_TRUE(signer) << row.key;
    EXPECT_EQ(signer->scheme(), row.scheme) << row.key;
    auto signature = signer->sign(message);
    ASSERT_TRUE(signature) << row.key;
    const base::Bytes spki = key->public_key();
    EXPECT_EQ(spki.size(), row.spki_len) << row.key;
    // The verifier is built from the exported bytes alone, so an export of the wrong key or
    // algorithm fails here or at the verify call.
    auto public_key = crypto::PublicKey::from_spki(spki);
    ASSERT_TRUE(public_key) << row.key;
    EXPECT_TRUE(public_key->verify(row.encoding, row.digest, message, *signature)) << row.key;
    base::Bytes other(message.begin(), message.end());
    // Turns the leading 'T' (0x54) into 'U' (0x55). One changed bit must break the signature,
    // which shows that the success above depends on the message.
    other[0] ^= 1;
    EXPECT_FALSE(public_key->verify(row.encoding, row.digest, other, *signature)) << row.key;
  }
  const base::Bytes ed = load("ed25519")->public_key();
  // These 12 bytes precede the raw 32-byte key, which accounts for the 44 expected in the table
  // above.
  EXPECT_EQ(base::Bytes(ed.begin(), ed.begin() + 12),
            (base::Bytes{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00}));
}

TEST_F(SigningKeyTest, SchemeChoiceFollowsTheKeysPreferenceNotThePeers) {
  struct Row {
    std::string key;
    std::vector<SignatureScheme> offered;
    std::optional<SignatureScheme> chosen;
  };
  // The first row lists PKCS#1 ahead of PSS and still gets PSS. A P-256 key offered just the P-384
  // scheme gets nothing, because the curve fixes the scheme. The last row makes its value from a
  // number, and it must compare equal to ED25519.
  const std::vector<Row> rows = {
      {"rsa2048",
       {SignatureScheme::RSA_PKCS1_SHA256, SignatureScheme::RSA_PSS_SHA256},
       SignatureScheme::RSA_PSS_SHA256},
      {"rsa2048",
       {SignatureScheme::RSA_PKCS1_SHA512, SignatureScheme::RSA_PKCS1_SHA256},
       SignatureScheme::RSA_PKCS1_SHA512},
      {"rsa2048", {SignatureScheme::ECDSA_NISTP256_SHA256, SignatureScheme::ED25519}, std::nullopt},
      {"p256", {SignatureScheme::ECDSA_NISTP384_SHA384}, std::nullopt},
      {"p256",
       {SignatureScheme::ED25519, SignatureScheme::ECDSA_NISTP256_SHA256},
       SignatureScheme::ECDSA_NISTP256_SHA256},
      {"ed25519", {}, std::nullopt},
      {"ed25519", {static_cast<SignatureScheme>(0x0807)}, SignatureScheme::ED25519},
  };
  for (const Row& row : rows) {
    auto signer = load(row.key)->choose_scheme(row.offered);
    EXPECT_EQ(signer ? std::optional(signer->scheme()) : std::nullopt, row.chosen) << row.key;
  }
  // The PKCS#1 v1.5 signature is as long as the modulus.
  auto pkcs1 = load("rsa2048")->choose_scheme(std::vector{SignatureScheme::RSA_PKCS1_SHA384});
  ASSERT_TRUE(pkcs1);
  // 2048 / 8 = 256. The message's length plays no part, since its digest is what gets signed, so
  // an empty message works too.
  EXPECT_EQ(pkcs1->sign(base::ConstByteSpan()).value().size(), 256u);
  EXPECT_EQ(pkcs1->debug(), "RsaSigner { scheme: RSA_PKCS1_SHA384 }");
}

TEST_F(SigningKeyTest, CertifiedKeyNeedsTheKeyOfTheEndEntity) {
  // With one certificate in the chain, that certificate is the end entity whose public key has to
  // match.
  auto chain_of = [](const std::string& name) { return std::vector<base::Bytes>{cert(name).der}; };
  struct Row {
    std::vector<base::Bytes> chain;
    std::string key;
    std::string expect;
  };
  // The key's container does not matter, as the PKCS#1 row shows. The mismatches cover the same
  // algorithm on another curve and a different algorithm altogether.
  const std::vector<Row> rows = {
      {chain_of("p256"), "p256", "ok"},
      {chain_of("rsa2048"), "rsa2048.pkcs1", "ok"},
      {chain_of("ed25519"), "ed25519", "ok"},
      {chain_of("p384"), "p256", "keys may not be consistent: KeyMismatch"},
      {chain_of("rsa2048"), "p256", "keys may not be consistent: KeyMismatch"},
      {{}, "p256", "peer sent no certificates"},
      {{base::Bytes{0x30, 0x00}}, "p256", ""},
  };
  for (const Row& row : rows) {
    auto certified = CertifiedKey::from_der(row.chain, key(row.key), library_key_provider());
    const std::string got = verify::testing::outcome(certified);
    // A row with no expected text accepts any failure, whatever its message.
    if (row.expect.empty()) {
      EXPECT_NE(got, "ok") << row.key;
    } else {
      EXPECT_EQ(got, row.expect) << row.key;
    }
  }
}

}  // namespace
}  // namespace vexa::tls::keys
