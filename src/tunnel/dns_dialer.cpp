/*
 * Opens stream and packet connections for DNS upstreams, choosing the way out anew on each call. A
 * call fills a fresh metadata record with the destination, picks an outbound from it, and hands
 * the record over, or uses the direct dialer when the choice is null. The packet side finds an
 * address before choosing; the stream side looks one up only when the rules or an IP-level
 * outbound need it. An outbound's packet connection is wrapped so that callers deal in plain
 * socket addresses.
 */
#include "tunnel/dns_dialer.hpp"

#include "outbound/conn.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/router.hpp"

namespace vexa::tunnel {
namespace {

using base::Result;
using constant::Metadata;
template <class T>
using DialResult = rt::DialResult<T>;

std::unexpected<rt::DialError> dial_fail(std::string text) {
  return std::unexpected<rt::DialError>(std::make_shared<base::BaseError>(base::BaseError::message(std::move(text))));
}

Metadata inner_record(constant::NetworkKind network) {
  Metadata md;
  md.type = constant::InboundType::Inner;
  md.network = network;
  return md;
}

// An outbound's packet connection seen as a flat socket: datagrams to and
// from socket addresses.
class OutboundNetPacketConn final : public net::NetPacketConn {
 public:
  explicit OutboundNetPacketConn(outbound::OutboundPacketConnPtr inner) : inner_(std::move(inner)) {}

  Result<> close() override { return inner_->close(); }
  std::optional<base::SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::optional<base::SocketAddr> remote_addr() const override { return inner_->remote_addr(); }
  Result<> set_deadline(io::OptDuration d) override { return inner_->set_deadline(d); }
  Result<> set_read_deadline(io::OptDuration d) override { return inner_->set_read_deadline(d); }
  Result<> set_write_deadline(io::OptDuration d) override { return inner_->set_write_deadline(d); }
  // Null because this wrapper offers no way to close the write side alone.
  io::CloseWrite* as_close_write() override { return nullptr; }

  io::Task<Result<std::pair<std::size_t, base::SocketAddr>>> read_from(io::ByteSpan buf) override {
    auto packet = co_await inner_->wait_read_packet();
    if (!packet) co_return base::fail(std::move(packet.error()));
    co_return deliver(*packet, buf);
  }
  io::Task<Result<>> wait_readable() override { co_return co_await inner_->wait_packet_readable(); }
  // The outer optional tells "no packet ready" (none) from a finished read, which holds either an
  // error or the delivered datagram.
  std::optional<Result<std::pair<std::size_t, base::SocketAddr>>> try_read_from(io::ByteSpan buf) override {
    auto packet = inner_->try_read_packet();
    if (!packet) return std::nullopt;
    if (!*packet) return base::fail(std::move(packet->error()));
    return deliver(**packet, buf);
  }
  // The bytes are copied into a buffer of their own, so the packet given to the outbound does not
  // refer to the caller's memory. Success reports the whole length, as a datagram is not split
  // here.
  io::Task<Result<std::size_t>> write_to(io::ConstByteSpan buf, base::SocketAddr addr) override {
    auto r = co_await inner_->write_packet(base::Buffer::from_bytes(base::Bytes(buf.begin(), buf.end())),
                                           base::SocksAddr::from_socket_addr(addr));
    if (!r) co_return base::fail(std::move(r.error()));
    co_return buf.size();
  }
  // Sends nothing and reports 0 bytes; data goes out only through write_to, which can wait for the
  // outbound.
  Result<std::size_t> try_write_to(io::ConstByteSpan, const base::SocketAddr&) override { return 0; }

 private:
  // Cut to the caller's buffer; a source without an address is 0.0.0.0:port.
  static Result<std::pair<std::size_t, base::SocketAddr>> deliver(std::pair<base::Buffer, base::SocksAddr>& packet,
                                                                  io::ByteSpan buf) {
    const auto data = packet.first.data();
    // A 1500-byte datagram read into a 512-byte buffer gives 512 bytes; the other 988 are gone
    // with the packet, and the next read starts on a new one.
    const std::size_t n = std::min(data.size(), buf.size());
    std::copy_n(data.begin(), n, buf.begin());
    const auto source = packet.second.socket_addr().value_or(base::SocketAddr{{}, packet.second.port});
    return std::pair{n, source};
  }

  outbound::OutboundPacketConnPtr inner_;
};

}  // namespace

DnsDialer::DnsDialer(std::string proxy_name, dns::TunnelDnsResolverPtr resolver, rt::DialerPtr direct,
                     group::ProxyPtr preset)
    : proxy_name_(std::move(proxy_name)),
      resolver_(std::move(resolver)),
      direct_(std::move(direct)),
      preset_(std::move(preset)) {}

namespace {

// A destination without an address gets one from the DNS resolver.
io::Task<DialResult<void>> resolve_step(dns::TunnelDnsResolver& resolver, Metadata& md) {
  // An address already present is kept, so calling this again on the same record costs no second
  // lookup. listen_packet relies on that when the rules path repeats the step.
  if (md.destination_ip) co_return DialResult<void>{};
  auto ip = co_await resolver.lookup_ip(md.host);
  if (!ip) co_return dial_fail("can't resolve ip: " + md.host);
  md.destination_ip = ip->unmap();
  co_return DialResult<void>{};
}

// The outbound for this connection, or null for the direct dialer.
io::Task<DialResult<group::ProxyPtr>> choose_outbound(const DnsDialer& dialer, const group::ProxyPtr& preset,
                                                      dns::TunnelDnsResolver& resolver, Metadata& md) {
  // The preset wins over the name, so neither the proxy table nor the rules are asked when one is
  // given.
  if (preset) co_return preset;
  const std::string& name = dialer.proxy_name();
  // A null pointer inside a successful result means "dial directly"; callers must test the result
  // first and the pointer second.
  if (name.empty()) co_return group::ProxyPtr{};
  if (name != kRulesProxyName) {
    auto proxy = lookup_proxy(name);
    // A missing outbound must not send the query out directly instead.
    if (!proxy) co_return dial_fail("proxyName[" + name + "] not found");
    md.special_proxy = name;
    co_return proxy;
  }
  // The rules are matched with the address already filled in, so a failed lookup ends the dial
  // before the router is asked. The host stays in the record beside the address.
  if (auto r = co_await resolve_step(resolver, md); !r) co_return std::unexpected(std::move(r.error()));
  GlobalEngineRouter router;
  auto route = co_await router.match_metadata(md);
  if (!route) co_return std::unexpected<rt::DialError>(std::make_shared<base::BaseError>(std::move(route.error())));
  co_return std::move(route->proxy);
}

// Returns the error text on failure and none on success, so a value here means the address could
// not be taken.
std::optional<std::string> set_destination(Metadata& md, std::string_view address) {
  if (auto r = md.set_remote_address(address); !r) return "SplitHostPortError(" + base::debug_quote(r.error()) + ")";
  return std::nullopt;
}

}  // namespace

io::Task<DialResult<io::StreamConnPtr>> DnsDialer::dial_context(std::string network, std::string address) {
  Metadata md = inner_record(constant::NetworkKind::Tcp);
  if (auto e = set_destination(md, address)) co_return dial_fail(std::move(*e));
  auto outbound = co_await choose_outbound(*this, preset_, *resolver_, md);
  if (!outbound) co_return std::unexpected(std::move(outbound.error()));
  // The direct dialer gets the caller's own strings, still unmoved at this point, and not the
  // metadata record.
  if (!*outbound) co_return co_await direct_->dial_context(std::move(network), std::move(address));
  if ((*outbound)->is_ip_level()) {
    // The lookup reads the host, so the host can be cleared only afterwards; the outbound then
    // sees just the address.
    if (auto r = co_await resolve_step(*resolver_, md); !r) co_return std::unexpected(std::move(r.error()));
    md.host.clear();
  }
  auto conn = co_await (*outbound)->dial_context(std::move(md));
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return io::StreamConnPtr(std::move(*conn));
}

io::Task<DialResult<net::NetPacketConnPtr>> DnsDialer::listen_packet(std::string network, std::string address,
                                                                     std::optional<base::SocketAddr> hint) {
  Metadata md = inner_record(constant::NetworkKind::Udp);
  if (!address.empty()) {
    if (auto e = set_destination(md, address)) co_return dial_fail(std::move(*e));
  } else if (hint) {
    md.destination_ip = hint->ip.unmap();
    md.destination_port = hint->port;
  }
  // A datagram destination needs an address whichever way it goes.
  if (auto r = co_await resolve_step(*resolver_, md); !r) co_return std::unexpected(std::move(r.error()));
  auto outbound = co_await choose_outbound(*this, preset_, *resolver_, md);
  if (!outbound) co_return std::unexpected(std::move(outbound.error()));
  // The address argument is deliberately empty: the direct socket is opened from the hint alone,
  // and the address resolved above serves only the choice of outbound.
  if (!*outbound) co_return co_await direct_->listen_packet(std::move(network), "", hint);
  // Tested before the record is moved away, so an outbound without UDP gives an error carrying its
  // name and no connection is tried.
  if (!(*outbound)->support_udp()) {
    co_return dial_fail("proxy adapter [" + (*outbound)->name() + "] UDP is not supported");
  }
  auto conn = co_await (*outbound)->listen_packet_context(std::move(md));
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // The wrapper takes ownership of the outbound's connection, which lives as long as the returned
  // socket.
  co_return std::make_unique<OutboundNetPacketConn>(std::move(*conn));
}

}  // namespace vexa::tunnel
