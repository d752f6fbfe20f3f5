#include "controller/stream_query.hpp"

#include <charconv>

namespace vexa::controller {

std::optional<std::string_view> raw_query_param(std::optional<std::string_view> raw_query, std::string_view name) {
  if (!raw_query) return std::nullopt;
  std::string_view rest = *raw_query;
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const std::size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    if (key == name) return eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

std::optional<std::chrono::milliseconds> parse_interval(std::optional<std::string_view> raw_query) {
  const auto value = raw_query_param(raw_query, "interval");
  if (!value || value->empty()) return kDefaultConnectionsInterval;
  std::string_view digits = *value;
  // from_chars takes a "-" but not a "+".
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-') return std::nullopt;
  }
  std::int64_t n = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size()) return std::nullopt;
  if (n <= 0) return std::nullopt;
  return std::chrono::milliseconds{n};
}

}  // namespace vexa::controller
