// The configuration document as read from YAML: one field per top-level key.
//
// unmarshal_raw_config is the whole read of a configuration text, used at
// start-up and for each replacement of the running configuration: a pure
// function of the text (no files, sockets or process-wide state). One failing
// value refuses the whole document; no partial record is ever returned.
//
// Raw mappings (proxies, groups, providers, listeners, hosts) are kept as
// trees with merge keys applied and aliases expanded, for the later stages
// that read them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/decode.hpp"
#include "config/error.hpp"
#include "config/geox_url.hpp"
#include "config/node.hpp"
#include "config/raw_dns.hpp"
#include "config/raw_profile.hpp"
#include "config/raw_sniffer.hpp"
#include "config/raw_tun.hpp"
#include "config/tunnel_entry.hpp"
#include "constant/metadata.hpp"

namespace vexa::config {

struct RawConfig {
  std::vector<Node> proxies;       // raw mappings, document order
  std::vector<Node> proxy_groups;  // raw mappings, document order
  std::optional<std::string> mode;
  std::int64_t port = 0;
  std::int64_t socks_port = 0;
  std::int64_t redir_port = 0;   // not served on this platform
  std::int64_t tproxy_port = 0;  // not served on this platform
  std::int64_t mixed_port = 0;
  bool allow_lan = false;
  std::string bind_address = "*";
  bool ipv6 = true;
  bool use_system_hosts = true;
  constant::FindProcessMode find_process_mode = constant::FindProcessMode::Strict;
  NamedMap<Node> proxy_providers;  // raw mappings by provider name
  NamedMap<Node> rule_providers;   // raw mappings by provider name
  bool unified_delay = false;
  std::string global_client_fingerprint;  // deprecated when set
  bool geodata_mode = false;
  std::string geodata_loader;
  std::string geosite_matcher;
  GeoXUrl geox_url;
  bool geo_auto_update = false;
  std::int64_t geo_update_interval = 24;
  TextLines rules;
  NamedMap<std::vector<std::string>> sub_rules;
  RawSniffer sniffer;
  RawDNS dns;
  std::vector<Node> listeners;  // raw mappings, document order
  std::vector<TunnelEntry> tunnels;
  RawTun tun;
  RawProfile profile;
  Node hosts = Node::mapping({});  // raw mapping, document order
  std::vector<std::string> authentication;
  std::vector<std::string> skip_auth_prefixes;
  std::optional<std::vector<std::string>> lan_allowed_ips;  // absent differs from empty
  std::vector<std::string> lan_disallowed_ips;
  std::string external_controller;
  std::string secret;
  std::optional<RawCors> external_controller_cors;
  std::string external_controller_tls;   // read, not served
  std::string external_controller_unix;  // read, not served
  std::string external_controller_pipe;  // read, not served
  std::string external_doh_server;       // read, not served
  std::string external_ui;               // read, not served
  RawTls tls;
};

template <>
struct Decode<RawConfig> {
  static Decoded<RawConfig> read(const Node& node, const DecodeContext& ctx);
};

// Reads the configuration text: one YAML document, merge keys applied,
// written back out and read as RawConfig. An empty document (nothing, only
// comments, or null) gives every default.
std::expected<RawConfig, ConfigError> unmarshal_raw_config(std::string_view text);

// Reads the root node of the written-back document: a mapping as RawConfig,
// null as every default, anything else "invalid type: ..., expected struct
// RawConfig".
Decoded<RawConfig> read_raw_config_root(const Node& root);

// The warning lines that the document's deprecated keys call for, in the
// order the apply step logs them (level warning).
std::vector<std::string> deprecation_warnings(const RawConfig& config);

}  // namespace vexa::config
