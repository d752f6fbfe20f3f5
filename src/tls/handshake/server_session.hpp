// The server's stored sessions: the byte form of one session (what the
// session cache holds and a ticket carries), the cache itself and the
// ticket producer interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/buffer.hpp"
#include "base/siphash.hpp"
#include "tls/codec/enums.hpp"

namespace vexa::tls::handshake {

// One resumable session. The secret (a TLS 1.2 master secret or a TLS 1.3
// resumption PSK) is wiped when the value goes.
struct ServerSessionValue {
  std::optional<std::string> server_name;
  codec::ProtocolVersion version = codec::ProtocolVersion::TLSv1_3;
  codec::CipherSuite suite{};
  base::Bytes secret;
  bool extended_ms = false;
  std::optional<std::vector<base::Bytes>> client_cert_chain;
  std::optional<base::Bytes> alpn;
  base::Bytes application_data;
  std::uint64_t creation_time_sec = 0;
  std::uint32_t age_obfuscation_add = 0;
  // Set by the lookup that found it; never stored.
  std::optional<bool> fresh;

  ServerSessionValue() = default;
  ServerSessionValue(ServerSessionValue&&) noexcept = default;
  ServerSessionValue& operator=(ServerSessionValue&&) noexcept = default;
  ~ServerSessionValue();

  base::Bytes encode() const;
  // None unless the bytes are one whole value whose server name, when
  // present, is a DNS name.
  static std::optional<ServerSessionValue> read(base::ConstByteSpan bytes);
};

class ServerSessionStore {
 public:
  virtual ~ServerSessionStore() = default;
  virtual std::string debug() const = 0;
  // True when stored.
  virtual bool put(base::ConstByteSpan key, base::Bytes value) = 0;
  virtual std::optional<base::Bytes> get(base::ConstByteSpan key) const = 0;
  // Removed as it is given: a stored session serves one resumption.
  virtual std::optional<base::Bytes> take(base::ConstByteSpan key) = 0;
  virtual bool can_cache() const = 0;
};

// At most size - 1 sessions, the oldest inserted going first; one lock
// around every operation. Keys are hashed with a random key, so peers
// cannot choose colliding ones.
class ServerSessionMemoryCache final : public ServerSessionStore {
 public:
  explicit ServerSessionMemoryCache(std::size_t size);

  std::string debug() const override { return "ServerSessionMemoryCache"; }
  bool put(base::ConstByteSpan key, base::Bytes value) override;
  std::optional<base::Bytes> get(base::ConstByteSpan key) const override;
  std::optional<base::Bytes> take(base::ConstByteSpan key) override;
  bool can_cache() const override { return true; }
  std::size_t len() const;

 private:
  struct KeyHash {
    base::SipKey key;
    std::size_t operator()(const std::string& bytes) const;
  };

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, base::Bytes, KeyHash> map_;
  std::deque<std::string> queue_;
};

class TicketProducer {
 public:
  virtual ~TicketProducer() = default;
  virtual std::string debug() const = 0;
  virtual bool enabled() const = 0;
  virtual std::uint32_t lifetime() const = 0;
  virtual std::optional<base::Bytes> encrypt(base::ConstByteSpan plain) const = 0;
  virtual std::optional<base::Bytes> decrypt(base::ConstByteSpan ticket) const = 0;
};

// Stateful resumption only: sessions live in the session store.
class NeverProducesTickets final : public TicketProducer {
 public:
  std::string debug() const override { return "NeverProducesTickets"; }
  bool enabled() const override { return false; }
  std::uint32_t lifetime() const override { return 0; }
  std::optional<base::Bytes> encrypt(base::ConstByteSpan) const override { return std::nullopt; }
  std::optional<base::Bytes> decrypt(base::ConstByteSpan) const override { return std::nullopt; }
};

}  // namespace vexa::tls::handshake
