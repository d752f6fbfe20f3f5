#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/unicode_case.hpp"

namespace vexa::base {
namespace {

TEST(UnicodeCase, MapsEveryCharacterFully) {
  struct Case {
    const char* in;
    const char* upper;
    const char* lower;
  };
  const Case cases[] = {
      {"domain-suffix", "DOMAIN-SUFFIX", "domain-suffix"},
      {"doma\u0131n", "DOMAIN", "doma\u0131n"},   // dotless i upper-cases to I
      {"stra\u00dfe", "STRASSE", "stra\u00dfe"},  // one-to-many
      {"\u0130x", "\u0130X", "i\u0307x"},         // capital I with dot lower-cases to two
      {"\u212a", "\u212a", "k"},                  // Kelvin sign
      {"\u00c9t\u00c9", "\u00c9T\u00c9", "\u00e9t\u00e9"},
      {"\u039f\u0394\u039f\u03a3", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
      {"\u03a3a", "\u03a3A", "\u03c3a"},           // not final: starts the word
      {"\U0001041c", "\U0001041c", "\U00010444"},  // Deseret, four bytes
      {"a\xff\xc3", "A\xff\xc3", "a\xff\xc3"},     // ill-formed bytes pass through
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode_upper(c.in), c.upper) << c.in;
    EXPECT_EQ(unicode_lower(c.in), c.lower) << c.in;
  }
  EXPECT_EQ(unicode_lower_first("\u0130X.\u039f\u03a3"), "ix.\u03bf\u03c3");
}

TEST(UnicodeCase, EveryCharacterMapsAsTheUnicodeDatabaseSays) {
  // FNV-1a of each character's upper, lower and first-lower texts, every
  // character below U+20000 (none above changes), as Python's str.upper and
  // str.lower give them under Unicode 14.0.0, the version of the tables.
  std::uint64_t digest = 0xcbf29ce484222325;
  const auto feed = [&](const std::string& text) {
    for (const char c : text + '\0') digest = (digest ^ static_cast<unsigned char>(c)) * 0x100000001b3;
  };
  for (char32_t cp = 0; cp < 0x20000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string one;
    if (cp < 0x80) {
      one = {static_cast<char>(cp)};
    } else if (cp < 0x800) {
      one = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      one = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
             static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      one = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
             static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
    feed(unicode_upper(one));
    feed(unicode_lower(one));
    feed(unicode_lower_first(one));
  }
  EXPECT_EQ(digest, 0xa7ecf33f44fe61fdu);
}

}  // namespace
}  // namespace vexa::base
