// What one TLS server configuration fixes for every connection accepted
// with it: the algorithms, the certificate and key, the client-certificate
// policy, the session storage. Shared and immutable once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/error.hpp"
#include "tls/compress/cert_compression.hpp"
#include "tls/handshake/client_config.hpp"
#include "tls/handshake/server_session.hpp"
#include "tls/keys/certified_key.hpp"
#include "tls/keys/key_log.hpp"
#include "tls/keys/provider.hpp"
#include "tls/verify/pem.hpp"
#include "tls/verify/verifier.hpp"

namespace vexa::tls::handshake {

// What the certificate resolver sees of a ClientHello.
struct ClientHelloView {
  const std::optional<std::string>& server_name;
  std::span<const codec::SignatureScheme> signature_schemes;
  std::span<const codec::CipherSuite> cipher_suites;
  const std::optional<std::vector<base::Bytes>>& alpn;
};

class ServerCertResolver {
 public:
  virtual ~ServerCertResolver() = default;
  virtual std::string debug() const = 0;
  // Null when there is no certificate to present.
  virtual keys::CertifiedKeyPtr resolve(const ClientHelloView& hello) const = 0;
};

// The one certificate, whatever the client asks for.
class SingleCertAndKey final : public ServerCertResolver {
 public:
  explicit SingleCertAndKey(keys::CertifiedKeyPtr key) : key_(std::move(key)) {}
  std::string debug() const override { return "SingleCertAndKey(" + key_->debug() + ")"; }
  keys::CertifiedKeyPtr resolve(const ClientHelloView&) const override { return key_; }

 private:
  keys::CertifiedKeyPtr key_;
};

// Compressed certificate messages kept.
inline constexpr std::size_t kCertCompressionCacheSize = 4;

// Sessions held by the default cache.
inline constexpr std::size_t kServerSessionCacheSize = 256;

struct ServerConfig {
  std::shared_ptr<const keys::CryptoProvider> provider;
  verify::ClientCertVerifierPtr verifier;
  std::shared_ptr<const ServerCertResolver> cert_resolver;
  std::shared_ptr<ServerSessionStore> session_storage;
  std::shared_ptr<const TicketProducer> ticketer;
  // Secrets never leave the engine but through a test's own sink.
  std::shared_ptr<const keys::KeyLog> key_log = std::make_shared<keys::NoKeyLog>();
  std::shared_ptr<const TimeProvider> time = std::make_shared<SystemTime>();
  bool tls13 = true;
  bool tls12 = true;
  // Server preference order.
  std::vector<base::Bytes> alpn_protocols;
  // Bytes per record, header included (32 to 16,389); none: the default.
  std::optional<std::size_t> max_fragment_size;
  bool ignore_client_order = false;
  bool send_half_rtt_data = false;
  bool require_ems = false;
  std::uint32_t max_early_data_size = 0;
  std::size_t send_tls13_tickets = 2;
  // Offered to clients, ours in order; taken from them.
  std::vector<const compress::CertCompressor*> cert_compressors = {&compress::brotli_compressor()};
  std::vector<const compress::CertDecompressor*> cert_decompressors = {&compress::brotli_decompressor()};
  std::shared_ptr<compress::CertCompressionCache> cert_compression_cache =
      std::make_shared<compress::CertCompressionCache>(kCertCompressionCacheSize);

  // The engine's defaults around one chain and its key: the key loaded
  // through the provider and matched against the end entity, a session
  // cache of 256, no ticket producer, no key log, Brotli certificate
  // compression with a cache of 4.
  static codec::TlsResult<ServerConfig> with_single_cert(std::shared_ptr<const keys::CryptoProvider> provider,
                                                         verify::ClientCertVerifierPtr verifier,
                                                         std::vector<base::Bytes> chain,
                                                         const verify::PrivateKeyDer& key);
};

using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

}  // namespace vexa::tls::handshake
