// The Trojan outbound: every dial is one Trojan stream to the server over
// TLS (WebSocket inside that TLS when configured) or a gRPC stream of the
// outbound's pool, with a Shadowsocks AEAD layer
// under the header when configured; opened by its request header: CONNECT
// for TCP, UDP ASSOCIATE carrying the UDP frames for a UDP session.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "h2/gun/pool.hpp"
#include "outbound/conn.hpp"
#include "outbound/leaf.hpp"
#include "outbound/options/server_tls.hpp"
#include "outbound/trojan/mux.hpp"
#include "outbound/trojan/trojan_conn.hpp"
#include "proto/shadowsocks/cipher_kind.hpp"
#include "proto/shadowsocks/session_keys.hpp"
#include "rt/rand.hpp"
#include "stream/websocket/client.hpp"

namespace vexa::outbound::trojan {

// The destination in SOCKS5 form, the host name preferred over the IP; with
// neither, the empty name. A name over 255 bytes is "fqdn too long": its
// length byte could not say it, and a shorter name would reach another host.
base::Result<base::Bytes> destination_socks_bytes(const Metadata& metadata);

// The ss-opts layer over `transport`: a fresh salt from `rand`, then the
// AEAD chunks of the method in `keys`, which carry the Trojan header and
// everything after it.
base::Result<io::StreamConnPtr> ss_opts_wrap(io::StreamConnPtr transport, const proto::shadowsocks::MethodKeysPtr& keys,
                                             rt::RuntimeRand& rand);
// The ss-opts layer of a stream cipher instead: a fresh IV of the kind's
// length from `rand`, sent ahead of the first write, then the two
// keystreams under `key`.
base::Result<io::StreamConnPtr> ss_stream_wrap(io::StreamConnPtr transport, proto::shadowsocks::StreamCipherKind kind,
                                               base::ConstByteSpan key, rt::RuntimeRand& rand);

// What every dial of one outbound shares.
struct TrojanRoad {
  std::string password_field;  // the 56 hex digits
  options::ServerTls tls;
  std::optional<stream::websocket::WsDialOptions> ws;
  // gRPC: the pool's streams carry the header instead of a TLS stream of
  // the dial's own; the pool runs its own TLS.
  std::shared_ptr<h2::gun::Pool> gun;
  // The ss-opts AEAD layer: the method's keys and the salts' source.
  proto::shadowsocks::MethodKeysPtr ss_keys;
  // Or a stream cipher's: its kind and key (empty for the dummy cipher).
  std::optional<proto::shadowsocks::StreamCipherKind> ss_stream;
  base::Bytes ss_stream_key;
  rt::RuntimeRandPtr rand;
  // KCP: every TCP connection is a stream of one multiplexed session, and
  // there is no UDP.
  std::optional<MuxRoad> mux;
};

class TrojanOutbound final : public LeafAdapter {
 public:
  TrojanOutbound(AdapterBase base, TrojanRoad road)
      : LeafAdapter(std::move(base)),
        road_(std::move(road)),
        mux_(road_.mux ? std::make_unique<TrojanMux>() : nullptr) {}

  bool support_uot() const override { return true; }

  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) override;
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata metadata) override;

 private:
  // The stream with its header on the wire.
  io::Task<OutboundResult<std::unique_ptr<TrojanConn>>> build_stream(const Metadata& metadata, std::uint8_t command);

  TrojanRoad road_;
  std::unique_ptr<TrojanMux> mux_;
};

}  // namespace vexa::outbound::trojan
