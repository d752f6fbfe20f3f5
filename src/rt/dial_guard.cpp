/*
 * Decides whether a direct dial to a resolved address must be refused, first by the client's
 * loopback rule, then by matching the destination against the registered listeners. Addresses are
 * unmapped before they are compared, so an IPv4-mapped form cannot pass as a different address.
 * The interface list is consulted only when a wildcard listener has the destination's port.
 */
#include "rt/dial_guard.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace vexa::rt {
namespace {

using base::IpAddr;

constexpr std::chrono::seconds kHostAddressesReread{1};

std::optional<IpAddr> interface_ip(const sockaddr* sa) {
  // getifaddrs reports a null address for an interface that has none.
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    IpAddr::V4Bytes b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, b.size());
    return IpAddr::v4(b);
  }
  if (sa->sa_family == AF_INET6) {
    IpAddr::V6Bytes b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, b.size());
    return IpAddr::v6(b).unmap();
  }
  return std::nullopt;
}

std::vector<IpAddr> read_host_addresses() {
  std::vector<IpAddr> out;
  ifaddrs* list = nullptr;
  // A failed read gives an empty list, which contains() keeps like any other result until the next
  // reread is due.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (auto ip = interface_ip(it->ifa_addr)) out.push_back(*ip);
  }
  ::freeifaddrs(list);
  return out;
}

bool is_local(const IpAddr& ip, HostAddresses& host) { return is_loopback_or_unspecified(ip) || host.contains(ip); }

}  // namespace

bool is_loopback_or_unspecified(const IpAddr& ip) {
  const auto plain = ip.unmap();
  return plain.is_loopback() || plain.is_unspecified();
}

bool is_off_loopback(const std::optional<IpAddr>& source) { return source && !source->unmap().is_loopback(); }

bool loopback_reach_allowed(const std::optional<IpAddr>& source, const IpAddr& destination) {
  // An absent source counts as not off loopback, so it is allowed everywhere by this rule.
  return !is_off_loopback(source) || !is_loopback_or_unspecified(destination);
}

bool HostAddresses::listed(const IpAddr& ip) const { return std::ranges::find(addrs_, ip) != addrs_.end(); }

bool HostAddresses::contains(const IpAddr& ip) {
  const auto plain = ip.unmap();
  std::lock_guard lock(mutex_);
  if (listed(plain)) return true;
  const auto now = std::chrono::steady_clock::now();
  // Limits misses to one system read a second: a miss 0.4 s after the last read answers false from
  // the list as it stands.
  if (read_at_ && now - *read_at_ < kHostAddressesReread) return false;
  addrs_ = read_host_addresses();
  read_at_ = now;
  return listed(plain);
}

std::shared_ptr<const void> OwnListeners::add(std::vector<base::SocketAddr> addrs) {
  std::uint64_t id = 0;
  {
    std::unique_lock lock(mutex_);
    id = next_id_++;
    for (auto& a : addrs) entries_.push_back({id, {a.ip.unmap(), a.port}});
  }
  // A weak reference: a listener that outlives the list has nothing left
  // to take out of it.
  return std::shared_ptr<const void>(nullptr, [weak = weak_from_this(), id](const void*) {
    const auto self = weak.lock();
    if (!self) return;
    std::unique_lock lock(self->mutex_);
    std::erase_if(self->entries_, [id](const Entry& e) { return e.id == id; });
  });
}

bool OwnListeners::reaches(const base::SocketAddr& dest, HostAddresses& host) const {
  const IpAddr ip = dest.ip.unmap();
  bool wildcard_port = false;
  {
    std::shared_lock lock(mutex_);
    for (const auto& e : entries_) {
      if (e.addr.port != dest.port) continue;
      // A dial to the unspecified address lands on this host, so a listener on the same port is
      // enough, whatever address it is bound to.
      if (e.addr.ip == ip || ip.is_unspecified()) return true;
      // Only noted, since a later entry may still match exactly and spare the interface lookup.
      if (e.addr.ip.is_unspecified()) wildcard_port = true;
    }
  }
  // Outside the lock: reading the interfaces is a system call.
  return wildcard_port && is_local(ip, host);
}

std::optional<std::string> DialGuard::refusal(const std::optional<IpAddr>& source, const base::SocketAddr& dest) const {
  const auto refused = [&](const std::string& why) {
    std::string text(kDirectDialRefused);
    text += ": ";
    text += dest.to_string();
    text += why;
    return text;
  };
  if (!loopback_reach_allowed(source, dest.ip)) {
    // Dereferencing source is sound: the check above fails only when a source is present.
    return refused(" is on this host's loopback and client " + source->to_string() + " is not");
  }
  if (listeners_->reaches(dest, *host_)) return refused(" is this proxy's own listener");
  return std::nullopt;
}

}  // namespace vexa::rt
