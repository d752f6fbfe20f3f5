#include "convert/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace vexa::convert {
namespace {

std::optional<std::string> read_json(std::string_view text) {
  const auto value = parse_json_text(text);
  if (!value) return std::nullopt;
  return describe(*value);
}

// describe() quotes String values; a Number shows its text bare.
TEST(JsonReader, ValuesAndTheirExactForms) {
  struct Case {
    std::string_view json;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {R"({"a":1,"a":"x"})", R"({a: "x"})"},
      {R"( {"b" : [true, false, null], "a" : {}} )", R"({a: {}, b: [true, false, ~]})"},
      {"[]", "[]"},
      {" \t\r\n[ ]", "[]"},
      {"[1,]", std::nullopt},
      {R"({"a":1,})", std::nullopt},
      {"[,1]", std::nullopt},
      {"[1 2]", std::nullopt},
      {R"({"a" 1})", std::nullopt},
      {"{a:1}", std::nullopt},
      {"[1", std::nullopt},
      {"{", std::nullopt},
      // Numbers keep their text, range unchecked.
      {"-5", "-5"},
      {"0.5e-3", "0.5e-3"},
      {"01", "01"},
      {"1.", "1."},
      {"1e", "1e"},
      {"1E+", "1E+"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-", std::nullopt},
      {".5", std::nullopt},
      {"-.", std::nullopt},
      {"+1", std::nullopt},
      // Words must be whole.
      {"true", "true"},
      {"tru", std::nullopt},
      {"nul", std::nullopt},
      {"fals", std::nullopt},
      {"truex", "true"},  // the reader stops after the value
      // A byte-order mark is no white space.
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_json(c.json), c.want) << c.json;
}

TEST(JsonReader, StringEscapesAndBytes) {
  struct Case {
    std::string_view json;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {R"("a\"\/\\\b\f\n\r\t")", "a\"/\\\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ud83d")", "\xEF\xBF\xBD"},  // a second high surrogate is dropped
      {R"("\ude00")", "\xEF\xBF\xBD"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {R"("\u00")", std::nullopt},
      {R"("\u00g0")", std::nullopt},
      {R"("\ud83d\u12")", std::nullopt},
      {R"("\x")", std::nullopt},
      {"\"\\", std::nullopt},
      {"\"abc", std::nullopt},
      // Control bytes are copied; a stray continuation byte and F8-FF read
      // as Latin-1; a lead byte must start a whole well-formed sequence.
      {"\"\x01\t\"", "\x01\t"},
      {"\"\xA9\"", "\xC2\xA9"},
      {"\"\xFF\"", "\xC3\xBF"},
      {"\"\xE4\xBD\xA0\"", "\xE4\xBD\xA0"},
      {"\"\xE9\"", std::nullopt},
      {"\"\xE9\x80\"", std::nullopt},
      {"\"\xC0\x80\"", std::nullopt},          // overlong
      {"\"\xED\xA0\x80\"", std::nullopt},      // a surrogate
      {"\"\xF4\x90\x80\x80\"", std::nullopt},  // above U+10FFFF
      {"\"\xF0\x9F\x98\"", std::nullopt},
  };
  for (const auto& c : cases) {
    JsonCursor cursor{c.json};
    EXPECT_EQ(parse_json_string(cursor), c.want) << c.json;
  }
}

TEST(JsonReader, CursorStandsAfterTheValue) {
  JsonCursor cursor{R"(  {"ps":"n"} trailing)"};
  ASSERT_TRUE(parse_json_value(cursor).has_value());
  EXPECT_EQ(cursor.input.substr(cursor.pos), " trailing");
  EXPECT_EQ(cursor.depth, 0u);

  JsonCursor string_cursor{R"("ab"c)"};
  EXPECT_EQ(parse_json_string(string_cursor), "ab");
  EXPECT_EQ(string_cursor.pos, 4u);

  JsonCursor hex{"00e9rest"};
  EXPECT_EQ(parse_json_hex4(hex), 0x00E9);
  EXPECT_EQ(hex.pos, 4u);
  JsonCursor short_hex{"0e9"};
  EXPECT_EQ(parse_json_hex4(short_hex), std::nullopt);
}

// Bodies come from outside: nesting stops at the depth limit, in arrays and
// objects alike, well before the stack would.
TEST(JsonReader, NestingStopsAtTheDepthLimit) {
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(parse_json_text(nested(kJsonMaxDepth, "[", "]")).has_value());
  EXPECT_FALSE(parse_json_text(nested(kJsonMaxDepth + 1, "[", "]")).has_value());
  EXPECT_TRUE(parse_json_text(nested(kJsonMaxDepth, R"({"k":)", "}")).has_value());
  EXPECT_FALSE(parse_json_text(nested(kJsonMaxDepth + 1, R"({"k":)", "}")).has_value());
  // Siblings do not add up: depth is nesting, not count.
  std::string wide = "[";
  for (std::size_t i = 0; i < 3 * kJsonMaxDepth; ++i) wide += i ? ",[]" : "[]";
  wide += "]";
  EXPECT_TRUE(parse_json_text(wide).has_value());
  // An unclosed opening run a megabyte long ends in none, not a crash.
  EXPECT_FALSE(parse_json_text(std::string(1 << 20, '[')).has_value());
}

}  // namespace
}  // namespace vexa::convert
