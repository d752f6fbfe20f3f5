// What makes a replayed handshake repeat itself: key shares of private
// keys the test gives, and a verifier that takes one certificate and
// checks the handshake signatures over it for real.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/ecdh.hpp"
#include "tls/keys/kx.hpp"
#include "tls/verify/verifier.hpp"

namespace vexa::tls::handshake::testing {

// An X25519 share of a given private key.
class FixedX25519 final : public keys::KeyExchange {
 public:
  explicit FixedX25519(crypto::EcdhKey key) : key_(std::move(key)) {}
  codec::TlsResult<keys::SharedSecret> complete(base::ConstByteSpan peer_share) override {
    base::Bytes secret(32);
    if (!key_.agree(peer_share, secret))
      return std::unexpected(codec::TlsError(codec::PeerMisbehaved::InvalidKeyShare));
    return keys::SharedSecret(std::move(secret));
  }
  base::ConstByteSpan pub_key() const override { return key_.public_key(); }
  codec::NamedGroup group() const override { return codec::NamedGroup::X25519; }

 private:
  crypto::EcdhKey key_;
};

// The X25519 group whose every exchange has the same private key.
class FixedX25519Group final : public keys::KxGroup {
 public:
  explicit FixedX25519Group(base::Bytes private_key) : private_key_(std::move(private_key)) {}
  std::string_view debug_name() const override { return "FixedX25519"; }
  codec::TlsResult<std::unique_ptr<keys::KeyExchange>> start() const override {
    auto key = crypto::EcdhKey::from_private(crypto::EcdhCurve::X25519, private_key_);
    if (!key) return std::unexpected(codec::TlsError::general("bad fixed X25519 key"));
    return std::make_unique<FixedX25519>(std::move(*key));
  }
  codec::NamedGroup name() const override { return codec::NamedGroup::X25519; }
  bool fips() const override { return false; }
  bool usable_for_version(codec::ProtocolVersion) const override { return true; }

 private:
  base::Bytes private_key_;
};

inline codec::TlsResult<> is_pinned(const verify::EndEntity& end_entity, const base::Bytes& der) {
  if (!std::ranges::equal(end_entity.der(), der)) {
    return std::unexpected(codec::TlsError::general("not the pinned certificate"));
  }
  return {};
}

// Takes the one server certificate it was given, whatever its dates and
// names.
class PinnedCertificate final : public verify::SignatureChecking<verify::ServerCertVerifier> {
 public:
  PinnedCertificate(base::Bytes der, verify::WebPkiSupportedAlgorithms algorithms)
      : SignatureChecking(algorithms), der_(std::move(der)) {}
  std::string debug() const override { return "PinnedCertificate"; }
  codec::TlsResult<> verify_server_cert(const verify::EndEntity& end_entity, std::span<const base::Bytes>,
                                        const codec::ServerName&, base::ConstByteSpan,
                                        codec::UnixSeconds) const override {
    return is_pinned(end_entity, der_);
  }

 private:
  base::Bytes der_;
};

// Insists on the one client certificate it was given.
class PinnedClientCertificate final : public verify::SignatureChecking<verify::ClientCertVerifier> {
 public:
  PinnedClientCertificate(base::Bytes der, verify::WebPkiSupportedAlgorithms algorithms)
      : SignatureChecking(algorithms), der_(std::move(der)) {}
  std::string debug() const override { return "PinnedClientCertificate"; }
  bool offer_client_auth() const override { return true; }
  bool client_auth_mandatory() const override { return true; }
  std::vector<verify::DistinguishedName> root_hint_subjects() const override { return {}; }
  codec::TlsResult<> verify_client_cert(const verify::EndEntity& end_entity, std::span<const base::Bytes>,
                                        codec::UnixSeconds) const override {
    return is_pinned(end_entity, der_);
  }

 private:
  base::Bytes der_;
};

}  // namespace vexa::tls::handshake::testing
