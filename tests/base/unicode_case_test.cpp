#include <gtest/gtest.h>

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
      {"doma\u0131n", "DOMAIN", "doma\u0131n"},          // dotless i upper-cases to I
      {"stra\u00dfe", "STRASSE", "stra\u00dfe"},         // one-to-many
      {"\u0130x", "\u0130X", "i\u0307x"},                // capital I with dot lower-cases to two
      {"\u212a", "\u212a", "k"},                         // Kelvin sign
      {"\u00c9t\u00c9", "\u00c9T\u00c9", "\u00e9t\u00e9"},
      {"\u039f\u0394\u039f\u03a3", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
      {"\u03a3a", "\u03a3A", "\u03c3a"},                 // not final: starts the word
      {"\U0001041c", "\U0001041c", "\U00010444"},         // Deseret, four bytes
      {"a\xff\xc3", "A\xff\xc3", "a\xff\xc3"},           // ill-formed bytes pass through
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode_upper(c.in), c.upper) << c.in;
    EXPECT_EQ(unicode_lower(c.in), c.lower) << c.in;
  }
  EXPECT_EQ(unicode_lower_first("\u0130X.\u039f\u03a3"), "ix.\u03bf\u03c3");
}

}  // namespace
}  // namespace vexa::base
