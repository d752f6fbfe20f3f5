/*
 * Reads the options of a stream request out of its raw query text, where query_param lets the
 * query be absent and parse_interval turns the text it finds into a period.
 */
#include "controller/stream_query.hpp"

#include <charconv>

#include "controller/auth.hpp"

namespace vexa::controller {

std::optional<std::string_view> query_param(std::optional<std::string_view> raw_query, std::string_view name) {
  if (!raw_query) return std::nullopt;
  return raw_query_param(*raw_query, name);
}

std::optional<std::chrono::milliseconds> parse_interval(std::optional<std::string_view> raw_query) {
  const auto value = query_param(raw_query, "interval");
  // "interval=" counts as not given and yields the default; front() below relies on a non-empty
  // value.
  if (!value || value->empty()) return kDefaultConnectionsInterval;
  std::string_view digits = *value;
  // from_chars takes a "-" but not a "+".
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-') return std::nullopt;
  }
  std::int64_t n = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end pointer must reach the end of the text: "500ms" parses as 500 but stops at the "m", so
  // it gives none.
  if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size()) return std::nullopt;
  if (n <= 0) return std::nullopt;
  return std::chrono::milliseconds{n};
}

}  // namespace vexa::controller
