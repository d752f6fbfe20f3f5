// The SOCKS address (RFC 1928 section 5: ATYP, address, big-endian port),
// the one codec every SOCKS-form speaker uses: the SOCKS4/4a/5 inbound,
// the SOCKS5 outbound and its UDP association, the HTTP inbound's CONNECT
// target, the tunnels' fixed targets and the protocols that carry this
// form. Callers built from different sources disagree on a few edge
// cases (an IPv4-mapped address, an IP literal given as a host name, a
// bracketed host); each entry point below keeps its caller's answer and
// says which it gives. The destination value's own form (base::SocksAddr
// to_bytes / decode_at, with the family's empty address) is beside it in
// base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/buffer.hpp"
#include "base/ip.hpp"
#include "base/wire.hpp"

namespace vexa::proto::socks {

using base::Bytes;
using base::ConstByteSpan;

inline constexpr std::uint8_t kAtypIpv4 = 1;
inline constexpr std::uint8_t kAtypDomain = 3;
inline constexpr std::uint8_t kAtypIpv6 = 4;
// ATYP, length byte, 255 name bytes, port.
inline constexpr std::size_t kMaxAddrLen = 259;

// An address taken apart without judging its host: the name's bytes as
// they came, or the address bytes (4 or 16).
struct AddrParts {
  std::uint8_t atyp = 0;
  ConstByteSpan host;
  std::uint16_t port = 0;
};

// Length of the address at the front of `bytes` as its ATYP (and length
// byte) declare it; none for an unknown ATYP or no bytes. The bytes may be
// shorter than the answer.
std::optional<std::size_t> declared_addr_len(ConstByteSpan bytes);
// One address read from `in`; none (and `in` unmoved) when it is cut or
// its ATYP is unknown.
std::optional<AddrParts> read_addr_parts(base::WireReader& in);

// An IP address; IPv4 and IPv4-mapped IPv6 as ATYP 1, other IPv6 as 4.
void write_ip(base::WireWriter& out, const base::IpAddr& ip, std::uint16_t port);
Bytes parse_addr_to_socks_addr(const base::SocketAddr& addr);
// A host name as it stands, never read as an IP literal; none over 255
// bytes (a shorter name would reach another host).
std::optional<Bytes> name_addr(std::string_view name, std::uint16_t port);
// The host as it stands (no brackets removed): IP literals as addresses,
// anything else as a name of at most 255 bytes.
std::optional<Bytes> addr_from_host_port(std::string_view host, std::uint16_t port);
// "host:port" or "[v6]:port" to address bytes; none when the text does not
// split, the port is no decimal up to 65535 or a name exceeds 255 bytes.
std::optional<Bytes> parse_addr(std::string_view text);

}  // namespace vexa::proto::socks
