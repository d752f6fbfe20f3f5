/*
 * Carries TCP and UDP through a SOCKS5 server. A TCP dial encodes the target, connects to the
 * server and runs the CONNECT handshake on that stream. A UDP session runs UDP ASSOCIATE on a
 * control stream, works out the relay's address from the reply and opens a local socket towards
 * it. From then on a spawned keeper task and the Socks5UdpConn share both sockets: the keeper
 * closes them when the control stream ends, and the connection aborts the keeper when it is closed
 * or destroyed first.
 */
#include "outbound/socks5/socks5.hpp"

#include <algorithm>
#include <array>

#include "io/prefixed_conn.hpp"
#include "outbound/configured_base.hpp"
#include "proto/socks/addr.hpp"
#include "proto/socks5.hpp"
#include "rt/host_lookup.hpp"

namespace vexa::outbound::socks5 {

base::Result<base::Bytes> socks_addr_from_metadata(const Metadata& metadata) {
  if (!metadata.host.empty()) {
    auto name = proto::socks::name_addr(metadata.host, metadata.destination_port);
    if (!name) return base::fail(base::BaseError::message("socks5: destination host name longer than 255 bytes"));
    return std::move(*name);
  }
  if (!metadata.destination_ip) return base::fail(base::BaseError::message("socks5: no destination address"));
  return proto::socks5::parse_addr_to_socks_addr(base::SocketAddr{*metadata.destination_ip, metadata.destination_port});
}

io::Task<OutboundResult<OutboundConnPtr>> Socks5Outbound::dial_context(Metadata metadata) {
  return dial_target(socks_addr_from_metadata(metadata));
}

// Takes the encoding's result rather than the bytes, so a target that could not be encoded is
// reported before any connection to the server is opened.
io::Task<OutboundResult<OutboundConnPtr>> Socks5Outbound::dial_target(base::Result<base::Bytes> target) {
  if (!target) co_return outbound_fail(std::move(target.error()));
  auto conn = co_await dial_server(server_tls());
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto ahead = std::make_unique<io::PrefixedConn>(std::move(*conn));
  auto bound = co_await stream::socks5::client_handshake(*ahead, *target, stream::socks5::kCmdConnect, credentials_);
  if (!bound) co_return outbound_fail(std::move(bound.error()));
  co_return ChainedConn::create(io::PrefixedConn::unwrap(std::move(ahead)), *this, base_.runtime);
}

namespace {

// Reads the control connection until it ends, then closes both sockets:
// the association lives as long as the server keeps that connection.
io::Task<void> keep_association(std::shared_ptr<io::StreamConn> control, std::shared_ptr<net::NetPacketConn> udp) {
  // Scratch space only: whatever the server sends on the control connection is read and thrown
  // away.
  std::array<std::uint8_t, 1024> buf{};
  for (;;) {
    auto n = co_await control->read(buf);
    // A read error and an orderly end (zero bytes) both count as the end of the association.
    if (!n || *n == 0) break;
  }
  (void)control->close();
  (void)udp->close();
}

}  // namespace

Socks5UdpConn::Socks5UdpConn(base::SocketAddr relay, std::shared_ptr<net::NetPacketConn> udp,
                             std::shared_ptr<io::StreamConn> control, io::TaskHandle keeper)
    : relay_(relay), udp_(std::move(udp)), control_(std::move(control)), keeper_(std::move(keeper)) {}

// The sockets are closed explicitly because the keeper task holds references of its own, so
// dropping this object's pointers need not release them.
Socks5UdpConn::~Socks5UdpConn() {
  keeper_.abort();
  (void)control_->close();
  (void)udp_->close();
}

// The result is the UDP socket's; a failure to close the control connection is not reported.
Result<> Socks5UdpConn::close() {
  keeper_.abort();
  (void)control_->close();
  return udp_->close();
}

// Loops until a datagram from the relay fits the caller's buffer. Strangers and oversized payloads
// are skipped, but a socket error or a relay datagram that does not decode ends the call with an
// error. The scratch buffer is never extended, so each round reads into its full space again.
io::Task<Result<SocksAddr>> Socks5UdpConn::read_packet(io::Buffer& out) {
  auto datagram = io::Buffer::with_size(kDatagramSize);
  for (;;) {
    auto got = co_await udp_->read_from(datagram.free_bytes());
    if (!got) co_return base::fail(std::move(got.error()));
    // Only the relay speaks for the association; anything else is dropped.
    const base::SocketAddr from{got->second.ip.unmap(), got->second.port};
    // Address and port must both match. The source was unmapped above and the relay's address was
    // unmapped when it was worked out, so an IPv4 relay that the socket reports in IPv4-mapped
    // IPv6 form still compares equal.
    if (from != relay_) continue;
    auto decoded = socks5_decode_reply(base::ConstByteSpan(datagram.free_bytes().data(), got->first));
    if (!decoded) co_return base::fail(std::move(decoded.error()));
    const base::ConstByteSpan payload = decoded->second;  // no structured binding in a coroutine (g++ 12)
    // One that does not fit is dropped, as the socket drops one too long
    // for this buffer: never handed on cut.
    if (payload.size() > out.free_len()) continue;
    // The payload is a view into the local datagram buffer, which goes away on return, so it is
    // copied out.
    std::copy_n(payload.begin(), payload.size(), out.free_bytes().begin());
    out.extend(payload.size());
    co_return std::move(decoded->first);
  }
}

io::Task<Result<std::pair<io::Buffer, SocksAddr>>> Socks5UdpConn::wait_read_packet() {
  // As large as the scratch buffer in read_packet. A payload is shorter than the datagram that
  // carried it, so it fits here.
  auto buf = io::Buffer::with_size(kDatagramSize);
  auto source = co_await read_packet(buf);
  if (!source) co_return base::fail(std::move(source.error()));
  co_return std::pair{std::move(buf), std::move(*source)};
}

io::Task<Result<>> Socks5UdpConn::write_packet(io::Buffer buf, SocksAddr dest) {
  std::optional<base::Bytes> addr;
  // An IP is used when there is one; otherwise the destination goes through its text form, and
  // text that cannot be parsed leaves addr empty and fails below.
  if (dest.ip) addr = proto::socks5::parse_addr_to_socks_addr(base::SocketAddr{*dest.ip, dest.port});
  else addr = proto::socks5::parse_addr(dest.to_string());
  if (!addr) co_return base::fail(base::BaseError::message("socks5 udp: failed to parse destination address"));
  auto datagram = proto::socks5::encode_udp_packet(*addr, buf.data());
  if (!datagram) co_return base::fail(base::BaseError::message("socks5 udp encode: " + datagram.error().message()));
  // The datagram goes to the relay; the real destination travels in the header encoded above.
  auto sent = co_await udp_->write_to(*datagram, relay_);
  if (!sent) co_return base::fail(std::move(sent.error()));
  co_return Result<>{};
}

base::Result<std::pair<SocksAddr, base::ConstByteSpan>> socks5_decode_reply(base::ConstByteSpan datagram) {
  auto decoded = proto::socks5::decode_udp_packet(datagram);
  if (!decoded) return base::fail(base::BaseError::message("socks5 udp decode: " + decoded.error().message()));
  auto addr = SocksAddr::from_bytes(decoded->first);
  // A source given as a host name is refused too: callers get an IP address or an error.
  if (!addr || !addr->ip) return base::fail(base::BaseError::message("parse udp addr error"));
  return std::pair{addr->unmap(), decoded->second};
}

base::Result<base::SocketAddr> socks5_bound_relay(base::ConstByteSpan bound) {
  auto addr = SocksAddr::from_bytes(bound);
  if (!addr || !addr->ip) return base::fail(base::BaseError::message("invalid UDP bind address"));
  return base::SocketAddr{addr->ip->unmap(), addr->port};
}

// The metadata is unused, since one association serves any destination and each datagram names its
// own. An error before the keeper is spawned just returns, and the connections opened so far are
// released with their owners.
io::Task<OutboundResult<OutboundPacketConnPtr>> Socks5Outbound::listen_packet_context(Metadata) {
  auto conn = co_await dial_server(server_tls());
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // Seven bytes: the IPv4 type, four zero address bytes and two zero port bytes, which tell the
  // server that the client does not name the address it will send from.
  const base::Bytes any_target{proto::socks5::kAtypIpv4, 0, 0, 0, 0, 0, 0};
  // A server that never answers would otherwise hold the session, its
  // sockets and its place in the session budget for good. The deadline
  // goes once the reply is in: the control connection then lives as long
  // as the association.
  if (auto armed = (*conn)->set_deadline(association_limit_); !armed) co_return outbound_fail(std::move(armed.error()));
  auto ahead = std::make_unique<io::PrefixedConn>(std::move(*conn));
  auto bound =
      co_await stream::socks5::client_handshake(*ahead, any_target, stream::socks5::kCmdUdpAssociate, credentials_);
  if (!bound) co_return outbound_fail(base::BaseError::message("client hanshake error: " + bound.error().message()));
  if (auto cleared = ahead->set_deadline(std::nullopt); !cleared) co_return outbound_fail(std::move(cleared.error()));
  // Nothing but the association's end comes after the reply here.
  auto relay = socks5_bound_relay(bound->bound);
  if (!relay) co_return outbound_fail(std::move(relay.error()));
  if (relay->ip.is_unspecified()) {
    // The relay is on the server's own host. The lookup runs on the lookup
    // threads, never on this worker.
    auto found = co_await rt::HostLookup::system()->lookup(base_.addr);
    if (!found) co_return outbound_fail(base::BaseError::io(std::move(found.error())));
    if (found->empty())
      co_return outbound_fail(
          base::BaseError::message("socks5: listen_packet_context 解析 proxy 地址无候选: " + base_.addr));
    relay->ip = found->front().ip.unmap();
  }
  std::string network = "udp";
  std::string local = relay->ip.is_v6() ? "[::]:0" : "";
  auto udp = co_await base_.dialer->listen_packet(std::move(network), std::move(local), *relay);
  if (!udp) co_return std::unexpected(std::move(udp.error()));
  // Turned into shared pointers because the keeper task and the packet connection each hold both
  // sockets.
  std::shared_ptr<io::StreamConn> control(io::PrefixedConn::unwrap(std::move(ahead)));
  std::shared_ptr<net::NetPacketConn> socket(std::move(*udp));
  io::TaskHandle keeper = base_.runtime->spawn(keep_association(control, socket));
  auto packets = std::make_shared<Socks5UdpConn>(*relay, socket, control, std::move(keeper));
  co_return ChainedPacketConn::create(std::move(packets), resolve_host_policy(), *this, base_.runtime);
}

base::Result<OutboundAdapterPtr> build_socks5(Socks5Option option, const options::BuildContext& ctx) {
  auto tls = options::proxy_server_tls(option, options::TlsOwner::Socks5, {}, ctx);
  if (!tls) return base::fail(std::move(tls.error()));
  // A login field has a one-byte length; a longer one cannot be sent whole.
  if (option.username.size() > 255 || option.password.size() > 255)
    return base::fail(base::BaseError::message("socks5: username or password longer than 255 bytes"));
  std::string addr = options::proxy_server_addr(option);
  auto base =
      configured_base(AdapterType::Socks5, option.basic, ctx, std::move(option.name), std::move(addr), option.udp);
  // The limit equals the constructor's default and is spelled out only to reach the TLS argument
  // behind it.
  return std::make_shared<Socks5Outbound>(
      std::move(base), stream::socks5::Credentials{std::move(option.username), std::move(option.password)},
      rt::kLookupStartLimit, std::move(*tls));
}

}  // namespace vexa::outbound::socks5
