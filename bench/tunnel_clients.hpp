// The clients of the proxy benchmarks: a tunnel opened through an HTTP
// CONNECT or SOCKS5 proxy (or straight to the origin) with a blocking
// socket, outside the code under measurement.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "loopback_sockets.hpp"

namespace vexa::bench {

enum class Kind { Direct, HttpConnect, Socks5 };

struct Proxy {
  std::string name;
  Kind kind;
  std::uint16_t port = 0;  // unused for Direct
  pid_t pid = -1;          // the process tree whose memory is measured
  // curl's proxy options when they are not the kind's own (a proxy in
  // TLS, say); the benches' own handshakes still follow `kind`.
  std::vector<std::string> curl_proxy = {};
};

// The first step of a client connection: the TCP connection to the proxy
// (or straight to the origin); -1 if it failed. `source` spreads clients
// over 127.0.0.2..254.
inline int connect_to(const Proxy& p, std::uint16_t origin, int source) {
  const int fd = connect_from(source, p.kind == Kind::Direct ? origin : p.port);
  if (fd < 0) return -1;
  // A proxy that stops answering (out of descriptors, say) fails the
  // handshake instead of hanging the run.
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// The proxy's handshake on a connection from connect_to, up to its success
// reply; false (the descriptor still open) when it failed.
inline bool tunnel_handshake(const Proxy& p, int fd, std::uint16_t origin) {
  const std::string target = "127.0.0.1:" + std::to_string(origin);
  if (p.kind == Kind::HttpConnect) {
    const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    auto head = write_all(fd, req.data(), req.size()) ? read_head(fd) : std::nullopt;
    return head && head->find(" 200") != std::string::npos;
  }
  if (p.kind == Kind::Socks5) return socks5_connect(fd, origin);
  return true;
}

// A client connection that reaches the origin, its handshake done; -1 if
// it failed.
inline int open_tunnel(const Proxy& p, std::uint16_t origin, int source) {
  const int fd = connect_to(p, origin, source);
  if (fd < 0) return -1;
  if (!tunnel_handshake(p, fd, origin)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vexa::bench
