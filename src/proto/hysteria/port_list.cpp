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
    if (value > kMaxPort) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::vector<std::string_view> pieces_of(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == '/') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

}  // namespace

std::expected<std::vector<std::uint16_t>, std::string> parse_port_list(std::string_view text) {
  const std::string_view list = base::trim_unicode_space(text);
  if (list.empty() || list == "*") return std::vector<std::uint16_t>();
  const auto pieces = pieces_of(list);
  if (pieces.size() > kMaxPortRanges) return std::unexpected("too many ranges, maximum support 28 ranges");

  std::vector<std::uint16_t> ports;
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
    if (ends.size() == 1) {
      ports.push_back(bounds[0]);
      continue;
    }
    const auto [low, high] = std::minmax(bounds[0], bounds[1]);
    const std::size_t first = ports.size();
    ports.resize(first + (high - low) + 1U);
    std::iota(ports.begin() + static_cast<std::ptrdiff_t>(first), ports.end(), low);
  }
  return ports;
}

}  // namespace vexa::proto::hysteria
