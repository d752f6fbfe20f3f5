/*
 * Checks the small text helpers for UTF-8 validity and repair, white space trimming, ASCII case
 * and splitting. Inputs are raw bytes, including cut-off and overlong sequences, so the helpers
 * must cope with text that is not valid UTF-8.
 */
#include "constant/text.hpp"

#include <gtest/gtest.h>

namespace vexa::constant {
namespace {

TEST(Text, IsUtf8) {
  const std::pair<std::string_view, bool> cases[] = {
      {"plain", true},     {"\xF0\x9F\x98\x80", true},  {"\xEF\xBF\xBD", true},  {"", true},
      {"a\xFF", false},    {"\xE2\x82", false},         {"\xED\xA0\x80", false},  // surrogate
      {"\xC0\xAF", false}, {"\xF4\x90\x80\x80", false},                           // overlong, past U+10FFFF
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(is_utf8(in), want) << in;
  // The literals are split in two because a hex escape takes in following hex digits, and "b" is
  // one.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Text, TrimUnicodeSpace) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \t\n x y \r", "x y"},
      {"\xE2\x80\x83x\xE3\x80\x80", "x"},  // U+2003, U+3000
      {"\xC2\x85x\xC2\xA0", "x"},          // U+0085, U+00A0
      {"\xE3\x80\x80", ""},
      {"\x85x", "\x85x"},                  // a stray byte is not white space
      {"x \xE3\x80", "x \xE3\x80"},        // nor is a truncated sequence
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B has no White_Space property
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_unicode_space(in), want);
}

TEST(Text, AsciiCaseAndSplit) {
  // Only ASCII letters change; the two bytes of a non-ASCII letter pass through as they are.
  EXPECT_EQ(ascii_lower("IPv6-Prefer\xC3\x84"), "ipv6-prefer\xC3\x84");
  EXPECT_TRUE(ascii_iequals("Country.MMDB", "country.mmdb"));
  EXPECT_FALSE(ascii_iequals("Country.mmdb", "Country.mmd"));
  // The number of pieces is one more than the number of separators, so empty text still gives one
  // empty piece.
  EXPECT_EQ(split("a,,b,", ','), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(split("", ','), (std::vector<std::string_view>{""}));
}

}  // namespace
}  // namespace vexa::constant
