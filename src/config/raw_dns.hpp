// The `dns` section and its fallback filter.
//
// Nameserver texts, prefixes and policies stay as written (or as raw trees);
// the DNS configuration builder interprets them when the configuration is
// applied. Only value kinds and the two enumerations are checked here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/decode.hpp"
#include "constant/metadata.hpp"

namespace vexa::config {

enum class FakeIpFilterMode : std::uint8_t { Blacklist = 0, Whitelist = 1, Rule = 2 };

// "normal", "fake-ip" or "redir-host" after lower-casing; none otherwise.
std::optional<constant::DnsMode> parse_enhanced_mode(std::string_view text);
// "blacklist", "whitelist" or "rule" after lower-casing; none otherwise.
std::optional<FakeIpFilterMode> parse_fake_ip_filter_mode(std::string_view text);

struct RawFallbackFilter {
  bool geoip = true;
  std::string geoip_code = "CN";
  std::vector<std::string> ipcidr;
  std::vector<std::string> domain;
  std::vector<std::string> geosite;
};

// Built-in upstreams used when the document names none.
inline constexpr std::string_view kDefaultNameservers[] = {"https://doh.pub/dns-query", "tls://223.5.5.5:853"};
inline constexpr std::string_view kDefaultBootstrapNameservers[] = {"223.5.5.5", "119.29.29.29", "8.8.8.8", "1.1.1.1"};
// The host names the Windows connectivity probe resolves.
inline constexpr std::string_view kDefaultFakeIpFilter[] = {"dns.msftncsi.com", "www.msftncsi.com",
                                                            "www.msftconnecttest.com"};

struct RawDNS {
  bool enable = false;
  std::vector<std::string> nameserver{std::begin(kDefaultNameservers), std::end(kDefaultNameservers)};
  std::vector<std::string> fallback;
  std::vector<std::string> default_nameserver{std::begin(kDefaultBootstrapNameservers),
                                              std::end(kDefaultBootstrapNameservers)};
  bool ipv6 = false;
  std::uint64_t ipv6_timeout = 0;  // 0: not set
  std::size_t cache_max_size = 0;  // 0: not set
  bool prefer_h3 = false;
  bool respect_rules = false;
  std::vector<std::string> proxy_server_nameserver;
  Node proxy_server_nameserver_policy = Node::mapping({});  // raw mapping, document order
  std::vector<std::string> direct_nameserver;
  bool direct_nameserver_follow_policy = false;
  std::optional<constant::DnsMode> enhanced_mode;  // Normal, FakeIp or Mapping (redir-host)
  std::string fake_ip_range;
  std::string fake_ip_range6;
  std::vector<std::string> fake_ip_filter{std::begin(kDefaultFakeIpFilter), std::end(kDefaultFakeIpFilter)};
  FakeIpFilterMode fake_ip_filter_mode = FakeIpFilterMode::Blacklist;
  std::int32_t fake_ip_ttl = 1;
  bool use_hosts = true;
  RawFallbackFilter fallback_filter;
  Node nameserver_policy = Node::mapping({});  // raw mapping, document order
  std::string listen;
  bool listen_ipv6 = false;
};

template <>
struct Decode<RawFallbackFilter> {
  static Decoded<RawFallbackFilter> read(const Node& node, const DecodeContext& ctx);
};
template <>
struct Decode<RawDNS> {
  static Decoded<RawDNS> read(const Node& node, const DecodeContext& ctx);
};

}  // namespace vexa::config
