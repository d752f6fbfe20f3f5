// What a client remembers of a server between connections, per server
// name: the key-exchange group it chose last, one TLS 1.2 session and a
// queue of TLS 1.3 tickets. Stores are shared by every connection of a
// configuration, from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/buffer.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/error.hpp"
#include "tls/codec/reader.hpp"
#include "tls/codec/server_name.hpp"
#include "tls/keys/provider.hpp"
#include "tls/keys/secret_block.hpp"
#include "tls/verify/verifier.hpp"

namespace vexa::tls::handshake {

// Seven days: no ticket is kept longer, whatever its server says.
inline constexpr std::uint32_t kMaxTicketLifetime = 604800;

// What stored sessions of either version share. The secret is wiped when
// the value goes.
struct ResumptionValue {
  std::shared_ptr<const base::Bytes> ticket;
  keys::SecretBlock secret;
  std::shared_ptr<const std::vector<base::Bytes>> server_cert_chain;
  // Resumed only by a connection checking its server with the same one.
  std::weak_ptr<const verify::ServerCertVerifier> verifier;
  codec::UnixSeconds epoch = 0;
  std::uint32_t lifetime = 0;  // seconds; 0 never expires

  static ResumptionValue make(base::Bytes ticket, base::ConstByteSpan secret, std::vector<base::Bytes> chain,
                              const verify::ServerCertVerifierPtr& verifier, codec::UnixSeconds now,
                              std::uint32_t lifetime);
  bool expired_at(codec::UnixSeconds now) const;
};

struct Tls13ClientSession {
  const keys::Tls13Suite* suite = nullptr;
  ResumptionValue value;  // the secret is the ticket's PSK
  std::uint32_t age_add = 0;
  std::uint32_t max_early_data = 0;
};

struct Tls12ClientSession {
  const keys::Tls12Suite* suite = nullptr;
  codec::SessionId session_id;
  bool extended_master_secret = false;
  ResumptionValue value;  // the secret is the 48-byte master secret
};

using StoredSession = std::variant<Tls13ClientSession, Tls12ClientSession>;

class ClientSessionStore {
 public:
  virtual ~ClientSessionStore() = default;
  virtual std::string_view name() const = 0;
  virtual void set_kx_hint(const codec::ServerName& server, codec::NamedGroup group) = 0;
  virtual std::optional<codec::NamedGroup> kx_hint(const codec::ServerName& server) const = 0;
  virtual void set_tls12_session(const codec::ServerName& server, Tls12ClientSession session) = 0;
  virtual std::optional<Tls12ClientSession> tls12_session(const codec::ServerName& server) const = 0;
  virtual void remove_tls12_session(const codec::ServerName& server) = 0;
  virtual void insert_tls13_ticket(const codec::ServerName& server, Tls13ClientSession ticket) = 0;
  // The newest ticket, taken out of the store.
  virtual std::optional<Tls13ClientSession> take_tls13_ticket(const codec::ServerName& server) = 0;
};

using ClientSessionStorePtr = std::shared_ptr<ClientSessionStore>;

// Room for a number of servers, evicted in the order they first came; a
// queue of tickets per server, the oldest dropped first.
class ClientSessionMemoryCache final : public ClientSessionStore {
 public:
  static constexpr std::size_t kDefaultServers = 32;
  static constexpr std::size_t kTicketsPerServer = 8;

  explicit ClientSessionMemoryCache(std::size_t servers = kDefaultServers) : room_(std::max<std::size_t>(servers, 2)) {}

  std::string_view name() const override { return "ClientSessionMemoryCache"; }
  void set_kx_hint(const codec::ServerName& server, codec::NamedGroup group) override;
  std::optional<codec::NamedGroup> kx_hint(const codec::ServerName& server) const override;
  void set_tls12_session(const codec::ServerName& server, Tls12ClientSession session) override;
  std::optional<Tls12ClientSession> tls12_session(const codec::ServerName& server) const override;
  void remove_tls12_session(const codec::ServerName& server) override;
  void insert_tls13_ticket(const codec::ServerName& server, Tls13ClientSession ticket) override;
  std::optional<Tls13ClientSession> take_tls13_ticket(const codec::ServerName& server) override;

  std::size_t servers() const;

 private:
  struct ServerData {
    codec::ServerName name;
    std::optional<codec::NamedGroup> kx_hint;
    std::optional<Tls12ClientSession> tls12;
    // Oldest first. Vectors: an empty deque already holds over half a
    // kilobyte, and every configuration starts with an empty cache.
    std::vector<Tls13ClientSession> tls13;
  };

  ServerData* find(const codec::ServerName& server);
  const ServerData* find(const codec::ServerName& server) const;
  // The server's entry, made (and the first-come evicted) when new.
  ServerData& insert_or_edit(const codec::ServerName& server);

  std::size_t room_;
  mutable std::mutex mutex_;
  std::vector<ServerData> servers_;  // in the order they first came
};

// Keeps nothing: for configurations that must never resume.
class NoClientSessionStorage final : public ClientSessionStore {
 public:
  std::string_view name() const override { return "NoClientSessionStorage"; }
  void set_kx_hint(const codec::ServerName&, codec::NamedGroup) override {}
  std::optional<codec::NamedGroup> kx_hint(const codec::ServerName&) const override { return std::nullopt; }
  void set_tls12_session(const codec::ServerName&, Tls12ClientSession) override {}
  std::optional<Tls12ClientSession> tls12_session(const codec::ServerName&) const override { return std::nullopt; }
  void remove_tls12_session(const codec::ServerName&) override {}
  void insert_tls13_ticket(const codec::ServerName&, Tls13ClientSession) override {}
  std::optional<Tls13ClientSession> take_tls13_ticket(const codec::ServerName&) override { return std::nullopt; }
};

}  // namespace vexa::tls::handshake
