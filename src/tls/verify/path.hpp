// Path building and checking: from an end-entity certificate through the
// intermediates a peer sent to one of the trust anchors, by the X.509
// library, steered to the engine's rules:
// - certificate signatures only by the given verification algorithms (the
//   library's own security level is 0, so that nothing else decides);
// - every certificate below the anchor valid at the given time and, when it
//   names extended key usages, naming the required one; an end entity is
//   no CA;
// - the anchors themselves are taken as they are: their dates, usages and
//   basic constraints are not checked (their name constraints are);
// - at most kMaxIntermediates certificates between the end entity and the
//   anchor, and at most kMaxSignatureChecks signature checks, so a hostile
//   chain costs little;
// - revocation lists, when given, by the revocation settings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "base/buffer.hpp"
#include "base/ip.hpp"
#include "tls/codec/error.hpp"
#include "tls/codec/server_name.hpp"
#include "tls/verify/algorithms.hpp"
#include "tls/verify/root_store.hpp"

namespace vexa::tls::verify {

inline constexpr int kMaxIntermediates = 6;
inline constexpr int kMaxSignatureChecks = 100;

enum class RevocationCheckDepth : std::uint8_t { EndEntity = 0, Chain = 1 };
enum class UnknownStatusPolicy : std::uint8_t { Allow = 0, Deny = 1 };
enum class ExpirationPolicy : std::uint8_t { Enforce = 0, Ignore = 1 };

struct RevocationSettings {
  std::span<X509_CRL* const> crls;
  RevocationCheckDepth depth = RevocationCheckDepth::Chain;
  UnknownStatusPolicy unknown_status = UnknownStatusPolicy::Deny;
  ExpirationPolicy expiration = ExpirationPolicy::Ignore;
};

struct ChainRequest {
  X509* end_entity = nullptr;
  std::span<const base::Bytes> intermediates;  // DER, as the peer sent them
  const RootCertStore* roots = nullptr;
  const RevocationSettings* revocation = nullptr;  // null: no revocation checking
  codec::UnixSeconds now = 0;
  std::span<const VerificationAlgorithm* const> algorithms;
  codec::KeyPurpose::Kind purpose = codec::KeyPurpose::Kind::ServerAuth;
};

codec::TlsResult<> verify_chain(const ChainRequest& request);

// A DNS name against the certificate's DNS names only (no partial
// wildcards, the subject's common name never), an IP address against its
// IP addresses.
codec::TlsResult<> verify_name(X509* end_entity, const codec::ServerName& name);

}  // namespace vexa::tls::verify
