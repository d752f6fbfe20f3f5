// SocksAddr: the destination that travels through the whole program, a
// domain name or an IP address plus a port, with its "host:port" text forms
// and its SOCKS5 wire form (RFC 1928 section 4).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "base/text.hpp"

namespace vexa::base {

struct SocksAddr {
  std::string fqdn;  // empty when ip is present
  std::uint16_t port = 0;
  std::optional<IpAddr> ip;  // the address when the host is one

  static SocksAddr from_ip(IpAddr ip, std::uint16_t port) { return SocksAddr{{}, port, ip}; }
  static SocksAddr from_socket_addr(const SocketAddr& a) { return from_ip(a.ip, a.port); }
  // "[v6]" is unbracketed; IP literals become addresses; anything else is
  // kept verbatim (brackets included) as a domain. Never fails.
  static SocksAddr from_host_port(std::string_view host, std::uint16_t port);
  // Splits "host:port" / "[v6]:port"; a text that does not split is a host
  // with port 0. Never fails.
  static SocksAddr parse(std::string_view text);

  // Decodes one address at `offset`; gives it and the offset after it.
  // Truncated input is Eof. IPv4-mapped IPv6 comes back as IPv4, a name
  // that is an IP literal as that address; ATYP 0xFF (the empty address) and
  // a name that is no valid domain are followed by no port.
  static Result<std::pair<SocksAddr, std::size_t>> decode_at(ConstByteSpan bytes, std::size_t offset);
  // Decodes exactly one address; trailing bytes are an error.
  static Result<SocksAddr> from_bytes(ConstByteSpan bytes);
  // ATYP, address, big-endian port. Invalid addresses (the empty one
  // included) are refused: the form has no way to carry them with a port.
  Result<Bytes> to_bytes() const;

  bool is_valid() const { return ip.has_value() || is_valid_domain(fqdn, RootName::Accepted); }
  // Host part length in the SOCKS5 form, without the port.
  std::size_t encoded_len() const;
  std::string host() const;
  // "host:port", IPv6 hosts in brackets.
  std::string to_string() const;
  SocksAddr unmap() const;
  // The socket address when the host is an IP.
  std::optional<SocketAddr> socket_addr() const;

  friend bool operator==(const SocksAddr&, const SocksAddr&) = default;
};

}  // namespace vexa::base
