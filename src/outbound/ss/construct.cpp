/*
 * Turns a Shadowsocks entry into an outbound in two stages. prepare_ss checks the entry and moves
 * its values into SsSettings, with the plugin options resolved through a table keyed by plugin
 * name. build_ss then asks unbuilt_layers which facilities those settings need but lack, stops at
 * the first one refused, and otherwise derives the keys and assembles the outbound with its
 * disguise, WebSocket road and KCP parts. The plugin steps move strings out of the option they are
 * given, so each runs at most once per entry.
 */
#include "outbound/ss/construct.hpp"

#include <array>
#include <string_view>

#include "base/text.hpp"
#include "outbound/configured_base.hpp"
#include "outbound/options/ech.hpp"
#include "outbound/options/facility_step.hpp"
#include "outbound/ss/ss.hpp"
#include "outbound/ss/ws_plugin.hpp"

namespace vexa::outbound::ss {

namespace {

namespace sscipher = proto::shadowsocks;
using options::BuildContext;
using options::Facility;

using base::message;

// Checks the certificate first, so when both fields would be refused the error is about the
// certificate.
base::Result<void> refuse_downloaded_files(const PluginOpts& opts, const BuildContext& ctx) {
  if (auto refused = ctx.refuse_downloaded_path("certificate", opts.certificate, options::KeyMaterial::Pem); !refused)
    return refused;
  return ctx.refuse_downloaded_path("private-key", opts.private_key, options::KeyMaterial::Pem);
}

base::Result<SsPlugin> obfs_plugin(ShadowSocksOption& option, const BuildContext&) {
  PluginOpts& opts = option.plugin_opts;
  const auto mode = sscipher::obfs_mode_from_name(opts.mode);
  if (!mode) return base::fail(message("ss obfs mode error: " + opts.mode));
  // The default stands in only for a missing host; one given as an empty string is kept as it is.
  return ObfsPlugin{*mode, opts.host ? std::move(*opts.host) : std::string(sscipher::kDefaultObfsHost)};
}

// Shared by the two WebSocket plugins, which differ only in the kind recorded and the upgrade
// flags copied at the end.
base::Result<WsPlugin> ws_plugin(WsPluginKind kind, ShadowSocksOption& option, const BuildContext& ctx) {
  PluginOpts& opts = option.plugin_opts;
  if (opts.mode != "websocket") return base::fail(message("ss obfs mode error: " + opts.mode));
  WsPlugin ws{.kind = kind, .tls = opts.tls};
  // Without TLS the block is not looked at, however broken.
  if (opts.tls) {
    const options::EchOptionsDto block{.enable = opts.ech_opts.enable,
                                       .config = std::move(opts.ech_opts.config),
                                       .query_server_name = std::move(opts.ech_opts.query_server_name)};
    auto ech = options::resolve_ech_config(block);
    if (!ech) return base::fail(std::move(ech.error()));
    ws.ech = std::move(*ech);
  }
  // Has to come before the moves below, which empty the two fields it looks at. It runs with or
  // without TLS.
  if (auto refused = refuse_downloaded_files(opts, ctx); !refused) return base::fail(std::move(refused.error()));
  ws.host = opts.host ? std::move(*opts.host) : std::string(sscipher::kDefaultObfsHost);
  ws.path = std::move(opts.path);
  ws.fingerprint = std::move(opts.fingerprint);
  ws.certificate = std::move(opts.certificate);
  ws.private_key = std::move(opts.private_key);
  ws.skip_cert_verify = opts.skip_cert_verify;
  ws.mux = opts.mux;
  ws.headers.reserve(opts.headers.size());
  for (auto& [name, value] : opts.headers) ws.headers.emplace_back(name, std::move(value));
  // For the other kind these two flags keep their defaults, whatever the entry says.
  if (kind == WsPluginKind::V2ray) {
    ws.v2ray_http_upgrade = opts.v2ray_http_upgrade;
    ws.v2ray_http_upgrade_fast_open = opts.v2ray_http_upgrade_fast_open;
  }
  return ws;
}

// Fixes the kind so that the function has the signature the plugin table needs; the WsPlugin
// result converts to the variant.
base::Result<SsPlugin> gost_plugin(ShadowSocksOption& option, const BuildContext& ctx) {
  return ws_plugin(WsPluginKind::Gost, option, ctx);
}
base::Result<SsPlugin> v2ray_plugin(ShadowSocksOption& option, const BuildContext& ctx) {
  return ws_plugin(WsPluginKind::V2ray, option, ctx);
}

constexpr std::uint16_t kMaxShadowTlsVersion = 3;

base::Result<SsPlugin> shadow_tls_plugin(ShadowSocksOption& option, const BuildContext& ctx) {
  PluginOpts& opts = option.plugin_opts;
  // This field sits on the entry itself, not in the plugin's options. Setting it fails the build
  // rather than being ignored.
  if (!option.client_fingerprint.empty()) {
    return base::fail(
        message("ss shadow-tls: client-fingerprint (uTLS) not supported [L-SHADOWTLS-UTLS-FINGERPRINT]: " +
                option.client_fingerprint));
  }
  // Zero selects version 2, so 0 becomes 2, while 1, 2 and 3 pass unchanged and 4 is refused. The
  // bound also keeps the cast to one byte below exact.
  const std::uint16_t version = opts.version == 0 ? 2 : opts.version;
  if (version > kMaxShadowTlsVersion)
    return base::fail(message("ss shadow-tls: unknown protocol version: " + std::to_string(version)));
  if (auto refused = refuse_downloaded_files(opts, ctx); !refused) return base::fail(std::move(refused.error()));
  // A missing host becomes empty, with no default as in the other plugins. The protocol list falls
  // back to its two names only when it is missing; an empty list given in the entry stays empty.
  return ShadowTlsPlugin{
      .password = std::move(opts.password),
      .host = opts.host ? std::move(*opts.host) : std::string(),
      .fingerprint = std::move(opts.fingerprint),
      .certificate = std::move(opts.certificate),
      .private_key = std::move(opts.private_key),
      .alpn = opts.alpn ? std::move(*opts.alpn) : std::vector<std::string>{"h2", "http/1.1"},
      .skip_cert_verify = opts.skip_cert_verify,
      .version = static_cast<std::uint8_t>(version),
  };
}

using PluginStep = base::Result<SsPlugin> (*)(ShadowSocksOption&, const BuildContext&);
struct PluginRow {
  std::string_view name;  // compared exactly
  PluginStep step;
};
// A new plugin needs a row here and a step of the PluginStep signature. An entry whose plugin name
// matches no row fails to build.
constexpr std::array kPlugins = {
    PluginRow{"obfs", &obfs_plugin},
    PluginRow{"gost-plugin", &gost_plugin},
    PluginRow{"v2ray-plugin", &v2ray_plugin},
    PluginRow{"shadow-tls", &shadow_tls_plugin},
};

// A null pointer in a successful result means that the entry names no plugin, so callers test for
// the error first and for null afterwards.
base::Result<std::unique_ptr<const SsPlugin>> resolve_plugin(ShadowSocksOption& option, const BuildContext& ctx) {
  if (option.plugin.empty()) return nullptr;
  for (const auto& row : kPlugins) {
    if (row.name != option.plugin) continue;
    auto plugin = row.step(option, ctx);
    if (!plugin) return base::fail(std::move(plugin.error()));
    return std::make_unique<const SsPlugin>(std::move(*plugin));
  }
  return base::fail(
      message("ss plugin not supported (" + option.plugin + " plugin transport deferred [L-PARSER-SS-PLUGIN])"));
}

}  // namespace

// Lists the facilities in the order build_ss tries them. Client certificate and ECH count only
// with TLS on: a WebSocket plugin without TLS yields an empty list even when it carries a
// certificate. Either half of the certificate pair is enough to list it.
std::vector<Facility> unbuilt_layers(const SsSettings& s) {
  std::vector<Facility> layers;
  if (!s.plugin) return layers;
  if (std::holds_alternative<ShadowTlsPlugin>(*s.plugin)) layers.push_back(Facility::ShadowTls);
  if (const auto* ws = std::get_if<WsPlugin>(s.plugin.get())) {
    if (ws->tls) {
      if (!ws->certificate.empty() || !ws->private_key.empty()) layers.push_back(Facility::ClientCertificate);
      if (ws->ech) layers.push_back(Facility::Ech);
    }
  }
  return layers;
}

// Takes the option by value and empties it. The plugin is resolved before the cipher is looked at,
// so an entry wrong in both reports the plugin.
base::Result<SsSettings> prepare_ss(ShadowSocksOption option, const BuildContext& ctx) {
  auto plugin = resolve_plugin(option, ctx);
  if (!plugin) return base::fail(std::move(plugin.error()));
  std::unique_ptr<const options::KcpSettings> kcp;
  if (option.kcp)
    kcp = std::make_unique<const options::KcpSettings>(options::prepare_kcp(std::move(*option.kcp), option.port));

  const sscipher::AeadKind kind = sscipher::aead_kind_from_method(option.cipher);
  if (kind == sscipher::AeadKind::Unsupported) return base::fail(message("ss: unsupported cipher: " + option.cipher));
  // Joined while option.server still holds its text; the settings below take that string over.
  std::string addr = base::join_host_port(option.server, std::to_string(option.port));
  // The version travels in one byte.
  if (option.udp_over_tcp_version > 0xff) {
    return base::fail(
        message("ss: udp-over-tcp-version=" + std::to_string(option.udp_over_tcp_version) + " out of range"));
  }
  const bool udp = option.udp;
  const bool is_2022 = sscipher::is_2022_method(option.cipher);
  return SsSettings{
      .base =
          configured_base(AdapterType::Shadowsocks, option.basic, ctx, std::move(option.name), std::move(addr), udp),
      .ip_version = option.basic.ip_version,
      .method = sscipher::aead_method_name(option.cipher),
      .kind = kind,
      .key_len = static_cast<std::uint8_t>(sscipher::aead_key_len(kind)),
      .is_2022 = is_2022,
      .password = std::move(option.password),
      .port = option.port,
      .udp_over_tcp = option.udp_over_tcp,
      .udp_over_tcp_version = static_cast<std::uint8_t>(option.udp_over_tcp_version),
      .plugin = std::move(*plugin),
      .kcp = std::move(kcp),
      .server = std::move(option.server),
      .rand = ctx.deps.rand,
      .clock = ctx.deps.clock,
  };
}

// Unbuilt layers are dealt with before any key is derived, so settings handed to finish_unbuilt
// have had their cipher name checked but not their password.
base::Result<OutboundAdapterPtr> build_ss(ShadowSocksOption option, const BuildContext& ctx) {
  auto settings = prepare_ss(std::move(option), ctx);
  if (!settings) return base::fail(std::move(settings.error()));
  const auto layers = unbuilt_layers(*settings);
  for (const Facility layer : layers) {
    if (auto refused = options::unbuilt_facility(ctx, layer)) return base::fail(std::move(*refused));
  }
  // Only a hook that lets missing layers pass gets here with some.
  if (!layers.empty()) return ctx.finish_unbuilt(std::move(*settings));
  // A 2022 key text that decodes to no key still loads: each connection
  // fails as it starts.
  auto keys = sscipher::method_keys(settings->method, settings->password);
  if (!keys) return base::fail(message("ss: unsupported cipher: " + std::string(settings->method)));
  // A context without the process's services (a test's) gets the system's.
  SsCodecSource source{
      .keys = std::move(*keys),
      .rand = settings->rand ? settings->rand : std::make_shared<rt::SystemRand>(),
      .clock = settings->clock ? settings->clock : std::make_shared<const base::SystemWallClock>(),
  };
  std::optional<ObfsPlugin> obfs;
  // Copied, as the settings hold the plugin as const. The plugin is a single variant, so at most
  // one of obfs and ws_road gets set. Shadow-tls sets neither and does not get this far, because
  // unbuilt_layers lists it.
  if (const auto* plugin = settings->plugin ? std::get_if<ObfsPlugin>(settings->plugin.get()) : nullptr) obfs = *plugin;
  std::shared_ptr<const WsPluginRoad> ws_road;
  if (const auto* plugin = settings->plugin ? std::get_if<WsPlugin>(settings->plugin.get()) : nullptr)
    ws_road = std::make_shared<const WsPluginRoad>(prepare_ws_road(*plugin, ctx));
  std::optional<SsKcp> kcp;
  // Independent of the plugin: an entry may have both. It needs the bare server name, which is why
  // the settings keep it beside the joined address.
  if (settings->kcp) kcp = ss_kcp(*settings->kcp, settings->server);
  return std::make_shared<ShadowsocksOutbound>(std::move(settings->base), std::move(source), settings->udp_over_tcp,
                                               settings->udp_over_tcp_version, std::move(obfs), settings->port,
                                               std::move(ws_road), std::move(kcp));
}

}  // namespace vexa::outbound::ss
