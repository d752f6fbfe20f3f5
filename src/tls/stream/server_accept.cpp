/*
 * Builds server acceptors from PEM text and options, then turns accepted connections into TLS
 * streams. ServerTlsFactory::build parses the certificates and the key, settles the
 * client-certificate policy and puts it all into one constant configuration.
 * ServerTlsAcceptor::accept makes an engine connection from that configuration each time and
 * drives its handshake under a time limit. Bad settings therefore fail at build, before a
 * connection is taken.
 */
#include "tls/stream/server_accept.hpp"

#include <utility>

#include "io/with_timeout.hpp"
#include "tls/handshake/server_connection.hpp"
#include "tls/stream/record_io.hpp"
#include "tls/stream/tls_client_stream.hpp"
#include "tls/verify/pem.hpp"
#include "tls/verify/root_store.hpp"
#include "tls/verify/verifier.hpp"

namespace vexa::tls::stream {

using base::BaseError;
using codec::TlsError;

namespace {

// None installs a verifier that asks for no client certificate. The other two check against the CA
// pool and differ only in whether a client that presents no certificate is let through.
enum class ClientAuthMode : std::uint8_t { None, Optional, Mandatory };

// The client-certificate policy by the option's exact text.
struct ClientAuthRow {
  std::string_view type;
  std::string_view refusal;  // "{}" the option's value; empty: not refused for that reason
  // Looked at only when `refusal` is empty; a refused row's `mode` is likewise never used.
  bool needs_cas;
  ClientAuthMode mode;
};

constexpr ClientAuthRow kClientAuthTypes[] = {
    {"request",
     "client-auth-type \"request\" (RequestClientCert, no CA verify) not supported "
     "[L-TLS-SERVER-CLIENTAUTH-NOVERIFY-DEFERRED]",
     false, ClientAuthMode::None},
    {"require-any",
     "client-auth-type \"require-any\" (RequireAnyClientCert, no CA verify) not supported "
     "[L-TLS-SERVER-CLIENTAUTH-NOVERIFY-DEFERRED]",
     false, ClientAuthMode::None},
    {"verify-if-given", "", true, ClientAuthMode::Optional},
    {"require-and-verify", "", true, ClientAuthMode::Mandatory},
};

// Settles the policy from the option and from whether any CA was parsed. "verify-if-given" gives
// Optional with a CA and an error without one; a text outside the table gives Mandatory with a CA
// and None without.
codec::TlsResult<ClientAuthMode> client_auth_mode(std::string_view type, bool have_cas) {
  for (const ClientAuthRow& row : kClientAuthTypes) {
    if (row.type != type) continue;
    // Tested before the CA pool, so "request" and "require-any" fail with their own text whether
    // or not CAs were given.
    if (!row.refusal.empty()) return std::unexpected(TlsError::general(std::string(row.refusal)));
    if (row.needs_cas && !have_cas) {
      return std::unexpected(TlsError::general("client-auth-type \"" + std::string(type) +
                                               "\" requires a non-empty client-auth-cert (CA pool)"));
    }
    return row.mode;
  }
  // Any other value is as if the option were absent.
  return have_cas ? ClientAuthMode::Mandatory : ClientAuthMode::None;
}

// Expects a mode from client_auth_mode, which yields Optional or Mandatory only when `cas` has
// entries and None only when it is empty, so the early return below drops no configured CA.
codec::TlsResult<verify::ClientCertVerifierPtr> client_verifier(const keys::CryptoProvider& provider,
                                                                const std::vector<base::Bytes>& cas,
                                                                ClientAuthMode mode) {
  if (mode == ClientAuthMode::None) return std::make_shared<verify::NoClientAuth>();
  auto store = std::make_shared<verify::RootCertStore>();
  for (const base::Bytes& ca : cas) {
    // One certificate the store does not accept fails the whole build; the pool is never silently
    // smaller than configured.
    if (auto added = store->add(ca); !added) return std::unexpected(std::move(added.error()));
  }
  auto built = verify::WebPkiClientVerifierBuilder{std::move(store),
                                                   provider.signature_verification_algorithms,
                                                   {},
                                                   mode == ClientAuthMode::Optional ? verify::AnonymousPolicy::Allow
                                                                                    : verify::AnonymousPolicy::Deny}
                   .build();
  if (!built)
    return std::unexpected(TlsError::general("client cert verifier build failed: " + built.error().message()));
  return verify::ClientCertVerifierPtr(std::move(*built));
}

}  // namespace

// Each step returns its own error at once, so with several bad settings the caller hears of the
// first in this order: certificate, key, client CAs, client-auth option, verifier, configuration.
codec::TlsResult<ServerTlsAcceptorPtr> ServerTlsFactory::build(std::string_view certificate,
                                                               std::string_view private_key,
                                                               std::vector<std::string> alpn,
                                                               std::string_view client_auth_type,
                                                               std::string_view client_auth_cert) const {
  auto chain = verify::parse_certificate_pem(certificate);
  if (!chain) return std::unexpected(std::move(chain.error()));
  auto key = verify::parse_private_key_pem(private_key);
  if (!key) return std::unexpected(std::move(key.error()));
  std::vector<base::Bytes> cas;
  if (!client_auth_cert.empty()) {
    auto parsed = verify::parse_certificate_pem(client_auth_cert);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    cas = std::move(*parsed);
  }
  // The parsed list decides, not the option's text, so the mode agrees with the CAs
  // client_verifier is about to load.
  auto mode = client_auth_mode(client_auth_type, !cas.empty());
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto verifier = client_verifier(*provider_, cas, *mode);
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  auto config = handshake::ServerConfig::with_single_cert(provider_, std::move(*verifier), std::move(*chain), *key);
  if (!config) return std::unexpected(std::move(config.error()));
  for (const std::string& protocol : alpn) config->alpn_protocols.emplace_back(protocol.begin(), protocol.end());
  // Constant from here on and shared: the acceptor hands this same object to every connection it
  // creates, so later changes to settings need a new acceptor.
  return std::make_shared<const ServerTlsAcceptor>(std::make_shared<const handshake::ServerConfig>(std::move(*config)));
}

io::Task<base::Result<TlsStreamPtr>> ServerTlsAcceptor::accept(io::StreamConnPtr inner,
                                                               std::optional<io::Duration> limit) const {
  const auto local = inner->local_addr();
  const auto remote = inner->remote_addr();
  auto connection = handshake::ServerConnection::create(config_);
  // No RecordIo owns `inner` yet, so it has to be closed by hand on this path.
  if (!connection) {
    (void)inner->close();
    co_return base::fail(
        BaseError::from_io(base::IoError::with_message(base::IoErrorKind::Other, connection.error().message())));
  }
  RecordIo io(std::move(*connection), std::move(inner));
  // Dropping the engine's connection closes the inner one.
  auto done = co_await io::with_timeout(io.handshake(), limit.value_or(kServerHandshakeLimit));
  // Two layers of result: the outer one is empty when the limit ran out, the inner one carries the
  // handshake's own failure. The outer must be tested first, as `*done` exists only when the
  // handshake finished in time.
  if (!done) co_return base::fail(BaseError::timeout());
  if (!*done) co_return base::fail(std::move(done->error()));
  io.connection().release_idle_buffer();
  // Moving `io` is sound only now that the handshake task, which works on this very object, has
  // finished. The stream type is the one the client side uses, since it takes just the RecordIo
  // and the addresses.
  co_return std::make_unique<TlsClientStream>(std::move(io), local, remote);
}

}  // namespace vexa::tls::stream
