#include "sniffer/dispatcher.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "sniffer/http.hpp"
#include "sniffer/quic.hpp"
#include "sniffer/tls.hpp"

namespace vexa::sniffer {

namespace {

// The skip cache's key: the destination address and port, an IPv4-mapped
// address as its IPv4 form, no address as 0.0.0.0.
base::SocketAddr skip_key(const constant::Metadata& m) {
  return {m.destination_ip ? m.destination_ip->unmap() : base::IpAddr::v4_unspecified(), m.destination_port};
}

template <class Matchers, class Value>
bool any_matches(const Matchers& list, const Value& value) {
  return std::ranges::any_of(list, [&](const auto& m) { return m->matches(value); });
}

// Arms the peek deadline on the client's stream and clears it again when
// the peek ends, also when a cancelled peek unwinds: a deadline left behind
// would fail the relay's reads later. A stream that cannot keep a deadline
// is peeked without one.
class PeekDeadline {
 public:
  explicit PeekDeadline(io::BufferedConn& conn) : conn_(conn) { (void)conn_.inner().set_read_deadline(kPeekDeadline); }
  ~PeekDeadline() { (void)conn_.inner().set_read_deadline(std::nullopt); }
  PeekDeadline(const PeekDeadline&) = delete;
  PeekDeadline& operator=(const PeekDeadline&) = delete;

 private:
  io::BufferedConn& conn_;
};

// Waits for `n` queued bytes under the peek deadline and copies them.
io::Task<base::Result<base::Bytes>> peek_within_deadline(io::BufferedConn& conn, std::size_t n) {
  base::Result<base::Bytes> bytes;
  {
    const PeekDeadline deadline(conn);
    bytes = co_await conn.peek(n);
  }
  // A cancelled peek ends the sniff here rather than moving on.
  co_await io::throw_if_aborted();
  co_return bytes;
}

}  // namespace

SnifferPtr sniff_ports_or_default(SnifferKind kind, PortRanges ports) {
  switch (kind) {
    case SnifferKind::Tls:
      if (ports.empty()) ports = constant_ports("443", "443 是合法端口");
      return std::make_unique<TlsSniffer>(std::move(ports));
    case SnifferKind::Http:
      if (ports.empty()) ports = constant_ports("80", "80 是合法端口");
      return std::make_unique<HttpSniffer>(std::move(ports));
    case SnifferKind::Quic: break;
  }
  if (ports.empty()) ports = constant_ports("443", "443 是合法端口");
  return std::make_unique<QuicSniffer>(std::move(ports));
}

SnifferDispatcher::SnifferDispatcher(SnifferSettings settings, std::shared_ptr<const base::WallClock> clock)
    : settings_(std::move(settings)), skip_cache_(std::move(clock)) {}

bool SnifferDispatcher::any_force_domain(std::string_view host) const {
  return any_matches(settings_.force_domain, host);
}

bool SnifferDispatcher::should_sniff(const constant::Metadata& m) const {
  if (m.destination_ip && any_matches(settings_.skip_dst_address, *m.destination_ip)) return false;
  if (m.source_ip && any_matches(settings_.skip_src_address, *m.source_ip)) return false;
  if (m.host.empty() && settings_.parse_pure_ip) return true;
  if (m.dns_mode == constant::DnsMode::Mapping && settings_.force_dns_mapping) return true;
  return any_force_domain(m.host);
}

io::Task<SniffOutcome> SnifferDispatcher::sniff_tcp(io::BufferedConn& conn, constant::Metadata& metadata) {
  if (!should_sniff(metadata)) co_return SniffOutcome::Unchanged;
  const auto entry = std::ranges::find_if(settings_.entries, [&](const SniffEntry& e) {
    return e.sniffer->network() != NetworkKind::Udp && e.sniffer->supports_port(metadata.destination_port);
  });
  if (entry == settings_.entries.end()) co_return SniffOutcome::Unchanged;
  const bool override_destination = entry->override_destination;
  const bool forced = any_force_domain(metadata.host);
  const base::SocketAddr key = skip_key(metadata);
  if (!forced && skip_cache_.count(key) >= SkipCache::kMaxCount) co_return SniffOutcome::Unchanged;

  StreamSniff sniffed = co_await sniff_stream(conn, metadata, true);
  if (!sniffed.host) {
    if (!forced) record_sniff_failure(metadata);
    co_return sniffed.client_closed ? SniffOutcome::ClientClosed : SniffOutcome::Unchanged;
  }
  if (!accept_sniffed_host(*sniffed.host)) co_return SniffOutcome::Unchanged;
  skip_cache_.remove(key);
  apply_sniffed_host(metadata, *sniffed.host, override_destination);
  co_return SniffOutcome::Sniffed;
}

io::Task<StreamSniff> SnifferDispatcher::sniff_stream(io::BufferedConn& conn, const constant::Metadata& metadata,
                                                      bool check_ports) {
  for (const SniffEntry& entry : settings_.entries) {
    const Sniffer& sniffer = *entry.sniffer;
    if (sniffer.network() != NetworkKind::Tcp) continue;
    if (check_ports && !sniffer.supports_port(metadata.destination_port)) continue;
    if (!co_await peek_within_deadline(conn, 1)) {
      // A client that says nothing first is not waited for again by the
      // next sniffer: it is closed, and the caller must end the connection.
      if (check_ports) record_sniff_failure(metadata);
      (void)conn.inner().close();
      co_return StreamSniff{std::nullopt, true};
    }
    auto bytes = co_await conn.peek(conn.queued());
    if (!bytes) continue;
    SniffResult result = sniffer.sniff(*bytes);
    if (!result && result.error().kind == SniffErrorKind::NeedMore) {
      auto more = co_await peek_within_deadline(conn, static_cast<std::size_t>(result.error().total));
      if (!more) continue;
      result = sniffer.sniff(*more);
    }
    if (result && !base::IpAddr::parse(*result)) co_return StreamSniff{std::move(*result), false};
  }
  co_return StreamSniff{};
}

void SnifferDispatcher::record_sniff_failure(const constant::Metadata& metadata) {
  skip_cache_.record_failure(skip_key(metadata));
}

std::uint8_t SnifferDispatcher::failure_count(const constant::Metadata& metadata) {
  return skip_cache_.count(skip_key(metadata));
}

bool SnifferDispatcher::accept_sniffed_host(std::string_view host) const {
  // A sniffed name must pass the host-name syntax before it is believed.
  return base::is_valid_domain(host) && !any_matches(settings_.skip_domain, host);
}

void SnifferDispatcher::apply_sniffed_host(constant::Metadata& metadata, std::string_view host,
                                           bool override_destination) {
  metadata.sniff_host = std::string(host);
  if (override_destination) {
    metadata.host = std::string(host);
    metadata.destination_ip.reset();
  }
  metadata.dns_mode = constant::DnsMode::Normal;
}

PacketSniffSessionPtr SnifferDispatcher::wrap_udp(const constant::Metadata& metadata, io::RuntimePtr runtime) {
  if (!should_sniff(metadata)) return nullptr;
  const auto entry = std::ranges::find_if(settings_.entries, [&](const SniffEntry& e) {
    const NetworkKind n = e.sniffer->network();
    return (n == NetworkKind::Udp || n == NetworkKind::All) && e.sniffer->supports_port(metadata.destination_port);
  });
  if (entry == settings_.entries.end()) return nullptr;
  // Only the first fitting entry is considered, even when it cannot read
  // packets and a later one could.
  const PacketSniffer* packet = entry->sniffer->as_packet_sniffer();
  if (!packet) return nullptr;
  OnSniffed on_sniffed = [self = shared_from_this(), override_destination = entry->override_destination](
                             constant::Metadata& m, std::string_view host) {
    if (self->accept_sniffed_host(host)) apply_sniffed_host(m, host, override_destination);
  };
  return packet->wrap_sender(std::move(on_sniffed), std::move(runtime));
}

namespace {

// The reference is taken when the sniff is created, not when it first runs:
// a running sniff keeps its dispatcher whatever becomes of the hook.
io::Task<SniffOutcome> sniff_holding(SnifferDispatcherPtr dispatcher, io::BufferedConn& conn,
                                     constant::Metadata& metadata) {
  co_return co_await dispatcher->sniff_tcp(conn, metadata);
}

}  // namespace

io::Task<SniffOutcome> TcpSniffHook::sniff_tcp(io::BufferedConn& conn, constant::Metadata& metadata) const {
  return sniff_holding(dispatcher_, conn, metadata);
}

PacketSniffSessionPtr UdpSniffHook::wrap_sender(const constant::Metadata& first_job_metadata) const {
  return dispatcher_->wrap_udp(first_job_metadata, runtime_);
}

}  // namespace vexa::sniffer
