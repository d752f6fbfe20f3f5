// Server verifiers that replace the CA-based chain decision, for the
// outbound options: `fingerprint` (one certificate of the chain pinned by
// its SHA-256 digest), `skip-cert-verify` (any chain), and the MASQUE
// outbound's one pinned ECDSA key. The handshake signatures are still
// checked, with the key of the certificate the server sent.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "tls/verify/verifier.hpp"

namespace vexa::tls::verify {

using Fingerprint = std::array<std::uint8_t, 32>;

class FingerprintVerifier final : public SignatureChecking<ServerCertVerifier> {
 public:
  FingerprintVerifier(WebPkiSupportedAlgorithms supported, Fingerprint fingerprint)
      : SignatureChecking(supported), fingerprint_(fingerprint) {}

  std::string debug() const override;
  // The end entity's digest equal to the pin: accepted, whatever its dates
  // or names. An intermediate's: the chain below it is checked in full with
  // that certificate as the only anchor. Neither: ApplicationVerificationFailure.
  codec::TlsResult<> verify_server_cert(const EndEntity& end_entity, std::span<const base::Bytes> intermediates,
                                        const codec::ServerName& name, base::ConstByteSpan ocsp_response,
                                        codec::UnixSeconds now) const override;

 private:
  Fingerprint fingerprint_;
};

class SkipVerify final : public SignatureChecking<ServerCertVerifier> {
 public:
  using SignatureChecking::SignatureChecking;

  std::string debug() const override;
  codec::TlsResult<> verify_server_cert(const EndEntity&, std::span<const base::Bytes>, const codec::ServerName&,
                                        base::ConstByteSpan, codec::UnixSeconds) const override {
    return {};
  }
};

class MasquePinVerifier final : public SignatureChecking<ServerCertVerifier> {
 public:
  // `pinned_spki`: the whole DER SubjectPublicKeyInfo of an EC key.
  MasquePinVerifier(WebPkiSupportedAlgorithms supported, base::Bytes pinned_spki)
      : SignatureChecking(supported), pinned_spki_(std::move(pinned_spki)) {}

  std::string debug() const override;
  // Every certificate sent must carry exactly the pinned key; nothing else
  // about them is checked.
  codec::TlsResult<> verify_server_cert(const EndEntity& end_entity, std::span<const base::Bytes> intermediates,
                                        const codec::ServerName& name, base::ConstByteSpan ocsp_response,
                                        codec::UnixSeconds now) const override;

 private:
  base::Bytes pinned_spki_;
};

}  // namespace vexa::tls::verify
