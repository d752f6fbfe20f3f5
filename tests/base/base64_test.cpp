#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::base {
namespace {

using enum Base64Mode;

constexpr std::array kModes = {Standard, StandardNoPad, UrlSafe, UrlSafeNoPad};

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool pads(Base64Mode mode) { return (static_cast<std::uint8_t>(mode) & 1) == 0; }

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
  EXPECT_EQ(base64url_unpadded({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()}),
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
}

// RFC 4648 section 10: every mode decodes its own form of each vector, and
// refuses the other padding form where the unfinished group or the first '='
// stands.
TEST(Base64Decode, Rfc4648VectorsInEveryMode) {
  struct Vector {
    std::string_view plain, padded;
  };
  constexpr std::array<Vector, 7> vectors = {{{"", ""},
                                              {"f", "Zg=="},
                                              {"fo", "Zm8="},
                                              {"foo", "Zm9v"},
                                              {"foob", "Zm9vYg=="},
                                              {"fooba", "Zm9vYmE="},
                                              {"foobar", "Zm9vYmFy"}}};
  for (const auto& v : vectors) {
    EXPECT_EQ(base64_encode(v.plain), v.padded);
    const std::string_view unpadded = v.padded.substr(0, v.padded.find('='));
    const std::size_t short_group = unpadded.size() % 4;
    for (const Base64Mode mode : kModes) {
      SCOPED_TRACE(std::string(v.padded) + " mode " + std::to_string(static_cast<int>(mode)));
      const std::string_view own = pads(mode) ? v.padded : unpadded;
      auto got = base64_decode_lenient(own, mode);
      ASSERT_TRUE(got.has_value()) << base64_error_text(got.error());
      EXPECT_EQ(text_of(*got), v.plain);
      if (short_group == 0) continue;
      const std::string_view other = pads(mode) ? unpadded : v.padded;
      const std::size_t offset = pads(mode) ? unpadded.size() - short_group : unpadded.size();
      EXPECT_EQ(base64_decode_lenient(other, mode), std::unexpected(Base64Error{offset}));
    }
  }
}

// One row: input, mode, the decoded text or the offset of the failure.
struct Case {
  std::string_view input;
  Base64Mode mode;
  std::optional<std::string_view> decoded;
  std::size_t offset = 0;
};

void check_cases(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)) + " mode " + std::to_string(static_cast<int>(c.mode)));
    const auto got = base64_decode_lenient(c.input, c.mode);
    if (c.decoded) {
      ASSERT_TRUE(got.has_value()) << base64_error_text(got.error());
      EXPECT_EQ(text_of(*got), *c.decoded);
    } else {
      ASSERT_FALSE(got.has_value()) << text_of(*got);
      EXPECT_EQ(got.error().offset, c.offset);
    }
  }
}

TEST(Base64Decode, LineBreaksPaddingAndOffsets) {
  constexpr std::array<Case, 22> cases = {{
      // CR and LF are skipped anywhere, also inside and after the padding.
      {"Zm9v\r\nYmFy\r\n", Standard, "foobar"},
      {"Z\nm\r9\nv", Standard, "foo"},
      {"Zg=\r\n=\r\n", Standard, "f"},
      {"Zm8=\n", Standard, "fo"},
      {"\r\n\r\n", Standard, ""},
      // Padding where no short group stands, or more than the group needs.
      {"Zm9v==", Standard, std::nullopt, 4},
      {"=", Standard, std::nullopt, 0},
      {"Z===", Standard, std::nullopt, 1},
      {"Zm8==", Standard, std::nullopt, 4},
      {"Zg=", Standard, std::nullopt, 2},
      {"Zg=x", Standard, std::nullopt, 3},
      // Only line breaks may follow the padding: two padded blocks fail.
      {"Zg==Zg==", Standard, std::nullopt, 4},
      {"Zg==\r\n ", Standard, std::nullopt, 6},
      // Padding refused outright in the no-padding modes.
      {"Zg==", StandardNoPad, std::nullopt, 2},
      {"Zm8=", UrlSafeNoPad, std::nullopt, 3},
      // Unfinished groups: one character never decodes; the offset is the
      // length less the group's characters, line breaks counted in.
      {"Zm9vY", StandardNoPad, std::nullopt, 4},
      {"Zm9vY\r\n", Standard, std::nullopt, 6},
      {"Zm9vYm", Standard, std::nullopt, 4},
      // A space, a tab or a NUL is no line break.
      {"Zm 9v", Standard, std::nullopt, 2},
      {"Zm9v\t", UrlSafe, std::nullopt, 4},
      {std::string_view("Zm\0v", 4), StandardNoPad, std::nullopt, 2},
      // The unused low bits of a short group are not checked.
      {"Zh==", Standard, "f"},
  }};
  check_cases(cases);
}

TEST(Base64Decode, AlphabetsAreNotMixed) {
  // 0xfb 0xff 0xbf uses both characters that differ between the alphabets.
  const std::string plain = "\xfb\xff\xbf";
  constexpr std::array<Case, 6> cases = {{
      {"+/+/", Standard, "\xfb\xff\xbf"},
      {"-_-_", UrlSafe, "\xfb\xff\xbf"},
      {"-_-_", Standard, std::nullopt, 0},
      {"+/+/", UrlSafeNoPad, std::nullopt, 0},
      {"ab_c", StandardNoPad, std::nullopt, 2},
      {"ab/c", UrlSafe, std::nullopt, 2},
  }};
  check_cases(cases);
  EXPECT_EQ(base64_encode(plain), "+/+/");
}

// Texts from outside at sizes and shapes no writer means: each decodes or
// fails at a place inside the input, in one pass.
TEST(Base64Decode, HostileInputs) {
  const std::string breaks(1 << 20, '\n');
  EXPECT_EQ(base64_decode_lenient(breaks, Standard), Bytes());

  std::string long_text(4 << 20, 'A');
  auto zeros = base64_decode_lenient(long_text, UrlSafe);
  ASSERT_TRUE(zeros.has_value());
  EXPECT_EQ(zeros->size(), 3u << 20);
  long_text.back() = '=';
  EXPECT_EQ(base64_decode_lenient(long_text, StandardNoPad), std::unexpected(Base64Error{long_text.size() - 1}));

  const std::string pads(100000, '=');
  EXPECT_EQ(base64_decode_lenient(pads, Standard), std::unexpected(Base64Error{0}));
  EXPECT_EQ(base64_decode_lenient("Zg" + pads, Standard), std::unexpected(Base64Error{4}));

  std::string high = "Zm9v";
  for (int b = 0x80; b <= 0xff; ++b) {
    const std::string input = high + static_cast<char>(b);
    for (const Base64Mode mode : kModes) EXPECT_EQ(base64_decode_lenient(input, mode), std::unexpected(Base64Error{4}));
  }
}

TEST(Base64Decode, ErrorText) {
  EXPECT_EQ(base64_error_text(Base64Error{0}), "DecodeError(0)");
  EXPECT_EQ(base64_error_text(Base64Error{17}), "DecodeError(17)");
}

// Credentials: whatever is not of the standard alphabet is passed over.
TEST(Base64Skipping, PassesOverForeignBytes) {
  struct Row {
    std::string_view input;
    std::optional<std::string_view> decoded;
    std::size_t offset = 0;
  };
  constexpr std::array<Row, 7> rows = {{
      {"YWxpY2U6cHc=", "alice:pw"},
      {" YWxp Y2U6\tcHc = ", "alice:pw"},
      {"Y=W=x=p", "ali"},
      {"-_!", ""},
      {"", ""},
      {"Y", std::nullopt, 1},
      {"Zm9vY   ", std::nullopt, 8},
  }};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.input));
    const auto got = base64_decode_skipping(r.input);
    if (r.decoded) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(text_of(*got), *r.decoded);
    } else {
      EXPECT_EQ(got, std::unexpected(Base64Error{r.offset}));
    }
  }
}

}  // namespace
}  // namespace vexa::base
