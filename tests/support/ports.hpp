// Loopback ports for tests: whether one can be taken right now, for tests
// that check a listener has given its port back (a connect could succeed on
// its own: a client whose ephemeral port is the one it dials connects to
// itself), and one free for both UDP and TCP.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vexa::testing {

// A socket of `type` bound to the IPv4 `address`:`port` with SO_REUSEADDR;
// -1 when it cannot be bound.
inline int bind_reusable(int type, const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binds 127.0.0.1:port with SO_REUSEADDR (and listens, for SOCK_STREAM),
// then lets it go again.
inline bool can_bind_loopback(std::uint16_t port, int type = SOCK_STREAM) {
  const int fd = bind_reusable(type, "127.0.0.1", port);
  if (fd < 0) return false;
  const bool ok = type != SOCK_STREAM || ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// A loopback port that was free for both UDP and TCP a moment ago (DNS
// peers serve both on one port).
inline std::uint16_t free_dual_loopback_port() {
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    const std::uint16_t p = ntohs(sa.sin_port);
    if (can_bind_loopback(p, SOCK_STREAM) && can_bind_loopback(p, SOCK_DGRAM)) return p;
  }
}

}  // namespace vexa::testing
