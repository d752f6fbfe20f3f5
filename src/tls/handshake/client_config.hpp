// What one TLS client configuration fixes for every connection made with
// it: the algorithms, the verifier, the protocols offered. Shared and
// immutable once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/buffer.hpp"
#include "tls/compress/cert_compression.hpp"
#include "tls/codec/error.hpp"
#include "tls/keys/key_log.hpp"
#include "tls/handshake/session_store.hpp"
#include "tls/keys/certified_key.hpp"
#include "tls/keys/provider.hpp"
#include "tls/verify/verifier.hpp"

namespace vexa::tls::handshake {

class TimeProvider {
 public:
  virtual ~TimeProvider() = default;
  // Seconds since the Unix epoch, or none when the clock is unavailable.
  virtual std::optional<codec::UnixSeconds> current_time() const = 0;
};

// The real-time clock.
class SystemTime final : public TimeProvider {
 public:
  std::optional<codec::UnixSeconds> current_time() const override;
};

// How TLS 1.2 sessions resume: not at all, by the id the server gave, or
// by that or a ticket.
enum class Tls12ResumptionMode : std::uint8_t { Disabled, SessionIdOnly, SessionIdOrTickets };

// The protocol versions a configuration may speak.
struct EnabledVersions {
  bool tls12 = true;
  bool tls13 = true;
};

// Compressed certificate messages a client configuration keeps.
inline constexpr std::size_t kClientCertCompressionCacheSize = 4;

struct ClientConfig {
  std::shared_ptr<const keys::CryptoProvider> provider;
  EnabledVersions versions;
  verify::ServerCertVerifierPtr verifier;
  std::shared_ptr<const TimeProvider> time = std::make_shared<SystemTime>();
  // Secrets never leave the engine but through a test's own sink.
  std::shared_ptr<const keys::KeyLog> key_log = std::make_shared<keys::NoKeyLog>();
  // Offered in order; empty: no ALPN extension.
  std::vector<base::Bytes> alpn_protocols;
  bool enable_sni = true;
  // Bytes per record, header included (32 to 16,389); none: the default.
  std::optional<std::size_t> max_fragment_size;
  // Shared by every connection of the configuration; the one part of it
  // that changes.
  ClientSessionStorePtr session_store = std::make_shared<ClientSessionMemoryCache>();
  Tls12ResumptionMode tls12_resumption = Tls12ResumptionMode::SessionIdOrTickets;
  // Presented when a server asks for a certificate; none: an empty one.
  keys::CertifiedKeyPtr client_certificate;
  // A TLS 1.2 server must then acknowledge the extended master secret.
  bool require_extended_master_secret = false;
  // Our certificate goes compressed by the first of these whose algorithm
  // a TLS 1.3 CertificateRequest lists; the cache keeps the results. None
  // by default: every configuration the daemon builds sends its
  // certificate plain, and naming a compressor here is what links the
  // Brotli encoder (over half a megabyte) into the router's binary.
  std::vector<const compress::CertCompressor*> cert_compressors;
  std::shared_ptr<compress::CertCompressionCache> cert_compression_cache =
      std::make_shared<compress::CertCompressionCache>(kClientCertCompressionCacheSize);
  // Offered to a TLS 1.3 server in order, for the server's certificate;
  // empty (the default, as every configuration the daemon builds): the
  // server sends it plain.
  std::vector<const compress::CertDecompressor*> cert_decompressors;

  // The version is enabled and the provider has a suite for it.
  bool supports(codec::ProtocolVersion version) const;
};

using ClientConfigPtr = std::shared_ptr<const ClientConfig>;

}  // namespace vexa::tls::handshake
