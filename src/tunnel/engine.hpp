// The tunnel engine: the one object every inbound hands its connections and
// datagrams to, and the process-wide slot that holds it.
//
// The engine installed first stays installed for the life of the process:
// listeners keep the reference they were given. A later configuration
// reaches the running system only through the two swappable slots inside it
// (the rule matcher and the fake-IP / hosts mapping), which install_engine
// swaps. Everything else in a later engine (sniffers, UDP context) is
// discarded, so sniffer settings of a later configuration never take effect.
// An engine on another runtime than the installed one's replaces it whole:
// the installed one's tasks would go to a runtime that may have ended.
#pragma once

#include <memory>

#include "base/unix_time.hpp"
#include "constant/metadata.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "io/slots.hpp"
#include "rt/rand.hpp"
#include "tunnel/status.hpp"
#include "tunnel/status_wait.hpp"
#include "tunnel/udp_packet.hpp"

namespace vexa::sniffer {
class TcpSniffHook;
class UdpSniffHook;
}  // namespace vexa::sniffer

namespace vexa::statistic {
class TrackerManager;
}  // namespace vexa::statistic

namespace vexa::tunnel {

class RuleMatcher;      // tunnel/matcher.hpp
class RuleMatcherSlot;  // tunnel/engine_slots.hpp
class DnsEnhancerSlot;  // tunnel/engine_slots.hpp
class HostsLookup;      // tunnel/dns_resolver.hpp
class UdpContext;       // tunnel/udp.hpp
class UdpNatTable;      // tunnel/udp_nat_table.hpp

using Clock = base::WallClock;

// The engine parts the per-connection tasks (TCP path, UDP sessions) clone
// and keep: every member is shared and read-only apart from the slots.
struct EngineParts {
  std::shared_ptr<RuleMatcherSlot> matcher;
  std::shared_ptr<DnsEnhancerSlot> dns;
  std::shared_ptr<const HostsLookup> hosts;
  io::RuntimePtr runtime;
  rt::RuntimeRandPtr rand;
  std::shared_ptr<const Clock> clock;
  // Where TCP connections and UDP sessions are registered.
  std::shared_ptr<statistic::TrackerManager> tracker;
};

// The entry every inbound holds.
class TunnelHandler {
 public:
  virtual ~TunnelHandler() = default;
  // Takes the connection over; the connection is served (or dropped) by a
  // detached task of its own, which a call from a worker thread places on
  // that worker (the caller has served the connection there so far) and
  // starts at once, up to its first wait. The metadata is copied.
  virtual void handle_tcp(io::StreamConnPtr conn, const constant::Metadata& metadata) = 0;
  // Takes one received datagram over and returns at once.
  virtual void handle_udp(std::shared_ptr<InboundPacket> packet, const constant::Metadata& metadata) = 0;
  // A new handle on the engine's UDP session table.
  virtual std::shared_ptr<UdpNatTable> session_table() = 0;
};

// What an engine is built from (the arguments of Engine::create).
struct EngineOptions {
  std::shared_ptr<RuleMatcher> matcher;
  std::shared_ptr<io::DnsEnhancer> dns;
  std::shared_ptr<const HostsLookup> hosts;
  io::RuntimePtr runtime;
  rt::RuntimeRandPtr rand;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<sniffer::TcpSniffHook> tcp_sniffer{};
  // The resolver every UDP packet sender keeps.
  std::shared_ptr<io::IpResolver> udp_resolver{};
  std::shared_ptr<sniffer::UdpSniffHook> udp_sniffer{};
  // Null: the process-wide tracker manager.
  std::shared_ptr<statistic::TrackerManager> tracker{};
  // How long a connection arriving while the status gate is shut waits for
  // it to open before it is refused.
  io::Duration status_wait_limit = kStatusWaitLimit;
};

class Engine final : public TunnelHandler {
 public:
  // Wraps the matcher and the DNS mapping in new slots and builds the UDP
  // context (session table, tracker hook) around the same parts.
  static std::shared_ptr<Engine> create(EngineOptions options);
  ~Engine() override;

  // Status gate, then a detached connection task (tcp_path.hpp). A
  // connection the gate turns away waits in the task for the gate to open,
  // up to the status wait limit, and is closed if it stays shut.
  void handle_tcp(io::StreamConnPtr conn, const constant::Metadata& metadata) override;
  void handle_udp(std::shared_ptr<InboundPacket> packet, const constant::Metadata& metadata) override;
  std::shared_ptr<UdpNatTable> session_table() override;
  // The status gate has opened: waiting connections go on at once.
  void status_opened();

  const EngineParts& parts() const { return *parts_; }
  const std::shared_ptr<RuleMatcherSlot>& matcher_slot() const { return parts_->matcher; }
  const std::shared_ptr<DnsEnhancerSlot>& dns_slot() const { return parts_->dns; }
  const std::shared_ptr<sniffer::TcpSniffHook>& tcp_sniffer() const { return tcp_sniffer_; }
  const std::shared_ptr<UdpContext>& udp_context() const { return udp_; }

 private:
  Engine() = default;

  // Shared, not copied, by every connection task: one reference to take
  // per connection instead of one per part.
  std::shared_ptr<const EngineParts> parts_;
  std::shared_ptr<sniffer::TcpSniffHook> tcp_sniffer_;
  std::shared_ptr<UdpContext> udp_;
  std::shared_ptr<StatusWait> status_wait_;
};

using EnginePtr = std::shared_ptr<Engine>;

// Installs the first engine, or one on another runtime (true). Every other
// call moves the new engine's DNS mapping and then its matcher into the
// installed engine's slots and discards the rest of it (false).
bool install_engine(EnginePtr engine);
// The installed engine, or null before the first install_engine.
EnginePtr current_engine();

// Tells the slot's current matcher the routing mode.
void set_matcher_mode(RuleMatcherSlot& slot, TunnelMode mode);

}  // namespace vexa::tunnel
