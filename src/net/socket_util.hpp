// Small system-call helpers shared by the kernel connections and listeners.
#pragma once

#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/ip.hpp"

namespace vexa::net {

// Owns one descriptor; closes it unless released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// getsockname / getpeername; absent when the query fails.
std::optional<base::SocketAddr> local_address(int fd);
std::optional<base::SocketAddr> remote_address(int fd);

// Idle connections behind NAT boxes get dropped silently; probing after 15 s
// of silence, every 15 s, finds dead peers and keeps mappings alive. The
// probe count stays at the system default. Failures are ignored: the
// connection works without keep-alive.
void enable_keepalive(int fd);
// Proxied traffic is mostly small interactive writes; Nagle's delay would
// add latency at every hop. A failure is ignored.
void set_nodelay(int fd);
// Sockets handed over by code that did not create them close-on-exec get
// the flag here, so a spawned helper process never inherits them.
void set_close_on_exec(int fd);

// The error of the last failed system call.
base::BaseError last_socket_error();

}  // namespace vexa::net
