// A small inbound for tests: a TCP acceptor and a UDP socket on 127.0.0.1
// that hand every connection and datagram to a TunnelHandler, as a
// `tunnels` forward would, with a fixed destination in the metadata.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ip.hpp"
#include "constant/metadata.hpp"
#include "io/runtime.hpp"
#include "net/listener.hpp"
#include "net/udp_conn.hpp"
#include "tunnel/engine.hpp"

namespace vexa::testing {

struct InboundTarget {
  std::string host;                // empty: address only
  std::optional<base::IpAddr> ip;  // destination address
  std::uint16_t port = 0;
  constant::InboundType type = constant::InboundType::Tunnel;
  // Last touches to each metadata record (special proxy, rules, ...).
  std::function<void(constant::Metadata&)> amend{};
};

class TestInbound {
 public:
  // Starts accepting at once. `handler` is held for the inbound's life.
  TestInbound(io::Runtime& runtime, boost::asio::any_io_executor ex, std::shared_ptr<tunnel::TunnelHandler> handler,
              InboundTarget target);
  ~TestInbound();
  TestInbound(const TestInbound&) = delete;
  TestInbound& operator=(const TestInbound&) = delete;

  std::uint16_t tcp_port() const { return tcp_port_; }
  std::uint16_t udp_port() const { return udp_port_; }
  // The `from` address of every reply the tunnel wrote back, oldest first.
  std::vector<base::SocketAddr> reply_sources() const;
  // Stops accepting and receiving.
  void close();

  // The metadata a connection or datagram from `source` gets.
  constant::Metadata metadata_for(constant::NetworkKind network, const base::SocketAddr& source,
                                  std::uint16_t inbound_port) const;

 private:
  struct Shared;
  // Static: the loops may outlive the inbound by a moment after close().
  static io::Task<> accept_loop(std::shared_ptr<Shared> shared, net::SharedStreamListener listener);
  static io::Task<> receive_loop(std::shared_ptr<Shared> shared, net::SharedNetPacketConn socket);

  std::shared_ptr<Shared> shared_;
  net::SharedStreamListener listener_;
  net::SharedNetPacketConn udp_;
  std::uint16_t tcp_port_ = 0;
  std::uint16_t udp_port_ = 0;
  io::TaskHandle accept_task_;
  io::TaskHandle receive_task_;
};

}  // namespace vexa::testing
