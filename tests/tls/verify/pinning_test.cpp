// The verifiers that replace the chain decision: a pinned certificate,
// none at all, a pinned MASQUE key; each still checks handshake signatures.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "crypto/hash.hpp"
#include "tls/verify/pinning.hpp"
#include "tls/verify/test_pki.hpp"

namespace vexa::tls::verify {
namespace {

using testing::IssueOptions;
using testing::Issued;
using testing::KeyKind;
using testing::TestPki;
using testing::not_after;
using testing::end_entity;
using testing::outcome;
using testing::ca_extensions;
using testing::leaf_extensions;

// Makes the pin that FingerprintVerifier is given: SHA-256 over the whole DER, so a change to any
// part of a certificate, not just its key, gives another pin.
Fingerprint digest_of(const base::Bytes& der) {
  Fingerprint out{};
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(crypto::hash(crypto::Digest::Sha256, der, out));
  return out;
}

// Gives the DER of the certificate's public key info, algorithm identifier included, which is the
// form MasquePinVerifier takes its pin in.
base::Bytes spki_of(const base::Bytes& der) {
  auto cert = x509::parse_certificate(der);
  unsigned char* out = nullptr;
  // The key info still belongs to the certificate, so cert has to stay alive across this call.
  // Because out is null, the encoder allocates the buffer itself and leaves out at its start.
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert->get()), &out);
  base::Bytes spki(out, out + len);
  // The library allocated the buffer, so its own free has to release it, and only after the copy
  // into spki.
  OPENSSL_free(out);
  return spki;
}

class PinningTest : public testing::PkiSuite<PinningTest> {
 public:
  // The order matters: root_ has to exist before it issues inter_, and inter_ before it issues
  // leaf_. self_ and rsa_ stand outside that chain yet carry leaf extensions for example.com, so
  // each can serve as an end entity. A failed step throws from value().
  static void make_certs(TestPki& pki) {
    root_ = pki.root("root").value();
    inter_ = pki.issue(root_, "inter", {KeyKind::ec("P-256"), ca_extensions()}).value();
    leaf_ = pki.issue(inter_, "leaf", {KeyKind::ec("P-256"), leaf_extensions("DNS:example.com")}).value();
    self_ = pki.root("self", {KeyKind::ec("P-256"), leaf_extensions("DNS:example.com"), 1}).value();
    rsa_ = pki.root("rsa", {KeyKind::rsa(2048), leaf_extensions("DNS:example.com")}).value();
  }

 protected:
  // Static because make_certs is static and the tests share one set of certificates. Tests should
  // treat them as read-only.
  inline static Issued root_, inter_, leaf_, self_, rsa_;
};

// Shows that what is still checked depends on where the pin matches: a pinned end entity is
// accepted outright, while a pinned issuer leaves the name and the dates to be checked.
TEST_F(PinningTest, Fingerprint) {
  const auto supported = default_supported_algorithms();
  const codec::ServerName example = *codec::parse_server_name("example.com");
  const codec::ServerName other = *codec::parse_server_name("localhost");
  const std::vector<base::Bytes> chain{inter_.der, root_.der};
  // An hour before the leaf expires, so the cases that use it do not fail on dates.
  const codec::UnixSeconds now = not_after(leaf_.der) - 3600;
  const codec::UnixSeconds long_after = not_after(self_.der) + 86400 * 365;
  struct Case {
    const char* what;
    const Issued& pinned;
    const Issued& end_entity;
    std::vector<base::Bytes> chain;
    const codec::ServerName& name;
    codec::UnixSeconds now;
    std::string want;
  };
  // Each row changes one thing against an accepted one. For the expired leaf the time is not_after
  // + 1, hence "1 seconds ago" in the message. The last row pins self_, which is neither the leaf
  // nor in the chain, so nothing matches.
  const Case cases[] = {
      {"the end entity, expired long ago and for another name", self_, self_, {}, other, long_after, "ok"},
      {"the intermediate", inter_, leaf_, chain, example, now, "ok"},
      {"the intermediate, another name", inter_, leaf_, chain, other, now,
       "invalid peer certificate: certificate not valid for name \"localhost\"; certificate is only valid for "
       "example.com"},
      {"the intermediate, leaf expired", inter_, leaf_, chain, example, not_after(leaf_.der) + 1,
       "invalid peer certificate: certificate expired: verification time " + std::to_string(not_after(leaf_.der) + 1) +
           " (UNIX), but certificate is not valid after " + std::to_string(not_after(leaf_.der)) + " (1 seconds ago)"},
      // Only the certificates before the pinned one make the path.
      {"the root sent after the intermediate", root_, leaf_, chain, example, now, "ok"},
      {"no certificate of a valid chain", self_, leaf_, chain, example, now,
       "invalid peer certificate: ApplicationVerificationFailure"},
  };
  for (const Case& c : cases) {
    FingerprintVerifier verifier(supported, digest_of(c.pinned.der));
    EXPECT_EQ(outcome(verifier.verify_server_cert(end_entity(c.end_entity.der), c.chain, c.name, {}, c.now)), c.want)
        << c.what;
  }
  // A pinned intermediate that is no certificate.
  const base::Bytes junk{0x30, 0x01, 0x00};
  // The pin is the digest of the junk itself, so the match succeeds and the bytes then have to be
  // read as a certificate. They are a SEQUENCE with a single content byte, hence BadEncoding and
  // not the ApplicationVerificationFailure of a chain without a match.
  FingerprintVerifier junk_pin(supported, digest_of(junk));
  const std::vector<base::Bytes> junk_chain{junk};
  EXPECT_EQ(outcome(junk_pin.verify_server_cert(end_entity(leaf_.der), junk_chain, example, {}, now)),
            "invalid peer certificate: BadEncoding");
  EXPECT_EQ(junk_pin.supported_verify_schemes(), supported.schemes());
}

TEST_F(PinningTest, SkipVerifyStillChecksSignatures) {
  SkipVerify skip(default_supported_algorithms());
  const std::uint8_t junk[] = {0x00};
  const std::vector<base::Bytes> junk_chain{base::Bytes{0x01}};
  const EndEntity self = end_entity(self_.der);
  // Everything about the peer is wrong here: a chain entry that does not parse, a name the
  // certificate lacks and a time of 0. It is accepted all the same.
  EXPECT_TRUE(skip.verify_server_cert(self, junk_chain, *codec::parse_server_name("x"), junk, 0));
  const base::Bytes msg{1, 2, 3};
  // Not a DER signature: the first two bytes announce a SEQUENCE of 0x30 = 48 bytes, but 70
  // follow.
  const base::Bytes sig(72, 0x30);
  // self_ has a P-256 key, so the scheme suits the key and the signature alone is at fault.
  EXPECT_EQ(outcome(skip.verify_tls13_signature({msg, self, codec::SignatureScheme::ECDSA_NISTP256_SHA256, sig})),
            "invalid peer certificate: BadSignature");
  EXPECT_FALSE(skip.requires_raw_public_keys());
  EXPECT_FALSE(skip.root_hint_subjects());
}

TEST_F(PinningTest, MasqueKey) {
  MasquePinVerifier verifier(default_supported_algorithms(), spki_of(leaf_.der));
  const auto name = *codec::parse_server_name("anything");
  const std::vector<base::Bytes> none;
  // inter_ has a key of its own, so this chain breaks the pin even though the end entity matches
  // it.
  const std::vector<base::Bytes> chain{inter_.der};
  const std::vector<base::Bytes> junk{base::Bytes{0x01}};
  // Time 0 is 1970 and the leaf is issued for example.com, so neither the dates nor the name
  // "anything" would pass an ordinary check.
  EXPECT_EQ(outcome(verifier.verify_server_cert(end_entity(leaf_.der), none, name, {}, 0)), "ok")
      << "dates are not checked";
  EXPECT_EQ(outcome(verifier.verify_server_cert(end_entity(leaf_.der), chain, name, {}, 0)),
            "invalid peer certificate: ApplicationVerificationFailure")
      << "every certificate must carry the key";
  EXPECT_EQ(outcome(verifier.verify_server_cert(end_entity(self_.der), none, name, {}, 0)),
            "invalid peer certificate: ApplicationVerificationFailure");
  // The end entity matches the pin, yet an unreadable entry after it still fails the call, and
  // with a decoding error rather than a pin mismatch.
  EXPECT_EQ(outcome(verifier.verify_server_cert(end_entity(leaf_.der), junk, name, {}, 0)),
            "invalid peer certificate: BadEncoding");
  // The pin is taken from the very certificate presented, so the keys are equal and only the key
  // type can cause the refusal.
  MasquePinVerifier rsa(default_supported_algorithms(), spki_of(rsa_.der));
  EXPECT_EQ(outcome(rsa.verify_server_cert(end_entity(rsa_.der), none, name, {}, 0)),
            "invalid peer certificate: ApplicationVerificationFailure")
      << "only EC keys are pinned";
}

}  // namespace
}  // namespace vexa::tls::verify
