/*
 * Compiles patterns and searches subjects with them, checking which syntax, case folding and
 * Unicode rules apply. Patterns that do not compile have to yield an error text with a position,
 * and a search that grows too costly has to end as a plain no-match.
 */
#include <gtest/gtest.h>

#include <string>

#include "regex/regex.hpp"

namespace vexa::regex {
namespace {

TEST(Regex, SearchesUnanchoredCaselessWithPerlSyntax) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool found;
  };
  const Case cases[] = {
      {"^ab+$", "ABBB", true},
      {"^ab+$", "xab", false},
      {"b.c", "a.b.c.d", true},
      {"^$", "", true},
      {"foo(?=bar)", "foobar", true},  // look-ahead
      {"foo(?=bar)", "foobaz", false},
      {"(?<!x)y", "ay", true},  // look-behind
      {"(?<!x)y", "xy", false},
      {"(a)\\1", "AA", true},           // back-reference, caseless
      {"^\\w+$", "stra\u00dfe", true},  // Unicode classes
      {"^.$", "\u00e9", true},          // one character, two bytes
      {"\u00c9", "\u00e9", true},       // Unicode case folding
      {"b",
       "a\xff"
       "b",
       true},  // ill-formed subject: valid parts searched
  };
  for (const auto& c : cases) {
    auto re = Regex::compile_caseless(c.pattern);
    ASSERT_TRUE(re.has_value()) << c.pattern << ": " << re.error();
    EXPECT_EQ(re->search(c.subject), c.found) << c.pattern << " on " << c.subject;
  }
  // Without the caseless variant, case counts.
  EXPECT_FALSE(Regex::compile("A").value().search("a"));
}

TEST(Regex, RefusesBadPatternsWithThePosition) {
  const auto re = Regex::compile_caseless("(");
  ASSERT_FALSE(re.has_value());
  // Searching backwards from index 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(re.error().rfind("Parsing error at position 5: ", 0), 0u) << re.error();
  const auto bad_utf = Regex::compile("\xff");
  ASSERT_FALSE(bad_utf.has_value());
  EXPECT_EQ(bad_utf.error().rfind("Parsing error at position 0: ", 0), 0u) << bad_utf.error();
}

TEST(Regex, ALimitHitIsANoMatch) {
  // Catastrophic backtracking: exponential without the match limit.
  const auto re = Regex::compile("^(a+)+$").value();
  // A run of 64 letters splits into groups in 2^63 ways, and the final "b" makes each of them
  // fail.
  const std::string subject = std::string(64, 'a') + "b";
  EXPECT_FALSE(re.search(subject));
  // The same object still matches after a search that hit the limit.
  EXPECT_TRUE(re.search(std::string(64, 'a')));
}

}  // namespace
}  // namespace vexa::regex
