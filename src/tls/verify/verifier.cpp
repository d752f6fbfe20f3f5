/*
 * Provides the CA-based verifiers for server and client certificates, their builders, and the
 * variant that refuses client authentication. A builder passes its roots and options to
 * revocation_of, which insists on at least one anchor and parses the revocation lists, and then
 * moves the results into an immutable verifier. For each certificate both verifiers go through
 * verify_path, which fills a ChainRequest for verify_chain with the purpose of that side; the
 * server verifier then checks the name as well. Verification is const and works on state fixed at
 * construction.
 */
#include "tls/verify/verifier.hpp"

#include <utility>

namespace vexa::tls::verify {

namespace {

// These arrays are indexed by the enumerators' numeric values, so their order must follow the
// enums.
constexpr const char* kDepthNames[] = {"EndEntity", "Chain"};
// Serves two settings: the policy for unknown revocation status and the client verifier's policy
// for anonymous peers.
constexpr const char* kPolicyNames[] = {"Allow", "Deny"};
constexpr const char* kExpirationNames[] = {"Enforce", "Ignore"};

// Collects borrowed pointers, in the form RevocationSettings takes. The CrlPtrs in the Revocation
// keep ownership, so the result must not outlive them.
std::vector<X509_CRL*> refs_of(const Revocation& revocation) {
  std::vector<X509_CRL*> refs;
  refs.reserve(revocation.crls.size());
  for (const auto& crl : revocation.crls) refs.push_back(crl.get());
  return refs;
}

std::string revocation_debug(const Revocation& r) {
  return "crls: [" + std::string(r.crls.empty() ? "" : "..") +
         "], revocation_check_depth: " + kDepthNames[static_cast<int>(r.depth)] +
         ", unknown_revocation_policy: " + kPolicyNames[static_cast<int>(r.unknown_status)] +
         ", revocation_expiration_policy: " + kExpirationNames[static_cast<int>(r.expiration)];
}

// The chain part shared by both verifiers: the path from the end entity to
// an anchor for the purpose.
codec::TlsResult<> verify_path(const EndEntity& end_entity, std::span<const base::Bytes> intermediates,
                               const RootCertStore& roots, const Revocation& revocation,
                               std::span<X509_CRL* const> crl_refs, codec::UnixSeconds now,
                               const WebPkiSupportedAlgorithms& supported, codec::KeyPurpose::Kind purpose) {
  // The request points at this local, which is enough because verify_chain runs before the
  // function returns.
  const RevocationSettings settings{crl_refs, revocation.depth, revocation.unknown_status, revocation.expiration};
  ChainRequest request;
  request.end_entity = end_entity.certificate();
  request.intermediates = intermediates;
  request.roots = &roots;
  // With no lists the request carries no revocation settings at all, so the depth and the policies
  // have no effect, not even a Deny for unknown status.
  request.revocation = crl_refs.empty() ? nullptr : &settings;
  request.now = now;
  request.algorithms = supported.all;
  request.purpose = purpose;
  return verify_chain(request);
}

std::expected<Revocation, codec::VerifierSetupError> revocation_of(const RootCertStorePtr& roots,
                                                                   const RevocationOptions& options) {
  // Checked before the lists are parsed, so missing anchors are reported even when a list is
  // malformed too. Null and empty stores are treated alike.
  if (!roots || roots->empty()) return std::unexpected(codec::VerifierSetupError::Kind::NoTrustAnchors);
  auto crls = parse_revocation_lists(options.crls);
  if (!crls) return std::unexpected(codec::VerifierSetupError(std::move(crls.error())));
  return Revocation{std::move(*crls), options.depth, options.unknown_status, options.expiration};
}

codec::TlsError unreachable() { return codec::TlsError::general("client authentication is not offered"); }

}  // namespace

// All or nothing: the first list that fails ends the loop with its error, and the lists already
// parsed are released with the vector. No input gives an empty vector, which is a success.
std::expected<std::vector<x509::CrlPtr>, codec::RevocationListError> parse_revocation_lists(
    std::span<const base::Bytes> der_lists) {
  std::vector<x509::CrlPtr> out;
  out.reserve(der_lists.size());
  for (const base::Bytes& der : der_lists) {
    auto crl = x509::parse_crl(der);
    if (!crl) return std::unexpected(revocation_list_error(crl.error()));
    out.push_back(std::move(*crl));
  }
  return out;
}

std::shared_ptr<const WebPkiServerVerifier> WebPkiServerVerifier::from_roots(RootCertStorePtr roots,
                                                                             WebPkiSupportedAlgorithms supported) {
  // This route does not go through revocation_of, so null or empty roots are accepted here and no
  // lists are set. The other revocation fields keep their defaults.
  Revocation revocation;
  revocation.unknown_status = UnknownStatusPolicy::Allow;
  return std::make_shared<const WebPkiServerVerifier>(std::move(roots), std::move(revocation), supported);
}

// A null store is replaced by an empty one, so the methods can dereference roots_ without a check.
// crl_refs_ is built from the member revocation_, as the parameter has been moved from by then;
// revocation_ must therefore be declared before crl_refs_.
WebPkiServerVerifier::WebPkiServerVerifier(RootCertStorePtr roots, Revocation revocation,
                                           WebPkiSupportedAlgorithms supported)
    : SignatureChecking(supported),
      roots_(roots ? std::move(roots) : std::make_shared<const RootCertStore>()),
      revocation_(std::move(revocation)),
      crl_refs_(refs_of(revocation_)) {}

std::string WebPkiServerVerifier::debug() const {
  return "WebPkiServerVerifier { roots: " + roots_->debug() + ", " + revocation_debug(revocation_) +
         ", supported: " + supported_.debug() + " }";
}

codec::TlsResult<> WebPkiServerVerifier::verify_server_cert(const EndEntity& end_entity,
                                                            std::span<const base::Bytes> intermediates,
                                                            const codec::ServerName& name, base::ConstByteSpan,
                                                            codec::UnixSeconds now) const {
  // The chain comes before the name: an untrusted certificate for another
  // name reports the chain.
  auto path = verify_path(end_entity, intermediates, *roots_, revocation_, crl_refs_, now, supported_,
                          codec::KeyPurpose::Kind::ServerAuth);
  // A path failure returns here, so verify_name runs only for a certificate that chains to an
  // anchor.
  if (!path) return path;
  return verify_name(end_entity.certificate(), name);
}

std::expected<std::shared_ptr<const WebPkiServerVerifier>, codec::VerifierSetupError>
WebPkiServerVerifierBuilder::build() && {
  // roots is only read here and moved afterwards, so a failed build leaves the builder's roots in
  // place. After success the builder has given them up, which is why build() needs an rvalue.
  auto built = revocation_of(roots, revocation);
  if (!built) return std::unexpected(std::move(built.error()));
  return std::make_shared<const WebPkiServerVerifier>(std::move(roots), std::move(*built), supported);
}

// Unlike the server verifier this one requires non-null roots, since hints_ is computed from them
// during construction; build() ensures that through revocation_of. Members are initialised in
// declaration order, so roots_ must precede hints_, and revocation_ must precede crl_refs_.
WebPkiClientVerifier::WebPkiClientVerifier(RootCertStorePtr roots, Revocation revocation, AnonymousPolicy anonymous,
                                           WebPkiSupportedAlgorithms supported)
    : SignatureChecking(supported),
      roots_(std::move(roots)),
      hints_(roots_->subjects()),
      revocation_(std::move(revocation)),
      crl_refs_(refs_of(revocation_)),
      anonymous_(anonymous) {}

std::string WebPkiClientVerifier::debug() const {
  return "WebPkiClientVerifier { roots: " + roots_->debug() + ", root_hint_subjects: [..], " +
         revocation_debug(revocation_) + ", anonymous_policy: " + kPolicyNames[static_cast<int>(anonymous_)] +
         ", supported_algs: " + supported_.debug() + " }";
}

codec::TlsResult<> WebPkiClientVerifier::verify_client_cert(const EndEntity& end_entity,
                                                            std::span<const base::Bytes> intermediates,
                                                            codec::UnixSeconds now) const {
  // There is no name to compare for a client, so the path result is final; the ClientAuth purpose
  // is what sets this path check apart from the server's.
  return verify_path(end_entity, intermediates, *roots_, revocation_, crl_refs_, now, supported_,
                     codec::KeyPurpose::Kind::ClientAuth);
}

std::expected<std::shared_ptr<const WebPkiClientVerifier>, codec::VerifierSetupError>
WebPkiClientVerifierBuilder::build() && {
  auto built = revocation_of(roots, revocation);
  if (!built) return std::unexpected(std::move(built.error()));
  return std::make_shared<const WebPkiClientVerifier>(std::move(roots), std::move(*built), anonymous, supported);
}

// Ignores the certificate and fails, as do both signature checks below, so a call made although no
// client authentication was offered ends in an error rather than an acceptance.
codec::TlsResult<> NoClientAuth::verify_client_cert(const EndEntity&, std::span<const base::Bytes>,
                                                    codec::UnixSeconds) const {
  return std::unexpected(unreachable());
}

codec::TlsResult<> NoClientAuth::verify_tls12_signature(const SignedMessage&) const {
  return std::unexpected(unreachable());
}

codec::TlsResult<> NoClientAuth::verify_tls13_signature(const SignedMessage&) const {
  return std::unexpected(unreachable());
}

}  // namespace vexa::tls::verify
