// Whether a loopback port can be taken right now: for tests that check a
// listener has given its port back (a connect could succeed on its own: a
// client whose ephemeral port is the one it dials connects to itself).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vexa::testing {

// Binds 127.0.0.1:port with SO_REUSEADDR (and listens, for SOCK_STREAM),
// then lets it go again.
inline bool can_bind_loopback(std::uint16_t port, int type = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (ok && type == SOCK_STREAM) ok = ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// A loopback port free for both UDP and TCP a moment ago.
inline std::uint16_t free_loopback_port() {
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
