// The record of a `type: ss` (and `ss2022`) entry, with the settings block
// of its stream plugin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/decode.hpp"
#include "outbound/options/basic_option.hpp"
#include "outbound/options/kcp.hpp"
#include "outbound/options/text_map.hpp"

namespace vexa::outbound::ss {

// The ECH settings of a plugin's TLS layer. Unlike the `ech-opts` block of
// the other entries it is never absent, and `enable` takes only a boolean.
struct EchOptsDto {
  bool enable = false;
  std::string config = {};
  std::string query_server_name = {};

  bool operator==(const EchOptsDto&) const = default;
};

// `plugin-opts`: every key any plugin knows, read whichever plugin the
// entry names; the constructor picks what its plugin uses. The switches,
// `host`, `headers` and `alpn` are read strictly: `tls: 1` is refused here.
struct PluginOpts {
  std::string mode = {};
  std::optional<std::string> host = {};
  std::string path = {};
  options::TextMap headers = {};  // sorted by name
  bool tls = false;
  bool skip_cert_verify = false;
  // On unless written off, once the block is written at all.
  bool mux = true;
  bool v2ray_http_upgrade = false;
  bool v2ray_http_upgrade_fast_open = false;
  std::string fingerprint = {};
  std::string certificate = {};
  std::string private_key = {};
  EchOptsDto ech_opts = {};
  std::string password = {};
  std::uint16_t version = 0;
  std::optional<std::vector<std::string>> alpn = {};

  bool operator==(const PluginOpts&) const = default;
};

struct ShadowSocksOption {
  std::string name = {};
  std::string server = {};
  std::uint16_t port = 0;
  std::string password = {};
  std::string cipher = {};
  bool udp = false;
  std::string plugin = {};
  bool udp_over_tcp = false;
  std::uint16_t udp_over_tcp_version = 0;
  std::string client_fingerprint = {};
  // An entry without the key has the all-off block: `mux` off too.
  PluginOpts plugin_opts = {.mux = false};
  std::optional<options::KcpClientDto> kcp = {};
  options::BasicOption basic = {};

  bool operator==(const ShadowSocksOption&) const = default;
};

}  // namespace vexa::outbound::ss

template <>
struct vexa::config::Decode<vexa::outbound::ss::EchOptsDto> {
  static Decoded<vexa::outbound::ss::EchOptsDto> read(const Node& n, const DecodeContext& c);
};
template <>
struct vexa::config::Decode<vexa::outbound::ss::PluginOpts> {
  static Decoded<vexa::outbound::ss::PluginOpts> read(const Node& n, const DecodeContext& c);
};
template <>
struct vexa::config::Decode<vexa::outbound::ss::ShadowSocksOption> {
  static Decoded<vexa::outbound::ss::ShadowSocksOption> read(const Node& n, const DecodeContext& c);
};
