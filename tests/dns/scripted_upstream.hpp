// A scripted DNS upstream on 127.0.0.1: one UDP socket and one TCP listener
// on the same port, each query handed to a script that decides what goes
// back (and from where), so tests can play a spoofer, a staller or a server
// that closes mid-frame.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dns/message.hpp"
#include "dns_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/ports.hpp"

namespace vexa::dns::test {

// The answer to `query` with one A record, the query's ID and question.
inline Message answer_a(const Message& query, const base::IpAddr& ip) {
  Message m = make_reply(query, rcode::kNoError);
  m.header.ra = true;
  if (!query.questions.empty()) m.answers.push_back(make_a(query.questions[0].name, 60, ip));
  return m;
}

inline Bytes encode(const Message& m) { return *encode_message(m); }

class ScriptedUpstream {
 public:
  struct Udp {
    int fd;        // the server's socket
    int other_fd;  // a second socket on another port (a wrong source)
    sockaddr_in client;
    void send(const Bytes& b, bool from_other = false) const {
      ::sendto(from_other ? other_fd : fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&client),
               sizeof client);
    }
  };
  using UdpScript = std::function<void(const Udp&, const Bytes& query)>;
  // Runs per accepted connection; reads the framed query itself.
  using TcpScript = std::function<void(int fd)>;

  // On `address` (a loopback address) and `port` (0: any free one).
  explicit ScriptedUpstream(UdpScript udp, TcpScript tcp = nullptr, std::string address = "127.0.0.1",
                            std::uint16_t port = 0)
      : udp_(std::move(udp)), tcp_(std::move(tcp)), address_(std::move(address)) {
    // A free UDP port may be taken for TCP (other tests' connections): try
    // again until one is free for both.
    for (int attempt = 0; attempt < 100; ++attempt) {
      udp_fd_ = bound(SOCK_DGRAM, port);
      if (udp_fd_ < 0) continue;
      port_ = local_port(udp_fd_);
      tcp_fd_ = bound(SOCK_STREAM, port_);
      if (tcp_fd_ >= 0) break;
      ::close(udp_fd_);
      udp_fd_ = -1;
    }
    other_fd_ = bound(SOCK_DGRAM, 0);
    ::listen(tcp_fd_, 16);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedUpstream() {
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(udp_fd_);
    ::close(other_fd_);
    ::close(tcp_fd_);
  }

  std::uint16_t port() const { return port_; }
  std::string host_port() const { return address_ + ":" + std::to_string(port_); }
  int udp_queries() const { return udp_queries_.load(); }
  int tcp_connections() const { return tcp_connections_.load(); }
  // The last query that came over UDP.
  Bytes last_udp_query() {
    std::lock_guard lock(mutex_);
    return last_udp_;
  }

  // Reads one framed message from a TCP peer; empty at end of stream.
  static Bytes read_frame(int fd) {
    const std::string len = testing::read_n(fd, 2);
    if (len.size() < 2) return {};
    const std::size_t n = (static_cast<std::uint8_t>(len[0]) << 8) | static_cast<std::uint8_t>(len[1]);
    const std::string body = testing::read_n(fd, n);
    return Bytes(body.begin(), body.end());
  }
  static void write_frame(int fd, const Bytes& b) {
    std::string out;
    out.push_back(static_cast<char>(b.size() >> 8));
    out.push_back(static_cast<char>(b.size() & 0xFF));
    out.append(b.begin(), b.end());
    testing::write_all(fd, out);
  }

 private:
  int bound(int type, std::uint16_t port) const { return testing::bind_reusable(type, address_.c_str(), port); }
  static std::uint16_t local_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }

  void run() {
    while (!stop_) {
      pollfd fds[2] = {{udp_fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        Udp u{udp_fd_, other_fd_, {}};
        socklen_t len = sizeof u.client;
        std::vector<std::uint8_t> buf(65536);
        const auto n = ::recvfrom(udp_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&u.client), &len);
        if (n > 0) {
          buf.resize(static_cast<std::size_t>(n));
          ++udp_queries_;
          {
            std::lock_guard lock(mutex_);
            last_udp_ = buf;
          }
          if (udp_) udp_(u, buf);
        }
      }
      if (fds[1].revents & POLLIN) {
        const int c = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++tcp_connections_;
        workers_.emplace_back([this, c] {
          if (tcp_) tcp_(c);
          ::close(c);
        });
      }
    }
  }

  UdpScript udp_;
  TcpScript tcp_;
  std::string address_;
  int udp_fd_ = -1;
  int other_fd_ = -1;
  int tcp_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> udp_queries_{0};
  std::atomic<int> tcp_connections_{0};
  std::mutex mutex_;
  Bytes last_udp_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

}  // namespace vexa::dns::test
