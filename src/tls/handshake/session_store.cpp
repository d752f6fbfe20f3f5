/*
 * Builds the resumption values that stored sessions carry and keeps the in-memory cache behind
 * them, one entry per server name. The cache methods lock the mutex first and then go through find
 * or insert_or_edit, which take no lock themselves; the mutex is not recursive, so a locking
 * method must not call another. Setters create a missing entry, while lookups and removal leave
 * the cache as it is. A TLS 1.2 session is copied out and stays, a TLS 1.3 ticket is moved out.
 * Lookups don't check expiry: expired_at is for the caller.
 */
#include "tls/handshake/session_store.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace vexa::tls::handshake {

ResumptionValue ResumptionValue::make(base::Bytes ticket, base::ConstByteSpan secret, std::vector<base::Bytes> chain,
                                      const verify::ServerCertVerifierPtr& verifier, codec::UnixSeconds now,
                                      std::uint32_t lifetime) {
  ResumptionValue value;
  value.ticket = std::make_shared<const base::Bytes>(std::move(ticket));
  value.secret = keys::SecretBlock::copy_of(secret);
  value.server_cert_chain = std::make_shared<const std::vector<base::Bytes>>(std::move(chain));
  value.verifier = verifier;
  value.epoch = now;
  // A server's 1000000 seconds is stored as 604800.
  value.lifetime = std::min(lifetime, kMaxTicketLifetime);
  return value;
}

bool ResumptionValue::expired_at(codec::UnixSeconds now) const {
  if (lifetime == 0) return false;
  // Tested by subtraction, so the sum can't wrap around and make a fresh session look old. With
  // epoch 1000 and lifetime 300 the limit is 1300: still good at 1300, expired at 1301.
  const codec::UnixSeconds until = epoch > std::numeric_limits<codec::UnixSeconds>::max() - lifetime
                                       ? std::numeric_limits<codec::UnixSeconds>::max()
                                       : epoch + lifetime;
  return until < now;
}

ClientSessionMemoryCache::ServerData* ClientSessionMemoryCache::find(const codec::ServerName& server) {
  const auto at = std::ranges::find(servers_, server, &ServerData::name);
  return at == servers_.end() ? nullptr : &*at;
}

const ClientSessionMemoryCache::ServerData* ClientSessionMemoryCache::find(const codec::ServerName& server) const {
  const auto at = std::ranges::find(servers_, server, &ServerData::name);
  return at == servers_.end() ? nullptr : &*at;
}

// Editing keeps an entry's place in the eviction order. The constructor's minimum room of 2 lets
// the new entry survive: at room 2 the second insertion erases the first server, not itself. The
// reference holds only until servers_ next changes, so use it under the same lock.
ClientSessionMemoryCache::ServerData& ClientSessionMemoryCache::insert_or_edit(const codec::ServerName& server) {
  if (ServerData* found = find(server)) return *found;
  servers_.push_back(ServerData{server, std::nullopt, std::nullopt, {}});
  // A full queue gives up its first-come server, so that at most room - 1
  // stay after any insertion.
  if (servers_.size() >= room_) servers_.erase(servers_.begin());
  return servers_.back();
}

void ClientSessionMemoryCache::set_kx_hint(const codec::ServerName& server, codec::NamedGroup group) {
  std::lock_guard lock(mutex_);
  insert_or_edit(server).kx_hint = group;
}

std::optional<codec::NamedGroup> ClientSessionMemoryCache::kx_hint(const codec::ServerName& server) const {
  std::lock_guard lock(mutex_);
  const ServerData* found = find(server);
  return found ? found->kx_hint : std::nullopt;
}

void ClientSessionMemoryCache::set_tls12_session(const codec::ServerName& server, Tls12ClientSession session) {
  std::lock_guard lock(mutex_);
  insert_or_edit(server).tls12 = std::move(session);
}

std::optional<Tls12ClientSession> ClientSessionMemoryCache::tls12_session(const codec::ServerName& server) const {
  std::lock_guard lock(mutex_);
  const ServerData* found = find(server);
  return found ? found->tls12 : std::nullopt;
}

void ClientSessionMemoryCache::remove_tls12_session(const codec::ServerName& server) {
  std::lock_guard lock(mutex_);
  if (ServerData* found = find(server)) found->tls12.reset();
}

void ClientSessionMemoryCache::insert_tls13_ticket(const codec::ServerName& server, Tls13ClientSession ticket) {
  std::lock_guard lock(mutex_);
  auto& tickets = insert_or_edit(server).tls13;
  // The ninth ticket pushes out the first, leaving eight.
  if (tickets.size() >= kTicketsPerServer) tickets.erase(tickets.begin());
  tickets.push_back(std::move(ticket));
}

std::optional<Tls13ClientSession> ClientSessionMemoryCache::take_tls13_ticket(const codec::ServerName& server) {
  std::lock_guard lock(mutex_);
  ServerData* found = find(server);
  if (!found || found->tls13.empty()) return std::nullopt;
  // Taken from the back, where insert_tls13_ticket puts the latest.
  Tls13ClientSession newest = std::move(found->tls13.back());
  found->tls13.pop_back();
  return newest;
}

std::size_t ClientSessionMemoryCache::servers() const {
  std::lock_guard lock(mutex_);
  return servers_.size();
}

}  // namespace vexa::tls::handshake
