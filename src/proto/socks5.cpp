#include "proto/socks5.hpp"

#include <array>

namespace vexa::proto {

namespace socks5 {

namespace {

void put_port(Bytes& out, std::uint16_t port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

Bytes v4_addr(const base::IpAddr::V4Bytes& ip, std::uint16_t port) {
  Bytes out;
  out.reserve(7);
  out.push_back(kAtypIpv4);
  out.insert(out.end(), ip.begin(), ip.end());
  put_port(out, port);
  return out;
}

Bytes ip_addr(const base::IpAddr& ip, std::uint16_t port) {
  if (ip.is_v4()) return v4_addr(ip.v4_bytes(), port);
  if (ip.is_v4_mapped()) return v4_addr(ip.unmap().v4_bytes(), port);
  Bytes out;
  out.reserve(19);
  out.push_back(kAtypIpv6);
  out.insert(out.end(), ip.v6_bytes().begin(), ip.v6_bytes().end());
  put_port(out, port);
  return out;
}

std::optional<Bytes> host_addr(std::string_view host, std::uint16_t port) {
  // A zone index ("fe80::1%eth0") is no literal: parse_v6 refuses it.
  if (auto ip = base::IpAddr::parse(host)) return ip_addr(*ip, port);
  if (host.size() > 255) return std::nullopt;
  Bytes out;
  out.reserve(host.size() + 4);
  out.push_back(kAtypDomain);
  out.push_back(static_cast<std::uint8_t>(host.size()));
  out.insert(out.end(), host.begin(), host.end());
  put_port(out, port);
  return out;
}

}  // namespace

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
  return host_addr(host, *port);
}

std::optional<Bytes> addr_from_host_port(std::string_view host, std::uint16_t port) { return host_addr(host, port); }

Bytes parse_addr_to_socks_addr(const base::SocketAddr& addr) { return ip_addr(addr.ip, addr.port); }

std::optional<std::size_t> declared_addr_len(ConstByteSpan bytes) {
  if (bytes.empty()) return std::nullopt;
  switch (bytes[0]) {
    case kAtypIpv4:
      return 7;
    case kAtypIpv6:
      return 19;
    case kAtypDomain:
      if (bytes.size() < 2) return 4;  // at least the empty name
      return std::size_t{bytes[1]} + 4;
    default:
      return std::nullopt;
  }
}

Result<std::pair<Bytes, ConstByteSpan>> decode_udp_packet(ConstByteSpan datagram) {
  if (datagram.size() < 5) return base::fail(BaseError::message("insufficient length of packet"));
  if (datagram[0] != 0 || datagram[1] != 0) return base::fail(BaseError::message("reserved fields should be zero"));
  if (datagram[2] != 0) return base::fail(BaseError::message("discarding fragmented payload"));
  const auto rest = datagram.subspan(3);
  const auto len = declared_addr_len(rest);
  if (!len || rest.size() < *len) return base::fail(BaseError::message("failed to read UDP header"));
  Bytes addr(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*len));
  return std::pair{std::move(addr), rest.subspan(*len)};
}

Result<Bytes> encode_udp_packet(ConstByteSpan addr, ConstByteSpan payload) {
  if (addr.empty()) return base::fail(BaseError::message("address is invalid"));
  Bytes out;
  out.reserve(3 + addr.size() + payload.size());
  out.insert(out.end(), {0, 0, 0});
  out.insert(out.end(), addr.begin(), addr.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

BaseError auth_failed() { return BaseError::message("auth failed"); }

BaseError socks_error(std::uint8_t reply_code) {
  return BaseError::message("SOCKS error: " + std::to_string(reply_code));
}

}  // namespace socks5
}  // namespace vexa::proto
