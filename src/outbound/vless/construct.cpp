/*
 * Turns one parsed VLESS entry into an outbound in two stages. prepare_vless checks the options
 * and resolves them into VlessSettings; build_vless then makes the TLS clients, the carrier and
 * its pools from those and hands them to VlessOutbound. The transport variant in the settings
 * links the stages: it selects the carrier, and left at its initial value it means plain TCP.
 * Later steps read what earlier ones resolved, and some move from their source, so the order of
 * steps matters. A step that fails ends the build and its error is passed up.
 */
#include "outbound/vless/construct.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "log/log.hpp"
#include "outbound/entry_tls.hpp"
#include "outbound/options/ech.hpp"
#include "outbound/options/facility_step.hpp"
#include "outbound/options/reality.hpp"
#include "outbound/options/stream_network.hpp"
#include "outbound/options/tls_blocks.hpp"
#include "outbound/configured_base.hpp"
#include "outbound/options/server_tls.hpp"
#include "outbound/vless/vless.hpp"
#include "proto/userid/userid.hpp"
#include "tls/stream/client_connect.hpp"

namespace vexa::outbound::vless {

namespace {

using options::StreamNetwork;

using base::message;

// Sixteen characters; vision_of takes its length as the length of the prefix to compare.
constexpr std::string_view kVision = "xtls-rprx-vision";

base::Result<StreamNetwork> network_of(std::string_view network) {
  const auto found = options::find_stream_network(network);
  if (!found) {
    return base::fail(
        message("vless: network=" + std::string(network) + " not supported (only ''/'tcp'/'ws'/'grpc'/'h2'/'xhttp')"));
  }
  return *found;
}

// The download connection of an XHTTP carrier runs REALITY of its own when
// its block names a key and it speaks TLS (its own switch, else the main
// one's).
bool download_uses_reality(const VlessOption& o) {
  if (o.network != "xhttp" || !o.xhttp_opts || !o.xhttp_opts->download_settings) return false;
  const options::XhttpDownloadSettingsDto& d = *o.xhttp_opts->download_settings;
  return d.reality_opts && !d.reality_opts->public_key.empty() && d.tls.value_or(o.tls);
}

// A client fingerprint picks the ClientHello of a REALITY handshake, so the
// global one reaches only entries where one side runs REALITY.
bool client_fingerprint_applies(const VlessOption& o) {
  return (o.reality_opts && !o.reality_opts->public_key.empty()) || download_uses_reality(o);
}

// The packetaddr encoding when asked for by name, then by its switch (which
// gives way to xudp), else xudp.
struct PacketEncoding {
  bool xudp = false;
  bool packet_addr = false;
};
// Exactly one of the two flags comes out true on each path. With packet_addr and xudp both set and
// no encoding named, the second line gives xudp=true, packet_addr=false; with packet_addr alone it
// gives the reverse.
PacketEncoding packet_encoding_of(const VlessOption& o) {
  if (o.packet_encoding == "packetaddr" || o.packet_encoding == "packet") return {.xudp = false, .packet_addr = true};
  if (o.packet_addr) return {.xudp = o.xudp, .packet_addr = !o.xudp};
  return {.xudp = true, .packet_addr = false};
}

// Vision when the flow names it; texts shorter than its name mean nothing,
// and what follows the name is not read.
base::Result<bool> vision_of(const VlessOption& o, StreamNetwork network) {
  // A short flow such as "vision" is therefore no error, it just leaves Vision off.
  // "xtls-rprx-vision-udp443" is cut to its first 16 characters and matches, while
  // "xtls-rprx-direct", also 16 long, is refused as unsupported.
  if (o.flow.size() < kVision.size()) return false;
  const std::string_view head = std::string_view(o.flow).substr(0, kVision.size());
  // The cut counts bytes and may fall inside a multi-byte character, so the text is made valid
  // UTF-8 before it goes into the message.
  if (head != kVision) return base::fail(message("unsupported xtls flow type: " + base::utf8_lossy(head)));
  if (!o.tls) {
    return base::fail(
        message("vless: flow=xtls-rprx-vision requires tls=true (Vision needs a raw TLS/REALITY carrier; "
                "[L-VLESS-VISION-TCP-TLS-ONLY])"));
  }
  if (network != StreamNetwork::Tcp) {
    return base::fail(message("vless: flow=xtls-rprx-vision incompatible with network=" + o.network +
                              " (Vision needs raw tls over tcp; [L-VLESS-VISION-TCP-TLS-ONLY])"));
  }
  return true;
}

// The encryption layer rides on plain TCP alone, with or without TLS.
base::Result<void> check_encryption_carrier(const VlessOption& o, bool vision, bool reality, StreamNetwork network) {
  // Names the one obstacle to report, in order of precedence: a ws entry with REALITY is reported
  // as "reality", not as "ws". A name that stays empty means plain TCP without Vision or REALITY,
  // the one case that passes.
  std::string carrier;
  if (vision) carrier = "vision(XTLS)";
  else if (reality) carrier = "reality";
  else if (network != StreamNetwork::Tcp) carrier = o.network;
  if (carrier.empty()) return {};
  return base::fail(message("vless: encryption(mlkem768x25519plus) + network=" + carrier +
                            " 组合未实现 [L-VLESS-ENC-TRANSPORT]（本片仅 plain-TCP + TLS）"));
}

// An absent block gives an empty optional and draws nothing from `rand`, so callers can tell "no
// limits set" from limits that were resolved. A block that does not resolve is an error, not an
// absent one.
base::Result<std::optional<options::XhttpReuseLimits>> reuse_limits_of(
    const std::optional<options::XhttpReuseSettingsDto>& block, rt::RuntimeRand& rand) {
  if (!block) return std::nullopt;
  auto limits = options::resolve_xhttp_reuse_limits(*block, rand);
  if (!limits) return base::fail(std::move(limits.error()));
  return *limits;
}

}  // namespace

// Resolves the whole entry without building a TLS client or a carrier. `o` is taken by value and
// used up piece by piece: a field may be read only until the step that moves it, which for the
// name, the basic options and the uuid is the very end.
base::Result<VlessSettings> prepare_vless(VlessOption o, const options::BuildContext& ctx,
                                          const options::WarningSink& warn) {
  // Done before any other step because the fingerprint check, the TLS settings and the download
  // side all read this field. A fingerprint written in the entry wins over the global one.
  if (client_fingerprint_applies(o) && o.client_fingerprint.empty())
    o.client_fingerprint = std::string(ctx.global_client_fingerprint);

  auto network = network_of(o.network);
  if (!network) return base::fail(std::move(network.error()));

  VlessSettings out;
  // Only ws and h2 can be settled from their own blocks alone. Their blocks are moved out of `o`
  // here, so later steps must read them through out.transport. Plain TCP needs nothing and leaves
  // the variant as it is.
  switch (*network) {
    case StreamNetwork::Ws:
      out.transport = VlessWsSettings{.ws = options::ws_transport(std::move(o.ws_opts), o.server)};
      break;
    case StreamNetwork::H2: {
      auto h2 = options::check_h2_opts("vless", std::move(o.h2_opts));
      if (!h2) return base::fail(std::move(h2.error()));
      out.transport = std::move(*h2);
      break;
    }
    case StreamNetwork::Grpc:   // the pool waits for the TLS client
    case StreamNetwork::Xhttp:  // its mode waits for REALITY
    case StreamNetwork::Tcp: break;
  }

  // This and `ech` below live in the function's own scope because the download side is later given
  // pointers to both; they must not be moved from before that step is over.
  std::optional<options::RealityOptions> reality;
  if (o.reality_opts) {
    auto resolved = options::resolve_reality_options(*o.reality_opts);
    if (!resolved) return base::fail(std::move(resolved.error()));
    reality = std::move(*resolved);
  }
  const bool reality_configured = reality.has_value();

  // The block's empty value stands in when none is written.
  const options::XhttpOptionsDto xhttp_block = o.xhttp_opts.value_or(options::XhttpOptionsDto{});
  std::optional<VlessXhttpSettings> xhttp;  // the carrier's, filled step by step
  if (*network == StreamNetwork::Xhttp) {
    // The mode depends on whether REALITY is configured and whether there is a separate download
    // side, so this cannot run before the REALITY block is resolved.
    auto mode = resolve_xhttp_mode(xhttp_block.mode, reality_configured, xhttp_block.download_settings.has_value());
    if (!mode) return base::fail(std::move(mode.error()));
    xhttp = VlessXhttpSettings{.main = xhttp_settings(xhttp_block, *mode, o.servername, o.server),
                               .download = std::nullopt};
  }

  const PacketEncoding encoding = packet_encoding_of(o);

  std::optional<base::Bytes> ech;
  if (o.ech_opts) {
    auto resolved = options::resolve_ech_config(*o.ech_opts);
    if (!resolved) return base::fail(std::move(resolved.error()));
    ech = std::move(*resolved);
  }

  // REALITY on either connection counts, since the download side may run it while the main one
  // does not. The value checked here already includes the global fallback.
  if (auto checked = options::check_client_fingerprint(options::TlsOwner::Vless, o.client_fingerprint,
                                                       reality_configured || download_uses_reality(o));
      !checked)
    return base::fail(std::move(checked.error()));

  auto vision = vision_of(o, *network);
  if (!vision) return base::fail(std::move(vision.error()));

  // The Host header a WebSocket carrier sends names the TLS server too.
  std::optional<std::string_view> ws_host;
  // A view, so the WebSocket settings it is taken from must stay in place, neither moved nor
  // replaced, until the TLS settings have been assembled. For other carriers it stays empty.
  if (const auto* ws = std::get_if<VlessWsSettings>(&out.transport)) ws_host = options::ws_host_header(ws->ws.options);

  // With tls off, out.tls stays empty, and that emptiness is what the later steps and build_vless
  // test instead of the switch.
  if (o.tls) {
    options::OutboundTlsInput in =
        options::tls_input_of(o, o.servername, *network, {.reality = reality, .ech_config = ech});
    in.ws_host = ws_host;
    auto tls = options::assemble_outbound_tls(options::TlsOwner::Vless, std::move(in), ctx, warn);
    if (!tls) return base::fail(std::move(tls.error()));
    out.tls = std::move(*tls);
  }

  // Needs the main side's finished XHTTP settings as well as the entry's own fields, so it has to
  // come after the mode is resolved and before the fields of `o` are moved out at the end.
  if (xhttp && xhttp_block.download_settings) {
    const MainConnection main{.name = o.name,
                              .server = o.server,
                              .port = o.port,
                              .servername = o.servername,
                              .tls = o.tls,
                              .skip_cert_verify = o.skip_cert_verify,
                              .certificate = o.certificate,
                              .private_key = o.private_key,
                              .fingerprint = o.fingerprint,
                              .client_fingerprint = o.client_fingerprint,
                              .reality = &reality,
                              .ech_config = &ech};
    auto download =
        resolve_xhttp_download(*xhttp_block.download_settings, main, xhttp->main, xhttp_block.host, ctx, warn);
    if (!download) return base::fail(std::move(download.error()));
    xhttp->download = std::move(*download);
  }

  out.addr = base::join_host_port(o.server, std::to_string(o.port));
  if (auto* ws = std::get_if<VlessWsSettings>(&out.transport)) {
    // True only without TLS and without a Host header that has a value. Names are compared without
    // case and an empty value counts as absent, so a lone "HOST" with empty text still gives true,
    // as does an empty header list.
    ws->host_from_server = !o.tls && std::ranges::none_of(ws->ws.options.headers, [](const auto& header) {
      return base::ascii_iequals(header.first, "host") && !header.second.empty();
    });
  } else if (*network == StreamNetwork::Grpc) {
    // This waits until here for two results: the server name from the assembled TLS settings and
    // the joined address. With no servername the host falls back to that address, port included.
    options::GunDial dial{.addr = out.addr,
                          .tls = o.tls,
                          .server_name = out.tls ? out.tls->server_name : std::string(),
                          .host = o.servername.empty() ? out.addr : o.servername,
                          .reality = reality_configured};
    auto gun = options::build_gun_transport(o.grpc_opts, std::move(dial), ctx);
    if (!gun) return base::fail(std::move(gun.error()));
    out.transport = std::move(*gun);
  } else if (xhttp) {
    // The limits are drawn once, here, and kept for the outbound's life.
    const rt::RuntimeRandPtr rand = ctx.deps.rand ? ctx.deps.rand : std::make_shared<rt::SystemRand>();
    auto main_reuse = reuse_limits_of(xhttp->main.reuse_settings, *rand);
    if (!main_reuse) return base::fail(std::move(main_reuse.error()));
    xhttp->main.reuse = *main_reuse;
    if (xhttp->download) {
      auto download_reuse = reuse_limits_of(xhttp->download->reuse_settings, *rand);
      if (!download_reuse) return base::fail(std::move(download_reuse.error()));
      xhttp->download->reuse = *download_reuse;
    }
    // The settings become shared and const at this point, so the reuse limits and the download
    // side must be filled in before it.
    out.transport = std::make_shared<const VlessXhttpSettings>(std::move(*xhttp));
  }

  // An empty text and "none" both mean no encryption layer. out.encryption is set in this branch
  // alone, and build_vless takes its presence as the sign that no outbound can be made from the
  // entry.
  if (!o.encryption.empty() && o.encryption != "none") {
    if (auto checked = check_encryption_carrier(o, *vision, reality_configured, *network); !checked)
      return base::fail(std::move(checked.error()));
    if (auto stub = options::unbuilt_facility(ctx, options::Facility::VlessEncryption))
      return base::fail(std::move(*stub));
    out.encryption = std::move(o.encryption);
  }

  // Moved last because the steps above still read from `o`; a new step that needs one of these
  // fields belongs before this block.
  out.name = std::move(o.name);
  out.uuid = std::move(o.uuid);
  out.vision = *vision;
  out.udp = o.udp;
  out.xudp = encoding.xudp;
  out.packet_addr = encoding.packet_addr;
  out.basic = std::move(o.basic);
  out.dialer = ctx.dialer;
  out.runtime = ctx.deps.runtime;
  out.rand = ctx.deps.rand;
  return out;
}

namespace {

// A non-empty `alpn` is applied on top of the client built from the settings; an empty one leaves
// that client as built. gRPC passes "h2" whatever the entry lists, the other callers pass the list
// from the settings.
base::Result<options::ServerTls> server_tls_of(const options::OutboundTlsSettings& settings,
                                               std::vector<std::string> alpn, const options::BuildContext& ctx) {
  auto built = options::build_server_tls(settings, ctx);
  if (!built) return base::fail(std::move(built.error()));
  if (alpn.empty()) return built;
  return options::offering_alpn(std::move(*built), alpn);
}

// Copies the settings field by field into the carrier's own options, keeping the headers in their
// order. The host_from_server decision made by prepare_vless ends up as random_host.
Carrier ws_carrier(const VlessWsSettings& ws, const rt::RuntimeRandPtr& rand) {
  WsCarrier out{.options = {}, .random_host = ws.host_from_server};
  out.options.host = ws.ws.host;
  out.options.path = ws.ws.options.path;
  out.options.max_early_data = ws.ws.options.max_early_data;
  out.options.early_data_header_name = ws.ws.options.early_data_header_name;
  for (const auto& [name, value] : ws.ws.options.headers) out.options.headers.emplace_back(name, value);
  out.options.v2ray_http_upgrade = ws.ws.options.v2ray_http_upgrade;
  out.options.v2ray_http_upgrade_fast_open = ws.ws.options.v2ray_http_upgrade_fast_open;
  out.options.rand = rand;
  return out;
}

// The address comes from the connector's own dial block and not from `s`: by the time build_vless
// calls this, s.addr has been moved into the adapter base.
base::Result<Carrier> gun_carrier(const options::GunTransportSettings& gun, const VlessSettings& s,
                                  const options::BuildContext& ctx) {
  h2::gun::DialSettings dial{.dialer = s.dialer,
                             .server = gun.connector.dial.addr,
                             .tls = nullptr,
                             .server_name = gun.connector.dial.server_name,
                             .skip_cert_verify = s.tls && s.tls->skip_cert_verify,
                             .skip_alpn_check = gun.connector.dial.reality,
                             .host = gun.connector.dial.host,
                             .service_name = gun.connector.service_name,
                             .user_agent = gun.connector.user_agent,
                             .ping_interval = gun.connector.ping_interval,
                             .clock = s.runtime};
  // Without TLS settings dial.tls stays null and skip_cert_verify above is false. With them, the
  // connector made here is the outbound's only TLS client for gRPC, since build_vless makes none
  // for this transport.
  if (s.tls) {
    auto tls = server_tls_of(*s.tls, {"h2"}, ctx);
    if (!tls) return base::fail(std::move(tls.error()));
    dial.tls = std::make_shared<EntryTlsConnector>(std::move(*tls));
  }
  const h2::gun::Limits limits{.max_connections = gun.limits.max_connections,
                               .min_streams = gun.limits.min_streams,
                               .max_streams = gun.limits.max_streams};
  return GunCarrier{.pool = std::make_shared<h2::gun::Pool>(std::move(dial), limits)};
}

std::vector<h2::Field> header_fields(const HeaderPairs& headers) { return {headers.begin(), headers.end()}; }

// Both sides' request shaping, each side's way to its server through the
// outbound's dialer, and the pools when the entry sets reuse limits (the
// download side's own, else the main side's).
base::Result<Carrier> xhttp_carrier(const VlessXhttpSettings& x, const AdapterBase& base,
                                    const std::optional<options::ServerTls>& main_tls,
                                    const options::BuildContext& ctx) {
  const XhttpSettings& m = x.main;
  XhttpCarrier out{.upload = {.mode = std::string(xhttp_mode_text(m.mode)),
                              .host = m.host,
                              .path = m.path,
                              .headers = header_fields(m.headers),
                              .x_padding_bytes = m.x_padding_bytes,
                              .no_grpc_header = m.no_grpc_header,
                              .sc_max_each_post_bytes = m.sc_max_each_post_bytes},
                   .main = tcp_tls_connect(base.dialer, base.addr, main_tls),
                   .download = std::nullopt,
                   .upload_pool = nullptr,
                   .download_pool = nullptr};
  // The download side gets a client of its own from its own TLS settings. If it has none, `tls`
  // stays empty; the main side's client is not put in its place.
  if (const auto& d = x.download) {
    std::optional<options::ServerTls> tls;
    if (d->tls) {
      auto built = server_tls_of(*d->tls, d->tls->alpn, ctx);
      if (!built) return base::fail(std::move(built.error()));
      tls = std::move(*built);
    }
    // The mode is copied from the upload side, so both halves run in the same one; host, path,
    // headers and padding are the download side's own.
    out.download = h2::xhttp::DownloadSide{.side = {.mode = out.upload.mode,
                                                    .host = d->host,
                                                    .path = d->path,
                                                    .headers = header_fields(d->headers),
                                                    .x_padding_bytes = d->x_padding_bytes,
                                                    .no_grpc_header = d->no_grpc_header,
                                                    .sc_max_each_post_bytes = d->sc_max_each_post_bytes},
                                           .connect = tcp_tls_connect(base.dialer, d->addr, std::move(tls))};
  }
  // The main side's block decides whether there are pools: without it both stay null. The steps
  // below also need out.main and out.download complete, since the pools dial through them.
  if (!m.reuse_settings) return out;
  const rt::RuntimeRandPtr rand = std::make_shared<rt::SystemRand>();
  const h2::xhttp::Clock clock = [] { return std::chrono::steady_clock::now(); };
  auto up = h2::xhttp::ReuseManager::create(*m.reuse_settings, h2::xhttp::pooled_dial(out.main), rand, clock);
  if (!up) return base::fail(std::move(up.error()));
  out.upload_pool = std::move(*up);
  if (out.download) {
    // A download side with its own reuse block is pooled by that block, one without it by the main
    // side's. Each side still gets its own pool, as each dials its own server.
    auto down = h2::xhttp::ReuseManager::create(x.download->reuse_settings.value_or(*m.reuse_settings),
                                                h2::xhttp::pooled_dial(out.download->connect), rand, clock);
    if (!down) return base::fail(std::move(down.error()));
    out.download_pool = std::move(*down);
  }
  return out;
}

}  // namespace

// Runs prepare_vless with warnings sent to the log, then either hands the settings on as they are
// or assembles the parts of a VlessOutbound. The option is used up by the call, whether it
// succeeds or not.
base::Result<OutboundAdapterPtr> build_vless(VlessOption option, const options::BuildContext& ctx) {
  auto settings = prepare_vless(std::move(option), ctx,
                                [](std::string line) { log::emit_log(log::LogLevel::Warning, std::move(line)); });
  if (!settings) return base::fail(std::move(settings.error()));
  // The encryption layer is refused at load until it exists. The
  // settings-keeping hook takes the settings of every entry instead of an
  // outbound.
  const bool keeping = ctx.keep_unbuilt != nullptr && *ctx.keep_unbuilt;
  // Has to come before anything is moved out of the settings, because finish_unbuilt is given them
  // whole. `keeping` needs both a hook pointer that is set and a true value behind it.
  if (keeping || settings->encryption) return ctx.finish_unbuilt(std::move(*settings));
  VlessSettings& s = *settings;
  // Addons are sent only for Vision and are empty otherwise. For the UDP form xudp is tested
  // first: an entry asking for "packetaddr" arrives with xudp=false, packet_addr=true and so gets
  // PacketAddr.
  VlessParts parts{.id = proto::userid::uuid_map(s.uuid),
                   .addons = s.vision ? proto::userid::encode_vision_addons() : base::Bytes{},
                   .tls = std::nullopt,
                   .carrier = {},
                   .udp_form = s.xudp          ? UdpForm::Xudp
                               : s.packet_addr ? UdpForm::PacketAddr
                                               : UdpForm::Plain,
                   .rand = s.rand ? s.rand : std::make_shared<rt::SystemRand>(),
                   .vision = s.vision};
  // gRPC is left out because its pool dials with the connector made in gun_carrier; parts.tls
  // stays empty for it.
  if (s.tls && !std::holds_alternative<options::GunTransportSettings>(s.transport)) {
    auto tls = server_tls_of(*s.tls, s.tls->alpn, ctx);
    if (!tls) return base::fail(std::move(tls.error()));
    parts.tls = std::move(*tls);
  }
  // Built before the carrier because xhttp_carrier takes the dialer and the address from it. From
  // here on s.name and s.addr are moved from and must not be read.
  AdapterBase base = configured_base(AdapterType::Vless, s.basic, ctx, std::move(s.name), std::move(s.addr), s.udp);
  // At most one branch matches, as the variant holds one alternative. When none does, the entry is
  // plain TCP and parts.carrier keeps its default.
  if (const auto* ws = std::get_if<VlessWsSettings>(&s.transport)) {
    parts.carrier = ws_carrier(*ws, parts.rand);
  } else if (const auto* h2 = std::get_if<options::Http2OptionsDto>(&s.transport)) {
    parts.carrier = H2Carrier{.hosts = h2->host, .path = h2->path};
  } else if (const auto* gun = std::get_if<options::GunTransportSettings>(&s.transport)) {
    auto carrier = gun_carrier(*gun, s, ctx);
    if (!carrier) return base::fail(std::move(carrier.error()));
    parts.carrier = std::move(*carrier);
  } else if (const auto* xhttp = std::get_if<std::shared_ptr<const VlessXhttpSettings>>(&s.transport)) {
    // The main TLS client is handed to the carrier's connect step and also stays in `parts`, so
    // parts.tls must be filled before this call.
    auto carrier = xhttp_carrier(**xhttp, base, parts.tls, ctx);
    if (!carrier) return base::fail(std::move(carrier.error()));
    parts.carrier = std::move(*carrier);
  }
  return std::make_shared<VlessOutbound>(std::move(base), std::move(parts));
}

}  // namespace vexa::outbound::vless
