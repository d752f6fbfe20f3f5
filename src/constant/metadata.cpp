/*
 * Converts the connection enumerations to and from text and reads or fills the destination held in
 * Metadata. The enumerations go through name tables indexed by their numeric codes, so parsing
 * finds a position and printing looks one up. A destination is a host name or an IP address plus a
 * port; set_remote_addr unwraps a NetAddr and hands textual addresses to set_remote_address, while
 * remote_address builds its text on to_string.
 */
#include "constant/metadata.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace vexa::constant {
namespace {

// Index of `text` in `names`, for enumerations whose codes are 0..N-1.
template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names, std::string_view text) {
  const auto it = std::ranges::find(names, text);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

// Text of code `i`, or `fallback` for a code outside the table (a value cast
// from outside input must not read past it).
template <std::size_t N>
std::string_view name_at(const std::array<std::string_view, N>& names, std::size_t i, std::string_view fallback) {
  return i < N ? names[i] : fallback;
}

constexpr std::array<std::string_view, 3> kNetworkNames = {"tcp", "udp", "all"};

// Positions are the InboundType codes, so this table and the printed one must keep the same order
// as the enumeration: "SOCKS4" at index 2 parses to code 2, which prints as "Socks4".
constexpr std::array<std::string_view, 19> kInboundParseNames = {
    "HTTP",   "HTTPS", "SOCKS4", "SOCKS5",    "SHADOWSOCKS", "VMESS", "VLESS",  "REDIR",       "TPROXY", "TROJAN",
    "TUNNEL", "TUN",   "TUIC",   "HYSTERIA2", "ANYTLS",      "MIERU", "SUDOKU", "TRUSTTUNNEL", "INNER",
};
constexpr std::array<std::string_view, 19> kInboundPrintedNames = {
    "HTTP",   "HTTPS", "Socks4", "Socks5",    "ShadowSocks", "Vmess", "Vless",  "Redir",       "TProxy", "Trojan",
    "Tunnel", "Tun",   "Tuic",   "Hysteria2", "AnyTLS",      "Mieru", "Sudoku", "TrustTunnel", "Inner",
};

constexpr std::array<std::string_view, 4> kDnsModeNames = {"normal", "fake-ip", "redir-host", "hosts"};
constexpr std::array<std::string_view, 3> kFindProcessNames = {"strict", "always", "off"};
constexpr std::array<std::string_view, 5> kDnsPreferNames = {"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"};

// Decimal port with an optional single '+'; anything else, including a
// value past 65535, reads as port 0 because callers treat 0 as "unknown".
std::uint16_t parse_port_or_zero(std::string_view text) {
  return base::parse_port_number(text, /*allow_plus=*/true).value_or(0);
}

}  // namespace

std::string_view to_string(NetworkKind kind) {
  if (kind == NetworkKind::Invalid) return "invalid";
  return name_at(kNetworkNames, static_cast<std::size_t>(kind), "invalid");
}

std::expected<InboundType, std::string> parse_inbound_type(std::string_view text) {
  // The match is exact, with no case folding, so "Socks4" is refused; the error carries the
  // rejected text itself.
  if (const auto i = index_of(kInboundParseNames, text)) return static_cast<InboundType>(*i);
  return std::unexpected(std::string(text));
}

std::string_view to_string(InboundType type) {
  return name_at(kInboundPrintedNames, static_cast<std::size_t>(type), "");
}

std::string_view to_string(DnsMode mode) { return name_at(kDnsModeNames, static_cast<std::size_t>(mode), ""); }

FindProcessMode parse_find_process_mode(std::string_view text) {
  // Lowercasing first makes "Always" match index 1. The lowered copy may be temporary because
  // index_of hands back a position, not a view.
  const auto i = index_of(kFindProcessNames, base::ascii_lower(text));
  return i ? static_cast<FindProcessMode>(*i) : FindProcessMode::Invalid;
}

DnsPrefer parse_dns_prefer(std::string_view text) {
  const auto i = index_of(kDnsPreferNames, base::ascii_lower(text));
  // Unknown text falls back to Dual, so a caller can't tell it from a written "dual".
  return i ? static_cast<DnsPrefer>(*i) : DnsPrefer::Dual;
}

std::string Metadata::to_string() const {
  // The host name wins over the IP address when both are set.
  if (!host.empty()) return host;
  if (destination_ip) return destination_ip->to_string();
  return "<nil>";
}

std::string Metadata::remote_address() const {
  std::string text = to_string();
  // A colon in the text means an IPv6 address, which needs brackets to keep the port separable:
  // "::1" with port 53 becomes "[::1]:53".
  if (text.find(':') != std::string::npos) text = "[" + text + "]";
  return text + ":" + std::to_string(destination_port);
}

std::expected<void, std::string> Metadata::set_remote_address(std::string_view text) {
  const auto split = base::split_host_port(text);
  // Returns before any field is written, so text that can't be split leaves the old destination in
  // place.
  if (!split) return std::unexpected(std::string(text));
  if (const auto ip = base::IpAddr::parse(split->host)) {
    destination_ip = ip->unmap();
    // A host left from an earlier call would hide the new address, since to_string looks at host
    // first.
    host.clear();
  } else {
    host = std::string(split->host);
    destination_ip.reset();
  }
  // A bad port doesn't fail the call; the destination is kept with port 0.
  destination_port = parse_port_or_zero(split->port);
  return {};
}

std::expected<void, std::string> Metadata::set_remote_addr(const NetAddr& addr) {
  const NetAddr* current = &addr;
  // Wrappers may be nested, so this follows the inner pointers, without copying, until it reaches
  // another kind of address.
  while (const auto* raw = std::get_if<NetAddr::Raw>(&current->value)) {
    if (!raw->inner) return {};  // an empty wrapper carries no address
    current = raw->inner.get();
  }
  if (const auto* text = std::get_if<NetAddr::Text>(&current->value)) return set_remote_address(text->text);
  if (const auto* ap = std::get_if<NetAddr::AddrPort>(&current->value)) {
    // Port 0 leaves all fields as they were and still reports success.
    if (ap->port == 0) return {};
    destination_port = ap->port;
    // The IP address takes precedence; the host is used only when there is none.
    if (ap->ip) {
      destination_ip = ap->ip->unmap();
    } else if (ap->host) {
      host = *ap->host;
    }
  }
  return {};
}

// A missing address gives an empty string here, unlike the "<nil>" of to_string.
std::string Metadata::ip_text(const std::optional<base::IpAddr>& ip) { return ip ? ip->to_string() : std::string(); }

}  // namespace vexa::constant
