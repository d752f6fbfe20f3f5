/*
 * Turns the text of a configuration into a RawConfig. unmarshal_raw_config loads the YAML tree,
 * applies merge keys and hands the merged root to read_raw_config_root, which decodes it through
 * the key table in Decode<RawConfig>::read; sections such as `dns` and `tun` are decoded from
 * there by their own types. A step that fails ends the read with its error, so the later steps can
 * rely on a complete tree. deprecation_warnings works on a finished record and does not look at
 * the document again. The tables are built on the first decode and shared by later ones.
 */
#include "config/raw_config.hpp"

#include "config/yaml_document.hpp"

namespace vexa::config {
namespace {

// The parser reports an unknown word as the Invalid enumerator, while keyword_of works with an
// optional. Mapping Invalid to no value lets the field fail with "invalid find process mode"
// instead of storing Invalid in the record.
std::optional<constant::FindProcessMode> parse_find_process(std::string_view text) {
  const auto mode = constant::parse_find_process_mode(keyword_lower(text));
  if (mode == constant::FindProcessMode::Invalid) return std::nullopt;
  return mode;
}

}  // namespace

// A new top-level key needs both a member in RawConfig and a row here; without the row the member
// stays at its initializer whatever the document says.
Decoded<RawConfig> Decode<RawConfig>::read(const Node& node, const DecodeContext& ctx) {
  // Both readers come before the table because its initializer uses them. As function-local
  // statics they are built once, on the first call, and the language makes that initialization
  // safe when several threads arrive together.
  static const auto raw_mappings = list_of(read_raw_mapping);
  static const auto named_raw_mappings = map_of(read_raw_mapping);
  // The text is the key in the document and the pointer is where its value goes, so renaming a
  // member leaves the file format alone while changing the text does not. A third argument
  // replaces the reader chosen by the member's type: it keeps proxies, groups, providers,
  // listeners and hosts as trees, and limits `find-process-mode` to known words. `mode` has no
  // such reader, so its text is stored without a check against known modes.
  static const Fields<RawConfig> fields = Fields<RawConfig>("RawConfig")
                                              .field("proxies", &RawConfig::proxies, raw_mappings)
                                              .field("proxy-groups", &RawConfig::proxy_groups, raw_mappings)
                                              .field("mode", &RawConfig::mode)
                                              .field("port", &RawConfig::port)
                                              .field("socks-port", &RawConfig::socks_port)
                                              .field("redir-port", &RawConfig::redir_port)
                                              .field("tproxy-port", &RawConfig::tproxy_port)
                                              .field("mixed-port", &RawConfig::mixed_port)
                                              .field("allow-lan", &RawConfig::allow_lan)
                                              .field("bind-address", &RawConfig::bind_address)
                                              .field("ipv6", &RawConfig::ipv6)
                                              .field("use-system-hosts", &RawConfig::use_system_hosts)
                                              .field("find-process-mode", &RawConfig::find_process_mode,
                                                     keyword_of(&parse_find_process, "invalid find process mode"))
                                              .field("proxy-providers", &RawConfig::proxy_providers, named_raw_mappings)
                                              .field("rule-providers", &RawConfig::rule_providers, named_raw_mappings)
                                              .field("unified-delay", &RawConfig::unified_delay)
                                              .field("global-client-fingerprint", &RawConfig::global_client_fingerprint)
                                              .field("geodata-mode", &RawConfig::geodata_mode)
                                              .field("geodata-loader", &RawConfig::geodata_loader)
                                              .field("geosite-matcher", &RawConfig::geosite_matcher)
                                              .field("geox-url", &RawConfig::geox_url)
                                              .field("geo-auto-update", &RawConfig::geo_auto_update)
                                              .field("geo-update-interval", &RawConfig::geo_update_interval)
                                              .field("rules", &RawConfig::rules)
                                              .field("sub-rules", &RawConfig::sub_rules)
                                              .field("sniffer", &RawConfig::sniffer)
                                              .field("dns", &RawConfig::dns)
                                              .field("listeners", &RawConfig::listeners, raw_mappings)
                                              .field("tunnels", &RawConfig::tunnels)
                                              .field("tun", &RawConfig::tun)
                                              .field("profile", &RawConfig::profile)
                                              .field("hosts", &RawConfig::hosts, read_raw_mapping)
                                              .field("authentication", &RawConfig::authentication)
                                              .field("skip-auth-prefixes", &RawConfig::skip_auth_prefixes)
                                              .field("lan-allowed-ips", &RawConfig::lan_allowed_ips)
                                              .field("lan-disallowed-ips", &RawConfig::lan_disallowed_ips)
                                              .field("external-controller", &RawConfig::external_controller)
                                              .field("secret", &RawConfig::secret)
                                              .field("external-controller-cors", &RawConfig::external_controller_cors)
                                              .field("external-controller-tls", &RawConfig::external_controller_tls)
                                              .field("external-controller-unix", &RawConfig::external_controller_unix)
                                              .field("external-controller-pipe", &RawConfig::external_controller_pipe)
                                              .field("external-doh-server", &RawConfig::external_doh_server)
                                              .field("external-ui", &RawConfig::external_ui)
                                              .field("tls", &RawConfig::tls);
  return fields.read(node, ctx);
}

Decoded<RawConfig> read_raw_config_root(const Node& root) {
  // A null document reads as the text "{}": every key at its default.
  if (root.is_null()) return decode<RawConfig>(Node::mapping({}));
  // The root goes on unchanged, so a list or a scalar is refused by the decoder and needs no check
  // here.
  return decode<RawConfig>(root);
}

std::expected<RawConfig, ConfigError> unmarshal_raw_config(std::string_view text) {
  // Declared outside the block so that the merged tree outlives the one it was made from. It is
  // filled on the one path that leaves the block normally, which makes the dereference at the end
  // valid.
  std::optional<Node> merged;
  {
    auto tree = load_yaml(text);
    if (!tree) return std::unexpected(std::move(tree.error()));
    // Merging comes before decoding because the key table looks at plain keys: a `port` that
    // arrives through a merge key must already sit in its mapping to be found.
    auto m = apply_merge_keys(*tree);
    if (!m) return std::unexpected(std::move(m.error()));
    merged = std::move(*m);
  }  // the tree as read is gone: only the merged one holds its nodes now
  // The merged tree holds the values the written-back text would read back
  // as (scalars are typed when read, and the writer keeps every value), but
  // the positions of the user's file: typed errors point at the value as
  // written, also when it came through a merge key or an alias.
  return read_raw_config_root(*merged);
}

// Gives an empty list when nothing deprecated is set.
std::vector<std::string> deprecation_warnings(const RawConfig& config) {
  std::vector<std::string> lines;
  // The member's default is the empty text, so a key written with an empty value looks the same as
  // an absent one and gives no warning.
  if (!config.global_client_fingerprint.empty()) {
    lines.emplace_back(
        "The `global-client-fingerprint` configuration is deprecated, please set `client-fingerprint` directly on "
        "the proxy instead");
  }
  return lines;
}

}  // namespace vexa::config
