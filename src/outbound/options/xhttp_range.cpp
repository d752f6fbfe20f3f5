/*
 * Turns the range texts of the reuse settings into drawn limits. A text is trimmed, cut and parsed
 * into bounds first, and only then are the bounds checked and a value drawn, so a malformed text
 * and an impossible range give different errors. Both resolvers run their texts through limit_of
 * in a fixed order and stop at the first failure; one returns the bare error code, the other a
 * message naming the part concerned.
 */
#include "outbound/options/xhttp.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "base/text.hpp"

namespace vexa::outbound::options {

namespace {

// An optional sign and at least one decimal digit, nothing else.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  // from_chars takes a leading '-' but not '+', so the plus is removed by hand. Without the second
  // check "+-5" would then pass as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  // An empty text or a number beyond 64 bits sets ec; trailing characters, as in "5x", leave stop
  // short of end.
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

// A limit as the reuse manager takes it: a blank text is no limit.
std::expected<std::int64_t, XhttpRangeError> limit_of(std::string_view text, rt::RuntimeRand& rand) {
  text = base::trim_unicode_space(text);
  // Must come before parsing: parse_xhttp_range finds no number in an empty text, which would turn
  // "no limit" into a Parse error.
  if (text.empty()) return 0;
  return draw_from_range(parse_xhttp_range(text), rand);
}

}  // namespace

std::optional<XhttpRange> parse_xhttp_range(std::string_view text) {
  const auto pieces = base::split(base::trim_unicode_space(text), '-');
  if (pieces.size() == 1) {
    const auto value = parse_signed_decimal(pieces[0]);
    if (!value) return std::nullopt;
    return XhttpRange{.from = *value, .to = *value};
  }
  // "1-2-3" gives three pieces and is refused here.
  if (pieces.size() != 2) return std::nullopt;
  const auto from = parse_signed_decimal(base::trim_unicode_space(pieces[0]));
  const auto to = parse_signed_decimal(base::trim_unicode_space(pieces[1]));
  if (!from || !to) return std::nullopt;
  // The order of the bounds is not checked here: "9-3" parses, and draw_from_range answers Bounds.
  return XhttpRange{.from = *from, .to = *to};
}

std::string_view range_error_text(XhttpRangeError error) {
  static constexpr std::array<std::string_view, 2> kTexts = {"Parse", "Bounds"};
  // Indexed by the enumerator's value, so the texts must stay in the order of XhttpRangeError.
  return kTexts[static_cast<std::size_t>(error)];
}

std::expected<std::int64_t, XhttpRangeError> draw_from_range(const std::optional<XhttpRange>& range,
                                                             rt::RuntimeRand& rand) {
  if (!range) return std::unexpected(XhttpRangeError::Parse);
  const auto [from, to] = *range;
  if (from < 0 || to < from) return std::unexpected(XhttpRangeError::Bounds);
  if (from == to) return from;
  const std::int64_t span = to - from;  // from >= 0, so this cannot overflow
  // The widest range, 0 to the largest value, has one value more than intn
  // can be asked for: half a 64-bit word serves instead.
  if (span == std::numeric_limits<std::int64_t>::max()) return static_cast<std::int64_t>(rand.next_u64() >> 1);
  // For "3-5" the span is 2, so intn(3) adds 0, 1 or 2 and the result is 3, 4 or 5.
  return from + rand.intn(span + 1);
}

std::expected<XhttpReuseEntryLimits, XhttpRangeError> resolve_xhttp_reuse_entry(const XhttpReuseSettingsDto& block,
                                                                                rt::RuntimeRand& rand) {
  XhttpReuseEntryLimits limits;
  const std::array<std::pair<const std::string*, std::int64_t*>, 3> order = {{
      {&block.c_max_reuse_times, &limits.c_max_reuse_times},
      {&block.h_max_request_times, &limits.h_max_request_times},
      {&block.h_max_reusable_secs, &limits.h_max_reusable_secs},
  }};
  // A failure returns the error alone; limits already drawn are discarded with the local struct.
  for (const auto& [text, out] : order) {
    auto value = limit_of(*text, rand);
    if (!value) return std::unexpected(value.error());
    *out = *value;
  }
  return limits;
}

base::Result<XhttpReuseLimits> resolve_xhttp_reuse_limits(const XhttpReuseSettingsDto& block, rt::RuntimeRand& rand) {
  // The references point into block and the local limits, so the table must not outlive this call.
  struct Limit {
    std::string_view part;  // whose configuration the text belongs to
    const std::string& text;
    std::int64_t& out;
  };
  XhttpReuseLimits limits;
  const std::array<Limit, 5> order = {{
      {"manager", block.max_connections, limits.max_connections},
      {"manager", block.max_concurrency, limits.max_concurrency},
      {"entry", block.c_max_reuse_times, limits.c_max_reuse_times},
      {"entry", block.h_max_request_times, limits.h_max_request_times},
      {"entry", block.h_max_reusable_secs, limits.h_max_reusable_secs},
  }};
  for (const Limit& limit : order) {
    auto value = limit_of(limit.text, rand);
    if (!value) {
      return base::fail(base::BaseError::message("xhttp reuse-settings: xhttp reuse " + std::string(limit.part) +
                                                 " config: " + std::string(range_error_text(value.error()))));
    }
    limit.out = *value;
  }
  return limits;
}

}  // namespace vexa::outbound::options
