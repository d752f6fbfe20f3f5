/*
 * Reads one Shadowsocks entry of the config into its record through three key tables, one per
 * block. The entry's table leads to the plugin block's, which leads to the ECH block's. Each table
 * pairs a key with a member, and a member whose key is absent keeps its default. How the values
 * fit together, such as a plugin name with its options, is not judged at this stage.
 */
#include "outbound/ss/option.hpp"

#include "config/option_record.hpp"
#include "outbound/options/text_list.hpp"

namespace vexa::config {

using outbound::ss::EchOptsDto;
using outbound::ss::PluginOpts;
using outbound::ss::ShadowSocksOption;

namespace {

// A plain null is no list; a tagged null is the empty list written out.
Decoded<std::optional<std::vector<std::string>>> read_alpn(const Node& node, const DecodeContext& ctx) {
  // Tested before the list reader runs, so that "no list given" (nullopt) stays apart from an
  // empty list, which comes out as an optional holding an empty vector.
  if (node.is_null()) return std::nullopt;
  return transform_decoded(outbound::options::read_text_list(node, ctx),
                           [](std::vector<std::string> list) { return std::optional(std::move(list)); });
}

}  // namespace

Decoded<EchOptsDto> Decode<EchOptsDto>::read(const Node& node, const DecodeContext& ctx) {
  static const OptionFields<EchOptsDto> fields = OptionFields<EchOptsDto>("EchOptsDto")
                                                     .strict("enable", &EchOptsDto::enable)
                                                     .field("config", &EchOptsDto::config)
                                                     .field("query-server-name", &EchOptsDto::query_server_name);
  return fields.read(node, ctx);
}

Decoded<PluginOpts> Decode<PluginOpts>::read(const Node& node, const DecodeContext& ctx) {
  // An absent key leaves the default, which matters most for mux: a block holding only mode gives
  // mux true, while an entry with no plugin-opts at all has mux false.
  static const OptionFields<PluginOpts> fields =
      OptionFields<PluginOpts>("PluginOpts")
          .field("mode", &PluginOpts::mode)
          .strict("host", &PluginOpts::host)
          .field("path", &PluginOpts::path)
          .field("headers", &PluginOpts::headers, &outbound::options::read_text_map)
          .strict("tls", &PluginOpts::tls)
          .strict("skip-cert-verify", &PluginOpts::skip_cert_verify)
          .strict("mux", &PluginOpts::mux)
          .strict("v2ray-http-upgrade", &PluginOpts::v2ray_http_upgrade)
          .strict("v2ray-http-upgrade-fast-open", &PluginOpts::v2ray_http_upgrade_fast_open)
          .field("fingerprint", &PluginOpts::fingerprint)
          .field("certificate", &PluginOpts::certificate)
          .field("private-key", &PluginOpts::private_key)
          .field("ech-opts", &PluginOpts::ech_opts)
          .field("password", &PluginOpts::password)
          .field("version", &PluginOpts::version)
          .field("alpn", &PluginOpts::alpn, &read_alpn);
  return fields.read(node, ctx);
}

Decoded<ShadowSocksOption> Decode<ShadowSocksOption>::read(const Node& node, const DecodeContext& ctx) {
  // Each required() marks the field named just before it, so a new field must not be put between a
  // field and its required(). Keys that no field here names go to BasicOption through leftover.
  static const OptionFields<ShadowSocksOption> fields =
      OptionFields<ShadowSocksOption>("ShadowSocksOption")
          .field("name", &ShadowSocksOption::name)
          .required()
          .field("server", &ShadowSocksOption::server)
          .required()
          .field("port", &ShadowSocksOption::port)
          .required()
          .field("password", &ShadowSocksOption::password)
          .required()
          .field("cipher", &ShadowSocksOption::cipher)
          .required()
          .field("udp", &ShadowSocksOption::udp)
          .field("plugin", &ShadowSocksOption::plugin)
          .field("udp-over-tcp", &ShadowSocksOption::udp_over_tcp)
          .field("udp-over-tcp-version", &ShadowSocksOption::udp_over_tcp_version)
          .field("client-fingerprint", &ShadowSocksOption::client_fingerprint)
          .field("plugin-opts", &ShadowSocksOption::plugin_opts)
          .field("kcp", &ShadowSocksOption::kcp)
          .leftover(&ShadowSocksOption::basic, &outbound::options::BasicOption::deserialize);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
