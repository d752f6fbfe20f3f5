/*
 * Dials a Trojan server by stacking streams. build_stream starts from a gRPC pool stream or a TLS
 * connection, adds WebSocket and a Shadowsocks layer when the road has them, puts TrojanConn on
 * top and sends the request header before it returns. The TCP and UDP dials differ in the command
 * they pass and in the wrapper they put round the result. With KCP configured, TCP dials skip
 * build_stream and take a stream from mux_dial instead.
 */
#include "outbound/trojan/trojan.hpp"

#include "proto/shadowsocks/aead_codec.hpp"
#include "proto/ssr/stream_codec.hpp"
#include "proto/socks/addr.hpp"
#include "proto/trojan/trojan.hpp"
#include "rt/host_lookup.hpp"
#include "stream/framed_stream.hpp"

namespace vexa::outbound::trojan {

using base::BaseError;

base::Result<base::Bytes> destination_socks_bytes(const Metadata& metadata) {
  if (!metadata.host.empty() || !metadata.destination_ip) {
    auto name = proto::socks::name_addr(metadata.host, metadata.destination_port);
    if (!name) return base::fail(BaseError::message("fqdn too long"));
    return std::move(*name);
  }
  return proto::socks::parse_addr_to_socks_addr(base::SocketAddr{*metadata.destination_ip, metadata.destination_port});
}

base::Result<io::StreamConnPtr> ss_opts_wrap(io::StreamConnPtr transport, const proto::shadowsocks::MethodKeysPtr& keys,
                                             rt::RuntimeRand& rand) {
  // The salt is as long as the method's key. Shadowsocks derives the session key from key and salt
  // and counts nonces from zero, so a repeated salt would repeat key and nonce together.
  base::Bytes salt(keys->key_len());
  rand.fill_bytes(salt);
  auto codec = proto::shadowsocks::AeadChunkCodec::create(keys, std::move(salt), {});
  if (!codec) return base::fail(proto::shadowsocks::layer_error("trojan ss-opts", std::move(codec.error())));
  return std::make_unique<stream::FramedStream<proto::shadowsocks::AeadChunkCodec>>(std::move(transport),
                                                                                    std::move(*codec));
}

base::Result<io::StreamConnPtr> ss_stream_wrap(io::StreamConnPtr transport, proto::shadowsocks::StreamCipherKind kind,
                                               base::ConstByteSpan key, rt::RuntimeRand& rand) {
  // A fresh IV keeps two streams under the same key from sharing a keystream.
  base::Bytes iv(proto::shadowsocks::stream_cipher_iv_len(kind));
  rand.fill_bytes(iv);
  auto codec = proto::ssr::StreamCipherCodec::create(kind, key, iv);
  if (!codec) return base::fail(BaseError::message("trojan ss-cipher(stream): " + codec.error().message()));
  return std::make_unique<stream::FramedStream<proto::ssr::StreamCipherCodec>>(std::move(transport), std::move(*codec));
}

io::Task<OutboundResult<std::unique_ptr<TrojanConn>>> TrojanOutbound::build_stream(const Metadata& metadata,
                                                                                   std::uint8_t command) {
  // The address is encoded before anything is dialled, so a name that is too long fails without
  // opening a connection.
  auto addr = destination_socks_bytes(metadata);
  if (!addr) co_return outbound_fail(std::move(addr.error()));
  io::StreamConnPtr carried;
  if (road_.gun) {
    auto stream = co_await road_.gun->dial();
    if (!stream)
      co_return outbound_fail(BaseError::message(base_.addr + " connect error: " + stream.error().message()));
    carried = std::move(*stream);
  } else {
    auto transport = co_await dial_server(&road_.tls);
    // dial_server already returns an outbound error, so it passes through unchanged; the gRPC,
    // WebSocket and header failures get the server address put in front here.
    if (!transport) co_return std::unexpected(std::move(transport.error()));
    carried = std::move(*transport);
  }
  if (road_.ws) {
    auto ws = co_await stream::websocket::dial(std::move(carried), *road_.ws);
    if (!ws) co_return outbound_fail(BaseError::message(base_.addr + " connect error: " + ws.error().message()));
    carried = std::move(*ws);
  }
  // This layer goes on after WebSocket, so WebSocket messages carry the Shadowsocks bytes and
  // those carry the Trojan header. If both kinds are set, the AEAD keys win.
  if (road_.ss_keys || road_.ss_stream) {
    auto wrapped = road_.ss_keys
                       ? ss_opts_wrap(std::move(carried), road_.ss_keys, *road_.rand)
                       : ss_stream_wrap(std::move(carried), *road_.ss_stream, road_.ss_stream_key, *road_.rand);
    if (!wrapped) co_return outbound_fail(std::move(wrapped.error()));
    carried = std::move(*wrapped);
  }
  auto conn = std::make_unique<TrojanConn>(std::move(carried), road_.password_field, command, std::move(*addr));
  // The empty write makes TrojanConn send its header alone. Without it a caller that reads first
  // would wait on a server that has seen no request, and UDP frames, written beneath TrojanConn,
  // would go out with no header before them.
  if (auto sent = co_await conn->write({}); !sent)
    co_return outbound_fail(BaseError::message(base_.addr + " connect error: " + sent.error().message()));
  co_return conn;
}

io::Task<OutboundResult<OutboundConnPtr>> TrojanOutbound::dial_context(Metadata metadata) {
  if (mux_) {
    auto target = destination_socks_bytes(metadata);
    if (!target) co_return outbound_fail(std::move(target.error()));
    // The constructor creates mux_ only when road_.mux is set, so this dereference has a value.
    auto stream = co_await mux_dial(*mux_, *road_.mux, *rt::HostLookup::system(), std::move(*target));
    if (!stream) co_return outbound_fail(std::move(stream.error()));
    co_return ChainedConn::create(std::move(*stream), *this, base_.runtime);
  }
  auto conn = co_await build_stream(metadata, proto::trojan::kCmdConnect);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return ChainedConn::create(io::StreamConnPtr(std::move(*conn)), *this, base_.runtime);
}

io::Task<OutboundResult<OutboundPacketConnPtr>> TrojanOutbound::listen_packet_context(Metadata metadata) {
  if (mux_)
    co_return outbound_fail(BaseError::message(
        "trojan kcp: udp associate not supported yet (MUX 模式仅 TCP CONNECT；UDP 走其他代理或后续版本)"));
  auto conn = co_await build_stream(metadata, proto::trojan::kCmdUdpAssociate);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // The request header names the metadata's destination, but each datagram then carries its own
  // address in its frame.
  auto packets = std::make_shared<TrojanPacketConn>(std::shared_ptr<TrojanConn>(std::move(*conn)));
  co_return ChainedPacketConn::create(std::move(packets), resolve_host_policy(), *this, base_.runtime);
}

}  // namespace vexa::outbound::trojan
