// The two long-lived tasks of a TUN generation that drain a stack's
// sources into the tunnel, answering hijacked DNS themselves.
#pragma once

#include <memory>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "inbound/metadata_build.hpp"
#include "io/runtime.hpp"
#include "outbound/dns/dns_outbound.hpp"
#include "tun/source.hpp"
#include "tun/supervise.hpp"
#include "tunnel/engine.hpp"

namespace vexa::tun {

using TunDnsRelay = outbound::dns::DnsRelay;
using TunDnsRelayPtr = outbound::dns::DnsRelayPtr;

inline constexpr std::uint32_t kHijackedUdpAnswerLimit = 2048;
inline constexpr std::uint32_t kHijackedTcpAnswerLimit = 0;
inline constexpr std::uint16_t kHijackedTcpMaxMessage = 16384;
inline constexpr io::Duration kHijackedTcpIdle = std::chrono::seconds(10);
inline constexpr io::Duration kAcceptRetryPause = std::chrono::milliseconds(10);

struct TunHandoffInputs {
  TunTcpSourcePtr tcp;
  TunUdpSourcePtr udp;
  io::RuntimePtr runtime;
  std::shared_ptr<tunnel::TunnelHandler> handler;
  inbound::ModifierList modifiers;
  std::vector<base::SocketAddr> dns_hijack;
  TunDnsRelayPtr relay;  // none: nothing is hijacked
  // The workers that serve the accepted flows in turn (the stack's
  // `flow_loops`); none: the accepting worker.
  std::vector<boost::asio::any_io_executor> flow_loops;
};

// What the owner keeps of the hand-off: the signals fire when a task has
// ended (however it ended).
struct TunHandoffTasks {
  CompletionPtr tcp_done;
  CompletionPtr udp_done;
  TunTcpSourcePtr tcp;
  TunUdpSourcePtr udp;
  io::TaskHandle tcp_task;
  io::TaskHandle udp_task;
};

// Spawns the TCP task, then the UDP task.
TunHandoffTasks spawn_tun_handoff(TunHandoffInputs inputs);

// An exact match, or port 53 against an unspecified entry of either family.
bool is_dns_hijacked(const base::SocketAddr& destination, const std::vector<base::SocketAddr>& hijack);

// Whether an accept error ends the TCP hand-off (a closed source, or a
// cancel) rather than being retried.
bool is_final_accept_error(const base::BaseError& error);

// Serves length-prefixed DNS queries on a hijacked TCP flow until it ends.
io::Task<void> serve_hijacked_dns_tcp(io::StreamConnPtr conn, TunDnsRelayPtr relay);
// Answers one hijacked datagram from the address it was sent to.
io::Task<void> serve_hijacked_dns_udp(base::SocketAddr destination, tunnel::InboundPacketPtr packet,
                                      TunDnsRelayPtr relay);

}  // namespace vexa::tun
