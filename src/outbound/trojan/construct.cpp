/*
 * Turns a decoded trojan entry into an outbound in two stages. First `prepare_trojan` checks the
 * record and gathers settings without opening a connection; then `trojan_road` derives from them
 * what a dial needs: TLS, WebSocket options or a gRPC pool, Shadowsocks keys and the KCP mux road.
 * `build_trojan` runs both, but hands the bare settings to the context's hook between the stages
 * when the hook asks for them or the entry uses REALITY, ECH or a client certificate. Failures
 * travel back as results, and the first one ends the work.
 */
#include "outbound/trojan/construct.hpp"

#include <utility>

#include "base/text.hpp"
#include "log/log.hpp"
#include "outbound/ws_dial.hpp"
#include "outbound/configured_base.hpp"
#include "outbound/entry_tls.hpp"
#include "outbound/options/facility_step.hpp"
#include "outbound/options/stream_network.hpp"
#include "outbound/options/tls_blocks.hpp"
#include "outbound/trojan/password.hpp"
#include "outbound/ss/ss.hpp"
#include "outbound/trojan/trojan.hpp"
#include "tls/stream/client_connect.hpp"
#include "proto/shadowsocks/cipher_error.hpp"
#include "proto/shadowsocks/session_keys.hpp"
#include "proto/shadowsocks/evp_bytes_to_key.hpp"

namespace vexa::outbound::trojan {

namespace {

namespace ss = proto::shadowsocks;
namespace ss_outbound = outbound::ss;

using base::message;

// The carriers Trojan takes: HTTP/2 and XHTTP are other protocols', and
// "gun" is not taken for gRPC.
base::Result<options::StreamNetwork> network_of(std::string_view network) {
  const auto found = options::find_stream_network(network);
  // H2 and XHTTP are names the shared lookup can return, so they need refusing here as well as
  // names it does not find.
  if (!found || *found == options::StreamNetwork::H2 || *found == options::StreamNetwork::Xhttp) {
    return base::fail(message("trojan: network=" + std::string(network) +
                              " not supported (only ''/'tcp'/'ws'/'grpc'; 'gun' alias deferred [L-TROJAN-GRPC])"));
  }
  return *found;
}

// The layer `ss-opts` asks for: an AEAD method by its exact lower-cased
// name, else a stream cipher by name in any case.
base::Result<std::optional<ShadowsocksLayer>> shadowsocks_layer(const std::optional<TrojanSSOptsDto>& block,
                                                                const options::BuildContext& ctx) {
  // An empty optional is a success meaning "no layer", distinct from a failure. A disabled block
  // returns before any check, so its empty password or unknown method is not refused.
  if (!block || !block->enabled) return std::nullopt;
  if (block->password.empty()) return base::fail(message("trojan ss-opts: empty password"));
  // Lower-casing comes first because the AEAD lookup wants the exact lower-case name. With no
  // method given, "AES-128-GCM" becomes "aes-128-gcm" and takes the AEAD branch with a 16-byte
  // key; "AES-256-CFB" becomes "aes-256-cfb", misses that branch and goes on to the stream lookup.
  const std::string method = base::ascii_lower(block->method.empty() ? "AES-128-GCM" : block->method);
  if (const ss::AeadKind aead = ss::aead_kind_from_method(method); aead != ss::AeadKind::Unsupported)
    return ShadowsocksLayer(
        ShadowsocksAead{.method = method, .password = block->password, .key_len = ss::aead_key_len(aead)});
  const auto stream = ss::stream_cipher_from_name(method);
  if (!stream) {
    return base::fail(message(
        "trojan ss-opts: cipher method " + base::debug_quote(method) +
        " not supported (vexa ss-cipher primitives cover aes-128-gcm/aes-256-gcm/chacha20-ietf-poly1305 + "
        "stream(aes-*-cfb/ctr, chacha20{,-ietf}, xchacha20, rc4-md5) + dummy; aes-192-gcm/CCM/chacha8/xchacha are "
        "systemic ss-cipher-set gaps shared with ss/ssr adapters [L-TROJAN-SSCIPHER-METHOD])"));
  }
  ShadowsocksStream out{.kind = *stream, .key = {}, .iv_len = ss::stream_cipher_iv_len(*stream)};
  // The derivation gives exactly the length asked for, so it cannot fail.
  if (*stream != ss::StreamCipherKind::Dummy) {
    // Only the password goes into the derivation, so the key is the same for each connection and
    // can be computed once here. The dummy cipher skips this and keeps an empty key.
    const auto& password = block->password;
    out.key = ss::evp_bytes_to_key(
        base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()),
        ss::stream_cipher_key_len(*stream));
  }
  return ShadowsocksLayer(std::move(out));
}

// A client fingerprint picks the ClientHello of a REALITY handshake, so the
// global one reaches only entries with a REALITY key.
bool client_fingerprint_applies(const TrojanOption& o) {
  // A `reality-opts` block with an empty public key counts as no REALITY here, so the global
  // fingerprint is not filled in for it.
  return o.reality_opts.has_value() && !o.reality_opts->public_key.empty();
}

// The parts of an entry the dial does not carry yet: only the settings
// hook passes them this far.
bool needs_unbuilt(const TrojanSettings& s) { return s.tls.reality || s.tls.ech_config || s.tls.client_certificate; }

// Builds the pool that gRPC dials share. `tls` is the road's own set, read without being changed:
// the pool gets a separate connector offering "h2", since gRPC runs over HTTP/2.
std::shared_ptr<h2::gun::Pool> gun_pool(const options::GunTransportSettings& gun, const options::ServerTls& tls,
                                        const AdapterBase& base) {
  const auto& c = gun.connector;
  h2::gun::DialSettings dial{
      .dialer = base.dialer,
      .server = c.dial.addr,
      .tls = std::make_shared<EntryTlsConnector>(options::offering_alpn(tls, {"h2"})),
      .server_name = c.dial.server_name,
      .skip_cert_verify = false,
      .skip_alpn_check = false,
      .host = c.dial.host,
      .service_name = c.service_name,
      .user_agent = c.user_agent,
      .ping_interval = c.ping_interval,
      .clock = base.runtime,
  };
  const h2::gun::Limits limits{.max_connections = gun.limits.max_connections,
                               .min_streams = gun.limits.min_streams,
                               .max_streams = gun.limits.max_streams};
  return std::make_shared<h2::gun::Pool>(std::move(dial), limits);
}

// Derives the dial's state from finished settings. It copies what it needs and leaves `s` intact,
// because the caller still moves the adapter base out afterwards. TLS comes first, as the gRPC
// pool is made from it.
base::Result<TrojanRoad> trojan_road(const TrojanSettings& s, const options::BuildContext& ctx) {
  auto tls = options::build_server_tls(s.tls, ctx);
  if (!tls) return base::fail(std::move(tls.error()));
  // An empty list leaves the ALPN as `build_server_tls` set it.
  if (!s.tls.alpn.empty()) *tls = options::offering_alpn(std::move(*tls), s.tls.alpn);
  TrojanRoad road{.password_field = s.password_hash,
                  .tls = std::move(*tls),
                  .ws = {},
                  .gun = {},
                  .ss_keys = {},
                  .ss_stream = {},
                  .ss_stream_key = {},
                  .rand = s.rand,
                  .mux = {}};
  if (s.kcp) {
    // The KCP side takes the bare host, since its port comes from the KCP settings: "host:443" is
    // passed as "host". The full address is still kept as `server`, which the mux dial puts in its
    // error texts.
    auto kcp = ss_outbound::ss_kcp(*s.kcp, host_of_address(s.base.addr));
    road.mux = MuxRoad{.server = s.base.addr,
                       .kcp_address = std::move(kcp.address),
                       .kcp = std::move(kcp.options),
                       .socket = kcp::SocketOptions{.interface = s.base.interface, .mark = s.base.routing_mark},
                       .password_field = s.password_hash,
                       .runtime = s.base.runtime};
  }
  // No carrier means plain TCP, and both road members stay empty. Otherwise the variant holds one
  // alternative, so at most one of them is set.
  if (s.carrier) {
    if (const auto* ws = std::get_if<options::WsTransportSettings>(s.carrier.get()))
      road.ws = outbound::ws_dial_options(*ws, ctx.deps.rand ? ctx.deps.rand : s.rand);
    if (const auto* gun = std::get_if<options::GunTransportSettings>(s.carrier.get()))
      road.gun = gun_pool(*gun, road.tls, s.base);
  }
  // The null test guards `get_if`, as an entry without a layer has no variant to look into.
  // Session keys are derived once here, so a method or password that cannot give keys fails the
  // build and not a later dial.
  if (const auto* aead = s.shadowsocks ? std::get_if<ShadowsocksAead>(s.shadowsocks.get()) : nullptr) {
    auto keys = ss::method_keys(aead->method, aead->password);
    if (!keys) return base::fail(ss::layer_error("trojan ss-opts", std::move(keys.error())));
    road.ss_keys = std::move(*keys);
  }
  if (const auto* cipher = s.shadowsocks ? std::get_if<ShadowsocksStream>(s.shadowsocks.get()) : nullptr) {
    road.ss_stream = cipher->kind;
    road.ss_stream_key = cipher->key;
  }
  return road;
}

}  // namespace

base::Result<TrojanSettings> prepare_trojan(TrojanOption o, const options::BuildContext& ctx,
                                            const options::WarningSink& warn) {
  // Settled before the other checks, and from the entry's own port as well as the block.
  std::optional<options::KcpSettings> kcp;
  if (o.kcp) kcp = options::prepare_kcp(std::move(*o.kcp), o.port);
  // Must precede the fingerprint check below, so that a name taken from the global setting is
  // checked like one written in the entry.
  if (client_fingerprint_applies(o) && o.client_fingerprint.empty())
    o.client_fingerprint = std::string(ctx.global_client_fingerprint);

  auto network = network_of(o.network);
  if (!network) return base::fail(std::move(network.error()));
  auto blocks = options::resolve_tls_blocks(o.reality_opts, o.ech_opts);
  if (!blocks) return base::fail(std::move(blocks.error()));

  // The SNI text: the TLS server name, the WebSocket requests' host and
  // the gRPC pool's.
  const std::string_view sni = o.sni.empty() ? std::string_view(o.server) : std::string_view(o.sni);
  std::optional<TrojanCarrier> carrier;
  if (*network == options::StreamNetwork::Ws) carrier = options::ws_transport(std::move(o.ws_opts), sni);

  auto layer = shadowsocks_layer(o.ss_opts, ctx);
  if (!layer) return base::fail(std::move(layer.error()));
  if (auto checked = options::check_client_fingerprint(options::TlsOwner::Trojan, o.client_fingerprint,
                                                       blocks->reality.has_value());
      !checked)
    return base::fail(std::move(checked.error()));

  // Noted now because the next call moves `blocks` away, while the gRPC dial still needs the
  // answer.
  const bool reality_resolved = blocks->reality.has_value();
  auto tls = options::assemble_outbound_tls(options::TlsOwner::Trojan,
                                            options::tls_input_of(o, o.sni, *network, std::move(*blocks)), ctx, warn);
  if (!tls) return base::fail(std::move(tls.error()));
  std::string password_hash = hex_sha224(o.password);
  std::string addr = base::join_host_port(o.server, std::to_string(o.port));

  // Built after TLS, unlike the WebSocket carrier, because it needs the server name TLS settled
  // on. It copies `addr`, which is moved into the adapter base further down.
  if (*network == options::StreamNetwork::Grpc) {
    options::GunDial dial{.addr = addr,
                          .tls = true,
                          .server_name = tls->server_name,
                          .host = std::string(sni),
                          .reality = reality_resolved};
    auto gun = options::build_gun_transport(o.grpc_opts, std::move(dial), ctx);
    if (!gun) return base::fail(std::move(gun.error()));
    carrier = std::move(*gun);
  }
  rt::RuntimeRandPtr rand = std::make_shared<rt::SystemRand>();

  TrojanSettings out{
      .base = configured_base(AdapterType::Trojan, o.basic, ctx, std::move(o.name), std::move(addr), o.udp),
      .ip_version = o.basic.ip_version,
      .password_hash = std::move(password_hash),
      .tls = std::move(*tls),
      .carrier = carrier ? std::make_unique<const TrojanCarrier>(std::move(*carrier)) : nullptr,
      .shadowsocks = *layer ? std::make_unique<const ShadowsocksLayer>(std::move(**layer)) : nullptr,
      .kcp = kcp ? std::make_unique<const options::KcpSettings>(std::move(*kcp)) : nullptr,
      .rand = std::move(rand),
  };
  return out;
}

base::Result<OutboundAdapterPtr> build_trojan(TrojanOption option, const options::BuildContext& ctx) {
  auto settings = prepare_trojan(std::move(option), ctx,
                                 [](std::string line) { log::emit_log(log::LogLevel::Warning, std::move(line)); });
  if (!settings) return base::fail(std::move(settings.error()));
  // Under the settings hook the settings are handed over as they are.
  const bool keeping = ctx.keep_unbuilt != nullptr && *ctx.keep_unbuilt;
  // This comes before `trojan_road`, so settings handed to the hook have had no TLS set, pool or
  // session keys made, and errors from those steps cannot appear here.
  if (keeping || needs_unbuilt(*settings)) return ctx.finish_unbuilt(std::move(*settings));
  auto road = trojan_road(*settings, ctx);
  if (!road) return base::fail(std::move(road.error()));
  // The base may be moved only now: `trojan_road` read its address, dialer and runtime.
  return std::make_shared<TrojanOutbound>(std::move(settings->base), std::move(*road));
}

}  // namespace vexa::outbound::trojan
