/*
 * Converts between host text, IP addresses and the SOCKS address bytes. Text enters at parse_addr,
 * which splits off the port and hands the host to addr_from_host_port; that picks write_ip's form
 * or name_addr's. In the other direction read_addr_parts relies on declared_addr_len to know how
 * much to take.
 */
#include "proto/socks/addr.hpp"

namespace vexa::proto::socks {

// Type byte, address and port: 1 + 4 + 2 = 7 and 1 + 16 + 2 = 19. A name adds its length byte, so
// 5 name bytes give 9.
std::optional<std::size_t> declared_addr_len(ConstByteSpan bytes) {
  if (bytes.empty()) return std::nullopt;
  switch (bytes[0]) {
    case kAtypIpv4: return 7;
    case kAtypIpv6: return 19;
    case kAtypDomain:
      if (bytes.size() < 2) return 4;  // at least the empty name
      return std::size_t{bytes[1]} + 4;
    default: return std::nullopt;
  }
}

// The whole address is peeked before anything is taken, which is what makes the unchecked
// dereferences below valid and leaves `in` in place on failure. The returned host is a view into
// the reader's bytes, not a copy.
std::optional<AddrParts> read_addr_parts(base::WireReader& in) {
  const auto len = declared_addr_len(in.rest());
  if (!len) return std::nullopt;
  auto whole = in.peek(*len);
  if (!whole) return std::nullopt;
  base::WireReader addr(*whole);
  AddrParts out;
  out.atyp = *addr.u8();
  if (out.atyp == kAtypDomain) out.host = *addr.u8_prefixed();
  else out.host = *addr.take(out.atyp == kAtypIpv4 ? 4 : 16);
  out.port = *addr.be16();
  (void)in.skip(*len);
  return out;
}

void write_ip(base::WireWriter& out, const base::IpAddr& ip, std::uint16_t port) {
  if (ip.is_v4() || ip.is_v4_mapped()) {
    out.u8(kAtypIpv4).bytes(ip.unmap().v4_bytes());
  } else {
    out.u8(kAtypIpv6).bytes(ip.v6_bytes());
  }
  out.be16(port);
}

Bytes parse_addr_to_socks_addr(const base::SocketAddr& addr) {
  Bytes out;
  out.reserve(19);
  base::WireWriter w(out);
  write_ip(w, addr.ip, addr.port);
  return out;
}

std::optional<Bytes> name_addr(std::string_view name, std::uint16_t port) {
  Bytes out;
  out.reserve(name.size() + 4);
  base::WireWriter w(out);
  w.u8(kAtypDomain);
  if (!w.u8_prefixed(name)) return std::nullopt;
  w.be16(port);
  return out;
}

std::optional<Bytes> addr_from_host_port(std::string_view host, std::uint16_t port) {
  // A zone index ("fe80::1%eth0") is no literal: parse_v6 refuses it.
  if (auto ip = base::IpAddr::parse(host)) return parse_addr_to_socks_addr({*ip, port});
  return name_addr(host, port);
}

// The last colon splits off the port. In "[::1]:443" the bracket closes at 4 and the colon is at
// 5, so the host is "::1"; an unbracketed "::1:443" is refused, as its host would still hold
// colons.
std::optional<Bytes> parse_addr(std::string_view text) {
  const auto colon = text.rfind(':');
  if (text.empty() || colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = text.substr(1, close - 1);
    if (text.find('[', 1) != std::string_view::npos) return std::nullopt;
    if (text.find(']', colon) != std::string_view::npos) return std::nullopt;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    if (text.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  const auto port = base::parse_port_number(text.substr(colon + 1), false);
  if (!port) return std::nullopt;
  return addr_from_host_port(host, *port);
}

}  // namespace vexa::proto::socks
