/*
 * Turns port-hopping text into ranges and ranges into ports. The text is trimmed, cut at its
 * separators and checked piece by piece, and the first bad piece ends the work with its error.
 * Expansion is a separate step, so a caller can hold the compact ranges and pay for the full list
 * only when it needs one.
 */
#include "proto/hysteria/port_list.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <optional>

#include "base/text.hpp"

namespace vexa::proto::hysteria {

namespace {

constexpr std::uint64_t kMaxPort = 65535;

std::optional<std::uint16_t> port_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value never passes 655359 and cannot overflow however long
    // the text is. Leading zeros pass: "00443" is 443.
    if (value > kMaxPort) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::vector<std::string_view> pieces_of(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The end of the text counts as a separator, which is what pushes the last piece.
    if (i == text.size() || text[i] == ',' || text[i] == '/') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

}  // namespace

std::expected<PortRanges, std::string> parse_port_ranges(std::string_view text) {
  const std::string_view list = base::trim_unicode_space(text);
  if (list.empty() || list == "*") return PortRanges();
  const auto pieces = pieces_of(list);
  if (pieces.size() > kMaxPortRanges) return std::unexpected("too many ranges, maximum support 28 ranges");

  PortRanges ranges;
  for (const std::string_view piece : pieces) {
    if (piece.empty()) continue;
    const auto ends = base::split(piece, '-');
    if (ends.size() > 2) return std::unexpected("invalid port range segment " + std::string(piece));
    std::uint16_t bounds[2] = {};
    for (std::size_t i = 0; i < ends.size(); ++i) {
      const std::string_view value = base::trim(ends[i], " []");
      const auto port = port_value(value);
      if (!port) return std::unexpected("invalid port value " + std::string(value));
      bounds[i] = *port;
    }
    if (ends.size() == 1) bounds[1] = bounds[0];
    // The two names refer into bounds, which outlives their use. "8445-8443" is stored as low
    // 8443, high 8445.
    const auto [low, high] = std::minmax(bounds[0], bounds[1]);
    ranges.push_back({low, high});
  }
  return ranges;
}

std::vector<std::uint16_t> expand_ports(const PortRanges& ranges) {
  std::size_t count = 0;
  // Counted as size_t because the range 0-65535 holds 65536 ports, one more than 16 bits can hold.
  for (const PortRange& r : ranges) count += static_cast<std::size_t>(r.high - r.low) + 1U;
  std::vector<std::uint16_t> ports(count);
  auto at = ports.begin();
  for (const PortRange& r : ranges) {
    const auto n = static_cast<std::ptrdiff_t>(r.high - r.low) + 1;
    std::iota(at, at + n, r.low);
    at += n;
  }
  return ports;
}

std::expected<std::vector<std::uint16_t>, std::string> parse_port_list(std::string_view text) {
  auto ranges = parse_port_ranges(text);
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  return expand_ports(*ranges);
}

}  // namespace vexa::proto::hysteria
