// UDP sockets on 127.0.0.1 for tests: a bound one, and an echo that sends
// every datagram back to its sender.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace vexa::testing {

// A datagram socket on 127.0.0.1 and a port of the system's choosing,
// which is stored in `port`.
inline int bound_loopback_udp(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

class UdpEchoPeer {
 public:
  UdpEchoPeer() {
    thread_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const auto r = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (r >= 0) ::sendto(fd_, buf, static_cast<std::size_t>(r), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    });
  }
  ~UdpEchoPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  UdpEchoPeer(const UdpEchoPeer&) = delete;
  UdpEchoPeer& operator=(const UdpEchoPeer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  const int fd_ = bound_loopback_udp(&port_);
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vexa::testing
