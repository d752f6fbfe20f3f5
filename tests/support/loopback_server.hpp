// A plain blocking loopback server for tests that script a peer byte by
// byte, and the two socket helpers such peers use.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/worker_threads.hpp"

namespace vexa::testing {

// Reads until n bytes have come from a socket (fewer at its end or after
// its receive limit).
inline std::string read_n(int fd, std::size_t n) {
  std::string out;
  char buf[16384];
  while (out.size() < n) {
    const auto r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

inline void write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const auto n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// A loopback server on `address` that runs `serve(fd)` for every accepted
// connection on a thread of its own.
class Server {
 public:
  Server(std::function<void(int)> serve, const char* address = "127.0.0.1", int backlog = 128)
      : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, backlog);
    if (serve_) thread_ = std::thread([this] { run(); });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    workers_.join_all();
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void run() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      workers_.start([this, c] {
        serve_(c);
        ::close(c);
      });
    }
  }

  std::function<void(int)> serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  WorkerThreads workers_;
};

// A loopback server that sends back every byte it receives.
inline std::unique_ptr<Server> tcp_echo_server() {
  return std::make_unique<Server>([](int fd) {
    char buf[4096];
    for (;;) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      write_all(fd, std::string(buf, static_cast<std::size_t>(n)));
    }
  });
}

}  // namespace vexa::testing
