// Listening sockets: the factory interfaces the inbound side opens its ports
// through, their ordinary and IPv6-only implementations, and
// KernelTcpListener, whose accept yields RuntimeTcpConn values.
//
// Every socket is created close-on-exec and non-blocking in the socket()
// call itself (and accepted with accept4 likewise), so that no window exists
// in which a concurrently spawned process could inherit it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "io/conn.hpp"
#include "net/socket_wait.hpp"
#include "net/udp_conn.hpp"
#include "net/wake_one.hpp"

namespace vexa::net {

using base::SocketAddr;

class StreamListener {
 public:
  virtual ~StreamListener() = default;
  // The next incoming connection and its peer's address.
  virtual io::Task<Result<std::pair<io::StreamConnPtr, SocketAddr>>> accept() = 0;
  virtual std::optional<SocketAddr> local_addr() const = 0;
  // Ends waiting and later accepts with Closed; always succeeds.
  virtual Result<> close() = 0;
};

using SharedStreamListener = std::shared_ptr<StreamListener>;

class TcpListenFactory {
 public:
  virtual ~TcpListenFactory() = default;
  virtual Result<SharedStreamListener> listen_tcp(const SocketAddr& address) const = 0;
  // Listeners over one bound socket, the i-th registered with loops[i], so
  // that every event loop accepts from the one queue on its own and serves
  // what it took without a hop to another thread. One bind: the port is as
  // exclusive as listen_tcp's. This default (and an empty `loops`) gives
  // listen_tcp's one listener.
  virtual Result<std::vector<SharedStreamListener>> listen_tcp_shared(
      const SocketAddr& address, const std::vector<asio::any_io_executor>& loops) const;
};

class UdpListenFactory {
 public:
  virtual ~UdpListenFactory() = default;
  virtual Result<SharedNetPacketConn> listen_udp(const SocketAddr& address) const = 0;
};

class KernelTcpListener final : public StreamListener {
 public:
  // Whether other loops hold the same socket (listen_tcp_shared): then a
  // connection wakes one of the loops waiting for it, not all of them.
  enum class Sharing : std::uint8_t { Alone, AmongLoops };

  // Takes a listening, non-blocking socket registered with the runtime.
  static std::shared_ptr<KernelTcpListener> create(asio::ip::tcp::acceptor socket, Sharing sharing = Sharing::Alone);

  // Accepted connections get keep-alive and are closed at once when released.
  io::Task<Result<std::pair<io::StreamConnPtr, SocketAddr>>> accept() override;
  // The kernel's current answer while open; the address recorded at
  // construction after close or when the query fails.
  std::optional<SocketAddr> local_addr() const override;
  Result<> close() override;

 private:
  KernelTcpListener(asio::ip::tcp::acceptor socket, Sharing sharing);
  std::shared_ptr<asio::ip::tcp::acceptor> socket() const;

  std::optional<SocketAddr> local_;
  // Taken out by close(); an accept in progress keeps its own reference only
  // until it notices the close, then the descriptor goes with it.
  mutable std::mutex mutex_;
  std::shared_ptr<asio::ip::tcp::acceptor> socket_;
  // Set once at construction; empty where the socket wakes every loop that
  // holds it. Withdrawn under mutex_, as socket_ goes.
  std::shared_ptr<WakeOneRegistration> wake_one_;
  CloseFlag close_;
};

// The factories register their sockets with the runtime behind the executor
// they are built with.
class ListenFactoryBase {
 public:
  explicit ListenFactoryBase(asio::any_io_executor ex) : ex_(std::move(ex)) {}

 protected:
  asio::any_io_executor ex_;
};

// SO_REUSEADDR (which on Linux still refuses a second listener on the same
// address), backlog 128.
class DefaultTcpListenFactory final : public TcpListenFactory, ListenFactoryBase {
 public:
  using ListenFactoryBase::ListenFactoryBase;
  Result<SharedStreamListener> listen_tcp(const SocketAddr& address) const override;
  Result<std::vector<SharedStreamListener>> listen_tcp_shared(
      const SocketAddr& address, const std::vector<asio::any_io_executor>& loops) const override;
};

class DefaultUdpListenFactory final : public UdpListenFactory, ListenFactoryBase {
 public:
  using ListenFactoryBase::ListenFactoryBase;
  Result<SharedNetPacketConn> listen_udp(const SocketAddr& address) const override;
};

// IPv6-only sockets (IPV6_V6ONLY), so that the DNS server's IPv6 socket can
// share its port with an IPv4 socket. An IPv4 address is refused.
class Ipv6OnlyTcpBinder final : public TcpListenFactory, ListenFactoryBase {
 public:
  using ListenFactoryBase::ListenFactoryBase;
  Result<SharedStreamListener> listen_tcp(const SocketAddr& address) const override;
};

class Ipv6OnlyUdpBinder final : public UdpListenFactory, ListenFactoryBase {
 public:
  using ListenFactoryBase::ListenFactoryBase;
  Result<SharedNetPacketConn> listen_udp(const SocketAddr& address) const override;
};

}  // namespace vexa::net
