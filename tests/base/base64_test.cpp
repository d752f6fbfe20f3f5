#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexa::base {
namespace {

std::string without_padding(std::string s) {
  std::erase(s, '=');
  return s;
}

// The test vectors of RFC 4648 section 10, which both alphabets encode
// alike, and inputs whose digits 62 and 63 tell the alphabets apart; each
// with padding and without.
TEST(Base64, Rfc4648VectorsInBothAlphabetsPaddedAndNot) {
  struct Case {
    std::string in;
    std::string standard;
    std::string url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg=="},
      {"fooba", "Zm9vYmE=", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB", "+w==", "-w=="},
      {"\xFB\xFF", "+/8=", "-_8="},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
      {std::string("\xFF\xFF\xFE\x00", 4), "///+AA==", "___-AA=="},  // a zero byte inside
  };
  using enum Base64Alphabet;
  using enum Base64Padding;
  for (const auto& c : cases) {
    const ConstByteSpan in(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size());
    EXPECT_EQ(base64_encode(in, Standard, Padded), c.standard) << c.standard;
    EXPECT_EQ(base64_encode(in, Standard, Unpadded), without_padding(c.standard)) << c.standard;
    EXPECT_EQ(base64_encode(in, Url, Padded), c.url) << c.url;
    EXPECT_EQ(base64_encode(in, Url, Unpadded), without_padding(c.url)) << c.url;
    EXPECT_EQ(base64_encode(c.in), c.standard);
    EXPECT_EQ(base64url_unpadded(in), without_padding(c.url));
  }
}

// 48 bytes whose 6-bit groups count 0 to 63 are each alphabet in order.
TEST(Base64, EveryDigitOfBothAlphabets) {
  std::string in;
  for (std::uint32_t v = 0; v < 64; v += 4) {
    const std::uint32_t group = (v << 18) | ((v + 1) << 12) | ((v + 2) << 6) | (v + 3);
    in += {static_cast<char>(group >> 16), static_cast<char>(group >> 8), static_cast<char>(group)};
  }
  ASSERT_EQ(in.size(), 48u);
  EXPECT_EQ(base64_encode(in), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  EXPECT_EQ(base64url_unpadded({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()}), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
}

}  // namespace
}  // namespace vexa::base
