/*
 * Gives each pair of client and destination a local port of its own and finds the pair again from
 * that port. flows_ leads from pair to port and by_port_ back, both under one mutex. map_flow()
 * reuses a known port or walks the cursor to a new one, asking the probe with the mutex released
 * and checking its state again afterwards. close() empties the maps, after which map_flow()
 * refuses.
 */
#include "tun_system/nat_table.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "base/error.hpp"
#include "io/runtime.hpp"

namespace vexa::tun_system {
namespace nat_detail {

class MonotonicClock final : public NatClock {
 public:
  NatDuration now() const override { return io::monotonic_since_start(); }
};

// Closes the descriptor on every way out of a probe.
class ProbeSocket {
 public:
  explicit ProbeSocket(int fd) : fd_(fd) {}
  ~ProbeSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Every failure counts as "not free", even when no socket could be made, so the caller just moves
// on to another port. The probe's socket is closed on return, so the answer describes only that
// moment and reserves nothing.
bool v4_port_free(std::uint16_t port) {
  ProbeSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return false;
  const int on = 1;
  // Without address reuse, old connections in TIME_WAIT on the port could make the bind fail.
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  return ::listen(s.fd(), 128) == 0;
}

bool v6_port_free(std::uint16_t port) {
  ProbeSocket s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return false;
  const int on = 1;
  // Without this the wildcard bind could cover IPv4 too, and a port taken only there would look
  // taken for IPv6.
  if (::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_any;
  return ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

void hash_addr(base::SipHasher& h, const base::SocketAddr& addr) {
  const auto& bytes = addr.ip.v6_bytes();
  // The family byte keeps a 4-byte and a 16-byte address apart in the hash input. The port follows
  // high byte first: 443 goes in as 1, then 187.
  h.write_u8(addr.ip.is_v6() ? 6 : 4);
  h.write(base::ConstByteSpan(bytes.data(), addr.ip.is_v6() ? 16 : 4));
  h.write_u8(static_cast<std::uint8_t>(addr.port >> 8));
  h.write_u8(static_cast<std::uint8_t>(addr.port));
}

// The candidate the cursor names, and the cursor moved past it (16-bit
// arithmetic: after 65535 comes 0, which names 10000 again).
std::uint16_t take_candidate(std::uint16_t& cursor) {
  const std::uint16_t candidate = cursor == 0 ? kNatFirstPort : cursor;
  cursor = static_cast<std::uint16_t>(candidate + 1);
  return candidate;
}

}  // namespace nat_detail

std::shared_ptr<NatClock> monotonic_nat_clock() { return std::make_shared<nat_detail::MonotonicClock>(); }

bool KernelPortProbe::probe(std::uint16_t port) {
  // The listeners' own ports are ruled out before any socket is opened.
  if (port == config_.v4_listener_port) return false;
  if (config_.v6_listener_port && *config_.v6_listener_port == port) return false;
  if (config_.ipv4_enabled && !nat_detail::v4_port_free(port)) return false;
  if (config_.ipv6_enabled && !nat_detail::v6_port_free(port)) return false;
  return true;
}

std::string NatError::debug_string() const {
  switch (kind) {
    case Kind::PortExhausted: return "PortExhausted";
    case Kind::ReverseMiss: return "ReverseMiss { nat_port: " + std::to_string(nat_port) + " }";
    case Kind::Closed: return "Closed";
    case Kind::InvalidConfiguration: return "InvalidConfiguration(" + base::debug_quote(text) + ")";
  }
  return "NatError";
}

std::optional<NatError> check_nat_config(const NatConfig& config) {
  if (!config.ipv4_enabled && !config.ipv6_enabled) return NatError::invalid_configuration("missing interface address");
  if (config.ipv4_enabled && config.v4_listener_port == 0) {
    return NatError::invalid_configuration("v4 tcp listener port must be non-zero");
  }
  // value_or(0) lets an absent port and a port of 0 end in the same refusal.
  if (config.ipv6_enabled && config.v6_listener_port.value_or(0) == 0) {
    return NatError::invalid_configuration("v6 tcp listener port must be non-zero");
  }
  return std::nullopt;
}

std::size_t NatTable::FlowKeyHash::operator()(const FlowKey& flow) const {
  // SipHash with one compression and three finalisation rounds. The key is drawn at random when
  // the table is built and must not change while flows_ has entries, or they could no longer be
  // found.
  base::SipHasher h(1, 3, key);
  nat_detail::hash_addr(h, flow.client);
  nat_detail::hash_addr(h, flow.destination);
  return static_cast<std::size_t>(h.finish());
}

NatTable::NatTable(std::shared_ptr<NatClock> clock, std::shared_ptr<NatPortProbe> probe, std::uint16_t first_port)
    : clock_(std::move(clock)),
      probe_(std::move(probe)),
      flows_(0, FlowKeyHash{base::SipKey::random()}),
      next_port_(first_port) {}

// The caller must hold mutex_. A hit counts as use and renews last_seen.
std::optional<std::uint16_t> NatTable::refresh_known(const FlowKey& key, NatDuration now) {
  auto it = flows_.find(key);
  if (it == flows_.end()) return std::nullopt;
  // A port whose reverse entry was replaced (insert_entry) or released for
  // another flow no longer belongs to this one: the flow is mapped anew
  // rather than sharing a port.
  auto entry = by_port_.find(it->second);
  if (entry == by_port_.end() || entry->second.client != key.client || entry->second.destination != key.destination) {
    flows_.erase(it);
    return std::nullopt;
  }
  entry->second.last_seen = now;
  return it->second;
}

// The flow's existing port when it still has one, otherwise the first candidate that is neither
// mapped, being probed nor refused by the probe. Every failed attempt uses up one candidate and
// counts as a collision, so the loop ends after kNatPortCount of them.
std::expected<std::uint16_t, NatError> NatTable::map_flow(const base::SocketAddr& client,
                                                          const base::SocketAddr& destination) {
  const FlowKey key{client, destination};
  std::unique_lock lock(mutex_);
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (closed_) return std::unexpected(NatError::closed());
    // Looked up before the attempt limit is tested, so a flow that another thread has mapped
    // meanwhile gets its port even on the last turn.
    if (auto known = refresh_known(key, clock_->now())) return *known;
    if (attempt == kNatPortCount) {
      ++exhausted_;
      return std::unexpected(NatError::port_exhausted());
    }
    const std::uint16_t candidate = nat_detail::take_candidate(next_port_);
    // A candidate under probe is skipped because two probes of one port would get in each other's
    // way: the first one's bound socket could make the port look taken to the second.
    if (by_port_.contains(candidate) || probing_.contains(candidate)) {
      ++collisions_;
      continue;
    }
    probing_.insert(candidate);
    // The probe may make system calls; releasing the mutex lets lookups and other flows go on
    // meanwhile. The entry in probing_ marks the candidate until the lock is back.
    lock.unlock();
    const bool free = probe_->probe(candidate);
    const NatDuration now = clock_->now();
    lock.lock();
    probing_.erase(candidate);
    // Whatever was checked before the unlock may have changed. The table may be closed, or another
    // thread may have mapped the same flow; its port is then returned and this candidate stays
    // unused, so the flow does not end up with two.
    if (closed_) return std::unexpected(NatError::closed());
    if (auto known = refresh_known(key, now)) return *known;
    // insert_entry() does not look at probing_, so the port may have gained an entry during the
    // probe.
    if (!free || by_port_.contains(candidate)) {
      ++collisions_;
      continue;
    }
    flows_.emplace(key, candidate);
    by_port_.insert_or_assign(candidate, NatEntry{client, destination, now});
    ++created_;
    return candidate;
  }
}

std::optional<NatEntry> NatTable::entry(std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  auto it = by_port_.find(port);
  if (it == by_port_.end()) return std::nullopt;
  return it->second;
}

std::optional<NatEntry> NatTable::touch(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  auto it = by_port_.find(port);
  if (it == by_port_.end()) return std::nullopt;
  it->second.last_seen = clock_->now();
  return it->second;
}

// Returns the entry it displaced, or none when the port was unused. flows_ is left alone: a
// displaced flow still points at this port until refresh_known() sees the mismatch and drops it.
std::optional<NatEntry> NatTable::insert_entry(std::uint16_t port, const NatEntry& entry) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = by_port_.try_emplace(port, entry);
  if (inserted) return std::nullopt;
  return std::exchange(it->second, entry);
}

std::optional<NatEntry> NatTable::release(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  auto it = by_port_.find(port);
  if (it == by_port_.end()) return std::nullopt;
  // Copied before the erase, which invalidates the iterator.
  NatEntry gone = it->second;
  by_port_.erase(it);
  // Only the flow that still maps to this port: an entry replaced through
  // insert_entry may name a flow that has another port by now.
  if (auto flow = flows_.find(FlowKey{gone.client, gone.destination}); flow != flows_.end() && flow->second == port) {
    flows_.erase(flow);
  }
  return gone;
}

// A map_flow() in the middle of a probe is not waited for: its own erase from probing_ then finds
// nothing, and it returns Closed once it has the lock again.
void NatTable::close() {
  std::lock_guard lock(mutex_);
  flows_.clear();
  by_port_.clear();
  probing_.clear();
  closed_ = true;
}

bool NatTable::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

NatStats NatTable::stats() const {
  std::lock_guard lock(mutex_);
  // The first three are running totals that close() leaves standing; the last is the number of
  // ports mapped now.
  return {created_, collisions_, exhausted_, by_port_.size()};
}

std::expected<std::shared_ptr<NatTable>, NatError> make_nat_table(const NatConfig& config,
                                                                  std::shared_ptr<NatClock> clock) {
  // Checked before anything is built, so a refused configuration never reaches a probe.
  if (auto refusal = check_nat_config(config)) return std::unexpected(*refusal);
  return std::make_shared<NatTable>(std::move(clock), std::make_shared<KernelPortProbe>(config));
}

}  // namespace vexa::tun_system
