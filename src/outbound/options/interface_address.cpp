/*
 * Parses tunnel addresses with their prefix lengths. local_addresses walks the entry's two texts
 * in a fixed order, hands each to parse_interface_address with that key's default prefix, and puts
 * the key's own wording before an error. The first bad text ends the walk.
 */
#include "outbound/options/interface_address.hpp"

#include <optional>

namespace vexa::outbound::options {

namespace {

// One optional '+', then decimal digits only; leading zeros are fine.
std::optional<std::uint8_t> parse_prefix(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a long run of digits can neither overflow `value` nor wrap in
    // the cast: "256" goes 2, 25, 256 and is refused, while "+024" ends as 24.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::expected<InterfaceAddress, std::string> parse_interface_address(std::string_view text,
                                                                     std::uint8_t default_prefix) {
  std::uint8_t prefix = default_prefix;
  std::string_view addr_text = text;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    const std::string_view prefix_text = text.substr(slash + 1);
    const auto parsed = parse_prefix(prefix_text);
    if (!parsed) return std::unexpected("invalid prefix length " + std::string(prefix_text));
    prefix = *parsed;
    addr_text = text.substr(0, slash);
  }
  const auto addr = base::IpAddr::parse(addr_text);
  if (!addr) return std::unexpected(std::string("invalid IP address syntax"));
  if (prefix > (addr->is_v4() ? 32 : 128))
    return std::unexpected("prefix length /" + std::to_string(prefix) + " out of range for " + addr->to_string());
  return InterfaceAddress{*addr, prefix};
}

base::Result<std::vector<InterfaceAddress>> local_addresses(std::string_view ip, std::string_view ipv6) {
  struct Key {
    std::string_view text;
    std::uint8_t default_prefix;
    std::string_view refusal;
  };
  // The array order fixes both the order of the output and which error is reported when both texts
  // are bad.
  const Key keys[] = {{ip, 32, "ip address parse error: "}, {ipv6, 128, "ipv6 address parse error: "}};
  std::vector<InterfaceAddress> out;
  for (const Key& key : keys) {
    if (key.text.empty()) continue;
    auto addr = parse_interface_address(key.text, key.default_prefix);
    if (!addr) return base::fail(base::BaseError::message(std::string(key.refusal) + addr.error()));
    out.push_back(*addr);
  }
  if (out.empty()) return base::fail(base::BaseError::message("missing local address"));
  return out;
}

}  // namespace vexa::outbound::options
