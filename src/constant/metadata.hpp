// The record describing one proxied connection or UDP session, and the small
// enumerations that travel with it.
//
// Inbounds build a Metadata, the tunnel amends it, rules match against it and
// the controller prints it as JSON. It is a plain value: copying it copies
// every field, and it refers to nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ip.hpp"

namespace vexa::constant {

// Transport of a connection. Invalid is 255 so that it never collides with a
// transport added later.
enum class NetworkKind : std::uint8_t { Tcp = 0, Udp = 1, All = 2, Invalid = 255 };
std::string_view to_string(NetworkKind kind);

// Kind of inbound that accepted a connection.
enum class InboundType : std::uint8_t {
  Http = 0,
  Https = 1,
  Socks4 = 2,
  Socks5 = 3,
  Shadowsocks = 4,
  Vmess = 5,
  Vless = 6,
  Redir = 7,
  TProxy = 8,
  Trojan = 9,
  Tunnel = 10,
  Tun = 11,
  Tuic = 12,
  Hysteria2 = 13,
  AnyTls = 14,
  Mieru = 15,
  Sudoku = 16,
  TrustTunnel = 17,
  Inner = 18,
};
// Exact, case-sensitive match of the upper-case rule names ("SOCKS5"); the
// error value is the input text.
std::expected<InboundType, std::string> parse_inbound_type(std::string_view text);
// The name the controller prints ("Socks5").
std::string_view to_string(InboundType type);

// How the destination was resolved.
enum class DnsMode : std::uint8_t { Normal = 0, FakeIp = 1, Mapping = 2, Hosts = 3 };
std::string_view to_string(DnsMode mode);

enum class FindProcessMode : std::uint8_t { Strict = 0, Always = 1, Off = 2, Invalid = 3 };
// Case-insensitive; any other text is Invalid, which the callers refuse.
FindProcessMode parse_find_process_mode(std::string_view text);

// IP-version preference of an outbound's dialer.
enum class DnsPrefer : std::uint8_t { Dual = 0, Ipv4 = 1, Ipv6 = 2, Ipv4Prefer = 3, Ipv6Prefer = 4 };
// Case-insensitive; an unknown word means Dual rather than an error.
DnsPrefer parse_dns_prefer(std::string_view text);

// An address as a socket layer or a protocol decoder hands it over.
struct NetAddr {
  struct None {};
  // A wrapper around another address; immutable, so sharing the inner value
  // is the same as owning a copy of it.
  struct Raw {
    std::shared_ptr<const NetAddr> inner;
  };
  struct AddrPort {
    std::optional<std::string> host;
    std::uint16_t port = 0;
    std::optional<base::IpAddr> ip;
  };
  // "host:port".
  struct Text {
    std::string text;
  };

  std::variant<None, Raw, AddrPort, Text> value;

  static NetAddr none() { return {None{}}; }
  static NetAddr raw(NetAddr inner) { return {Raw{std::make_shared<const NetAddr>(std::move(inner))}}; }
  static NetAddr addr_port(std::optional<std::string> host, std::uint16_t port, std::optional<base::IpAddr> ip) {
    return {AddrPort{std::move(host), port, ip}};
  }
  static NetAddr text(std::string text) { return {Text{std::move(text)}}; }
};

struct Metadata {
  // The controller's JSON keys, in field order.
  static constexpr std::array<std::string_view, 24> kJsonKeys = {
      "network",      "type",
      "sourceIP",     "destinationIP",
      "sourceGeoIP",  "destinationGeoIP",
      "sourceIPASN",  "destinationIPASN",
      "sourcePort",   "destinationPort",
      "inboundIP",    "inboundPort",
      "inboundName",  "inboundUser",
      "host",         "dnsMode",
      "uid",          "process",
      "processPath",  "specialProxy",
      "specialRules", "remoteDestination",
      "dscp",         "sniffHost",
  };

  NetworkKind network = NetworkKind::Tcp;
  InboundType type = InboundType::Http;
  std::optional<base::IpAddr> source_ip;
  std::optional<base::IpAddr> destination_ip;
  // Absent until a lookup has stored its (possibly empty) result.
  std::optional<std::vector<std::string>> source_geo_ip;
  std::optional<std::vector<std::string>> destination_geo_ip;
  std::string source_ip_asn;
  std::string destination_ip_asn;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::optional<base::IpAddr> inbound_ip;
  std::uint16_t inbound_port = 0;
  std::string inbound_name;
  std::string inbound_user;
  // Destination host name; empty when the destination is an address.
  std::string host;
  DnsMode dns_mode = DnsMode::Normal;
  std::uint32_t uid = 0;  // 0 when unknown
  std::string process;
  std::string process_path;
  std::string special_proxy;  // empty for none
  std::string special_rules;  // empty for none
  std::string remote_destination;
  std::uint8_t dscp = 0;
  std::string sniff_host;

  // The destination: the host name, else the address, else "<nil>".
  std::string to_string() const;
  // to_string() and the destination port, bracketed when it holds a ':'.
  std::string remote_address() const;

  // Sets the destination from "host:port" text. A host that is an IP address
  // becomes destination_ip (IPv4-mapped addresses stored as IPv4) and clears
  // host; any other host clears destination_ip. A port that is not a decimal
  // number up to 65535 becomes 0. Fails, with the input text as the error and
  // the record untouched, only when no host/port split exists.
  std::expected<void, std::string> set_remote_address(std::string_view text);
  // Sets the destination from a socket-layer address. Only a Text address
  // can fail (see set_remote_address).
  std::expected<void, std::string> set_remote_addr(const NetAddr& addr);

  // "" for an absent address, else its text.
  static std::string ip_text(const std::optional<base::IpAddr>& ip);
};

}  // namespace vexa::constant
