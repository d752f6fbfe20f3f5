// The `sniffer` section. Port lists stay texts in integer-range syntax and
// address lists stay texts; the configuration apply step parses them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/decode.hpp"

namespace vexa::config {

struct RawSniffingConfig {
  std::vector<std::string> ports;
  std::optional<bool> override_destination;  // absent: the section-wide value
};

struct RawSniffer {
  bool enable = false;
  bool override_destination = false;
  std::vector<std::string> sniffing;
  std::vector<std::string> force_domain;
  std::vector<std::string> skip_src_address;
  std::vector<std::string> skip_dst_address;
  std::vector<std::string> skip_domain;
  std::vector<std::string> port_whitelist;
  bool force_dns_mapping = false;
  bool parse_pure_ip = false;
  NamedMap<RawSniffingConfig> sniff;  // protocol name as written -> settings
};

template <>
struct Decode<RawSniffingConfig> {
  static Decoded<RawSniffingConfig> read(const Node& node, const DecodeContext& ctx);
};
template <>
struct Decode<RawSniffer> {
  static Decoded<RawSniffer> read(const Node& node, const DecodeContext& ctx);
};

}  // namespace vexa::config
