/*
 * Builds a VMess outbound from its parsed options in two stages. prepare_vmess checks the options
 * one after another and resolves them into VmessSettings without opening a connection. build_vmess
 * turns those settings into the TLS client, the carrier and the adapter, or passes them to
 * ctx.finish_unbuilt when the TLS settings hold REALITY, ECH or a client certificate. In both
 * stages gRPC is handled after TLS, because its dial settings and its pool take values from the
 * TLS result.
 */
#include "outbound/vmess/construct.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.hpp"
#include "log/log.hpp"
#include "outbound/ws_dial.hpp"
#include "outbound/configured_base.hpp"
#include "outbound/entry_tls.hpp"
#include "outbound/options/stream_network.hpp"
#include "outbound/options/tls_blocks.hpp"
#include "outbound/vmess/vmess.hpp"
#include "proto/vmess/cmd_key.hpp"

namespace vexa::outbound::vmess {

namespace {

using base::message;

// The `cipher` names, lower-cased; a row without a kind is refused with its
// own text.
struct SecurityRow {
  std::string_view name;
  std::optional<VmessSecurity> kind;
};
// "auto" is a fixed choice of ChaCha20-Poly1305, whatever the hardware, and "zero" is treated just
// like "none".
constexpr std::array<SecurityRow, 6> kSecurities = {{
    {"aes-128-gcm", VmessSecurity::Aes128Gcm},
    {"chacha20-poly1305", VmessSecurity::Chacha20Poly1305},
    {"auto", VmessSecurity::Chacha20Poly1305},
    {"none", VmessSecurity::None},
    {"zero", VmessSecurity::None},
    {"aes-128-cfb", std::nullopt},
}};

// The letter case is ignored, so "AES-128-GCM" matches, and the refusal prints the lower-cased
// name. An empty cipher matches no row and is refused; it does not mean "auto".
base::Result<VmessSecurity> security_of(std::string_view cipher) {
  const std::string lower = base::ascii_lower(cipher);
  const auto* row = std::ranges::find(kSecurities, std::string_view(lower), &SecurityRow::name);
  if (row == kSecurities.end()) return base::fail(message("vmess: unsupported security type: " + lower));
  if (!row->kind) {
    return base::fail(message("vmess: cipher=aes-128-cfb (legacy CFB) not supported (deferred [L-VMESS-LEGACY-CFB])"));
  }
  return *row->kind;
}

// The carriers VMess takes; XHTTP is VLESS's alone.
base::Result<options::StreamNetwork> network_of(std::string_view network) {
  const auto found = options::find_stream_network(network);
  // The shared lookup also knows XHTTP, so it has to be turned away here along with unknown names.
  if (!found || *found == options::StreamNetwork::Xhttp) {
    return base::fail(message("vmess: network=" + std::string(network) +
                              " not supported (only ''/'tcp'/'ws'/'grpc'/'h2'; http deferred [L-VMESS-NETWORK])"));
  }
  return *found;
}

// xudp when asked for either way; the packetaddr encoding only gives way
// to it, since it is not carried.
base::Result<bool> udp_encoding(const VmessOption& o) {
  // `packet_addr` with a packet_encoding of "xudp" gives true, `packet_addr` alone is refused, and
  // neither gives false, meaning plain UDP.
  const bool xudp = o.xudp || o.packet_encoding == "xudp";
  const bool packetaddr = o.packet_encoding == "packet" || o.packet_encoding == "packetaddr" || o.packet_addr;
  if (packetaddr && !xudp) {
    return base::fail(
        message("vmess: packet-addr (sing packetaddr UDP encoding) not supported (deferred [L-VMESS-PACKETADDR])"));
  }
  return xudp;
}

// A client fingerprint picks the ClientHello of a REALITY handshake, so the
// global one reaches only entries with a REALITY key.
bool client_fingerprint_applies(const VmessOption& o) {
  return o.reality_opts.has_value() && !o.reality_opts->public_key.empty();
}

}  // namespace

// The order of the checks decides which error an entry with several faults reports, so moving one
// changes what the user sees. The option is taken by value because parts of it are moved into the
// result.
base::Result<VmessSettings> prepare_vmess(VmessOption o, const options::BuildContext& ctx,
                                          const options::WarningSink& warn) {
  // Must run before check_client_fingerprint below, so that a global fingerprint is checked like
  // one written in the entry. An entry's own value is kept.
  if (client_fingerprint_applies(o) && o.client_fingerprint.empty())
    o.client_fingerprint = std::string(ctx.global_client_fingerprint);

  if (o.alterid != 0) {
    return base::fail(message("vmess: alterId=" + std::to_string(o.alterid) +
                              " (legacy non-AEAD MD5 path) not supported (must be 0) (deferred [L-VMESS-ALTERID])"));
  }
  if (o.global_padding)
    return base::fail(message("vmess: global-padding not supported (deferred [L-VMESS-GLOBALPADDING])"));
  if (o.authenticated_length)
    return base::fail(message("vmess: authenticated-length not supported (deferred [L-VMESS-AUTHLEN])"));
  auto network = network_of(o.network);
  if (!network) return base::fail(std::move(network.error()));

  // Stays empty for plain TCP, which ends as a null carrier in the settings.
  std::optional<VmessCarrier> carrier;
  switch (*network) {
    case options::StreamNetwork::Ws: carrier = options::ws_transport(std::move(o.ws_opts), o.server); break;
    case options::StreamNetwork::H2: {
      auto h2 = options::check_h2_opts("vmess", std::move(o.h2_opts));
      if (!h2) return base::fail(std::move(h2.error()));
      carrier = std::move(*h2);
      break;
    }
    case options::StreamNetwork::Grpc:  // the pool waits for the TLS client
    case options::StreamNetwork::Tcp:
    case options::StreamNetwork::Xhttp:  // refused above
      break;
  }
  // Refused whatever the network is, even where the options would have no use.
  if (o.http_opts) return base::fail(message("vmess: http-opts not supported (deferred [L-VMESS-NETWORK])"));
  auto xudp = udp_encoding(o);
  if (!xudp) return base::fail(std::move(xudp.error()));

  // Resolved even when `tls` is off, so a bad REALITY or ECH block is refused in either case.
  auto blocks = options::resolve_tls_blocks(o.reality_opts, o.ech_opts);
  if (!blocks) return base::fail(std::move(blocks.error()));
  if (auto checked = options::check_client_fingerprint(options::TlsOwner::Vmess, o.client_fingerprint,
                                                       blocks->reality.has_value());
      !checked)
    return base::fail(std::move(checked.error()));
  auto security = security_of(o.cipher);
  if (!security) return base::fail(std::move(security.error()));

  // The Host header a WebSocket carrier sends names the TLS server too.
  std::optional<std::string_view> ws_host;
  if (const auto* ws = carrier ? std::get_if<options::WsTransportSettings>(&*carrier) : nullptr)
    ws_host = options::ws_host_header(ws->options);

  // Noted now because the blocks are moved into the TLS input below, while the gRPC dial still
  // needs the answer.
  const bool reality_resolved = blocks->reality.has_value();
  std::optional<options::OutboundTlsSettings> tls;
  if (o.tls) {
    auto input = options::tls_input_of(o, o.servername, *network, std::move(*blocks));
    input.ws_host = ws_host;
    auto assembled = options::assemble_outbound_tls(options::TlsOwner::Vmess, std::move(input), ctx, warn);
    if (!assembled) return base::fail(std::move(assembled.error()));
    tls = std::move(*assembled);
  }
  std::string addr = base::join_host_port(o.server, std::to_string(o.port));

  if (*network == options::StreamNetwork::Grpc) {
    // Without a servername the host is the whole address: server "a.example" and port 443 give
    // "a.example:443". The TLS server name is instead the one the assembled settings settled on,
    // and empty without TLS.
    options::GunDial dial{.addr = addr,
                          .tls = o.tls,
                          .server_name = tls ? tls->server_name : std::string(),
                          .host = o.servername.empty() ? addr : o.servername,
                          .reality = reality_resolved};
    auto gun = options::build_gun_transport(o.grpc_opts, std::move(dial), ctx);
    if (!gun) return base::fail(std::move(gun.error()));
    carrier = std::move(*gun);
  }

  // `addr` is moved away here, so the gRPC dial, which also needs it, has to be set up earlier. A
  // null `carrier` means plain TCP and a null `tls` means no TLS.
  VmessSettings out{
      .base = configured_base(AdapterType::Vmess, o.basic, ctx, std::move(o.name), std::move(addr), o.udp),
      .ip_version = o.basic.ip_version,
      .uuid = std::move(o.uuid),
      .security = *security,
      .xudp = *xudp,
      .carrier = carrier ? std::make_unique<const VmessCarrier>(std::move(*carrier)) : nullptr,
      .tls = tls ? std::make_unique<const options::OutboundTlsSettings>(std::move(*tls)) : nullptr,
      .rand = ctx.deps.rand,
      .clock = ctx.deps.clock,
  };
  return out;
}

namespace {

// The TLS client of the settings, offering their ALPN list.
base::Result<options::ServerTls> vmess_tls(const options::OutboundTlsSettings& settings,
                                           const options::BuildContext& ctx) {
  auto built = options::build_server_tls(settings, ctx);
  if (!built) return base::fail(std::move(built.error()));
  // With no ALPN list the client is returned as built; an empty list is not forced on it.
  if (settings.alpn.empty()) return built;
  return options::offering_alpn(std::move(*built), settings.alpn);
}

// The pool of the gRPC carrier: its connections through the entry's dialer
// and, with TLS, the entry's TLS client offering "h2".
std::shared_ptr<h2::gun::Pool> gun_pool(const options::GunTransportSettings& gun, const VmessSettings& s,
                                        std::optional<options::ServerTls>& tls) {
  // Reads the dialer and runtime out of `s.base`, so it must run before build_vmess moves that
  // base into the adapter.
  h2::gun::DialSettings dial{
      .dialer = s.base.dialer,
      .server = gun.connector.dial.addr,
      .tls = nullptr,
      .server_name = gun.connector.dial.server_name,
      .skip_cert_verify = s.tls && s.tls->skip_cert_verify,
      .host = gun.connector.dial.host,
      .service_name = gun.connector.service_name,
      .user_agent = gun.connector.user_agent,
      .ping_interval = gun.connector.ping_interval,
      .clock = s.base.runtime,
  };
  // Works on a copy of the client, so the "h2" offer does not alter the one kept in the outbound.
  // Without TLS the connector stays null.
  if (tls) dial.tls = std::make_shared<EntryTlsConnector>(options::offering_alpn(*tls, {"h2"}));
  const h2::gun::Limits limits{.max_connections = gun.limits.max_connections,
                               .min_streams = gun.limits.min_streams,
                               .max_streams = gun.limits.max_streams};
  return std::make_shared<h2::gun::Pool>(std::move(dial), limits);
}

// What this build does not carry yet: only the settings-keeping hook gets
// an entry with these this far.
bool needs_unbuilt_layer(const VmessSettings& s) {
  // An entry without TLS never needs the hook, since all three are looked up inside the TLS
  // settings.
  return s.tls && (s.tls->reality || s.tls->ech_config || s.tls->client_certificate);
}

}  // namespace

base::Result<OutboundAdapterPtr> build_vmess(VmessOption option, const options::BuildContext& ctx) {
  auto settings = prepare_vmess(std::move(option), ctx,
                                [](std::string line) { log::emit_log(log::LogLevel::Warning, std::move(line)); });
  if (!settings) return base::fail(std::move(settings.error()));
  // Decided before any client or pool is made, because the settings are moved out whole.
  if (needs_unbuilt_layer(*settings)) return ctx.finish_unbuilt(std::move(*settings));
  // A context without the process's services (a test's) gets the system's.
  VmessRoad road{
      .key = proto::vmess::cmd_key(settings->uuid),
      .security = settings->security,
      .xudp = settings->xudp,
      .rand = settings->rand ? settings->rand : std::make_shared<rt::SystemRand>(),
      .clock = settings->clock ? settings->clock : std::make_shared<const base::SystemWallClock>(),
  };
  // Has to come before the carrier, since gun_pool builds its connector from `road.tls`.
  if (settings->tls) {
    auto tls = vmess_tls(*settings->tls, ctx);
    if (!tls) return base::fail(std::move(tls.error()));
    road.tls = std::move(*tls);
  }
  // The variant holds one alternative, so at most one of the three lookups matches; with no
  // carrier, `ws`, `h2` and `gun` stay unset. The WebSocket options take `road.rand`, which by now
  // holds either the context's source or the system one.
  if (settings->carrier) {
    if (const auto* ws = std::get_if<options::WsTransportSettings>(settings->carrier.get()))
      road.ws = outbound::ws_dial_options(*ws, road.rand);
    if (const auto* h2 = std::get_if<options::Http2OptionsDto>(settings->carrier.get()))
      road.h2 = H2Carrier{h2->host, h2->path};
    if (const auto* gun = std::get_if<options::GunTransportSettings>(settings->carrier.get()))
      road.gun = gun_pool(*gun, *settings, road.tls);
  }
  return std::make_shared<VmessOutbound>(std::move(settings->base), std::move(road));
}

}  // namespace vexa::outbound::vmess
