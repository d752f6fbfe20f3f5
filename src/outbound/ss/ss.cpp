/*
 * Opens connections through a Shadowsocks server. A stream is built from the bottom up: TCP or KCP
 * to the server, then the plugin's disguise if there is one, then the codec that encrypts and
 * names the destination. Packets take one of two ways: inside such a stream when UDP over TCP is
 * on, or as sealed datagrams on a UDP socket of their own. Both share the entry's keys, random
 * source and clock, and each connection draws its own random values.
 */
#include "outbound/ss/ss.hpp"

#include "base/text.hpp"
#include "kcp/stream.hpp"
#include "outbound/ss/packet_conn.hpp"
#include "proto/uot/uot.hpp"
#include "rt/host_lookup.hpp"
#include "outbound/ss/ws_plugin.hpp"
#include "stream/simple_obfs.hpp"
#include "stream/uot_packet_conn.hpp"

namespace vexa::outbound::ss {

namespace {

namespace sscodec = proto::shadowsocks;

base::Bytes draw_salt(const SsCodecSource& source) {
  // Both stream formats use a salt exactly as long as the method's key.
  base::Bytes salt(source.keys->key_len());
  source.rand->fill_bytes(salt);
  return salt;
}

}  // namespace

SsKcp ss_kcp(const options::KcpSettings& b, std::string_view server) {
  // Keeps the low 32 bits, so 4294967301 (2^32 + 5) becomes 5 without an error.
  const auto low = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
  return SsKcp{
      .address = base::join_host_port(server, std::to_string(b.port)),
      .options =
          kcp::KcpOptions{
              .key = b.key,
              .mtu = low(b.mtu),
              .interval = low(b.interval),
              .resend = low(b.resend),
              .snd_wnd = low(b.snd_wnd),
              .rcv_wnd = low(b.rcv_wnd),
              .fec_data = low(b.fec_data),
              .fec_parity = low(b.fec_parity),
              .nodelay = b.nodelay,
              .nc = b.nc,
          },
  };
}

base::SocksAddr ss_destination(const Metadata& metadata) {
  return base::SocksAddr::from_host_port(metadata.to_string(), metadata.destination_port);
}

base::Result<io::StreamConnPtr> wrap_ss_stream(io::StreamConnPtr transport, const base::SocksAddr& destination,
                                               const SsCodecSource& source) {
  // Encoded before a codec is made, since both codecs carry these bytes. On any failure here the
  // transport, taken by value, is given up with the call.
  auto address = destination.to_bytes();
  if (!address) return base::fail(std::move(address.error()));
  if (!source.keys->is_2022()) {
    auto codec = sscodec::AeadChunkCodec::create(source.keys, draw_salt(source), std::move(*address));
    if (!codec) return base::fail(sscodec::layer_error("ss-v1 conn", std::move(codec.error())));
    return std::make_unique<AeadStream>(std::move(transport), std::move(*codec));
  }
  base::Bytes salt = draw_salt(source);
  // Gives 1 to kRequestPaddingMax, never zero, as intn starts at 0 and excludes its bound.
  const auto padding = static_cast<std::size_t>(1 + source.rand->intn(sscodec::kRequestPaddingMax));
  // The timestamp is fixed when the stream is built, not at the first write, so a stream left idle
  // before writing sends an older time.
  const auto now = static_cast<std::uint64_t>(source.clock->unix_time_now());
  auto codec = sscodec::Ss2022Codec::create(source.keys, std::move(salt), std::move(*address), now, padding);
  if (!codec) return base::fail(sscodec::layer_error("ss2022 conn", std::move(codec.error())));
  return std::make_unique<Ss2022Stream>(std::move(transport), std::move(*codec));
}

io::Task<OutboundResult<io::StreamConnPtr>> ShadowsocksOutbound::dial_transport() {
  if (!kcp_) co_return co_await dial_server();
  // The KCP path does not go through dial_server, so the entry's interface and routing mark are
  // handed over here.
  const kcp::SocketOptions socket_options{.interface = base_.interface, .mark = base_.routing_mark};
  auto stream = co_await kcp::KcpStream::dial(*rt::HostLookup::system(), kcp_->address, kcp_->options, socket_options);
  if (!stream) co_return outbound_fail(std::move(stream.error()));
  co_return io::StreamConnPtr(std::move(*stream));
}

io::Task<OutboundResult<io::StreamConnPtr>> ShadowsocksOutbound::dial_disguised() {
  auto transport = co_await dial_transport();
  // The disguise goes beneath the codec, so it wraps the bare transport. A failed dial skips both
  // plugin steps and is returned as it stands.
  if (transport && obfs_)
    *transport = stream::wrap_simple_obfs(std::move(*transport), *obfs_, port_, *source_.rand, *source_.clock);
  if (transport && ws_road_) {
    auto carried = co_await dial_ws_road(*ws_road_, std::move(*transport));
    if (!carried) co_return outbound_fail(std::move(carried.error()));
    co_return std::move(*carried);
  }
  co_return transport;
}

io::Task<OutboundResult<OutboundConnPtr>> ShadowsocksOutbound::dial_context(Metadata metadata) {
  const base::SocksAddr destination = ss_destination(metadata);
  auto transport = co_await dial_disguised();
  // This error already has the outbound's type and passes through unchanged, while the codec's
  // plain error below has to be converted by outbound_fail.
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  auto stream = wrap_ss_stream(std::move(*transport), destination, source_);
  if (!stream) co_return outbound_fail(std::move(stream.error()));
  // Success does not show that the server can reach the destination, because the address only
  // travels with the first write.
  co_return ChainedConn::create(std::move(*stream), *this, base_.runtime);
}

io::Task<OutboundResult<OutboundPacketConnPtr>> ShadowsocksOutbound::listen_packet_context(Metadata metadata) {
  if (udp_over_tcp_) {
    // The real destination is encoded before dialling, so an address that cannot be encoded costs
    // no connection.
    auto request = ss_destination(metadata).to_bytes();
    if (!request) co_return outbound_fail(std::move(request.error()));
    const auto version = proto::uot::version_of(uot_version_);
    auto transport = co_await dial_disguised();
    if (!transport) co_return std::unexpected(std::move(transport.error()));
    // The codec is addressed to the marker name with port 0, which tells the server that the
    // stream carries packets. The real destination travels inside, in request.
    auto stream =
        wrap_ss_stream(std::move(*transport), base::SocksAddr::from_host_port(proto::uot::marker(version), 0), source_);
    if (!stream) co_return outbound_fail(std::move(stream.error()));
    auto packets = std::make_shared<stream::UotPacketConn>(io::SharedStreamConn(std::move(*stream)),
                                                           std::move(*request), uot_version_);
    co_return ChainedPacketConn::create(std::move(packets), resolve_host_policy(), *this, base_.runtime);
  }
  // The lookup runs on the lookup threads, never on this worker.
  auto found = co_await rt::HostLookup::system()->lookup(base_.addr);
  if (!found) co_return outbound_fail(base::BaseError::io(std::move(found.error())));
  if (found->empty())
    co_return outbound_fail(base::BaseError::message("ss: listen_packet_context 解析 proxy 地址无候选: " + base_.addr));
  // Only the first address found is used. It is unmapped because the read side compares it with
  // unmapped senders: a mapped IPv4 address kept here would never match, and every reply would be
  // dropped.
  const base::SocketAddr server{found->front().ip.unmap(), found->front().port};
  std::string network = "udp";
  // The local address must be of the server's family. Port 0 lets the system pick a free port.
  std::string local = server.ip.is_v6() ? "[::]:0" : "";
  auto udp = co_await base_.dialer->listen_packet(std::move(network), std::move(local), server);
  if (!udp) co_return std::unexpected(std::move(udp.error()));
  std::shared_ptr<net::NetPacketConn> socket(std::move(*udp));
  io::SharedPacketConn packets;
  if (!source_.keys->is_2022()) {
    packets = std::make_shared<AeadUdpConn>(std::move(socket), server, source_.keys, source_.rand);
  } else {
    // A method may be a 2022 one for streams and still have no UDP kind, in which case the call
    // fails rather than sending anything.
    auto kind = sscodec::udp_2022_kind(source_.keys->method);
    if (!kind)
      co_return outbound_fail(
          sscodec::layer_error("ss2022 udp conn", sscodec::CipherError::unsupported(source_.keys->method)));
    sscodec::Udp2022Keys keys{.kind = *kind, .psk = source_.keys->master};
    // Packet ids restart at 0 in each connection, so the random 64-bit session id is what tells
    // connections apart. Replies are checked against it when their body is parsed.
    packets = std::make_shared<Ss2022UdpConn>(std::move(socket), server, std::move(keys), source_.rand->next_u64(),
                                              source_.rand, source_.clock);
  }
  co_return ChainedPacketConn::create(std::move(packets), resolve_host_policy(), *this, base_.runtime);
}

}  // namespace vexa::outbound::ss
