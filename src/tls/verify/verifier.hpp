// The two questions a TLS connection asks about its peer, and the CA-based
// answers: is the server's chain acceptable for the name dialled (and are
// its handshake signatures valid); should a server ask for a client
// certificate, and is the one presented acceptable.
//
// Verifiers are immutable once built and shared by every connection of a
// configuration, on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/error.hpp"
#include "tls/verify/end_entity.hpp"
#include "tls/verify/path.hpp"
#include "tls/verify/root_store.hpp"
#include "tls/verify/signature.hpp"
#include "tls/verify/supported.hpp"
#include "tls/verify/x509.hpp"

namespace vexa::tls::verify {

class ServerCertVerifier {
 public:
  virtual ~ServerCertVerifier() = default;

  virtual std::string debug() const = 0;
  // The end entity (parsed once, its key then checks the handshake
  // signatures) and the intermediates as the server sent them, the name
  // dialled, the stapled OCSP response (maybe empty) and the current time.
  virtual codec::TlsResult<> verify_server_cert(const EndEntity& end_entity, std::span<const base::Bytes> intermediates,
                                                const codec::ServerName& name, base::ConstByteSpan ocsp_response,
                                                codec::UnixSeconds now) const = 0;
  virtual codec::TlsResult<> verify_tls12_signature(const SignedMessage& signed_message) const = 0;
  virtual codec::TlsResult<> verify_tls13_signature(const SignedMessage& signed_message) const = 0;
  // In preference order.
  virtual std::vector<codec::SignatureScheme> supported_verify_schemes() const = 0;
  virtual bool requires_raw_public_keys() const { return false; }
  virtual std::optional<std::vector<DistinguishedName>> root_hint_subjects() const { return std::nullopt; }
};

class ClientCertVerifier {
 public:
  virtual ~ClientCertVerifier() = default;

  virtual std::string debug() const = 0;
  virtual bool offer_client_auth() const = 0;
  virtual bool client_auth_mandatory() const = 0;
  virtual std::vector<DistinguishedName> root_hint_subjects() const = 0;
  virtual codec::TlsResult<> verify_client_cert(const EndEntity& end_entity, std::span<const base::Bytes> intermediates,
                                                codec::UnixSeconds now) const = 0;
  virtual codec::TlsResult<> verify_tls12_signature(const SignedMessage& signed_message) const = 0;
  virtual codec::TlsResult<> verify_tls13_signature(const SignedMessage& signed_message) const = 0;
  virtual std::vector<codec::SignatureScheme> supported_verify_schemes() const = 0;
  virtual bool requires_raw_public_keys() const { return false; }
};

// The handshake signature checks and the schemes of one table, for either
// interface: every verifier here checks signatures the same way.
template <class Interface>
class SignatureChecking : public Interface {
 public:
  explicit SignatureChecking(WebPkiSupportedAlgorithms supported) : supported_(supported) {}

  codec::TlsResult<> verify_tls12_signature(const SignedMessage& signed_message) const override {
    return verify::verify_tls12_signature(signed_message, supported_);
  }
  codec::TlsResult<> verify_tls13_signature(const SignedMessage& signed_message) const override {
    return verify::verify_tls13_signature(signed_message, supported_);
  }
  std::vector<codec::SignatureScheme> supported_verify_schemes() const override { return supported_.schemes(); }

 protected:
  WebPkiSupportedAlgorithms supported_;
};

using ServerCertVerifierPtr = std::shared_ptr<const ServerCertVerifier>;
using ClientCertVerifierPtr = std::shared_ptr<const ClientCertVerifier>;

// The revocation lists a WebPki verifier holds, parsed, with its settings.
struct Revocation {
  std::vector<x509::CrlPtr> crls;
  RevocationCheckDepth depth = RevocationCheckDepth::Chain;
  UnknownStatusPolicy unknown_status = UnknownStatusPolicy::Deny;
  ExpirationPolicy expiration = ExpirationPolicy::Ignore;
};

// Each DER revocation list parsed, in order; the first that fails ends it.
std::expected<std::vector<x509::CrlPtr>, codec::RevocationListError> parse_revocation_lists(
    std::span<const base::Bytes> der_lists);

class WebPkiServerVerifier final : public SignatureChecking<ServerCertVerifier> {
 public:
  // No revocation lists, settings Chain, Allow, Ignore; an empty store is
  // accepted (nothing then verifies).
  static std::shared_ptr<const WebPkiServerVerifier> from_roots(RootCertStorePtr roots,
                                                                WebPkiSupportedAlgorithms supported);

  WebPkiServerVerifier(RootCertStorePtr roots, Revocation revocation, WebPkiSupportedAlgorithms supported);

  std::string debug() const override;
  codec::TlsResult<> verify_server_cert(const EndEntity& end_entity, std::span<const base::Bytes> intermediates,
                                        const codec::ServerName& name, base::ConstByteSpan ocsp_response,
                                        codec::UnixSeconds now) const override;

 private:
  RootCertStorePtr roots_;
  Revocation revocation_;
  std::vector<X509_CRL*> crl_refs_;
};

// What a verifier builder is given of revocation: the lists still as DER.
struct RevocationOptions {
  std::vector<base::Bytes> crls{};
  RevocationCheckDepth depth = RevocationCheckDepth::Chain;
  UnknownStatusPolicy unknown_status = UnknownStatusPolicy::Deny;
  ExpirationPolicy expiration = ExpirationPolicy::Ignore;
};

struct WebPkiServerVerifierBuilder {
  RootCertStorePtr roots;
  WebPkiSupportedAlgorithms supported;
  RevocationOptions revocation{};

  // NoTrustAnchors for an empty store (before any list is read), or the
  // first list that does not parse.
  std::expected<std::shared_ptr<const WebPkiServerVerifier>, codec::VerifierSetupError> build() &&;
};

enum class AnonymousPolicy : std::uint8_t { Allow = 0, Deny = 1 };

class WebPkiClientVerifier final : public SignatureChecking<ClientCertVerifier> {
 public:
  WebPkiClientVerifier(RootCertStorePtr roots, Revocation revocation, AnonymousPolicy anonymous,
                       WebPkiSupportedAlgorithms supported);

  std::string debug() const override;
  bool offer_client_auth() const override { return true; }
  bool client_auth_mandatory() const override { return anonymous_ == AnonymousPolicy::Deny; }
  std::vector<DistinguishedName> root_hint_subjects() const override { return hints_; }
  codec::TlsResult<> verify_client_cert(const EndEntity& end_entity, std::span<const base::Bytes> intermediates,
                                        codec::UnixSeconds now) const override;

 private:
  RootCertStorePtr roots_;
  std::vector<DistinguishedName> hints_;
  Revocation revocation_;
  std::vector<X509_CRL*> crl_refs_;
  AnonymousPolicy anonymous_;
};

struct WebPkiClientVerifierBuilder {
  RootCertStorePtr roots;
  WebPkiSupportedAlgorithms supported;
  RevocationOptions revocation{};
  AnonymousPolicy anonymous = AnonymousPolicy::Deny;

  std::expected<std::shared_ptr<const WebPkiClientVerifier>, codec::VerifierSetupError> build() &&;
};

// A server that asks for no client certificate; its other operations are
// never reached and refuse.
class NoClientAuth final : public ClientCertVerifier {
 public:
  std::string debug() const override { return "NoClientAuth"; }
  bool offer_client_auth() const override { return false; }
  bool client_auth_mandatory() const override { return false; }
  std::vector<DistinguishedName> root_hint_subjects() const override { return {}; }
  codec::TlsResult<> verify_client_cert(const EndEntity& end_entity, std::span<const base::Bytes> intermediates,
                                        codec::UnixSeconds now) const override;
  codec::TlsResult<> verify_tls12_signature(const SignedMessage& signed_message) const override;
  codec::TlsResult<> verify_tls13_signature(const SignedMessage& signed_message) const override;
  std::vector<codec::SignatureScheme> supported_verify_schemes() const override { return {}; }
};

}  // namespace vexa::tls::verify
