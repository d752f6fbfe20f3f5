// The name a TLS client dials a server by, and the one parse of a
// server-name text into it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/ip.hpp"

namespace vexa::tls::codec {

// What every refusal of a server-name text reads.
inline constexpr std::string_view kInvalidServerName = "invalid dns name";

// A DNS name, or an IP address. A DNS name comes only from
// parse_server_name, so it is always valid and never ends in the root's
// dot: the handshake sends it as it is and the certificate is checked for
// it so too. An address is checked against the certificate's addresses and
// sends no server_name.
class ServerName {
 public:
  ServerName() = default;  // no name yet: an empty DNS name
  explicit ServerName(const base::IpAddr& ip) : name_(ip) {}

  const std::string* dns_name() const { return std::get_if<std::string>(&name_); }
  const base::IpAddr* ip() const { return std::get_if<base::IpAddr>(&name_); }
  // The DNS name as it is, the address in its usual text form.
  std::string text() const;

  friend bool operator==(const ServerName&, const ServerName&) = default;

 private:
  friend std::optional<ServerName> parse_server_name(std::string_view text);
  explicit ServerName(std::string dns_name) : name_(std::move(dns_name)) {}

  std::variant<std::string, base::IpAddr> name_;
};

// A DNS name (one final dot dropped), an IPv4 address, or an IPv6 address
// with or without brackets; none for anything else, which callers refuse
// with kInvalidServerName.
std::optional<ServerName> parse_server_name(std::string_view text);

}  // namespace vexa::tls::codec
