// Nameserver texts ("8.8.8.8", "tls://dns.test#proxy&skip-cert-verify=true",
// "https://127.0.0.1/dns-query#h3=true", "system", "rcode://refused") read
// into the record a nameserver client is built from.
//
// Entries of a scheme that is named but not carried ("http", "dhcp", QUIC
// transports), UDP entries whose host is a name and unknown rcode names
// are left out with a warning; only an unknown scheme fails the list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "dns/nameserver_params.hpp"

namespace vexa::dns {

enum class NameserverScheme : std::uint8_t { Udp, Tcp, Tls, Https, System, Rcode };
enum class HttpVersion : std::uint8_t { Http11, Http2, Http3 };

// One accepted entry. The parameters stay in `params` as written: the
// client-subnet ("ecs", "ecs-override") and type filter ("disable-ipv4",
// "disable-ipv6", "disable-qtype-N") wrappers read them there.
struct NameserverSpec {
  std::string entry;  // as written in the configuration; warnings name it
  NameserverScheme scheme = NameserverScheme::Udp;
  // udp, tcp, tls: the address with its default port, and its two halves
  // (a bracketed IPv6 host without brackets). Not validated further.
  std::string address;
  std::string host;
  std::string port;
  std::string url;     // https: scheme, "://" and the text up to '#'
  std::string detour;  // outbound the upstream is reached through; "RULES": by the rules; empty: directly
  NameserverParams params;
  bool skip_cert_verify = false;           // tls, https
  bool disable_reuse = false;              // tls
  std::vector<HttpVersion> http_versions;  // https, in preference order
  std::vector<std::string> alpn;           // https: "http/1.1", "h2"
  std::string rcode_name;                  // rcode: one of the six names
  std::uint8_t rcode = 0;                  // rcode: its number
};

struct NameserverParseOptions {
  bool respect_rules = false;  // entries without a detour go "RULES"
  bool prefer_h3 = false;
};

// "system" -> "system://"; a bare IPv4 / IPv6 address -> "udp://a" /
// "udp://[a]"; any other text without "://" -> "udp://" + text.
std::string normalize_nameserver_text(std::string_view text);
// The host with ":" + port added unless it already carries a port.
std::string host_with_default_port(std::string_view host, std::string_view port);
// Whether the host part of "host:port" / "[v6]:port" is an address.
bool host_is_ip_literal(std::string_view address);

// The entries in order; "DNS NameServer unsupport scheme: {}" fails all.
base::Result<std::vector<NameserverSpec>> parse_nameservers(const std::vector<std::string>& entries,
                                                            const NameserverParseOptions& options);

}  // namespace vexa::dns
