// Handshake signatures checked with the end-entity certificate's key:
// which schemes each TLS version admits, which algorithm is tried, and the
// errors.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>

#include "support/process.hpp"
#include "tls/verify/signature.hpp"
#include "tls/verify/test_pki.hpp"

namespace vexa::tls::verify {
namespace {

using codec::SignatureScheme;
using testing::Issued;
using testing::KeyKind;
using testing::TestPki;
using testing::not_after;
using testing::end_entity;
using testing::outcome;

// The key's signature of `message`: md null for Ed25519, PSS when asked.
base::Bytes sign(const Issued& cert, const base::Bytes& message, const EVP_MD* md, bool pss = false) {
  // The memory BIO reads straight from this string without copying it, so the string has to
  // outlive the BIO.
  const std::string pem = vexa::testing::read_file(cert.key_path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Set by EVP_DigestSignInit and owned by ctx, so it is not freed on its own.
  EVP_PKEY_CTX* pctx = nullptr;
  // 1024 bytes are plenty: a 2048-bit RSA signature takes 256, Ed25519 64, and a P-256 one at most
  // 72. `len` goes in as the room available and comes out as the length used.
  base::Bytes sig(1024);
  std::size_t len = sig.size();
  // The order matters: the padding can only be set once the init has filled pctx, and before the
  // signing. The salt is as long as the digest, 32 bytes for SHA-256, as the PSS schemes of TLS
  // require.
  const bool ok = key != nullptr && EVP_DigestSignInit(ctx, &pctx, md, nullptr, key) == 1 &&
                  (!pss || (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
                            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0)) &&
                  EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. On failure the test is
  // marked failed and gets an empty signature.
  EXPECT_TRUE(ok);
  sig.resize(ok ? len : 0);
  return sig;
}

// The answer when a scheme is refused before any signature is checked: TLS 1.3 doesn't allow it,
// or the mapping doesn't list it.
constexpr auto kUnadvertised = "peer misbehaved: SignedHandshakeWithUnadvertisedSigScheme";

TEST(HandshakeSignatures, SchemesVersionsAndCandidates) {
  auto pki = TestPki::make();
  if (!pki) GTEST_SKIP() << "openssl is not available";
  // Self-signed end-entity certificates are enough, as these checks use only the certificate's key
  // and build no path to an anchor.
  const testing::IssueOptions self{KeyKind::ec("P-256"), "basicConstraints=CA:FALSE\n"};
  const Issued p256 = pki->root("p256", self).value();
  const Issued rsa = pki->root("rsa", {KeyKind::rsa(2048), "basicConstraints=CA:FALSE\n"}).value();
  // Ed25519 takes no separate digest, so the empty list replaces the default "-sha256". The 30 is
  // the default too, written out only to reach the member after it.
  const Issued ed = pki->root("ed", {KeyKind::ed25519(), "basicConstraints=CA:FALSE\n", 30, {}}).value();
  const base::Bytes msg{'h', 'e', 'l', 'l', 'o'};
  const base::Bytes changed{'h', 'e', 'l', 'l', 'O'};
  const base::Bytes p256_sha256 = sign(p256, msg, EVP_sha256());
  const base::Bytes p256_sha384 = sign(p256, msg, EVP_sha384());
  const base::Bytes rsa_pkcs1 = sign(rsa, msg, EVP_sha256());
  const base::Bytes rsa_pss = sign(rsa, msg, EVP_sha256(), true);
  const base::Bytes ed_sig = sign(ed, msg, nullptr);
  const base::Bytes not_der{0x01, 0x02, 0x03};
  // Not in the default mapping, so it is refused in the table below; further down a mapping of the
  // test's own lists it.
  const auto custom = static_cast<SignatureScheme>(0x0903);

  struct Case {
    const char* what;
    // The references point at locals of this test, which outlive the table.
    const base::Bytes& message;
    const base::Bytes& cert;
    SignatureScheme scheme;
    const base::Bytes& sig;
    // Both expected texts are compared as prefixes of the outcome, so a case may leave out the
    // details at the end of a message.
    std::string tls13;
    std::string tls12;
  };
  const std::string bad = "invalid peer certificate: BadSignature";
  const std::string wrong_key_prefix = "invalid peer certificate: UnsupportedSignatureAlgorithmForPublicKeyContext";
  // The same input can fail for different reasons. PSS bytes under the PKCS#1 scheme never reach a
  // check in TLS 1.3, which refuses the scheme itself, while TLS 1.2 allows the scheme, checks the
  // bytes and finds a bad signature.
  const Case cases[] = {
      {"P-256 SHA-256", msg, p256.der, SignatureScheme::ECDSA_NISTP256_SHA256, p256_sha256, "ok", "ok"},
      // TLS 1.3 tries only the scheme's own curve; TLS 1.2 goes on to P-256.
      {"P-256 key under the P-384 scheme", msg, p256.der, SignatureScheme::ECDSA_NISTP384_SHA384, p256_sha384,
       wrong_key_prefix, "ok"},
      {"PKCS#1 SHA-256", msg, rsa.der, SignatureScheme::RSA_PKCS1_SHA256, rsa_pkcs1, kUnadvertised, "ok"},
      {"PSS SHA-256", msg, rsa.der, SignatureScheme::RSA_PSS_SHA256, rsa_pss, "ok", "ok"},
      {"PSS bytes as PKCS#1", msg, rsa.der, SignatureScheme::RSA_PKCS1_SHA256, rsa_pss, kUnadvertised, bad},
      {"Ed25519", msg, ed.der, SignatureScheme::ED25519, ed_sig, "ok", "ok"},
      {"changed message", changed, p256.der, SignatureScheme::ECDSA_NISTP256_SHA256, p256_sha256, bad, bad},
      {"changed message, Ed25519", changed, ed.der, SignatureScheme::ED25519, ed_sig, bad, bad},
      {"certificate not DER", msg, not_der, SignatureScheme::ECDSA_NISTP256_SHA256, p256_sha256,
       "invalid peer certificate: BadEncoding", "invalid peer certificate: BadEncoding"},
      {"a scheme not mapped", msg, p256.der, SignatureScheme::ED448, p256_sha256, kUnadvertised, kUnadvertised},
      {"an unknown code TLS 1.3 refuses", msg, p256.der, static_cast<SignatureScheme>(0x0402), p256_sha256,
       kUnadvertised, kUnadvertised},
      {"an unknown code not mapped", msg, p256.der, custom, p256_sha256, kUnadvertised, kUnadvertised},
  };
  const WebPkiSupportedAlgorithms supported = default_supported_algorithms();
  for (const Case& c : cases) {
    const auto cert = EndEntity::parse(c.cert);
    // A certificate that doesn't parse never reaches the signature functions, so its parse error
    // is the result for both versions.
    if (!cert) {
      EXPECT_EQ(outcome(cert), c.tls13) << c.what;
      EXPECT_EQ(outcome(cert), c.tls12) << c.what;
      continue;
    }
    const SignedMessage s{c.message, *cert, c.scheme, c.sig};
    const std::string got13 = outcome(verify_tls13_signature(s, supported));
    const std::string got12 = outcome(verify_tls12_signature(s, supported));
    EXPECT_EQ(got13.substr(0, c.tls13.size()), c.tls13) << c.what << ": " << got13;
    EXPECT_EQ(got12.substr(0, c.tls12.size()), c.tls12) << c.what << ": " << got12;
  }

  // As the handshake hands it over: the scheme and signature of a CertificateVerify.
  const codec::DigitallySignedStruct certificate_verify{SignatureScheme::ECDSA_NISTP256_SHA256, p256_sha256};
  const EndEntity p256_cert = end_entity(p256.der);
  EXPECT_EQ(outcome(verify_tls13_signature(SignedMessage::of(msg, p256_cert, certificate_verify), supported)), "ok");

  // An unknown code the mapping lists is looked up like any other.
  static constexpr std::array<const VerificationAlgorithm*, 1> kP256{&alg::ecdsa_p256_sha256};
  // The message, certificate and signature are those of the first case. The code 0x0903 was
  // refused there for want of a mapping, not by the TLS 1.3 rule, so listing it is enough for both
  // versions.
  const std::array<SchemeAlgorithms, 1> mapping{{{custom, kP256}}};
  const WebPkiSupportedAlgorithms with_custom{all_verification_algorithms(), mapping};
  EXPECT_EQ(outcome(verify_tls13_signature({msg, p256_cert, custom, p256_sha256}, with_custom)), "ok");
  EXPECT_EQ(outcome(verify_tls12_signature({msg, p256_cert, custom, p256_sha256}, with_custom)), "ok");

  // Nothing mapped: nothing listed, nothing verifies.
  const WebPkiSupportedAlgorithms empty{all_verification_algorithms(), {}};
  EXPECT_TRUE(empty.schemes().empty());
  // The list of algorithms is still full here; the refusal shows that an algorithm is reached only
  // through the mapping.
  EXPECT_EQ(
      outcome(verify_tls13_signature({msg, p256_cert, SignatureScheme::ECDSA_NISTP256_SHA256, p256_sha256}, empty)),
      kUnadvertised);
}

TEST(HandshakeSignatures, Tls13SchemeRule) {
  struct Case {
    std::uint16_t code;
    bool usable;
  };
  // Neither byte decides alone: 0x0403 is usable and 0x0402 is not, 0x0804 is and 0x0401 is not.
  // Usable doesn't mean supported either: 0xFFFF passes this rule, and so does 0x0808, Ed448,
  // which the test above still sees refused because nothing is mapped to it.
  const Case cases[] = {{0x0403, true},  {0x0503, true},  {0x0603, true},  {0x0804, true},  {0x0807, true},
                        {0x0808, true},  {0x0904, true},  {0x0401, false}, {0x0501, false}, {0x0601, false},
                        {0x0201, false}, {0x0203, false}, {0x0402, false}, {0x0303, false}, {0xFFFF, true}};
  for (const Case& c : cases) EXPECT_EQ(usable_for_tls13(static_cast<SignatureScheme>(c.code)), c.usable) << c.code;
}

}  // namespace
}  // namespace vexa::tls::verify
