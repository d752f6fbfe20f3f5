// The tunnel's UDP side: handle_udp spreads datagrams over shard queues by
// their source, a shard worker finds or creates the source's session, and
// each session routes once, dials the outbound's packet connection, sends
// through its PacketSender and writes replies back through the inbound
// packet that arrived last. A session ends after 60 seconds in which
// nothing was sent and nothing received.
//
// Nothing on this path logs but the session bound (udp_session_budget.hpp):
// every other failure drops a datagram or ends a session silently.
#pragma once

#include <cstddef>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "constant/metadata.hpp"
#include "io/runtime.hpp"
#include "io/slots.hpp"
#include "rt/rand.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/sender.hpp"
#include "tunnel/udp_nat_table.hpp"
#include "tunnel/dial_retry.hpp"
#include "tunnel/udp_packet.hpp"
#include "tunnel/udp_queue.hpp"
#include "tunnel/udp_session_budget.hpp"
#include "tunnel/udp_tracker_hook.hpp"

namespace vexa::tunnel {

inline constexpr std::size_t kShardQueueBound = 64;
inline constexpr io::Duration kUdpIdleTimeout = std::chrono::seconds(60);

// A STUN message: at least 20 bytes, first byte below 64, the magic cookie
// 21 12 A4 42 in bytes 4-7, a message length (bytes 2-3, big-endian) that is
// a multiple of 4 and fits in the datagram after the 20-byte header.
bool is_stun_packet(base::ConstByteSpan payload);

// The number of shards for a given parallelism (0 when unknown): at least 4.
std::size_t shard_count_for(unsigned parallelism);
// The shard of a session key: SipHash-1-3 with zero keys over the key and
// one 0xFF byte, low 32 bits modulo the count.
std::size_t shard_of(std::string_view key, std::size_t shard_count);

// Everything the UDP side of one engine needs, shared by its shard workers
// and sessions.
class UdpContext : public std::enable_shared_from_this<UdpContext> {
 public:
  struct Options {
    std::shared_ptr<RuleMatcherSlot> matcher;
    std::shared_ptr<DnsEnhancerSlot> dns;
    std::shared_ptr<const HostsLookup> hosts;
    std::shared_ptr<io::IpResolver> resolver;  // kept by every packet sender
    std::shared_ptr<TrackerHook> tracker;
    io::RuntimePtr runtime;
    rt::RuntimeRandPtr rand;
    std::shared_ptr<sniffer::UdpSniffHook> sniffer;  // may be null
    // 0: the process's available parallelism.
    unsigned parallelism = 0;
    // None: derived from the process's descriptor budget.
    std::optional<UdpSessionCaps> session_caps;
    // A session's dial (its attempts and pauses together) ends within this,
    // the TCP path's limit; the session then ends and gives back its place.
    io::Duration dial_limit = DialSchedule{}.limit;
  };

  explicit UdpContext(Options options);
  ~UdpContext();

  // The TunnelHandler UDP entry: never waits, never fails; a full (64) shard
  // queue drops the datagram, and so does a full session budget when the
  // datagram would open a session.
  void handle_udp(std::shared_ptr<InboundPacket> packet, const constant::Metadata& metadata);
  std::shared_ptr<UdpNatTable> session_table() const { return table_; }

  // Shards created so far (0 before the first datagram).
  std::size_t shard_count() const;

 private:
  void ensure_shards();
  static io::Task<> shard_worker(std::weak_ptr<UdpContext> weak, std::shared_ptr<BoundedPacketQueue> queue);
  void process(const UdpJobPtr& job);
  PacketSenderPtr new_sender(const UdpJobPtr& first) const;
  struct Opened {
    SharedOutboundPacketConn conn;       // tracked
    std::optional<SocketAddr> fallback;  // reply source for domain-form sources
  };
  static io::Task<std::optional<Opened>> open_session(std::shared_ptr<UdpContext> self,
                                                      const constant::Metadata& untouched, PacketSender& sender,
                                                      bool is_protected);
  static io::Task<> session_task(std::shared_ptr<UdpContext> self, UdpJobPtr first, PacketSenderPtr sender,
                                 bool is_protected, UdpSessionBudget::Permit permit);
  class IdleWatch;
  struct ReplySide;

  Options options_;
  std::shared_ptr<const SenderServices> sender_services_;
  std::shared_ptr<UdpNatTable> table_ = std::make_shared<UdpNatTable>();
  UdpSessionBudgetPtr budget_;
  std::once_flag shards_once_;
  std::vector<std::shared_ptr<BoundedPacketQueue>> shards_;
  std::atomic<std::size_t> shard_count_{0};
};

// What Engine::create calls: the context over the engine's parts, with a new
// session table and a tracker hook on the engine's tracker manager.
std::shared_ptr<UdpContext> make_udp_context(const EngineParts& parts, std::shared_ptr<io::IpResolver> resolver,
                                             std::shared_ptr<sniffer::UdpSniffHook> sniffer);

}  // namespace vexa::tunnel
