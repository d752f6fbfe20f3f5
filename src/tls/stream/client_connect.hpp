// The client connector: a stream connection already open to a server
// becomes a TLS client stream once the engine's handshake is over.
//
// No time limit of its own: the inner connection's deadlines, or the
// caller's, bound the handshake. One attempt, never retried. Failures:
// the peer ending the stream is Eof, a reset or broken inner connection
// Closed, its timeout Timeout, a refusal of the engine (a record, a
// certificate, the handshake; the alert it queued is sent first) Io with
// the engine's text. On failure the inner connection is closed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tls/connector.hpp"
#include "tls/handshake/client_config.hpp"
#include "tls/keys/provider.hpp"
#include "tls/verify/ca_roots.hpp"
#include "tls/codec/server_name.hpp"
#include "tls/verify/verifier.hpp"

namespace vexa::tls::stream {

// The outbounds' entry: `config` finished by the caller.
io::Task<base::Result<tls::TlsStreamPtr>> client_connect(io::StreamConnPtr inner, handshake::ClientConfigPtr config,
                                                         codec::ServerName server_name);

// The entry of the callers that hold only the connector seam (nameserver
// clients, URL tests, downloads): a configuration made from plain
// settings, its verifier over the CA store current at each connect (a
// newly published store is followed), or any certificate with
// `skip_cert_verify`.
class TlsConnector final : public tls::TlsStreamConnector {
 public:
  // Without `roots` nothing is trusted: only skip_cert_verify connects.
  TlsConnector(std::shared_ptr<const keys::CryptoProvider> provider, std::shared_ptr<const verify::CaRoots> roots);

  io::Task<ConnectResult> connect(io::StreamConnPtr inner, std::string server_name, std::vector<std::string> alpn,
                                  bool skip_cert_verify) override;

 private:
  verify::ServerCertVerifierPtr verifier(bool skip_cert_verify);

  std::shared_ptr<const keys::CryptoProvider> provider_;
  std::shared_ptr<const verify::CaRoots> roots_;
  verify::ServerCertVerifierPtr skip_verifier_;
  std::mutex mutex_;
  // The published store `store_verifier_` was built from; none without one.
  verify::RootCertStorePtr verified_store_;
  verify::ServerCertVerifierPtr store_verifier_;
  // Every connection's sessions, kept for the next one to the same name.
  handshake::ClientSessionStorePtr sessions_ = std::make_shared<handshake::ClientSessionMemoryCache>();
};

}  // namespace vexa::tls::stream
