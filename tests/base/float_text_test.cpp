#include "base/float_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vexa::base {
namespace {

// The standard library's shortest form is the reference the texts must
// keep (the daemon links printf and strtod in its place).
std::string reference(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

double of_bits(std::uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

TEST(FloatText, ShortestScientificIsTheStandardForm) {
  using limits = std::numeric_limits<double>;
  const std::pair<double, const char*> cases[] = {
      {0.0, "0e+00"},
      {-0.0, "-0e+00"},
      {1.5, "1.5e+00"},
      {8080.0, "8.08e+03"},
      {0.1, "1e-01"},
      {-123.456, "-1.23456e+02"},
      {1e23, "1e+23"},  // the double is 9.99...e22: the shorter text reads back
      {9007199254740993.0, "9.007199254740992e+15"},
      {limits::denorm_min(), "5e-324"},
      {limits::min(), "2.2250738585072014e-308"},
      {limits::max(), "1.7976931348623157e+308"},
      {0x1p-1022 - 0x1p-1074, "2.225073858507201e-308"},
      {limits::infinity(), "inf"},
      {-limits::infinity(), "-inf"},
      {limits::quiet_NaN(), "nan"},
      {-limits::quiet_NaN(), "-nan"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(shortest_scientific(v), text) << text;
    EXPECT_EQ(shortest_scientific(v), reference(v)) << text;
  }
}

TEST(FloatText, ShortestScientificAgreesAcrossTheRange) {
  // Powers of two are where the doubles below are closer than those above,
  // so the nearest decimal of a length can fail to read back while the
  // farther one does; random bit patterns cover the rest of the range.
  std::vector<double> values;
  for (int e = -1074; e <= 1023; ++e) {
    const double p = std::ldexp(1.0, e);
    values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY)});
  }
  std::mt19937_64 bits(20240611);
  for (int i = 0; i < 4000; ++i) values.push_back(of_bits(bits()));
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    ASSERT_EQ(shortest_scientific(v), reference(v)) << std::hexfloat << v;
  }
}

TEST(FloatText, ReadDecimalRoundsToNearest) {
  const std::string ninety_digits = "0." + std::string(89, '3');
  const std::pair<std::string, double> cases[] = {
      {"0.1", 0.1},
      {"5.", 5.0},
      {".5e+1", 5.0},
      {"1E3", 1000.0},
      {"9007199254740993", 0x1p53},  // a tie reads as the even neighbour
      {"9007199254740993.000000000000000000000000001", 0x1p53 + 2},
      {"2.4703282292062327e-324", 0.0},  // just under half the least subnormal
      {"2.4703282292062328e-324", 0x1p-1074},
      {"2.2250738585072011e-308", 0x1p-1022 - 0x1p-1074},
      {"1e-400", 0.0},
      {"1.7976931348623158e308", std::numeric_limits<double>::max()},
      {"1.7976931348623159e308", INFINITY},
      {"1e400", INFINITY},
      {ninety_digits, 1.0 / 3},  // past the stack copy
  };
  for (const auto& [text, v] : cases) EXPECT_EQ(read_decimal(text), v) << text;
  // The view ends where the text does, not at the next NUL.
  EXPECT_EQ(read_decimal(std::string_view("12345", 2)), 12.0);
}

}  // namespace
}  // namespace vexa::base
