// What a TUN stack hands the TUN inbound: a source of accepted TCP flows
// and a source of single UDP datagrams. The user-space stack and the
// kernel-assisted system stack both implement them; the hand-off tasks
// drain them into the tunnel.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "io/conn.hpp"
#include "tunnel/udp_packet.hpp"

namespace vexa::tun {

struct AcceptedFlow {
  base::SocketAddr source;  // the client inside the TUN
  io::StreamConnPtr conn;
  base::SocketAddr destination;  // what the client addressed
};

struct ReceivedDatagram {
  base::SocketAddr source;
  // Its write_back answers the client from the address it names.
  tunnel::InboundPacketPtr packet;
  base::SocketAddr destination;
};

// The TCP side of a stack. accept is awaited by one task at a time; close
// may come from any thread and ends a pending accept with a closed error.
class TunTcpSource {
 public:
  virtual ~TunTcpSource() = default;
  // A closed error (BaseError::is_closed) or Canceled is final: the
  // hand-off stops. Anything else is taken as transient and retried.
  virtual io::Task<std::expected<AcceptedFlow, base::BaseError>> accept() = 0;
  virtual std::optional<base::BaseError> close() = 0;
};

// The UDP side of a stack; the first receive error ends the hand-off.
class TunUdpSource {
 public:
  virtual ~TunUdpSource() = default;
  virtual io::Task<std::expected<ReceivedDatagram, base::BaseError>> recv() = 0;
  virtual std::optional<base::BaseError> close() = 0;
};

using TunTcpSourcePtr = std::shared_ptr<TunTcpSource>;
using TunUdpSourcePtr = std::shared_ptr<TunUdpSource>;

// The names the user-space stack's adapters go by.
using FlowAcceptor = TunTcpSource;
using DatagramReceiver = TunUdpSource;
using FlowAcceptorPtr = TunTcpSourcePtr;
using DatagramReceiverPtr = TunUdpSourcePtr;

}  // namespace vexa::tun
