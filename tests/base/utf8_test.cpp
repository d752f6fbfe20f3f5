#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexa::base {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain.example", "plain.example"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},  // 2-, 3- and 4-byte forms
      {"a\xFFz", std::string("a") + R + "z"},
      {"\x80\x80", std::string(R) + R},     // lone continuation bytes, one each
      {"\xC0\xAF", std::string(R) + R},     // overlong lead is never valid
      {"\xE4\xB8", R},                      // truncated at the end: one replacement
      {"\xE4\xB8z", std::string(R) + "z"},  // truncated before ASCII
      {"\xF0\x9F\x98", R},
      {"\xED\xA0\x80", std::string(R) + R + R},          // surrogate: second byte out of range
      {"\xE0\x80\x80", std::string(R) + R + R},          // overlong three-byte form
      {"\xF4\x90\x80\x80", std::string(R) + R + R + R},  // above U+10FFFF
      {"\xF5", R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    ConstByteSpan in(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size());
    EXPECT_EQ(utf8_lossy(in), c.out) << ::testing::PrintToString(c.in);
    // Valid exactly when nothing is replaced.
    EXPECT_EQ(utf8_valid_prefix(in) == in.size(), c.in == c.out) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace vexa::base
