/*
 * Turns a written list such as "80,443/1000-2000" into pairs of 64-bit numbers, independent of the
 * element type so that IntRanges::parse can use it for each T. The text is trimmed, cut into
 * pieces and then into one or two numbers; one bad number fails the whole list. Narrowing to T and
 * ordering each pair are left to IntRanges::parse.
 */
#include "constant/int_ranges.hpp"

#include <optional>

#include "base/text.hpp"

namespace vexa::constant {
namespace {

constexpr std::string_view kError = "intRanges error";
constexpr std::size_t kMaxPieces = 28;
// Trimmed from both ends of each number of a list item.
constexpr std::string_view kNumberBounds = " []";

// Digits only (no sign), within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently: after
    // 1844674407370955161 a digit 5 still fits, a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

namespace detail {

std::expected<std::vector<std::pair<std::uint64_t, std::uint64_t>>, std::string> parse_int_range_items(
    std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_space(text);
  // Succeeds with no items, which IntRanges::check takes as no restriction.
  if (trimmed.empty() || trimmed == "*") return {};

  std::string unified(trimmed);
  std::ranges::replace(unified, ',', '/');
  const std::vector<std::string_view> pieces = base::split(unified, '/');
  // Empty pieces count toward the limit too, so "1//2" uses three of them.
  if (pieces.size() > kMaxPieces) {
    return std::unexpected(std::string(kError) + ", too many ranges to use, maximum support 28 ranges");
  }

  std::vector<std::pair<std::uint64_t, std::uint64_t>> items;
  for (const std::string_view piece : pieces) {
    if (piece.empty()) continue;
    const std::vector<std::string_view> parts = base::split(piece, '-');
    if (parts.size() > 2) return std::unexpected(std::string(kError));
    std::uint64_t values[2] = {};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto value = parse_u64(base::trim(parts[i], kNumberBounds));
      // A side left empty, as in "5-", fails here, and so does the blank piece in "1, ,2",
      // although "1,,2" passes.
      if (!value) return std::unexpected(std::string(kError));
      values[i] = *value;
    }
    items.emplace_back(values[0], parts.size() == 2 ? values[1] : values[0]);
  }
  return items;
}

}  // namespace detail
}  // namespace vexa::constant
