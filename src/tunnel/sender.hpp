// PacketSender: the client-to-remote half of one UDP session. The shard
// worker hands it jobs without waiting (send); a send task, running only
// while jobs wait, takes them in order, resolves each destination once per
// session and writes the datagram to the outbound packet connection. The plain sender
// is one implementation; the QUIC sniffing sender wraps another.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/ip.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "io/slots.hpp"
#include "tunnel/udp_packet.hpp"

namespace vexa::outbound {
class OutboundPacketConn;
}
namespace vexa::sniffer {
class PacketSniffSession;
using PacketSniffSessionPtr = std::shared_ptr<PacketSniffSession>;
}  // namespace vexa::sniffer

namespace vexa::tunnel {

class DnsEnhancerSlot;
class HostsLookup;

using SharedOutboundPacketConn = std::shared_ptr<outbound::OutboundPacketConn>;

// The inbound packet replies go out through: the newest one a send task
// has taken, so a client whose address or port changed mid-session gets its
// replies on the new one.
//
// It also carries the time of the session's last successful send, which
// keeps the session's 60-second idle limit moving while the client sends,
// even when nothing comes back.
//
// Only the job's inbound packet is kept, not its metadata: an idle session
// holds the reply path alone.
class WriteBackProxy {
 public:
  explicit WriteBackProxy(const UdpJobPtr& first) : target_(first->packet()) {}
  Result<> write_back(ConstByteSpan payload, const SocketAddr& from) const;
  void update(const UdpJobPtr& job);

  // Monotonic time (io::monotonic_since_start) of the last successful send.
  void mark_sent(io::Duration at) { last_sent_.store(at.count(), std::memory_order_relaxed); }
  io::Duration last_sent() const { return io::Duration(last_sent_.load(std::memory_order_relaxed)); }

 private:
  mutable std::mutex mutex_;
  InboundPacketPtr target_;
  std::atomic<io::Duration::rep> last_sent_{0};
};

using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

class PacketSender {
 public:
  virtual ~PacketSender() = default;
  // Queues the job without waiting; a full (128) or closed queue discards it.
  // Once started, the first job of an empty queue starts a send task on the
  // session's executor, which sends jobs in order and ends when the queue is
  // empty: an idle session runs no send task.
  virtual void send(UdpJobPtr job) = 0;
  // Starts sending, through `conn` (the session's tracked outbound packet
  // connection), the jobs queued so far and every later one; send tasks run
  // on `ex`, the executor of the session's other parts. Called once.
  virtual void start(boost::asio::any_io_executor ex, SharedOutboundPacketConn conn, WriteBackProxyPtr write_back) = 0;
  // Stops sending and discards every queued job. Idempotent, any thread.
  virtual void close() = 0;
  // Awaited once by the session before it routes; may amend the metadata.
  virtual io::Task<Result<>> sniff_metadata(Metadata& metadata) = 0;
  // Remembers that `requested`'s destination was sent to `resolved`'s IP.
  virtual void record_mapping(const Metadata& requested, const Metadata& resolved) = 0;
  // The IP the client addressed for a reply from `ip` (or `ip` itself).
  virtual base::IpAddr lookup_mapping(const base::IpAddr& ip) = 0;
};

using PacketSenderPtr = std::shared_ptr<PacketSender>;

// What a plain sender uses to resolve destinations: the pre-handling
// mappers and the host resolver handed to the connection's resolve_udp.
struct SenderServices {
  std::shared_ptr<DnsEnhancerSlot> dns;
  std::shared_ptr<const HostsLookup> hosts;
  std::shared_ptr<io::IpResolver> resolver;
};

// The plain sender (queue of 128 jobs).
PacketSenderPtr make_plain_sender(std::shared_ptr<const SenderServices> services);
// `inner` with every client packet shown to the sniffing session before it
// is forwarded unchanged; sniff_metadata waits for the session's result.
PacketSenderPtr make_sniffing_sender(PacketSenderPtr inner, sniffer::PacketSniffSessionPtr session);

inline constexpr std::size_t kSenderQueueBound = 128;
// Each of the sender's two destination maps keeps at most this many entries
// (least recently used out), so one source talking to many peers cannot
// grow a session without limit.
inline constexpr std::size_t kSenderMapCapacity = 256;

}  // namespace vexa::tunnel
