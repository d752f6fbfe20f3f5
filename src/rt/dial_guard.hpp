// What a direct dial may not reach, whatever the rules chose: this host's
// loopback services for a client that is not on loopback itself (a LAN
// client would otherwise reach the controller and every local admin page),
// and the daemon's own listening sockets for anyone (a request for the
// proxy's own address comes back to it, and again, until every descriptor
// is taken). The check sees each address a dial resolved, before a socket
// opens for it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.hpp"

namespace vexa::rt {

// 127.0.0.0/8, ::1, 0.0.0.0 and ::, their IPv4-mapped forms included.
bool is_loopback_or_unspecified(const base::IpAddr& ip);

// A known client that is not on loopback. An unknown source is the
// daemon's own dial (health checks, providers).
bool is_off_loopback(const std::optional<base::IpAddr>& source);

// False when `source` is off loopback and `destination` is loopback or
// unspecified.
bool loopback_reach_allowed(const std::optional<base::IpAddr>& source, const base::IpAddr& destination);

// The addresses of this host's interfaces. Read once, and again only when an
// address asked for is missing and the last read is older than a second:
// addresses come and go (DHCP, PPP), and the question is rare (a dial to a
// port the daemon listens on).
class HostAddresses {
 public:
  bool contains(const base::IpAddr& ip);

 private:
  bool listed(const base::IpAddr& ip) const;

  std::mutex mutex_;
  std::vector<base::IpAddr> addrs_;
  std::optional<std::chrono::steady_clock::time_point> read_at_;
};

// The daemon's listening sockets, as the listeners bound them (a wildcard
// address stands for every address of the host). Held by a shared pointer.
class OwnListeners : public std::enable_shared_from_this<OwnListeners> {
 public:
  // Listed until the returned handle is dropped.
  [[nodiscard]] std::shared_ptr<const void> add(std::vector<base::SocketAddr> addrs);
  // The same port as a listener and its address, or any local address
  // (loopback, unspecified, an interface's) for a wildcard listener.
  bool reaches(const base::SocketAddr& dest, HostAddresses& host) const;

 private:
  struct Entry {
    std::uint64_t id;
    base::SocketAddr addr;  // unmapped
  };
  mutable std::shared_mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t next_id_ = 0;
};

// Begins every refusal's text; the tunnel's dial schedule takes it as final
// (another attempt would be refused the same way).
inline constexpr std::string_view kDirectDialRefused = "direct dial refused";

class DialGuard {
 public:
  const std::shared_ptr<OwnListeners>& listeners() const { return listeners_; }
  // None when a direct dial for a client at `source` may go to `dest`;
  // otherwise why it may not.
  std::optional<std::string> refusal(const std::optional<base::IpAddr>& source, const base::SocketAddr& dest) const;

 private:
  std::shared_ptr<OwnListeners> listeners_ = std::make_shared<OwnListeners>();
  std::shared_ptr<HostAddresses> host_ = std::make_shared<HostAddresses>();
};

using DialGuardPtr = std::shared_ptr<const DialGuard>;

// What a guarded dial is checked against: the guard and the client the
// dial is made for.
struct DialAdmission {
  DialGuardPtr guard;
  std::optional<base::IpAddr> source;
};

}  // namespace vexa::rt
