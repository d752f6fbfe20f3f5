#include "base/socks_addr.hpp"

#include <limits>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/wire.hpp"

namespace vexa::base {
namespace {

constexpr std::uint8_t kAtypIpv4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypIpv6 = 0x04;
// Not part of RFC 1928: peers of this family use it for "no address", for
// example in replies that carry no bound address.
constexpr std::uint8_t kAtypEmpty = 0xFF;

// Reads a port text the way the family's text forms do: a signed 64-bit
// decimal integer whose low 16 bits are the port, anything unreadable 0.
std::uint16_t parse_port_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // The magnitude limit differs by one between the two signs.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1u : 0u);
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return 0;
    magnitude = magnitude * 10 + digit;
  }
  // Two's-complement negation keeps the low bits right for negative values.
  const std::uint64_t value = negative ? ~magnitude + 1 : magnitude;
  return static_cast<std::uint16_t>(value & 0xFFFF);
}

template <std::size_t N>
std::array<std::uint8_t, N> to_array(ConstByteSpan part) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = part[i];
  return out;
}

}  // namespace

SocksAddr SocksAddr::from_host_port(std::string_view host, std::uint16_t port) {
  std::string_view candidate = host;
  if (host.size() >= 3 && host.front() == '[' && host.back() == ']') candidate = host.substr(1, host.size() - 2);
  std::optional<IpAddr> ip;
  if (candidate.find(':') != std::string_view::npos) {
    ip = IpAddr::parse_v6(candidate);
  } else if (candidate.size() < 16) {
    ip = IpAddr::parse_v4(candidate);
  }
  if (ip) return from_ip(*ip, port);
  return SocksAddr{std::string(host), port, std::nullopt};
}

SocksAddr SocksAddr::parse(std::string_view text) {
  // Without brackets the host holds no ':', so "::1" stays a host.
  const auto split = split_host_port(text);
  if (!split || (!text.starts_with('[') && split->host.find(':') != std::string_view::npos)) {
    return from_host_port(text, 0);
  }
  return from_host_port(split->host, parse_port_text(split->port));
}

Result<std::pair<SocksAddr, std::size_t>> SocksAddr::decode_at(ConstByteSpan bytes, std::size_t offset) {
  // Every short read is Eof.
  WireReader in(bytes, offset);
  auto atyp = in.u8();
  if (!atyp) return fail(BaseError::eof());

  SocksAddr addr;
  switch (*atyp) {
    case kAtypIpv4: {
      auto part = in.take(4);
      if (!part) return fail(BaseError::eof());
      addr.ip = IpAddr::v4(to_array<4>(*part));
      break;
    }
    case kAtypIpv6: {
      auto part = in.take(16);
      if (!part) return fail(BaseError::eof());
      // Peers that run dual-stack sockets send IPv4 destinations mapped;
      // rules and dialing want the plain IPv4 form.
      addr.ip = IpAddr::v6(to_array<16>(*part)).unmap();
      break;
    }
    case kAtypDomain: {
      auto name = in.u8_prefixed();
      if (!name) return fail(BaseError::eof());
      // Clients put IP literals in the name field too; from_host_port turns
      // them into addresses so that IP rules see them.
      addr = from_host_port(utf8_lossy(*name), 0);
      break;
    }
    case kAtypEmpty: return std::pair{SocksAddr{}, in.pos()};
    default: return fail(BaseError::message("unknown address family: " + std::to_string(*atyp)));
  }

  // A name that is no domain carries no port: the encoder never writes one,
  // so the bytes after it belong to whatever follows.
  if (addr.is_valid()) {
    auto port = in.be16();
    if (!port) return fail(BaseError::eof());
    addr.port = *port;
  }
  return std::pair{std::move(addr), in.pos()};
}

Result<SocksAddr> SocksAddr::from_bytes(ConstByteSpan bytes) {
  auto decoded = decode_at(bytes, 0);
  if (!decoded) return fail(decoded.error());
  if (decoded->second != bytes.size()) return fail(BaseError::message("trailing bytes after socks5 address"));
  return std::move(decoded->first);
}

Result<Bytes> SocksAddr::to_bytes() const {
  if (!is_valid()) return fail(BaseError::message("unsupported address"));
  Bytes out;
  out.reserve(encoded_len() + 2);
  WireWriter w(out);
  if (ip && ip->is_v4()) {
    w.u8(kAtypIpv4).bytes(ip->v4_bytes());
  } else if (ip) {
    w.u8(kAtypIpv6).bytes(ip->v6_bytes());
  } else {
    // Guards the length byte; the domain rule already stops at 254 bytes.
    if (!w.u8(kAtypDomain).u8_prefixed(fqdn)) return fail(BaseError::message("fqdn too long"));
  }
  w.be16(port);
  return out;
}

std::size_t SocksAddr::encoded_len() const {
  if (ip) return ip->is_v4() ? 5 : 17;
  if (is_valid_domain(fqdn, RootName::Accepted)) return 2 + fqdn.size();
  return 1;
}

std::string SocksAddr::host() const { return ip ? ip->to_string() : fqdn; }

std::string SocksAddr::to_string() const { return join_host_port(host(), std::to_string(port)); }

SocksAddr SocksAddr::unmap() const {
  if (ip && ip->is_v4_mapped()) return from_ip(ip->unmap(), port);
  return *this;
}

std::optional<SocketAddr> SocksAddr::socket_addr() const {
  if (!ip) return std::nullopt;
  return SocketAddr{*ip, port};
}

}  // namespace vexa::base
