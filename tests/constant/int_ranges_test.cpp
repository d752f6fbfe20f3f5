/*
 * Checks how IntRanges turns written text into number ranges and how it then answers membership
 * questions, at 8, 16 and 32 bit element widths. Table cases parse a string and compare either the
 * first/last pairs, in the order written, or the exact error text. The membership tests start from
 * parsed lists, so they rely on the parser accepting their input. An empty list means no
 * restriction: "*" parses to one, and it admits both 0 and 65535.
 */
#include "constant/int_ranges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::constant {
namespace {

constexpr std::string_view kError = "intRanges error";
constexpr std::string_view kTooMany = "intRanges error, too many ranges to use, maximum support 28 ranges";

using U16 = IntRanges<std::uint16_t>;
using Pairs = std::vector<std::pair<unsigned, unsigned>>;

// Widening to unsigned lets one Pairs type serve several element widths, and makes uint8_t bounds
// print as numbers rather than characters when a comparison fails.
template <typename T>
Pairs pairs_of(const IntRanges<T>& r) {
  Pairs out;
  for (const auto& range : r.ranges()) out.emplace_back(range.first, range.last);
  return out;
}

// numbers(3) gives "1/2/3". The tail goes on after the last number, so numbers(28, "/") ends in a
// separator and splits into 29 pieces, the last one empty.
std::string numbers(int count, std::string_view tail = "") {
  std::string out;
  for (int i = 1; i <= count; ++i) out += (i > 1 ? "/" : "") + std::to_string(i);
  return out + std::string(tail);
}

Pairs singles(unsigned count) {
  Pairs out;
  for (unsigned i = 1; i <= count; ++i) out.emplace_back(i, i);
  return out;
}

// Two numbers wrap in the 65535-65536 case: the second becomes 0, and ordering the pair then gives
// 0 to 65535. Likewise 70000 becomes 70000 - 65536 = 4464.
TEST(IntRanges, ParsesWrittenRanges) {
  const struct {
    std::string text;
    Pairs want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"*", {}},
      {" * ", {}},
      {"\xE3\x80\x80*\xC2\xA0", {}},  // U+3000 and U+00A0 around "*"
      {"80,443", {{80, 80}, {443, 443}}},
      {"80/443", {{80, 80}, {443, 443}}},
      {"80//443", {{80, 80}, {443, 443}}},
      {"443,80", {{443, 443}, {80, 80}}},
      {"[1000 - 2000]", {{1000, 2000}}},
      {"[80, 443]", {{80, 80}, {443, 443}}},
      {"90-80", {{80, 90}}},
      {"80-90,85", {{80, 90}, {85, 85}}},
      // Wider numbers keep their low bits, before the pair is ordered.
      {"65536", {{0, 0}}},
      {"70000-70010", {{4464, 4474}}},
      {"65535-65536", {{0, 65535}}},
      {"18446744073709551615", {{65535, 65535}}},
      {numbers(28), singles(28)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = U16::parse(c.text);
    // Stops before the dereference below when parsing failed, and prints the parser's message.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(pairs_of(*parsed), c.want);
  }
}

// The limit counts pieces between separators, not the ranges they yield, so an empty piece uses up
// one of the 28 places.
TEST(IntRanges, RefusesBadText) {
  const struct {
    std::string text;
    std::string_view error;
  } cases[] = {
      {"1-2-3", kError},
      {"-5", kError},
      {"5-", kError},
      {"+5", kError},
      {"a", kError},
      {"1.5", kError},
      {"1 0", kError},
      {"80,\t443", kError},  // only ' ', '[' and ']' are trimmed inside
      {"[]", kError},
      {"18446744073709551616", kError},
      {"80,x", kError},  // a late failure discards the whole list
      {numbers(28, "/"), kTooMany},
      {numbers(29), kTooMany},
      {std::string(28, ','), kTooMany},  // 29 empty pieces
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = U16::parse(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
  // 27 separators give 28 empty pieces: within the limit, and no ranges.
  const auto empties = U16::parse(std::string(27, '/'));
  ASSERT_TRUE(empties.has_value());
  EXPECT_TRUE(empties->empty());
}

// Both ends of a range belong to it: 80 and 90 match, while 79 and 91 do not.
TEST(IntRanges, Check) {
  const auto any = U16::parse("*");
  ASSERT_TRUE(any.has_value());
  EXPECT_TRUE(any->check(0));
  EXPECT_TRUE(any->check(65535));

  const auto list = U16::parse("80-90,443");
  ASSERT_TRUE(list.has_value());
  for (const auto& [value, want] : std::vector<std::pair<std::uint16_t, bool>>{
           {79, false}, {80, true}, {85, true}, {90, true}, {91, false}, {443, true}, {444, false}}) {
    EXPECT_EQ(list->check(value), want) << value;
  }
}

// Truncation follows the element width. At 8 bits 256 becomes 0 and 300 becomes 300 - 256 = 44; at
// 32 bits 4294967296 wraps to 0 while 4294967295 still fits.
TEST(IntRanges, OtherElementWidths) {
  const auto u8 = IntRanges<std::uint8_t>::parse("256,1-300");
  ASSERT_TRUE(u8.has_value());
  EXPECT_EQ(pairs_of(*u8), (Pairs{{0, 0}, {1, 44}}));
  EXPECT_TRUE(u8->check(44));
  EXPECT_FALSE(u8->check(45));

  const auto u32 = IntRanges<std::uint32_t>::parse("4294967296,4294967295");
  ASSERT_TRUE(u32.has_value());
  ASSERT_EQ(u32->ranges().size(), 2u);
  EXPECT_EQ(u32->ranges()[0].first, 0u);
  EXPECT_EQ(u32->ranges()[1].first, 4294967295u);
}

}  // namespace
}  // namespace vexa::constant
