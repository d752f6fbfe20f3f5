/*
 * Decides on a server's chain by comparing it with a configured pin. FingerprintVerifier hashes
 * whole certificates and, when the pin is an intermediate, hands the part of the chain before it
 * to a WebPkiServerVerifier that has the pin as its root. MasquePinVerifier compares public keys
 * instead, through carries_pinned_key, and wants the same key in every certificate. A mismatch
 * ends in the one error built by refused, while a certificate that cannot be parsed gives
 * BadEncoding.
 */
#include "tls/verify/pinning.hpp"

#include <openssl/x509.h>

#include <algorithm>

#include "base/text.hpp"
#include "crypto/hash.hpp"

namespace vexa::tls::verify {

namespace {

using CertError = codec::PeerCertificateError;

// id-ecPublicKey
constexpr std::uint8_t kEcPublicKeyOid[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};

// A hash that cannot be computed counts as a mismatch, so such a failure never accepts a
// certificate.
bool digest_matches(base::ConstByteSpan der, const Fingerprint& pin) {
  Fingerprint digest{};
  return crypto::hash(crypto::Digest::Sha256, der, digest) && digest == pin;
}

codec::TlsError refused() { return CertError(CertError::Kind::ApplicationVerificationFailure); }

// Compares the whole encoded SubjectPublicKeyInfo, so the algorithm and its parameters must agree
// with the pin as well as the key bits. The size test comes first because std::equal would
// otherwise read past a short algorithm.
codec::TlsResult<> carries_pinned_key(X509* cert, const x509::SubjectKey& key, const base::Bytes& pinned_spki) {
  const bool ec = key.algorithm.size() >= sizeof kEcPublicKeyOid &&
                  std::equal(std::begin(kEcPublicKeyOid), std::end(kEcPublicKeyOid), key.algorithm.begin());
  base::Bytes spki;
  unsigned char* encoded = nullptr;
  // With a null pointer the library allocates the buffer itself, and it is freed here once copied.
  // A failed encoding leaves spki empty.
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &encoded);
  if (len > 0) spki.assign(encoded, encoded + len);
  OPENSSL_free(encoded);
  if (!ec || spki != pinned_spki) return std::unexpected(refused());
  return {};
}

codec::TlsResult<> carries_pinned_key(base::ConstByteSpan der, const base::Bytes& pinned_spki) {
  auto cert = x509::parse_certificate(der);
  if (!cert) return std::unexpected(CertError(CertError::Kind::BadEncoding));
  return carries_pinned_key(cert->get(), x509::subject_key(cert->get()), pinned_spki);
}

}  // namespace

std::string FingerprintVerifier::debug() const {
  return "FingerprintVerifier { provider: " + supported_.debug() + ", fingerprint: " + base::hex_lower(fingerprint_) +
         " }";
}

codec::TlsResult<> FingerprintVerifier::verify_server_cert(const EndEntity& end_entity,
                                                           std::span<const base::Bytes> intermediates,
                                                           const codec::ServerName& name, base::ConstByteSpan,
                                                           codec::UnixSeconds now) const {
  // Returns before the name and the time are looked at, so neither matters for a pinned end
  // entity.
  if (digest_matches(end_entity.der(), fingerprint_)) return {};
  // The first intermediate that matches settles the result; a failure below does not move on to a
  // later one.
  for (std::size_t i = 0; i < intermediates.size(); ++i) {
    if (!digest_matches(intermediates[i], fingerprint_)) continue;
    auto roots = std::make_shared<RootCertStore>();
    if (!roots->add(intermediates[i])) return std::unexpected(CertError(CertError::Kind::BadEncoding));
    auto verifier = WebPkiServerVerifierBuilder{std::move(roots), supported_}.build();
    if (!verifier) return std::unexpected(codec::TlsError::general(verifier.error().message()));
    // Only the intermediates sent before the pinned one are offered for the path: with the pin at
    // index 2, those at 0 and 1. A certificate sent after it cannot help complete the chain. The
    // OCSP response is not passed on.
    return (*verifier)->verify_server_cert(end_entity, intermediates.first(i), name, {}, now);
  }
  return std::unexpected(refused());
}

std::string SkipVerify::debug() const { return "SkipVerify { provider: " + supported_.debug() + " }"; }

std::string MasquePinVerifier::debug() const {
  return "MasquePinVerifier { provider: " + supported_.debug() + ", pinned_spki: " + base::hex_lower(pinned_spki_) +
         " }";
}

codec::TlsResult<> MasquePinVerifier::verify_server_cert(const EndEntity& end_entity,
                                                         std::span<const base::Bytes> intermediates,
                                                         const codec::ServerName&, base::ConstByteSpan,
                                                         codec::UnixSeconds) const {
  // The end entity was parsed for the handshake already, so its certificate and key are reused;
  // the intermediates below are parsed here.
  if (auto checked = carries_pinned_key(end_entity.certificate(), end_entity.key(), pinned_spki_); !checked) {
    return checked;
  }
  // An ordinary chain whose issuer has a key of its own is refused at this step, even if the end
  // entity matches. With no intermediates, the end entity alone decides.
  for (const base::Bytes& der : intermediates) {
    if (auto checked = carries_pinned_key(der, pinned_spki_); !checked) return checked;
  }
  return {};
}

codec::TlsResult<> carries_pinned_key(base::ConstByteSpan der, const base::Bytes& pinned_spki) {
  auto cert = x509::parse_certificate(der);
  if (!cert) return std::unexpected(CertError(CertError::Kind::BadEncoding));
  return carries_pinned_key(cert->get(), x509::subject_key(cert->get()), pinned_spki);
}

}  // namespace vexa::tls::verify
