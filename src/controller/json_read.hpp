// A strict JSON reader for request bodies: one value with only whitespace
// around it, members kept in the order and multiplicity sent (so a body
// that names a member twice can be refused), numbers kept as their text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::controller {

struct JsonValue {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's content, or a number as written
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  bool is_string() const { return kind == Kind::String; }
  bool is_object() const { return kind == Kind::Object; }
  // The members of an object whose keys are all distinct.
  bool has_unique_keys() const;
};

// Nesting deeper than this is refused rather than recursed into.
inline constexpr std::size_t kJsonDepthLimit = 128;

// None for anything that is not exactly one JSON value (RFC 8259) with
// optional whitespace (space, tab, line feed, carriage return) around it.
std::optional<JsonValue> parse_json(std::string_view text);

// A JSON integer text ("-12", no fraction or exponent) in the signed 64-bit
// range.
std::optional<std::int64_t> json_integer(std::string_view text);

}  // namespace vexa::controller
