// What the UDP tests share: loopback UDP peers (an echo that records what it
// got, or a sink that never answers), a blocking client socket, in-test
// datagrams that record their releases and replies, and an outbound of a
// protocol kind that dials like DIRECT.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "outbound/direct.hpp"
#include "tunnel/udp.hpp"
#include "tunnel/tunnel_fixture.hpp"

namespace vexa::tunnel::test {

inline int udp_socket_on_loopback(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// A thread that receives on `fd` and hands every datagram, with its
// source, to `on_datagram` until it is stopped.
class DatagramThread {
 public:
  using Handler = std::function<void(std::string payload, const sockaddr_in& from)>;
  DatagramThread(int fd, Handler on_datagram) : fd_(fd), on_datagram_(std::move(on_datagram)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~DatagramThread() {
    stop_ = true;
    thread_.join();
  }

 private:
  void loop() {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) on_datagram_(std::string(buf, static_cast<std::size_t>(n)), from);
    }
  }

  int fd_;
  Handler on_datagram_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback UDP socket that records every datagram it receives, in
// arrival order, and passes each one on to `then`.
class RecordingSocket {
 public:
  using Then = std::function<void(int fd, const std::string& payload, const sockaddr_in& from)>;
  explicit RecordingSocket(Then then) : fd_(udp_socket_on_loopback(&port_)) {
    // Recorded before it is passed on: whoever sees the echo's reply must
    // find the datagram recorded.
    thread_.emplace(fd_, [this, then = std::move(then)](std::string payload, const sockaddr_in& from) {
      {
        std::lock_guard lock(mutex_);
        received_.push_back(payload);
      }
      cv_.notify_all();
      then(fd_, payload, from);
    });
  }
  ~RecordingSocket() {
    thread_.reset();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Waits until `n` datagrams have arrived (false after `limit`).
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return received_.size() >= n; });
  }

 private:
  std::uint16_t port_ = 0;
  int fd_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> received_;
  std::optional<DatagramThread> thread_;
};

// A loopback UDP peer: sends every datagram straight back, unless it is a
// sink.
class UdpPeer : public RecordingSocket {
 public:
  explicit UdpPeer(bool echo = true)
      : RecordingSocket([echo](int fd, const std::string& payload, const sockaddr_in& from) {
          if (echo)
            ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        }) {}
};

// A blocking client socket on 127.0.0.1 talking to one port.
class UdpClient {
 public:
  explicit UdpClient(std::uint16_t to) {
    std::uint16_t mine = 0;
    fd_ = udp_socket_on_loopback(&mine);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(to);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~UdpClient() { ::close(fd_); }
  void send(const std::string& s) const {
    ::sendto(fd_, s.data(), s.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  // The next datagram, or none after `limit`.
  std::optional<std::string> receive(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[65536];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  sockaddr_in to_{};
};

// What happened to the in-test datagrams: releases and replies by tag.
struct PacketLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t released = 0;
  std::vector<std::pair<std::string, std::string>> replies;  // (tag, payload)

  bool wait_replies(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return replies.size() >= n; });
  }
  std::size_t released_now() {
    std::lock_guard lock(mutex);
    return released;
  }
  bool wait_released(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return released >= n; });
  }
};

// A datagram from `source` whose replies are recorded under `tag`.
class LoggedPacket final : public InboundPacket {
 public:
  LoggedPacket(std::shared_ptr<PacketLog> log, std::string tag, std::string payload, base::SocketAddr source)
      : log_(std::move(log)), tag_(std::move(tag)), payload_(std::move(payload)), source_(source) {}
  Result<> write_back(ConstByteSpan payload, const SocketAddr&) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->replies.emplace_back(tag_, std::string(payload.begin(), payload.end()));
    }
    log_->cv.notify_all();
    return {};
  }
  ConstByteSpan data() const override {
    return {reinterpret_cast<const std::uint8_t*>(payload_.data()), payload_.size()};
  }
  void release() override {
    {
      std::lock_guard lock(log_->mutex);
      ++log_->released;
    }
    log_->cv.notify_all();
  }
  SocketAddr source_addr() const override { return source_; }

 private:
  std::shared_ptr<PacketLog> log_;
  std::string tag_;
  std::string payload_;
  base::SocketAddr source_;
};

inline std::shared_ptr<InboundPacket> logged(std::shared_ptr<PacketLog> log, std::string tag, std::string payload,
                                             std::uint16_t source_port = 40000) {
  return std::make_shared<LoggedPacket>(std::move(log), std::move(tag), std::move(payload),
                                        base::SocketAddr{base::IpAddr::v4(127, 0, 0, 1), source_port});
}

inline constant::Metadata udp_to(std::uint16_t port, base::IpAddr ip = base::IpAddr::v4(127, 0, 0, 1)) {
  constant::Metadata md;
  md.network = constant::NetworkKind::Udp;
  md.type = constant::InboundType::Tunnel;
  md.source_ip = base::IpAddr::v4(127, 0, 0, 1);
  md.source_port = 40000;
  md.destination_ip = ip;
  md.destination_port = port;
  return md;
}

// A STUN binding request: 20 bytes, zero-length body, the magic cookie.
inline std::string stun_request() {
  std::string s(20, '\0');
  s[1] = 0x01;
  s[4] = 0x21;
  s[5] = 0x12;
  s[6] = static_cast<char>(0xA4);
  s[7] = 0x42;
  for (int i = 8; i < 20; ++i) s[i] = static_cast<char>(i);
  return s;
}

// An outbound that opens its packet connections like `inner` (DIRECT by
// default) and counts them. By default of a protocol kind, so protected
// flows may take it.
class CountingProtocolOutbound final : public outbound::OutboundAdapter {
 public:
  explicit CountingProtocolOutbound(outbound::OutboundAdapterPtr inner, std::string name = "P",
                                    outbound::AdapterType type = outbound::AdapterType::Shadowsocks)
      : direct_(std::move(inner)), name_(std::move(name)), type_(type) {}
  std::string name() const override { return name_; }
  outbound::AdapterType adapter_type() const override { return type_; }
  std::string addr() const override { return ""; }
  bool support_udp() const override { return true; }
  outbound::ProxyInfo proxy_info() const override { return {}; }
  io::Task<outbound::OutboundResult<outbound::OutboundConnPtr>> dial_context(Metadata md) override {
    return direct_->dial_context(std::move(md));
  }
  io::Task<outbound::OutboundResult<outbound::OutboundPacketConnPtr>> listen_packet_context(Metadata md) override {
    ++listens;
    return direct_->listen_packet_context(std::move(md));
  }
  std::atomic<int> listens{0};

 private:
  outbound::OutboundAdapterPtr direct_;
  std::string name_;
  outbound::AdapterType type_;
};

// Host names resolved from a table that tests may change.
class TableResolver final : public io::IpResolver {
 public:
  io::Task<std::optional<base::IpAddr>> lookup_ip(std::string host) override {
    std::lock_guard lock(mutex_);
    ++lookups;
    auto it = table_.find(host);
    if (it == table_.end()) co_return std::nullopt;
    co_return it->second;
  }
  void set(std::string host, base::IpAddr ip) {
    std::lock_guard lock(mutex_);
    table_[std::move(host)] = ip;
  }
  std::atomic<int> lookups{0};

 private:
  std::mutex mutex_;
  std::map<std::string, base::IpAddr> table_;
};

// A loopback inbound that records every datagram it hands to the handler,
// with replies sent back from its socket; the destination is fixed.
class RecordingInbound : public RecordingSocket {
 public:
  RecordingInbound(std::shared_ptr<TunnelHandler> handler, std::uint16_t to_port)
      : RecordingSocket(
            [handler = std::move(handler), to_port](int fd, const std::string& payload, const sockaddr_in& from) {
              base::IpAddr::V4Bytes ip;
              std::memcpy(ip.data(), &from.sin_addr, 4);
              const SocketAddr source{base::IpAddr::v4(ip), ntohs(from.sin_port)};
              auto md = udp_to(to_port);
              md.source_port = source.port;
              handler->handle_udp(std::make_shared<Packet>(fd, payload, source), md);
            }) {}

 private:
  class Packet final : public InboundPacket {
   public:
    Packet(int fd, std::string payload, SocketAddr source) : fd_(fd), payload_(std::move(payload)), source_(source) {}
    Result<> write_back(ConstByteSpan payload, const SocketAddr&) override {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(source_.port);
      const auto b = source_.ip.v4_bytes();
      std::memcpy(&to.sin_addr, b.data(), 4);
      ::sendto(fd_, payload.data(), payload.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
      return {};
    }
    ConstByteSpan data() const override {
      return {reinterpret_cast<const std::uint8_t*>(payload_.data()), payload_.size()};
    }
    void release() override {}
    SocketAddr source_addr() const override { return source_; }

   private:
    int fd_;
    std::string payload_;
    SocketAddr source_;
  };
};

}  // namespace vexa::tunnel::test
