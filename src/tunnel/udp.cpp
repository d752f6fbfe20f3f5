#include "tunnel/udp.hpp"

#include <sched.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "base/wire.hpp"
#include "group/proxy.hpp"
#include "outbound/conn.hpp"
#include "sniffer/dispatcher.hpp"
#include "sniffer/sniffer.hpp"
#include "statistic/tracker.hpp"
#include "tunnel/destination.hpp"
#include "tunnel/dns_resolver.hpp"
#include "tunnel/engine_slots.hpp"
#include "tunnel/gates.hpp"
#include "tunnel/outbound_dial.hpp"

namespace vexa::tunnel {

using constant::DnsMode;

bool is_stun_packet(base::ConstByteSpan p) {
  if (p.size() < 20 || p[0] >= 64) return false;
  if (p[4] != 0x21 || p[5] != 0x12 || p[6] != 0xA4 || p[7] != 0x42) return false;
  const std::size_t length = base::wire::load_be16(p.subspan(2));
  return length % 4 == 0 && p.size() >= length + 20;
}

std::size_t shard_count_for(unsigned parallelism) { return parallelism < 4 ? 4 : parallelism; }

std::size_t shard_of(std::string_view key, std::size_t shard_count) {
  base::SipHasher h(1, 3, base::SipKey{});
  h.write({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  h.write_u8(0xff);
  return static_cast<std::uint32_t>(h.finish()) % shard_count;
}

namespace {

// The processors this process may run on, 0 when that cannot be told.
unsigned available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

// What prepare_destination would report without running it on a copy: a
// fake address whose host is no longer known. Only an address-only
// destination under an enabled mapping can be one.
bool has_unmapped_fake_destination(const constant::Metadata& md, const io::DnsEnhancer& dns) {
  if (!md.host.empty() || !md.destination_ip) return false;
  const io::ReverseLookup r = dns.reverse_lookup(*md.destination_ip);
  return r.enabled && !r.host && r.fake;
}

// The redir-host and hosts modes dial the address the mapping gave, not the
// name again.
constant::Metadata dial_metadata(const constant::Metadata& md) {
  constant::Metadata dial = md;
  if ((md.dns_mode == DnsMode::Mapping || md.dns_mode == DnsMode::Hosts) && md.destination_ip) dial.host.clear();
  return dial;
}

constexpr unsigned kDialAttempts = 10;

}  // namespace

UdpContext::UdpContext(Options options)
    : options_(std::move(options)),
      sender_services_(
          std::make_shared<const SenderServices>(SenderServices{options_.dns, options_.hosts, options_.resolver})),
      budget_(std::make_shared<UdpSessionBudget>(options_.session_caps.value_or(default_udp_session_caps()))) {}

UdpContext::~UdpContext() {
  // The workers hold the context weakly; closing their queues ends them.
  for (auto& q : shards_) q->close();
}

std::size_t UdpContext::shard_count() const { return shard_count_.load(std::memory_order_acquire); }

void UdpContext::ensure_shards() {
  std::call_once(shards_once_, [this] {
    const unsigned parallelism = options_.parallelism ? options_.parallelism : available_parallelism();
    const std::size_t n = shard_count_for(parallelism);
    shards_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) shards_.push_back(std::make_shared<BoundedPacketQueue>(kShardQueueBound));
    for (auto& q : shards_) options_.runtime->spawn(shard_worker(weak_from_this(), q));
    shard_count_.store(n, std::memory_order_release);
  });
}

void UdpContext::handle_udp(std::shared_ptr<InboundPacket> packet, const constant::Metadata& metadata) {
  ensure_shards();
  std::string key = packet->source_addr().to_string();
  const std::size_t shard = shard_of(key, shards_.size());
  auto job = std::make_shared<UdpJob>(std::move(packet), metadata, std::move(key), [](constant::Metadata& md) {
    if (md.source_ip) md.source_ip = md.source_ip->unmap();
    unmap_metadata_addrs(md);
  });
  if (!shards_[shard]->push(job)) job->discard();
}

io::Task<> UdpContext::shard_worker(std::weak_ptr<UdpContext> weak, std::shared_ptr<BoundedPacketQueue> queue) {
  for (;;) {
    std::optional<UdpJobPtr> job = co_await queue->pop();
    if (!job) co_return;
    auto self = weak.lock();
    if (!self) {
      (*job)->discard();
      co_return;
    }
    self->process(*job);
  }
}

PacketSenderPtr UdpContext::new_sender(const UdpJobPtr& first) const {
  PacketSenderPtr sender = make_plain_sender(sender_services_);
  if (sniffing_now(options_.sniffer.get())) {
    if (auto session = options_.sniffer->wrap_sender(first->metadata())) {
      return make_sniffing_sender(std::move(sender), session);
    }
  }
  return sender;
}

void UdpContext::process(const UdpJobPtr& job) {
  const constant::Metadata& md = job->metadata();
  if (!passes_status_gate(md) || has_unmapped_fake_destination(md, *options_.dns)) {
    job->discard();
    return;
  }
  const bool is_protected = is_stun_packet(job->payload());
  // A new session takes its place in the budget under the table's lock, so
  // that the table and the budget never disagree about it.
  std::optional<UdpSessionBudget::Permit> permit;
  NatLookup entry = table_->get_or_create(job->key(), is_protected, [&]() -> PacketSenderPtr {
    auto place = budget_->try_open(job->packet()->source_addr().ip.unmap());
    if (!place) return nullptr;
    permit.emplace(std::move(*place));
    return new_sender(job);
  });
  if (!entry.sender) {
    job->discard();
    return;
  }
  if (entry.evicted) entry.evicted->close();
  if (!entry.existed) {
    options_.runtime->spawn(
        session_task(shared_from_this(), job, entry.sender, entry.is_protected, std::move(*permit)));
  }
  entry.sender->send(job);
}

// The session's 60-second limit. It stands for the read deadline of the
// reply side, moved by every send and every reply: its timer runs until 60 s
// after the latest of them and then closes the connection, which ends the
// waiting read. Unlike a deadline sampled by a read already waiting, a send
// in the meantime always counts. A bare timer on the session's strand, not a
// task: every idle session holds one.
//
// It also holds the session's reply path, which the sender shares through
// an aliasing pointer: one allocation for both.
class UdpContext::IdleWatch : public std::enable_shared_from_this<IdleWatch> {
 public:
  IdleWatch(const boost::asio::any_io_executor& strand, SharedOutboundPacketConn conn, const UdpJobPtr& first)
      : timer_(strand), conn_(std::move(conn)), write_back_(first) {}

  boost::asio::any_io_executor executor() { return timer_.get_executor(); }
  WriteBackProxy& write_back() { return write_back_; }
  // The same, kept alive with the watch.
  std::shared_ptr<WriteBackProxy> shared_write_back() { return {shared_from_this(), &write_back_}; }

  // All three on the session's strand.
  void start() { check(); }
  void stop() { timer_.cancel(); }
  // A reply came now.
  void mark_received() { last_received_.store(io::monotonic_since_start().count(), std::memory_order_relaxed); }

 private:
  void check() {
    const io::Duration last =
        std::max(write_back_.last_sent(), io::Duration(last_received_.load(std::memory_order_relaxed)));
    const io::Duration idle = io::monotonic_since_start() - last;
    if (idle >= kUdpIdleTimeout) {
      (void)conn_->close();
      return;
    }
    timer_.expires_after(std::chrono::duration_cast<boost::asio::steady_timer::duration>(kUdpIdleTimeout - idle));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->check();
    });
  }

  boost::asio::steady_timer timer_;
  SharedOutboundPacketConn conn_;
  WriteBackProxy write_back_;
  std::atomic<io::Duration::rep> last_received_{io::monotonic_since_start().count()};
};

io::Task<std::optional<UdpContext::Opened>> UdpContext::open_session(std::shared_ptr<UdpContext> self,
                                                                     const constant::Metadata& untouched,
                                                                     PacketSender& sender, bool is_protected) {
  const Options& o = self->options_;
  constant::Metadata md = untouched;
  Result<> sniffed = co_await sender.sniff_metadata(md);
  if (!sniffed) co_return std::nullopt;
  prepare_destination(md, *o.dns, *o.hosts);
  MatchResult route = co_await o.matcher->match_protected(md, is_protected);
  if (!route) co_return std::nullopt;

  const constant::Metadata dial = dial_metadata(md);
  const group::ProxyPtr& proxy = route->proxy;
  std::optional<outbound::OutboundPacketConnPtr> conn = co_await dial_outbound<outbound::OutboundPacketConnPtr>(
      *o.runtime, DialSchedule{kDialAttempts, o.dial_limit}, o.rand,
      [&] { return proxy->listen_packet_context(dial); });
  if (!conn || !*conn) co_return std::nullopt;

  Opened opened;
  opened.conn = o.tracker->track_udp(std::move(*conn), md, route->rule, route->payload);
  sender.record_mapping(untouched, dial);
  if (dial.destination_ip) opened.fallback = SocketAddr{dial.destination_ip->unmap(), dial.destination_port};
  co_return opened;
}

// The reply side of an open session: what writing replies back needs.
// The session's frame holds it while the session waits; reading and writing
// one reply run in plain functions, so their values take no room in that
// frame between replies.
struct UdpContext::ReplySide {
  const Opened& opened;
  PacketSender& sender;
  IdleWatch& watch;

  // Writes one received reply back; false ends the session.
  bool deliver(Result<std::pair<io::Buffer, base::SocksAddr>>& received) {
    if (!received) return false;
    watch.mark_received();
    auto& [buf, from] = *received;
    SocketAddr source{base::IpAddr::v4_unspecified(), 0};
    if (from.ip) {
      source = SocketAddr{from.ip->unmap(), from.port};
    } else if (opened.fallback) {
      source = *opened.fallback;
    }
    source.ip = sender.lookup_mapping(source.ip).unmap();
    return watch.write_back().write_back(buf.data(), source).has_value();
  }

  // The reply that can be taken without waiting, delivered; nullopt when
  // none could be taken so.
  std::optional<bool> take() {
    auto taken = opened.conn->try_read_packet();
    if (!taken) return std::nullopt;
    return deliver(*taken);
  }

  // The connection cannot tell, or the readiness was spurious: the reply
  // read that waits, in a frame of its own.
  static io::Task<bool> read_by_waiting(ReplySide& side) {
    auto received = co_await side.opened.conn->wait_read_packet();
    co_return side.deliver(received);
  }
};

io::Task<> UdpContext::session_task(std::shared_ptr<UdpContext> self, UdpJobPtr first, PacketSenderPtr sender,
                                    bool is_protected, UdpSessionBudget::Permit permit) {
  // Routing and dialling run in a frame of their own, so that the metadata
  // copies they need are gone before the session waits for replies.
  std::optional<Opened> opened = co_await open_session(self, first->metadata(), *sender, is_protected);
  if (!opened) {
    sender->close();
    permit.give_back();
    self->table_->remove_if_same(first->key(), sender.get());
    co_return;
  }
  std::string key = first->key();
  // The send tasks and the idle watch share the connection with the reply
  // loop below, so they share this task's strand.
  auto watch = std::make_shared<IdleWatch>(co_await boost::asio::this_coro::executor, opened->conn, first);
  first.reset();
  watch->start();
  sender->start(watch->executor(), opened->conn, watch->shared_write_back());
  // An idle session is this task alone, waiting here for readiness: no
  // buffer and no frame of the connection's layers.
  ReplySide side{*opened, *sender, *watch};
  for (;;) {
    if (!co_await opened->conn->wait_packet_readable()) break;
    std::optional<bool> more = side.take();
    if (!more) more = co_await ReplySide::read_by_waiting(side);
    if (!*more) break;
  }
  watch->stop();
  sender->close();
  (void)opened->conn->close();
  // The place goes back before the entry leaves the table: once the table no
  // longer shows the session, a new one may open. Left to the frame's end, it
  // would be given back only after that, and a datagram in the gap would be
  // dropped by a budget that still counts this session.
  permit.give_back();
  self->table_->remove_if_same(key, sender.get());
}

}  // namespace vexa::tunnel

namespace vexa::tunnel {

std::shared_ptr<UdpContext> make_udp_context(const EngineParts& parts, std::shared_ptr<io::IpResolver> resolver,
                                             std::shared_ptr<sniffer::UdpSniffHook> sniffer) {
  UdpContext::Options o;
  o.matcher = parts.matcher;
  o.dns = parts.dns;
  o.hosts = parts.hosts;
  o.resolver = std::move(resolver);
  o.tracker = std::make_shared<TrackerHook>(parts.tracker, parts.clock);
  o.runtime = parts.runtime;
  o.rand = parts.rand;
  o.sniffer = std::move(sniffer);
  return std::make_shared<UdpContext>(std::move(o));
}

}  // namespace vexa::tunnel
