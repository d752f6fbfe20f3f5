// The UDP side of the bench servers: datagrams opened on the server port,
// their payload sent from a socket per client address to the loopback
// target they name, and each answer sealed back to that client. One thread
// polls every socket: a request/reply benchmark keeps few datagrams in
// flight, and a thread per client would cost the thousand-session run a
// thousand stacks. The codec is the protocol's datagram form:
//
//   std::optional<base::ByteSpan> open(base::ByteSpan datagram);
//       the SOCKS5 address and payload, opened in place; none to drop it
//   std::optional<base::Bytes> seal(base::ConstByteSpan address, base::ConstByteSpan payload);
//       the datagram for a reply from `address` (SOCKS5); none to drop it
//
// Each relay thread has a codec of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/buffer.hpp"
#include "base/wire.hpp"

namespace vexa::bench {

template <class Codec>
class UdpRelay {
 public:
  // Serves `fd` (bound, non-blocking not needed) until `stop` is set; every
  // target socket it made is closed on return.
  static void serve(Codec codec, int fd, const std::atomic<bool>& stop, std::atomic<std::uint64_t>& datagrams) {
    UdpRelay relay(std::move(codec), fd, datagrams);
    relay.run(stop);
  }

 private:
  struct Client {
    sockaddr_in address{};
    std::vector<std::uint8_t> reply_address;  // the target as a SOCKS5 address
  };

  UdpRelay(Codec codec, int fd, std::atomic<std::uint64_t>& datagrams)
      : codec_(std::move(codec)), server_(fd), datagrams_(datagrams), poll_(::epoll_create1(EPOLL_CLOEXEC)) {
    watch(server_);
  }
  ~UdpRelay() {
    for (const auto& [fd, client] : clients_) ::close(fd);
    ::close(poll_);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  void watch(int fd) const {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(poll_, EPOLL_CTL_ADD, fd, &ev);
  }

  void run(const std::atomic<bool>& stop) {
    epoll_event ready[64];
    while (!stop.load(std::memory_order_relaxed)) {
      const int n = ::epoll_wait(poll_, ready, 64, 200);
      for (int i = 0; i < n; ++i) {
        if (ready[i].data.fd == server_) from_clients();
        else from_target(ready[i].data.fd);
      }
    }
  }

  // A request carries a SOCKS5 IPv4 address and the payload. Domain and
  // IPv6 targets are not served: the benchmarks name 127.0.0.1.
  void from_clients() {
    for (;;) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const auto r = ::recvfrom(server_, buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                reinterpret_cast<sockaddr*>(&from), &from_len);
      if (r <= 0) return;
      auto plain = codec_.open(base::ByteSpan(buffer_.data(), static_cast<std::size_t>(r)));
      if (!plain || plain->size() < 7 || (*plain)[0] != 1) continue;
      sockaddr_in target{};
      target.sin_family = AF_INET;
      std::memcpy(&target.sin_addr, plain->data() + 1, 4);
      target.sin_port = htons(base::wire::load_be16(base::ConstByteSpan(plain->subspan(5, 2))));
      const int fd = socket_for(from, std::vector<std::uint8_t>(plain->begin(), plain->begin() + 7));
      if (fd < 0) continue;
      ::sendto(fd, plain->data() + 7, plain->size() - 7, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    }
  }

  void from_target(int fd) {
    const auto client = clients_.find(fd);
    if (client == clients_.end()) return;
    for (;;) {
      const auto r = ::recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (r <= 0) return;
      auto sealed = codec_.seal(base::ConstByteSpan(client->second.reply_address),
                                base::ConstByteSpan(buffer_.data(), static_cast<std::size_t>(r)));
      if (!sealed) continue;
      ::sendto(server_, sealed->data(), sealed->size(), 0, reinterpret_cast<const sockaddr*>(&client->second.address),
               sizeof client->second.address);
      datagrams_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // The target socket of a client address, made on its first request.
  int socket_for(const sockaddr_in& from, std::vector<std::uint8_t> reply_address) {
    const auto key = std::tuple(from.sin_addr.s_addr, from.sin_port);
    if (const auto known = by_client_.find(key); known != by_client_.end()) return known->second;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    clients_[fd] = Client{from, std::move(reply_address)};
    by_client_[key] = fd;
    watch(fd);
    return fd;
  }

  Codec codec_;
  const int server_;
  std::atomic<std::uint64_t>& datagrams_;
  const int poll_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
  std::map<int, Client> clients_;
  std::map<std::tuple<std::uint32_t, std::uint16_t>, int> by_client_;
};

// `count` relays on the one UDP port of `addr`, each with `make_codec()`'s
// codec, on threads of their own (left running: the process ends with
// them): the kernel spreads the client addresses over their sockets, so
// that the server keeps up with a client that runs on several cores. False
// (with `name`'s perror) when a socket does not bind.
template <class MakeCodec>
bool start_udp_relays(const sockaddr_in& addr, int count, MakeCodec make_codec, const std::atomic<bool>& stop,
                      std::atomic<std::uint64_t>& datagrams, const char* name) {
  const int one = 1;
  for (int relay = 0; relay < count; ++relay) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror(name);
      return false;
    }
    std::thread([codec = make_codec(), fd, &stop, &datagrams]() mutable {
      UdpRelay<decltype(codec)>::serve(std::move(codec), fd, stop, datagrams);
    }).detach();
  }
  return true;
}

}  // namespace vexa::bench
