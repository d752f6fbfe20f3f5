#include "tunnel/tcp_path.hpp"

#include <utility>

#include "group/proxy.hpp"
#include "io/buffered_conn.hpp"
#include "io/prefixed_conn.hpp"
#include "outbound/conn.hpp"
#include "relay/relay.hpp"
#include "sniffer/dispatcher.hpp"
#include "sniffer/recover.hpp"
#include "sniffer/sniffer.hpp"
#include "statistic/tracker.hpp"
#include "tunnel/destination.hpp"
#include "tunnel/dns_resolver.hpp"
#include "tunnel/engine_slots.hpp"
#include "tunnel/gates.hpp"
#include "tunnel/outbound_dial.hpp"

namespace vexa::tunnel {
namespace {

using sniffer::SniffOutcome;

struct Inbound {
  io::StreamConnPtr conn;
  bool need_host = false;  // an unmapped fake address nobody named yet
  bool closed = false;     // the sniffer gave up on a silent client
};

// Sniffing and host recovery over a read-ahead buffer, then what was read
// put back in front of the stream. Only called when one of them is due:
// without either, the connection is kept exactly as accepted (no buffer,
// relay can splice) and no frame of this is made.
io::Task<Inbound> sniff_inbound(io::StreamConnPtr conn, constant::Metadata& md, bool sniff_now, bool unmapped_fake,
                                const EngineParts& parts, const sniffer::TcpSniffHook* hook) {
  Inbound in{nullptr, unmapped_fake, false};
  io::BufferedConn buffered(std::move(conn));
  if (sniff_now) {
    const auto outcome = co_await hook->sniff_tcp(buffered, md);
    // The sniffer has closed a client that sent nothing: matching and
    // dialling for it would only open an outbound nobody uses.
    if (outcome == SniffOutcome::ClientClosed) in.closed = true;
    // A sniffer that may not override the destination only records the
    // name it found: the destination still has no host, so a fake address
    // nobody maps still needs recovering, or it would be dialled as such.
    if (outcome == SniffOutcome::Sniffed && !md.host.empty()) in.need_host = false;
  }
  if (!in.closed && in.need_host) {
    const auto outcome = co_await sniffer::recover_host(parts.runtime, buffered, md);
    if (outcome == SniffOutcome::Sniffed) in.need_host = false;
    if (outcome == SniffOutcome::ClientClosed) in.closed = true;
  }
  auto [inner, ahead] = std::move(buffered).into_parts();
  if (ahead.empty()) {
    in.conn = std::move(inner);
  } else {
    in.conn = std::make_unique<io::PrefixedConn>(std::move(inner), std::move(ahead));
  }
  co_return in;
}

// A hosts address (outside the fake range) is dialled as an address,
// while the tracker still shows the name. True when the dial is to go
// without the host name.
bool apply_hosts_address(constant::Metadata& md, const EngineParts& parts) {
  if (md.host.empty()) return false;
  auto entry = parts.hosts->lookup(md.host, false);
  if (!entry || !entry->use || !entry->address || parts.dns->is_fake_ip(*entry->address)) return false;
  md.destination_ip = entry->address;
  md.dns_mode = constant::DnsMode::Hosts;
  return true;
}

}  // namespace

namespace {

// The two sides of an open route, closed once the relay has ended however
// it ended (an exception or an abort included). Closing the tracker side
// also takes it out of the tracker, which would otherwise keep both sockets.
struct Routed final : relay::RelayEnds {
  Routed(io::StreamConnPtr in, std::shared_ptr<statistic::TcpTracker> out)
      : inbound(std::move(in)), outbound(std::move(out)) {}
  ~Routed() override {
    (void)inbound->close();
    (void)outbound->close();
  }
  io::StreamConn& a() override { return *inbound; }
  io::StreamConn& b() override { return outbound->conn(); }
  relay::TrafficObserver* observer() override { return &outbound->counter(); }

  io::StreamConnPtr inbound;
  std::shared_ptr<statistic::TcpTracker> outbound;
};

// The dial of a matched route and the tracked connection it gives, or none
// (the client has then been closed). `md` stays in the awaiting caller's
// frame, which outlives this one: no copy of its own for the frame.
io::Task<relay::RelayEndsPtr> dial_route(io::StreamConnPtr conn, constant::Metadata& md, RouteChoice route,
                                         bool by_address, std::shared_ptr<const EngineParts> shared_parts) {
  const EngineParts& parts = *shared_parts;
  auto outbound = co_await dial_outbound<outbound::OutboundConnPtr>(*parts.runtime, DialSchedule{}, parts.rand, [&] {
    // Each attempt takes its own copy, the tracker keeps `md`.
    auto dial = md;
    if (by_address) dial.host.clear();
    return route.proxy->dial_context(std::move(dial));
  });
  if (!outbound) {
    (void)conn->close();
    co_return nullptr;
  }
  // The record takes the metadata: nothing here reads it after this.
  auto tracked =
      statistic::track_tcp(parts.tracker, std::move(*outbound), std::move(md), route.rule, route.payload, *parts.clock);
  co_return std::make_unique<Routed>(std::move(conn), std::move(tracked));
}

// dial_route on `home`, another worker, relayed there too: the client's
// socket goes along at once, so that whatever becomes of the dial, the
// socket is served and closed from the worker that owns it.
io::Task<relay::RelayEndsPtr> dial_route_at_home(io::StreamConnPtr conn, constant::Metadata md, RouteChoice route,
                                                 bool by_address, std::shared_ptr<const EngineParts> shared_parts) {
  if (io::KernelStream* k = conn->kernel_stream()) k->serve_from(co_await io::asio::this_coro::executor);
  co_return co_await dial_route(std::move(conn), md, std::move(route), by_address, std::move(shared_parts));
}

// Everything up to a tracked outbound connection, or none (the client has
// then been closed, or the rest goes on on another worker). It owns the
// metadata, a reference to the engine parts and the dial state, so all of
// them go with its frame once the route is open, while the connection is
// relayed for minutes or hours.
io::Task<relay::RelayEndsPtr> open_route(io::StreamConnPtr conn, constant::Metadata md,
                                         std::shared_ptr<const EngineParts> shared_parts,
                                         std::shared_ptr<sniffer::TcpSniffHook> hook) {
  const EngineParts& parts = *shared_parts;
  unmap_metadata_addrs(md);
  const bool unmapped_fake = prepare_destination(md, *parts.dns, *parts.hosts).has_value();

  const bool sniff_now = sniffing_now(hook.get());
  Inbound in{std::move(conn), unmapped_fake, false};
  if (sniff_now || unmapped_fake) {
    in = co_await sniff_inbound(std::move(in.conn), md, sniff_now, unmapped_fake, parts, hook.get());
  }
  if (in.closed || in.need_host) {
    (void)in.conn->close();
    co_return nullptr;
  }

  // The slot's current matcher, asked directly: the slot's own
  // match_metadata would add a forwarding frame to every connection. Named:
  // co_await temporaries (README).
  const auto matcher = parts.matcher->get();
  auto route = co_await matcher->match_metadata(md);
  if (!route) {
    (void)in.conn->close();
    co_return nullptr;
  }

  const bool by_address = apply_hosts_address(md, parts);
  // An outbound whose connection will live on another worker (a pooled
  // session's) is dialled and relayed from there: its set-up's writes would
  // otherwise cross to that worker and back, and the relay over once more.
  if (auto home = route->proxy->dial_home(); home && *home != co_await io::asio::this_coro::executor) {
    io::spawn_detached_task(
        *home, relay::relay_opened(dial_route_at_home(std::move(in.conn), std::move(md), std::move(*route), by_address,
                                                      std::move(shared_parts))));
    co_return nullptr;
  }
  co_return co_await dial_route(std::move(in.conn), md, std::move(*route), by_address, std::move(shared_parts));
}

}  // namespace

// Not a coroutine itself: a frame of its own would keep the (moved-from)
// arguments for the life of the connection. The copies are made straight
// into open_route's parameters, not passed through this function; once the
// route is open, the task holds the relay's two directions and nothing above.
io::Task<> tcp_connection_task(io::StreamConnPtr conn, const constant::Metadata& md,
                               const std::shared_ptr<const EngineParts>& parts,
                               const std::shared_ptr<sniffer::TcpSniffHook>& hook) {
  return relay::relay_opened(open_route(std::move(conn), md, parts, hook));
}

}  // namespace vexa::tunnel
