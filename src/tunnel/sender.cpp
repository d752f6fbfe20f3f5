#include "tunnel/sender.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/lru_cache.hpp"
#include "outbound/conn.hpp"
#include "sniffer/packet_sniffer.hpp"
#include "tunnel/destination.hpp"
#include "tunnel/dns_resolver.hpp"
#include "tunnel/engine_slots.hpp"
#include "tunnel/udp_hash.hpp"
#include "tunnel/udp_queue.hpp"

namespace vexa::tunnel {

using constant::DnsMode;
using constant::NetworkKind;

Result<> WriteBackProxy::write_back(ConstByteSpan payload, const SocketAddr& from) const {
  InboundPacketPtr target;
  {
    std::lock_guard lock(mutex_);
    target = target_;
  }
  return target->write_back(payload, from);
}

void WriteBackProxy::update(const UdpJobPtr& job) {
  InboundPacketPtr old;  // released outside the lock
  std::lock_guard lock(mutex_);
  old = std::exchange(target_, job->packet());
}

namespace {

// The destination as the forward map knows it: the host when set, else the
// address. (The text form of the metadata says the same, without building a
// string for every datagram.)
struct DestKey {
  std::variant<std::monostate, std::string, base::IpAddr> value;

  static DestKey of(const Metadata& md) {
    if (!md.host.empty()) return {md.host};
    if (md.destination_ip) return {*md.destination_ip};
    return {};
  }
  friend bool operator==(const DestKey&, const DestKey&) = default;
};

struct DestKeyHash {
  std::size_t operator()(const DestKey& k) const {
    if (const auto* host = std::get_if<std::string>(&k.value)) return SipStringHash{}(*host);
    if (const auto* ip = std::get_if<base::IpAddr>(&k.value)) return SipIpHash{}(*ip);
    return 0;
  }
};

// The same clock object for every sender's maps: the maps never expire
// entries, the clock is only consulted.
std::shared_ptr<const base::WallClock> shared_clock() {
  static const auto clock = std::make_shared<const base::SystemWallClock>();
  return clock;
}

base::LruOptions map_options() {
  base::LruOptions o;
  o.capacity = kSenderMapCapacity;
  o.clock = shared_clock();
  return o;
}

class PlainPacketSender final : public PacketSender, public std::enable_shared_from_this<PlainPacketSender> {
 public:
  explicit PlainPacketSender(std::shared_ptr<const SenderServices> services) : services_(std::move(services)) {}

  void send(UdpJobPtr job) override {
    switch (queue_.push_or_claim(job)) {
      case BoundedPacketQueue::Pushed::Rejected: job->discard(); return;
      case BoundedPacketQueue::Pushed::Queued: return;
      case BoundedPacketQueue::Pushed::StartConsumer: start_sending(); return;
    }
  }

  void start(boost::asio::any_io_executor ex, SharedOutboundPacketConn conn, WriteBackProxyPtr write_back) override {
    // Written before the queue's lock is next taken, so that every send
    // task (started under that lock's order) sees them.
    executor_ = std::move(ex);
    conn_ = std::move(conn);
    write_back_ = std::move(write_back);
    start_sending();
  }

  void close() override { queue_.close(); }

  io::Task<Result<>> sniff_metadata(Metadata&) override { co_return Result<>{}; }

  void record_mapping(const Metadata& requested, const Metadata& resolved) override {
    if (!resolved.destination_ip) return;
    const base::IpAddr ip = *resolved.destination_ip;
    std::lock_guard lock(maps_mutex_);
    DestKey key = DestKey::of(requested);
    // The first resolution wins while its entry lives.
    if (!forward_.get(key)) forward_.set(std::move(key), ip);
    // An address that maps to itself needs no entry: lookup_mapping answers
    // the address itself when it finds none.
    if (!requested.destination_ip || *requested.destination_ip == ip) return;
    if (!reverse_) reverse_ = std::make_unique<ReverseMap>(map_options());
    if (!reverse_->get(ip)) reverse_->set(ip, *requested.destination_ip);
  }

  base::IpAddr lookup_mapping(const base::IpAddr& ip) override {
    std::lock_guard lock(maps_mutex_);
    if (!reverse_) return ip;
    if (const base::IpAddr* mapped = reverse_->get(ip)) return *mapped;
    return ip;
  }

 private:
  std::optional<base::IpAddr> cached(const DestKey& key) {
    std::lock_guard lock(maps_mutex_);
    if (const base::IpAddr* ip = forward_.get(key)) return *ip;
    return std::nullopt;
  }

  // The address of a destination resolved before, without a wait.
  std::optional<SocketAddr> cached_destination(const UdpJob& job) {
    const Metadata& md = job.metadata();
    if (auto ip = cached(DestKey::of(md))) return SocketAddr{*ip, md.destination_port};
    return std::nullopt;
  }

  // The address to send the job to, resolving and recording it on a miss;
  // none drops the job. Only a miss runs this frame.
  io::Task<std::optional<SocketAddr>> resolve_destination(outbound::OutboundPacketConn& conn, const UdpJob& job) {
    const Metadata& md = job.metadata();
    Metadata copy = md;
    prepare_destination(copy, *services_->dns, *services_->hosts);
    if ((copy.dns_mode == DnsMode::Mapping || copy.dns_mode == DnsMode::Hosts) && copy.destination_ip) {
      copy.host.clear();
    }
    if (!copy.host.empty()) {
      auto resolved = co_await conn.resolve_udp(copy, *services_->resolver);
      if (!resolved) co_return std::nullopt;
    }
    if (copy.network != NetworkKind::Udp || !copy.destination_ip) co_return std::nullopt;
    record_mapping(md, copy);
    co_return SocketAddr{*copy.destination_ip, copy.destination_port};
  }

  // Nothing aborts a send task (close ends it at its next job), so it needs
  // no task handle of its own: one less allocation per burst of jobs.
  void start_sending() { boost::asio::co_spawn(executor_, send_jobs(shared_from_this()), boost::asio::detached); }

  // Sends until the queue is empty, then ends; the next job starts another.
  // The sender owns the connection and the reply path, so the frame holds
  // only the sender while it waits on a write.
  static io::Task<> send_jobs(std::shared_ptr<PlainPacketSender> self) {
    while (std::optional<UdpJobPtr> next = self->queue_.pop_or_release()) {
      co_await self->forward(std::move(*next), *self->conn_, *self->write_back_);
    }
  }

  io::Task<> forward(UdpJobPtr job, outbound::OutboundPacketConn& conn, WriteBackProxy& write_back) {
    write_back.update(job);
    std::optional<SocketAddr> dest = cached_destination(*job);
    if (!dest) dest = co_await resolve_destination(conn, *job);
    if (dest) {
      const auto payload = job->payload();
      base::Buffer buf = base::Buffer::with_size(payload.size());
      (void)buf.write(payload);
      // The inbound's storage can go back before the write waits.
      job->discard();
      // Named: co_await temporaries (README).
      base::SocksAddr to = base::SocksAddr::from_socket_addr(*dest);
      auto written = co_await conn.write_packet(std::move(buf), std::move(to));
      // A successful send moves the session's idle limit (see the idle
      // watch of the UDP sessions); a failed one is simply lost.
      if (written) write_back.mark_sent(io::monotonic_since_start());
    }
    job->discard();
  }

  std::shared_ptr<const SenderServices> services_;
  BoundedPacketQueue queue_{kSenderQueueBound};
  // Set once by start, before any send task runs.
  boost::asio::any_io_executor executor_;
  SharedOutboundPacketConn conn_;
  WriteBackProxyPtr write_back_;
  // One lock for both maps: the sends and the replies of one session
  // rarely meet, and each lock is paid for by every idle session.
  std::mutex maps_mutex_;
  base::LruCache<DestKey, base::IpAddr, DestKeyHash> forward_{map_options()};
  // Most sessions send to the addresses they were given and never map a
  // reply source: the reverse map is made with its first entry.
  using ReverseMap = base::LruCache<base::IpAddr, base::IpAddr, SipIpHash>;
  std::unique_ptr<ReverseMap> reverse_;
};

// The plain sender fed through a sniffing session first: every client packet
// is inspected before it is forwarded unchanged, and the session's first
// route waits for the sniff result.
class SniffingPacketSender final : public PacketSender {
 public:
  SniffingPacketSender(PacketSenderPtr inner, sniffer::PacketSniffSessionPtr session)
      : inner_(std::move(inner)), session_(std::move(session)) {}

  void send(UdpJobPtr job) override {
    session_->inspect(job->payload());
    inner_->send(std::move(job));
  }
  void start(boost::asio::any_io_executor ex, SharedOutboundPacketConn conn, WriteBackProxyPtr write_back) override {
    inner_->start(std::move(ex), std::move(conn), std::move(write_back));
  }
  void close() override {
    session_->close();
    inner_->close();
  }
  io::Task<Result<>> sniff_metadata(Metadata& metadata) override {
    auto session = session_;  // the frame keeps it alive
    auto inner = inner_;
    co_await session->sniff_metadata(metadata);
    co_return co_await inner->sniff_metadata(metadata);
  }
  void record_mapping(const Metadata& requested, const Metadata& resolved) override {
    inner_->record_mapping(requested, resolved);
  }
  base::IpAddr lookup_mapping(const base::IpAddr& ip) override { return inner_->lookup_mapping(ip); }

 private:
  PacketSenderPtr inner_;
  sniffer::PacketSniffSessionPtr session_;
};

}  // namespace

PacketSenderPtr make_plain_sender(std::shared_ptr<const SenderServices> services) {
  return std::make_shared<PlainPacketSender>(std::move(services));
}

PacketSenderPtr make_sniffing_sender(PacketSenderPtr inner, sniffer::PacketSniffSessionPtr session) {
  return std::make_shared<SniffingPacketSender>(std::move(inner), std::move(session));
}

}  // namespace vexa::tunnel
