// The JSON reader of VMess links: one value into a ConvValue, numbers kept as
// their text. Malformed input gives none, without a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "convert/value.hpp"

namespace vexa::convert {

// Arrays and objects nest at most this deep; a deeper value gives none (the
// bodies come from outside, and the reader recurses once per level).
inline constexpr std::size_t kJsonMaxDepth = 64;

struct JsonCursor {
  std::string_view input;
  std::size_t pos = 0;
  std::size_t depth = 0;  // arrays and objects open around the cursor
};

// Skips leading space, tab, LF and CR, then reads one value; the cursor
// stands after it. Text after the value is the caller's concern.
std::optional<ConvValue> parse_json_value(JsonCursor& cursor);
// The cursor stands on the opening quote; it ends after the closing one.
std::optional<std::string> parse_json_string(JsonCursor& cursor);
// The cursor stands after "\u"; four hex digits, most significant first.
std::optional<std::uint16_t> parse_json_hex4(JsonCursor& cursor);

// The whole text after leading white space; convenience for callers holding
// a string.
std::optional<ConvValue> parse_json_text(std::string_view text);

}  // namespace vexa::convert
