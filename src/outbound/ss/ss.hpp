// The Shadowsocks outbound (types ss and ss2022): each dial is a TCP
// connection to the server, wrapped in the classic AEAD or the 2022 stream
// codec, which sends the destination with the first bytes written; with
// the obfs plugin the connection is disguised beneath the codec.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "base/socks_addr.hpp"
#include "base/unix_time.hpp"
#include "io/conn.hpp"
#include "kcp/session.hpp"
#include "outbound/options/kcp.hpp"
#include "outbound/conn.hpp"
#include "outbound/leaf.hpp"
#include "outbound/outbound.hpp"
#include "proto/shadowsocks/aead_codec.hpp"
#include "proto/shadowsocks/session_keys.hpp"
#include "proto/shadowsocks/simple_obfs.hpp"
#include "proto/shadowsocks/ss2022_codec.hpp"
#include "rt/rand.hpp"
#include "stream/framed_stream.hpp"

namespace vexa::outbound::ss {

struct WsPluginRoad;

using AeadStream = stream::FramedStream<proto::shadowsocks::AeadChunkCodec>;
using Ss2022Stream = stream::FramedStream<proto::shadowsocks::Ss2022Codec>;
static_assert(stream::OpensInto<proto::shadowsocks::AeadChunkCodec>);
static_assert(stream::OpensInto<proto::shadowsocks::Ss2022Codec>);
static_assert(stream::SealsApart<proto::shadowsocks::AeadChunkCodec>);
static_assert(stream::SealsApart<proto::shadowsocks::Ss2022Codec>);

// What a codec stream over a dialled connection is built from: the
// entry's keys, its random source (salts, padding) and clock (the 2022
// request's timestamp).
struct SsCodecSource {
  proto::shadowsocks::MethodKeysPtr keys = {};
  rt::RuntimeRandPtr rand = {};
  std::shared_ptr<const base::WallClock> clock = {};
};

// The codec stream to `destination` over `transport`; nothing is sent
// until the first write. A destination without a SOCKS5 form is refused.
base::Result<io::StreamConnPtr> wrap_ss_stream(io::StreamConnPtr transport, const base::SocksAddr& destination,
                                               const SsCodecSource& source);

// The KCP transport of an entry with a `kcp` block: the server's host with
// the block's port, and the settings (the low 32 bits of each number).
struct SsKcp {
  std::string address;
  kcp::KcpOptions options;
};
SsKcp ss_kcp(const options::KcpSettings& block, std::string_view server);

// Where a dial goes: the metadata's host (or IP) and port.
base::SocksAddr ss_destination(const Metadata& metadata);

class ShadowsocksOutbound final : public LeafAdapter {
 public:
  // `uot_version`: 1 for UDP-over-TCP version 1, any other value version 2.
  // `obfs`: the simple-obfs disguise over each dialled connection, whose
  // HTTP request names the server's `port`. `ws_road`: the WebSocket
  // plugins' layers over each dialled connection instead. `kcp`: every
  // stream reaches the server over KCP instead of TCP.
  ShadowsocksOutbound(AdapterBase base, SsCodecSource source, bool udp_over_tcp, std::uint8_t uot_version = 2,
                      std::optional<proto::shadowsocks::ObfsSettings> obfs = std::nullopt, std::uint16_t port = 0,
                      std::shared_ptr<const WsPluginRoad> ws_road = nullptr, std::optional<SsKcp> kcp = std::nullopt)
      : LeafAdapter(std::move(base)),
        source_(std::move(source)),
        udp_over_tcp_(udp_over_tcp),
        uot_version_(uot_version),
        obfs_(std::move(obfs)),
        port_(port),
        ws_road_(std::move(ws_road)),
        kcp_(std::move(kcp)) {}

  bool support_uot() const override { return udp_over_tcp_; }

  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) override;
  // Native datagrams to the server's UDP port, or with udp-over-tcp a
  // stream to the marker destination carrying them.
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata metadata) override;

 private:
  // The server's stream (TCP, or KCP with a `kcp` block), behind the
  // simple-obfs disguise or the WebSocket plugin's layers when there is one.
  io::Task<OutboundResult<io::StreamConnPtr>> dial_disguised();
  io::Task<OutboundResult<io::StreamConnPtr>> dial_transport();

  SsCodecSource source_;
  bool udp_over_tcp_;
  std::uint8_t uot_version_;
  std::optional<proto::shadowsocks::ObfsSettings> obfs_;
  std::uint16_t port_;
  std::shared_ptr<const WsPluginRoad> ws_road_;
  std::optional<SsKcp> kcp_;
};

}  // namespace vexa::outbound::ss
