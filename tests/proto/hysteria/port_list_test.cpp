/*
 * Pins down how the text of a port list becomes ports. Tables of texts run through
 * parse_port_list, which either expands a list into single ports or refuses it with a message that
 * names the faulty piece. The limit of 28 pieces is tested on both sides of its edge. The last
 * test takes the same syntax in two steps, parse_port_ranges and then expand_ports, and expects
 * the written order to survive both.
 */
#include "proto/hysteria/port_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::proto::hysteria {
namespace {

using Ports = std::vector<std::uint16_t>;

// Puts the separator between copies only, so the number of pieces equals `times`: 3 copies of "1"
// give "1,1,1". A trailing separator would add an empty piece and shift the counts tested below.
std::string repeated(std::string_view piece, std::size_t times, char sep = ',') {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    if (i != 0) out += sep;
    out += piece;
  }
  return out;
}

TEST(HysteriaPortList, ExpandsInTheOrderWritten) {
  struct Case {
    std::string text;
    Ports ports;
  };
  const Case cases[] = {
      {"443,8443-8445", {443, 8443, 8444, 8445}},
      {"8445-8443", {8443, 8444, 8445}},
      {"443/80", {443, 80}},
      {"9,1-3,2", {9, 1, 2, 3, 2}},
      {"80,80", {80, 80}},
      {"1,,2", {1, 2}},
      {"0-2", {0, 1, 2}},
      {"65534-65535", {65534, 65535}},
      {"65535-65535", {65535}},
      // Spaces and brackets around a value are dropped, white space around
      // the whole list too (Unicode's included).
      {"[443]", {443}},
      {"[ 443 ] - 445", {443, 444, 445}},
      {"\xe3\x80\x80 443 \t", {443}},
      {"*", {}},
      {"   ", {}},
      {"", {}},
      {",,", {}},
  };
  for (const auto& c : cases) {
    const auto got = parse_port_list(c.text);
    // Has to end the test on failure, since the next line dereferences a result that holds no
    // value after a refusal. The streamed error() is evaluated only when the assertion fails.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.ports) << c.text;
  }
}

TEST(HysteriaPortList, RefusesWithTheFaultyPiece) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A piece is split at each dash: "1--3" has three parts and is refused as a segment, while "-5"
  // and "80-" have two, one of them empty, so their message ends in that empty value.
  const Case cases[] = {
      {"1-2-3", "invalid port range segment 1-2-3"},
      {"80,1--3", "invalid port range segment 1--3"},
      {"+80", "invalid port value +80"},
      {"-5", "invalid port value "},
      {"80-", "invalid port value "},
      {"a", "invalid port value a"},
      {"1 2", "invalid port value 1 2"},
      {"80,  ,81", "invalid port value "},
      {"0x50", "invalid port value 0x50"},
      {"*,80", "invalid port value *"},
      // Past 16 bits a value is no port rather than a port cut short.
      {"65536", "invalid port value 65536"},
      {"1-65536", "invalid port value 65536"},
      {"18446744073709551616", "invalid port value 18446744073709551616"},
      {"\xef\xbc\x91", "invalid port value \xef\xbc\x91"},  // a full-width digit
  };
  for (const auto& c : cases) {
    const auto got = parse_port_list(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

TEST(HysteriaPortList, PiecesAreCountedEmptyOnesIncluded) {
  const std::string too_many = "too many ranges, maximum support 28 ranges";
  EXPECT_EQ(parse_port_list(repeated("1", 28))->size(), 28U);
  EXPECT_EQ(parse_port_list(repeated("1", 28, '/'))->size(), 28U);
  EXPECT_EQ(parse_port_list(repeated("1", 29)).error(), too_many);
  // 27 commas separate 28 empty pieces, still within the limit though no port comes out; one more
  // comma makes 29.
  EXPECT_TRUE(parse_port_list(std::string(27, ','))->empty());
  EXPECT_EQ(parse_port_list(std::string(28, ',')).error(), too_many);
  // The count comes before any piece is read.
  EXPECT_EQ(parse_port_list(repeated("x", 29)).error(), too_many);
}

TEST(HysteriaPortList, TheLargestListStaysBounded) {
  const auto one = parse_port_list("65535-0");
  ASSERT_TRUE(one.has_value());
  // 65535 - 0 + 1 = 65536 ports, a count that does not fit in 16 bits.
  ASSERT_EQ(one->size(), 65536U);
  EXPECT_EQ(one->front(), 0);
  EXPECT_EQ(one->back(), 65535);
  const auto all = parse_port_list(repeated("0-65535", 28));
  ASSERT_TRUE(all.has_value());
  // Repeated ranges are not merged, so 28 full ranges give 1835008 ports.
  EXPECT_EQ(all->size(), 28U * 65536U);
}

// What an entry keeps: the ranges, turned round when written high to low,
// one per piece; expanding them gives the list.
TEST(HysteriaPortList, RangesAreKeptUnexpanded) {
  const auto got = parse_port_ranges(" 8445-8443,/80, [7]-7 ,0-65535");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (PortRanges{{8443, 8445}, {80, 80}, {7, 7}, {0, 65535}}));
  const auto ports = expand_ports(*got);
  ASSERT_EQ(ports.size(), 3U + 1U + 1U + 65536U);
  // The first six ports cross every range border: three from 8443-8445, then 80, then 7, then 0 as
  // the start of the full range.
  EXPECT_EQ(std::vector<std::uint16_t>(ports.begin(), ports.begin() + 6),
            (std::vector<std::uint16_t>{8443, 8444, 8445, 80, 7, 0}));
  EXPECT_EQ(ports.back(), 65535);
  EXPECT_TRUE(parse_port_ranges("*")->empty());
  EXPECT_TRUE(expand_ports({}).empty());
  EXPECT_EQ(parse_port_ranges("1-2-3").error(), "invalid port range segment 1-2-3");
}

}  // namespace
}  // namespace vexa::proto::hysteria
