// Plain loopback sockets for the benchmarks' load generators, outside the
// code under measurement.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>

namespace vexa::bench {

// Sends all of `size` bytes; false when the peer went away.
inline bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to and including the blank line that ends a head, a byte at a
// time so that nothing after it is taken.
inline std::optional<std::string> read_head(int fd) {
  std::string head;
  char c;
  while (head.size() < 65536) {
    if (::recv(fd, &c, 1, 0) != 1) return std::nullopt;
    head.push_back(c);
    if (head.ends_with("\r\n\r\n")) return head;
  }
  return std::nullopt;
}

inline bool read_exact(int fd, void* out, std::size_t size) {
  char* p = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The SOCKS5 handshake without authentication and a CONNECT to
// 127.0.0.1:port; false unless both replies say success.
inline bool socks5_connect(int fd, std::uint16_t port) {
  const unsigned char hello[] = {5, 1, 0};
  unsigned char reply[10];
  const unsigned char req[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xff)};
  return write_all(fd, hello, 3) && read_exact(fd, reply, 2) && reply[1] == 0 && write_all(fd, req, sizeof req) &&
         read_exact(fd, reply, 10) && reply[1] == 0;
}

// A listening socket on 127.0.0.1; its port in `port`.
inline int listen_loopback(std::uint16_t& port, int backlog = 4096) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Up to `want`, or the hard limit when that is lower.
inline void raise_fd_limit(rlim_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min(want, lim.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::perror("setrlimit");
}

inline void no_linger(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Connects from 127.0.0.<source> (2..254) to 127.0.0.1:port; -1 on failure.
// Spreading sources keeps TIME-WAIT entries from using up one address's
// ephemeral ports.
inline int connect_from(int source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl((127u << 24) | static_cast<unsigned>(source));
  ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Calls `f(local, remote)` for every TIME-WAIT socket (state 06) in a
// /proc/net/tcp-format table, each end as "0100007F:4E20" (the address,
// then the port, in hex).
template <typename F>
void for_each_time_wait(const char* path, F&& f) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string sl, local, remote, state;
    ss >> sl >> local >> remote >> state;
    if (state == "06") f(local, remote);
  }
}

// TIME-WAIT sockets on the machine.
inline int time_wait_count() {
  int n = 0;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"})
    for_each_time_wait(path, [&](const std::string&, const std::string&) { ++n; });
  return n;
}

// TIME-WAIT sockets with one of `ports` at either end, on 127.0.0.1's
// listeners of one run: the run's own, whatever else the machine runs.
inline int time_wait_on(std::span<const std::uint16_t> ports) {
  auto port_of = [](const std::string& end) {
    const auto colon = end.find(':');
    return colon == std::string::npos ? 0ul : std::stoul(end.substr(colon + 1), nullptr, 16);
  };
  int n = 0;
  for_each_time_wait("/proc/net/tcp", [&](const std::string& local, const std::string& remote) {
    const unsigned long l = port_of(local), r = port_of(remote);
    if (std::any_of(ports.begin(), ports.end(), [&](std::uint16_t p) { return p == l || p == r; })) ++n;
  });
  return n;
}

// Prints the TIME-WAIT count and whether a fresh loopback connection from
// the default source address still gets a port; fails the run if not.
inline bool check_port_range_usable() {
  std::uint16_t port = 0;
  const int lfd = listen_loopback(port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  ::close(fd);
  ::close(lfd);
  std::printf("time_wait_sockets: %d\nport_range_usable: %d\n", time_wait_count(), ok ? 1 : 0);
  return ok;
}

// Waits (up to 20 s) until the TIME-WAIT sockets of earlier windows are
// within 1000 of `floor`, the machine's count before the run: other work
// on the machine keeps its own.
inline void drain_time_wait(int floor) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (time_wait_count() > floor + 1000 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

inline long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

}  // namespace vexa::bench
