/*
 * Checks a handshake signature against the key in the peer's end-entity certificate. Both entry
 * points look up the scheme in the supported table and pass its algorithms to check, whose
 * three-way Outcome separates an algorithm that does not fit the key from a signature that fails.
 * TLS 1.3 tries one algorithm, while TLS 1.2 moves on to the next after WrongKey. Failures travel
 * through pki_error, except for schemes that were not offered.
 */
#include "tls/verify/signature.hpp"

#include <algorithm>
#include <optional>

#include "tls/verify/pki_error.hpp"
#include "tls/verify/x509.hpp"

namespace vexa::tls::verify {

namespace {

enum class Outcome : std::uint8_t { Verified, WrongKey, BadSignature };

// Compares algorithm identifiers before anything else, so WrongKey says nothing about the
// signature itself. A key that fits but could not be decoded counts as BadSignature, which ends
// the TLS 1.2 search.
Outcome check(const VerificationAlgorithm& alg, const SignedMessage& s) {
  const x509::SubjectKey& key = s.certificate.key();
  const std::optional<crypto::PublicKey>& decoded = s.certificate.decoded_key();
  if (!std::ranges::equal(alg.public_key_alg_id, key.algorithm)) return Outcome::WrongKey;
  if (!decoded) return Outcome::BadSignature;
  return alg.verify_signature(*decoded, key.key, s.message, s.signature) ? Outcome::Verified : Outcome::BadSignature;
}

PathFailure wrong_key(const VerificationAlgorithm& alg, const x509::SubjectKey& key) {
  PathFailure failure(PathCode::SignatureAlgorithmForKey);
  failure.signature_algorithm_id.assign(alg.signature_alg_id.begin(), alg.signature_alg_id.end());
  failure.public_key_algorithm_id = key.algorithm;
  return failure;
}

codec::TlsError unadvertised() { return codec::PeerMisbehaved::SignedHandshakeWithUnadvertisedSigScheme; }

}  // namespace

bool usable_for_tls13(codec::SignatureScheme scheme) {
  const auto code = static_cast<std::uint16_t>(scheme);
  // RSA_PSS_SHA256 is 0x0804 and passes with 8 and 4; RSA_PKCS1_SHA256, 0x0401, fails on its low
  // byte 1, and ECDSA with SHA-1, 0x0203, on its high byte 2.
  return (code >> 8) >= 4 && (code & 0xFF) >= 3;
}

codec::TlsResult<> verify_tls13_signature(const SignedMessage& s, const WebPkiSupportedAlgorithms& supported) {
  if (!usable_for_tls13(s.scheme)) return std::unexpected(unadvertised());
  const SchemeAlgorithms* entry = supported.find(s.scheme);
  // The empty check guards front() below, which is undefined on an empty span.
  if (entry == nullptr || entry->algorithms.empty()) return std::unexpected(unadvertised());
  const x509::SubjectKey& key = s.certificate.key();
  const VerificationAlgorithm& alg = *entry->algorithms.front();
  switch (check(alg, s)) {
    case Outcome::Verified: return {};
    case Outcome::WrongKey: return std::unexpected(pki_error(wrong_key(alg, key)));
    case Outcome::BadSignature: break;
  }
  return std::unexpected(pki_error(PathCode::InvalidSignatureForPublicKey));
}

codec::TlsResult<> verify_tls12_signature(const SignedMessage& s, const WebPkiSupportedAlgorithms& supported) {
  const SchemeAlgorithms* entry = supported.find(s.scheme);
  if (entry == nullptr) return std::unexpected(unadvertised());
  const x509::SubjectKey& key = s.certificate.key();
  std::optional<PathFailure> remembered;
  for (const VerificationAlgorithm* alg : entry->algorithms) {
    switch (check(*alg, s)) {
      case Outcome::Verified: return {};
      // The continue belongs to the for loop, not the switch. Each mismatch overwrites the one
      // before, so if no algorithm fits, the error names the last one tried.
      case Outcome::WrongKey: remembered = wrong_key(*alg, key); continue;
      case Outcome::BadSignature: return std::unexpected(pki_error(PathCode::InvalidSignatureForPublicKey));
    }
  }
  if (remembered) return std::unexpected(pki_error(std::move(*remembered)));
  // Reached only when the scheme's list of algorithms is empty.
  return std::unexpected(codec::PeerCertificateError(codec::PeerCertificateError::Kind::UnsupportedSignatureAlgorithm));
}

}  // namespace vexa::tls::verify
