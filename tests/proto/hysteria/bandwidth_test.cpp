#include "proto/hysteria/bandwidth.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace vexa::proto::hysteria {
namespace {

TEST(HysteriaBandwidth, UnitsAndBareNumbers) {
  struct Case {
    std::string_view text;
    std::uint64_t bytes_per_second;
  };
  const Case cases[] = {
      // A bare number is megabits; the unit text says the same.
      {"100", 12500000},
      {"+100", 12500000},
      {"100 Mbps", 12500000},
      {"100Mbps", 12500000},
      {"1 GBps", 1000000000},
      {"100 Kbps", 12500},
      {"10 KBps", 10000},
      {"1 TBps", 1000000000000},
      {"100 Bps", 100},
      {"8 bps", 1},
      {"7 bps", 0},  // bits round down to whole bytes
      {"100 \t\n\f\rMbps", 12500000},
      // Units are upper case only, the suffix exactly "bps" or "Bps".
      {"100mbps", 0},
      {"100 kbps", 0},
      {"100 Mbpss", 0},
      {"100 Mbp", 0},
      {"100 ps", 0},
      {"100 MMbps", 0},
      {"100 M bps", 0},
      {"100 MBps ", 0},
      {" 100 Mbps", 0},
      {"+100 Mbps", 0},
      {"1.5 Mbps", 0},
      {"0x10", 0},
      // A vertical tab is not among the spaces a unit may follow.
      {"100\vMbps", 0},
      {"100 ", 0},
      {"", 0},
      {"Mbps", 0},
      {"-100", 0},
      {"-0", 0},
      {"0", 0},
      {"0 Mbps", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bandwidth(c.text), c.bytes_per_second) << '"' << c.text << '"';
}

TEST(HysteriaBandwidth, HugeNumbersSaturateThenWrap) {
  struct Case {
    std::string_view text;
    std::uint64_t bytes_per_second;
  };
  const Case cases[] = {
      // The largest bare number: its megabits wrap at 2^64 before the bits
      // become bytes.
      {"9223372036854775807", 2305843009213568952ULL},
      {"-9223372036854775808", 0},
      // One above: no bare number, and digits alone give nothing.
      {"9223372036854775808", 0},
      {"99999999999999999999999999999999", 0},
      // Digits past 64 bits count as the largest value.
      {"99999999999999999999 Bps", 18446744073709551615ULL},
      {"99999999999999999999 Kbps", 2305843009213693827ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bandwidth(c.text), c.bytes_per_second) << c.text;
}

}  // namespace
}  // namespace vexa::proto::hysteria
