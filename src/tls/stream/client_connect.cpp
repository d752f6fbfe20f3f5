/*
 * Runs the client handshake over an inner connection and wraps the outcome as a TLS stream.
 * client_connect takes a finished configuration; TlsConnector::connect first makes one from its
 * plain arguments and then goes the same way. The verifier that skips checks is made once, in the
 * constructor, while the one over the CA store is cached under the mutex and replaced when the
 * store differs.
 */
#include "tls/stream/client_connect.hpp"

#include <utility>

#include "tls/handshake/client_connection.hpp"
#include "tls/stream/tls_client_stream.hpp"
#include "tls/verify/pinning.hpp"

namespace vexa::tls::stream {

using base::BaseError;

io::Task<base::Result<tls::TlsStreamPtr>> client_connect(io::StreamConnPtr inner, handshake::ClientConfigPtr config,
                                                         codec::ServerName server_name) {
  auto connection = handshake::ClientConnection::create(std::move(config), std::move(server_name));
  if (!connection) {
    (void)inner->close();
    co_return base::fail(
        BaseError::from_io(base::IoError::with_message(base::IoErrorKind::Other, connection.error().message())));
  }
  // Read while `inner` is still held here: it is moved into the RecordIo next, and the finished
  // stream is given both addresses.
  const auto local = inner->local_addr();
  const auto remote = inner->remote_addr();
  RecordIo io(std::move(*connection), std::move(inner));
  auto done = co_await io.handshake();
  // Dropping the engine's connection closes the inner one.
  if (!done) co_return base::fail(std::move(done.error()));
  // No REALITY context exists on these connections, so nothing is judged.
  // The flight's receive buffer goes before the stream waits for data.
  io.connection().release_idle_buffer();
  co_return std::make_unique<TlsClientStream>(std::move(io), local, remote);
}

// `skip_verifier_` reads the member `provider_`, since the parameter has been moved from by then.
// That needs `provider_` to stay declared before it in the class, and a provider that is not null.
TlsConnector::TlsConnector(std::shared_ptr<const keys::CryptoProvider> provider,
                           std::shared_ptr<const verify::CaRoots> roots)
    : provider_(std::move(provider)),
      roots_(std::move(roots)),
      skip_verifier_(std::make_shared<verify::SkipVerify>(provider_->signature_verification_algorithms)) {}

verify::ServerCertVerifierPtr TlsConnector::verifier(bool skip_cert_verify) {
  if (skip_cert_verify) return skip_verifier_;
  // Outside the lock: the first use may load the default store.
  verify::RootCertStorePtr current = roots_ ? roots_->current() : nullptr;
  std::lock_guard lock(mutex_);
  // The second test matters on a first call without a store: `current` and `verified_store_` are
  // then both null, compare equal, and would leave the verifier unbuilt.
  if (current != verified_store_ || !store_verifier_) {
    // Without a store to follow it trusts nothing, and is built once.
    auto store = current ? current : std::make_shared<const verify::RootCertStore>();
    store_verifier_ =
        verify::WebPkiServerVerifier::from_roots(std::move(store), provider_->signature_verification_algorithms);
    verified_store_ = std::move(current);
  }
  // The caller's copy shares ownership, so a handshake under way keeps its verifier when a later
  // connect replaces this one.
  return store_verifier_;
}

io::Task<ConnectResult> TlsConnector::connect(io::StreamConnPtr inner, std::string server_name,
                                              std::vector<std::string> alpn, bool skip_cert_verify) {
  // Only for failures before `inner` is moved into client_connect, which closes the connection
  // itself when it fails.
  auto fail = [&inner](BaseError error) -> ConnectResult {
    (void)inner->close();
    return std::unexpected(std::make_shared<BaseError>(std::move(error)));
  };
  auto config = std::make_shared<handshake::ClientConfig>();
  config->provider = provider_;
  config->require_extended_master_secret = provider_->fips();
  config->verifier = verifier(skip_cert_verify);
  config->session_store = sessions_;
  auto name = check_connect_inputs(server_name, alpn);
  if (!name) co_return fail(std::move(name.error()));
  for (const auto& protocol : alpn) config->alpn_protocols.emplace_back(protocol.begin(), protocol.end());
  auto stream = co_await client_connect(std::move(inner), std::move(config), std::move(*name));
  if (!stream) co_return std::unexpected(std::make_shared<BaseError>(std::move(stream.error())));
  co_return std::move(*stream);
}

}  // namespace vexa::tls::stream
