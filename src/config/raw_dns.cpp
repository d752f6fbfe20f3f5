/*
 * Decodes the `dns` section into RawDNS, and its nested `fallback-filter` into RawFallbackFilter.
 * Each has a static table that pairs document keys with members; keys that need more than the
 * member's type passes are given a reader of their own. The two keyword parsers answer with no
 * value for an unknown word, and keyword_of turns that into the error "invalid mode". Absent keys
 * leave the initializers in the header as they are.
 */
#include "config/raw_dns.hpp"

namespace vexa::config {

std::optional<constant::DnsMode> parse_enhanced_mode(std::string_view text) {
  // The document's word and the enumerator differ in the last row: `redir-host` is stored as
  // Mapping, so code that tests the mode must look for that name.
  static constexpr std::pair<std::string_view, constant::DnsMode> kModes[] = {
      {"normal", constant::DnsMode::Normal},
      {"fake-ip", constant::DnsMode::FakeIp},
      {"redir-host", constant::DnsMode::Mapping},
  };
  return match_keyword(text, kModes);
}

std::optional<FakeIpFilterMode> parse_fake_ip_filter_mode(std::string_view text) {
  static constexpr std::pair<std::string_view, FakeIpFilterMode> kModes[] = {
      {"blacklist", FakeIpFilterMode::Blacklist},
      {"whitelist", FakeIpFilterMode::Whitelist},
      {"rule", FakeIpFilterMode::Rule},
  };
  return match_keyword(text, kModes);
}

// Reached through the `fallback-filter` row of the RawDNS table. Without that key the filter keeps
// its initializers, geoip on with code "CN" and three empty lists.
Decoded<RawFallbackFilter> Decode<RawFallbackFilter>::read(const Node& node, const DecodeContext& ctx) {
  static const Fields<RawFallbackFilter> fields = Fields<RawFallbackFilter>("RawFallbackFilter")
                                                      .field("geoip", &RawFallbackFilter::geoip)
                                                      .field("geoip-code", &RawFallbackFilter::geoip_code)
                                                      .field("ipcidr", &RawFallbackFilter::ipcidr)
                                                      .field("domain", &RawFallbackFilter::domain)
                                                      .field("geosite", &RawFallbackFilter::geosite);
  return fields.read(node, ctx);
}

namespace {

// Present with any value, null included: an empty `enhanced-mode` reads as
// the text "null" and is refused like any unknown mode.
Decoded<std::optional<constant::DnsMode>> read_enhanced_mode(const Node& node, const DecodeContext& ctx) {
  // The keyword reader yields a plain DnsMode, while the member is optional so that an absent key
  // stays distinct from "normal". The lambda wraps a successful result and a failure passes
  // through as it came.
  return transform_decoded(keyword_of(&parse_enhanced_mode, "invalid mode")(node, ctx),
                           [](constant::DnsMode m) { return std::optional<constant::DnsMode>(m); });
}

// Gives read_unsigned the two-argument shape that the field table expects.
Decoded<std::uint64_t> read_u64_strict(const Node& node, const DecodeContext& ctx) {
  // The whole 64-bit range is accepted, up to 18446744073709551615. A negative number such as -1
  // is reported as a value of the wrong type, as the last argument selects.
  return read_unsigned(node, ctx, UINT64_MAX, "u64", NegativeIs::InvalidType);
}

}  // namespace

Decoded<RawDNS> Decode<RawDNS>::read(const Node& node, const DecodeContext& ctx) {
  // Both policy keys are kept as raw mappings, so their order survives and their contents are not
  // examined here. `enhanced-mode` and `fake-ip-filter-mode` share one error text, so the words
  // "invalid mode" alone do not tell which of the two was refused.
  static const Fields<RawDNS> fields =
      Fields<RawDNS>("RawDNS")
          .field("enable", &RawDNS::enable)
          .field("nameserver", &RawDNS::nameserver)
          .field("fallback", &RawDNS::fallback)
          .field("default-nameserver", &RawDNS::default_nameserver)
          .field("ipv6", &RawDNS::ipv6)
          .field("ipv6-timeout", &RawDNS::ipv6_timeout, read_u64_strict)
          .field("cache-max-size", &RawDNS::cache_max_size, read_usize<std::size_t>)
          .field("prefer-h3", &RawDNS::prefer_h3)
          .field("respect-rules", &RawDNS::respect_rules)
          .field("proxy-server-nameserver", &RawDNS::proxy_server_nameserver)
          .field("proxy-server-nameserver-policy", &RawDNS::proxy_server_nameserver_policy, read_raw_mapping)
          .field("direct-nameserver", &RawDNS::direct_nameserver)
          .field("direct-nameserver-follow-policy", &RawDNS::direct_nameserver_follow_policy)
          .field("enhanced-mode", &RawDNS::enhanced_mode, read_enhanced_mode)
          .field("fake-ip-range", &RawDNS::fake_ip_range)
          .field("fake-ip-range6", &RawDNS::fake_ip_range6)
          .field("fake-ip-filter", &RawDNS::fake_ip_filter)
          .field("fake-ip-filter-mode", &RawDNS::fake_ip_filter_mode,
                 keyword_of(&parse_fake_ip_filter_mode, "invalid mode"))
          .field("fake-ip-ttl", &RawDNS::fake_ip_ttl)
          .field("use-hosts", &RawDNS::use_hosts)
          .field("fallback-filter", &RawDNS::fallback_filter)
          .field("nameserver-policy", &RawDNS::nameserver_policy, read_raw_mapping)
          .field("listen", &RawDNS::listen)
          .field("listen-ipv6", &RawDNS::listen_ipv6);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
