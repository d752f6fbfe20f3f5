// The weak-typed decoders of option records: the numeric text parsers, the
// float text, and each decoder over every value kind.
#include "config/weak.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "config/yaml_document.hpp"
#include "support/config_nodes.hpp"

namespace vexa::config {
namespace {

using testing::str;

// The value of the YAML text `text` ("7", "'7'", "!t 7", ...) as it stands
// under a key.
Node yaml_value(const std::string& text) {
  // The text is placed under a key so that it is parsed as a mapping value, with its quotes and
  // tags deciding the kind of node.
  auto doc = load_yaml("v: " + text + "\n");
  EXPECT_TRUE(doc) << text << ": " << doc.error().message();
  // The node is copied out because doc ends with this function. A failed load gives a default
  // node, so the remaining cases of a table still run.
  return doc ? *doc->find("v") : Node();
}

// Strings are quoted so that the text "5" and the number 5 stay distinct in a table, and so that
// an empty string is visible. Booleans need their own branch because std::to_string would print
// them as 1 and 0. Lists call back into this function for each element.
template <class T>
std::string shown(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return "\"" + v + "\"";
  else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::string out = "[";
    // A size above 1 means that something already follows the opening bracket, so a comma is due
    // before the next element.
    for (const auto& s : v) out += (out.size() > 1 ? "," : "") + shown(s);
    return out + "]";
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
    // An unset list prints as "absent", which keeps it apart from a list that is present but
    // empty, "[]".
    return v ? shown(*v) : "absent";
  } else return std::to_string(v);
}

// A decoder's value as text, or its message.
template <class T>
std::string outcome(const Decoded<T>& d) {
  // The reason is taken without the place of the value; the place is checked on its own through
  // path() in the list test.
  return d ? shown(*d) : d.error().reason();
}
// Serves the text parsers, whose error is already text and is returned as it stands.
template <class T, class E>
std::string outcome(const std::expected<T, E>& d) {
  return d ? shown(*d) : d.error();
}

TEST(WeakParse, UnsignedDigitsBasesAndFaults) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The prefixes 0x, 0o and 0b set the base in either case, and a bare leading 0 means octal: 017
  // is 8 + 7 = 15, and 09 fails because 9 is no octal digit. Faults are found from left to right.
  // In twenty nines followed by x the number overflows before the x is reached, while in 9x999...
  // the x comes first and is the fault reported.
  const std::vector<Case> cases = {
      {"0", "0"},
      {"7", "7"},
      {"+", "invalid syntax: invalid digit found in string"},
      {"-", "invalid syntax: invalid digit found in string"},
      {"0x1BB", "443"},
      {"0X1bb", "443"},
      {"0o17", "15"},
      {"0O17", "15"},
      {"0b101", "5"},
      {"0B101", "5"},
      {"017", "15"},
      {"010", "8"},
      {"09", "invalid syntax: invalid digit found in string"},
      {"0x+1f", "31"},  // the digits may carry one '+' after a prefix
      {"+5", "5"},
      {"++5", "invalid syntax: invalid digit found in string"},
      {"0x", "invalid syntax: no digits after base prefix"},
      {"0b", "invalid syntax: no digits after base prefix"},
      {"0x+", "invalid syntax: invalid digit found in string"},
      {"0b102", "invalid syntax: invalid digit found in string"},
      {"", "invalid syntax: empty"},
      {" 5", "invalid syntax: invalid digit found in string"},
      {"5 ", "invalid syntax: invalid digit found in string"},
      {"1_000", "invalid syntax: invalid digit found in string"},
      {"-5", "invalid syntax: invalid digit found in string"},
      {"18446744073709551615", "18446744073709551615"},
      {"0xffffffffffffffff", "18446744073709551615"},
      {"18446744073709551616", "invalid syntax: number too large to fit in target type"},
      {"99999999999999999999x", "invalid syntax: number too large to fit in target type"},
      {"9x9999999999999999999", "invalid syntax: invalid digit found in string"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(weak::parse_uint(c.text)), c.want) << c.text;
}

TEST(WeakParse, SignsAndWidths) {
  struct Case {
    std::string text;
    unsigned bits;
    std::string want;
  };
  // One sign is taken off first and the rest is read as unsigned digits, which may carry a '+' of
  // their own. So "++5" is 5 and "-+5" is -5, but "+-5" fails at the second sign, and a lone "-"
  // leaves an empty text. A magnitude beyond 64 bits is a syntax error; one that fits there but
  // not in the given width is a range error. One bit holds just -1 and 0.
  const std::vector<Case> signed_cases = {
      {"0x1BB", 16, "443"},
      {"-2147483648", 32, "-2147483648"},
      {"2147483647", 32, "2147483647"},
      {"2147483648", 32, "value out of range: 2147483648"},
      {"-2147483649", 32, "value out of range: -2147483649"},
      {"-9223372036854775808", 64, "-9223372036854775808"},
      {"9223372036854775808", 64, "value out of range: 9223372036854775808"},
      {"-0x10", 32, "-16"},
      {"+5", 32, "5"},
      {"++5", 32, "5"},  // the sign, then the digits' own '+'
      {"-+5", 32, "-5"},
      {"+-5", 32, "invalid syntax: invalid digit found in string"},
      {"--5", 32, "invalid syntax: invalid digit found in string"},
      {"-", 32, "invalid syntax: empty"},
      {"+", 32, "invalid syntax: empty"},
      {"-0", 1, "0"},
      {"-1", 1, "-1"},
      {"1", 1, "value out of range: 1"},
      {"-99999999999999999999", 64, "invalid syntax: number too large to fit in target type"},
  };
  for (const auto& c : signed_cases) EXPECT_EQ(outcome(weak::parse_int(c.text, c.bits)), c.want) << c.text;

  // Given a width, parse_uint refuses a leading sign with a message of its own, although the form
  // without a width reads "+5" as 5. The check looks at the first character alone, so "0x+1" still
  // gives 1. The range is judged after parsing: 65536 is sound syntax but needs 17 bits.
  const std::vector<Case> unsigned_cases = {
      {"65535", 16, "65535"},
      {"0xffff", 16, "65535"},
      {"65536", 16, "value out of range: 65536"},
      {"70000", 16, "value out of range: 70000"},
      {"+1", 16, "invalid syntax: leading '+' rejected by ParseUint"},
      {"-1", 16, "invalid syntax: leading '-' rejected by ParseUint"},
      {"", 16, "invalid syntax: empty"},
      {"0x+1", 16, "1"},
      {"18446744073709551615", 64, "18446744073709551615"},
  };
  for (const auto& c : unsigned_cases) EXPECT_EQ(outcome(weak::parse_uint(c.text, c.bits)), c.want) << c.text;
}

TEST(WeakFormat, ShortestExponentForm) {
  // The digits are the fewest that read back as the same double, with one digit before the point.
  // The exponent has a sign and at least two digits, so 100 is 1E+02 and 1e100 is 1E+100. Negative
  // zero keeps its sign, and NaN and the infinities carry no exponent.
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5E+00"},
      {100, "1E+02"},
      {0.001, "1E-03"},
      {1e100, "1E+100"},
      {0.1, "1E-01"},
      {1.0, "1E+00"},
      {12345.678, "1.2345678E+04"},
      {-2.5, "-2.5E+00"},
      {0.0, "0E+00"},
      {-0.0, "-0E+00"},
      {5e-324, "5E-324"},
      {1.7976931348623157e308, "1.7976931348623157E+308"},
      {0.30000000000000004, "3.0000000000000004E-01"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(weak::format_float(v), text) << v;
  // The smallest 64-bit integer has no positive counterpart, so code that negated it before
  // writing the digits would overflow.
  EXPECT_EQ(weak::format_int(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

// A process that switched its numeric locale still writes a point. When no
// locale with a decimal comma is installed, one is compiled for the test.
TEST(WeakFormat, IgnoresTheProcessLocale) {
  // Copied into a string because later setlocale calls may overwrite the text that the returned
  // pointer refers to.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
    const std::string dir = ::testing::TempDir() + "weak_format_locale";
    const std::string build =
        "mkdir -p '" + dir + "' && localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
    // Without a decimal comma in force the test would pass without proving anything, so it is
    // skipped. A failed setlocale leaves the locale unchanged, so there is nothing to restore on
    // this path.
    if (std::system(build.c_str()) != 0) GTEST_SKIP() << "no de_DE locale and no localedef to make one";
    ::setenv("LOCPATH", dir.c_str(), 1);
    // LOCPATH points the C library at the freshly compiled directory. It is needed just for this
    // call and is removed again so that later locale lookups don't use it.
    const bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    ::unsetenv("LOCPATH");
    if (!switched) GTEST_SKIP() << "the compiled de_DE locale does not load";
  }
  char comma[16];
  // snprintf follows LC_NUMERIC, so its output shows whether the switch really took effect.
  std::snprintf(comma, sizeof comma, "%.1f", 1.5);
  const std::string text = weak::format_float(1.5);
  const std::string big = weak::format_float(12345.678);
  // Both texts were formatted while the comma was in force. The locale is put back before the
  // checks because a failing ASSERT leaves the function at once and would otherwise hand the comma
  // to the tests that follow.
  std::setlocale(LC_NUMERIC, before.c_str());
  ASSERT_STREQ(comma, "1,5");  // the locale is in force
  EXPECT_EQ(text, "1.5E+00");
  EXPECT_EQ(big, "1.2345678E+04");
}

using Decoder = std::function<std::string(const Node&)>;
// Wraps a decoder so that it returns text, which lets decoders with different result types share
// one map. T is deduced from the function pointer. Each call starts from a fresh context, so no
// path carries over from one case to the next.
template <class T>
Decoder by(Decoded<T> (*decode)(const Node&, const DecodeContext&)) {
  return [decode](const Node& n) { return outcome(decode(n, DecodeContext())); };
}

// The decoder field is a key of the map in the test below; a name that is not in the map makes
// at() throw.
struct DecodeCase {
  const char* decoder;
  Node value;
  std::string want;
};

// Integers pass through 64 bits before the target's range is checked. That is why -1 as u16 is
// refused as 18446744073709551615, while u64 has no narrower range to check and returns that same
// number. In the other direction, i64 reads 18446744073709551615 as -1.
TEST(WeakDecode, EveryKindThroughEveryScalarDecoder) {
  // The boolean decoders take booleans, nulls and integers, any integer but 0 being true; they
  // refuse fractions and strings, even 0.0 and 'true'. "string" and "text" both turn numbers into
  // text, but differ on null: "string" refuses it and "text" gives an empty string.
  const std::map<std::string, Decoder> decoders = {
      {"u16", by(&weak::decode_u16)},       {"u64", by(&weak::decode_u64)},
      {"i32", by(&weak::decode_i32)},       {"i64", by(&weak::decode_i64)},
      {"bool", by(&weak::decode_bool)},     {"leftover", by(&weak::decode_leftover_bool)},
      {"string", by(&weak::decode_string)}, {"text", by(&weak::decode_text)},
  };
  // A null under a tag reads as a plain null, whereas a tag over any other value tried here is
  // refused as 'tagged'.
  const Node tagged_null = Node::tagged("!t", Node::null());
  // Floats lose their fraction toward zero, so -7.9 gives -7, and they stop at the 64-bit limits
  // instead of wrapping: 1e300 as i64 is 9223372036854775807. NaN gives 0. A negative float read
  // as unsigned gives 0, so -3.5 is a valid u16 although the integer -1 is not. For i32 the range
  // check comes after that step, so 1e10 is refused as 10000000000.
  const std::vector<DecodeCase> cases = {
      // ports
      {"u16", Node::null(), "0"},
      {"u16", tagged_null, "0"},
      {"u16", yaml_value("443"), "443"},
      {"u16", yaml_value("'443'"), "443"},
      {"u16", yaml_value("'0x1bb'"), "443"},
      {"u16", yaml_value("'0443'"), "291"},
      {"u16", yaml_value("443.9"), "443"},
      {"u16", yaml_value("-1"), "value out of range for uint16: 18446744073709551615"},
      {"u16", yaml_value("70000"), "value out of range for uint16: 70000"},
      {"u16", yaml_value("'70000'"), "cannot parse as int: value out of range: 70000"},
      {"u16", yaml_value("'-1'"), "cannot parse as int: invalid syntax: leading '-' rejected by ParseUint"},
      {"u16", yaml_value("'+443'"), "cannot parse as int: invalid syntax: leading '+' rejected by ParseUint"},
      {"u16", yaml_value("''"), "cannot parse as int: invalid syntax: empty"},
      {"u16", yaml_value("' 443'"), "cannot parse as int: invalid syntax: invalid digit found in string"},
      {"u16", yaml_value("'4_43'"), "cannot parse as int: invalid syntax: invalid digit found in string"},
      {"u16", yaml_value("true"), "expected type 'uint16', got unconvertible type 'bool'"},
      {"u16", yaml_value("[1]"), "expected type 'uint16', got unconvertible type 'slice'"},
      {"u16", yaml_value("{a: 1}"), "expected type 'uint16', got unconvertible type 'map'"},
      {"u16", yaml_value("!t 443"), "expected type 'uint16', got unconvertible type 'tagged'"},
      {"u16", Node::floating(-3.5), "0"},
      {"u16", Node::floating(NAN), "0"},
      // 64-bit unsigned: no range check, floats saturate
      {"u64", yaml_value("-1"), "18446744073709551615"},
      {"u64", yaml_value("1e30"), "18446744073709551615"},
      {"u64", yaml_value("-5.5"), "0"},
      {"u64", yaml_value("'18446744073709551615'"), "18446744073709551615"},
      {"u64", yaml_value("'-1'"), "cannot parse as int: invalid syntax: leading '-' rejected by ParseUint"},
      {"u64", yaml_value("false"), "expected type 'uint64', got unconvertible type 'bool'"},
      // 32-bit signed, the routing mark's reader
      {"i32", yaml_value("'-2147483648'"), "-2147483648"},
      {"i32", yaml_value("2147483648"), "value out of range for int32: 2147483648"},
      {"i32", yaml_value("4294967295"), "value out of range for int32: 4294967295"},
      {"i32", yaml_value("'2147483648'"), "cannot parse as int: value out of range: 2147483648"},
      {"i32", yaml_value("1e10"), "value out of range for int32: 10000000000"},
      {"i32", yaml_value("-1e10"), "value out of range for int32: -10000000000"},
      {"i32", yaml_value(".nan"), "0"},
      {"i32", yaml_value("'0b101'"), "5"},
      {"i32", yaml_value("'+5'"), "5"},
      {"i32", yaml_value("'-0x10'"), "-16"},
      {"i32", yaml_value("'0xff'"), "255"},
      {"i32", yaml_value("-7.9"), "-7"},
      {"i32", tagged_null, "0"},
      {"i32", yaml_value("[]"), "expected type 'int32', got unconvertible type 'slice'"},
      // 64-bit signed
      {"i64", yaml_value("18446744073709551615"), "-1"},
      {"i64", yaml_value("3.9"), "3"},
      {"i64", yaml_value("-3.9"), "-3"},
      {"i64", yaml_value("1e300"), "9223372036854775807"},
      {"i64", yaml_value("-1e300"), "-9223372036854775808"},
      {"i64", yaml_value("'-9223372036854775808'"), "-9223372036854775808"},
      {"i64", yaml_value("'9223372036854775808'"), "cannot parse as int: value out of range: 9223372036854775808"},
      {"i64", yaml_value("'1_000'"), "cannot parse as int: invalid syntax: invalid digit found in string"},
      {"i64", yaml_value("true"), "expected type 'int64', got unconvertible type 'bool'"},
      // booleans
      {"bool", Node::null(), "false"},
      {"bool", tagged_null, "false"},
      {"bool", yaml_value("true"), "true"},
      {"bool", yaml_value("0"), "false"},
      {"bool", yaml_value("2"), "true"},
      {"bool", yaml_value("-1"), "true"},
      {"bool", yaml_value("1"), "true"},
      {"bool", yaml_value("0.0"), "expected type 'bool', got unconvertible type 'number'"},
      {"bool", yaml_value("'true'"), "expected type 'bool', got unconvertible type 'string'"},
      {"bool", yaml_value("'1'"), "expected type 'bool', got unconvertible type 'string'"},
      {"bool", yaml_value("[]"), "expected type 'bool', got unconvertible type 'slice'"},
      {"bool", yaml_value("{}"), "expected type 'bool', got unconvertible type 'map'"},
      {"bool", yaml_value("!t true"), "expected type 'bool', got unconvertible type 'tagged'"},
      {"leftover", yaml_value("1"), "true"},
      {"leftover", Node::null(), "false"},
      {"leftover", yaml_value("'true'"), "expected type 'bool', got unconvertible type 'string'"},
      // texts
      {"string", yaml_value("8080"), "\"8080\""},
      {"string", yaml_value("-12"), "\"-12\""},
      {"string", yaml_value("18446744073709551615"), "\"18446744073709551615\""},
      {"string", yaml_value("1.0"), "\"1E+00\""},
      {"string", yaml_value("' a '"), "\" a \""},
      {"string", Node::null(), "expected type 'string', got unconvertible type 'nil'"},
      {"string", yaml_value("true"), "expected type 'string', got unconvertible type 'bool'"},
      {"string", yaml_value("!t x"), "expected type 'string', got unconvertible type 'tagged'"},
      {"string", yaml_value("[a]"), "expected type 'string', got unconvertible type 'slice'"},
      {"text", Node::null(), "\"\""},
      {"text", tagged_null, "\"\""},
      {"text", yaml_value("0"), "\"0\""},
      {"text", yaml_value("{}"), "expected type 'string', got unconvertible type 'map'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decoders.at(c.decoder)(c.value), c.want) << c.decoder << " of " << debug_text(c.value);
}

TEST(WeakDecode, ListsAndHeaderValues) {
  // Elements follow the rules of "text": a null becomes an empty string and 1.5 becomes "1.5E+00".
  // A single value is not promoted to a list of one. The first bad element ends the decoding, so
  // [a, [b], true] reports the slice and not the boolean.
  const auto list = by(&weak::decode_string_list);
  // Differs from the plain list on null alone among these cases: the result is unset instead of
  // empty, while "[]" still gives a list that is present.
  const auto opt_list = by(&weak::decode_opt_string_list);
  // Header values may be strings or numbers. Null is refused here, unlike in a list element, and
  // the message prints the offending value with its kind.
  const auto header = by(&weak::decode_header_value);
  // Each pair holds the decoder's result, computed while the table is built, and then the expected
  // text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {list(Node::null()), "[]"},
      {list(Node::tagged("!t", Node::null())), "[]"},
      {opt_list(Node::null()), "absent"},
      {opt_list(yaml_value("[]")), "[]"},
      {list(yaml_value("[a, ~, 5, 1.5]")), "[\"a\",\"\",\"5\",\"1.5E+00\"]"},
      {list(yaml_value("a")), "is not a slice, got 'string'"},
      {list(yaml_value("{}")), "is not a slice, got 'map'"},
      {list(yaml_value("!t [a]")), "is not a slice, got 'tagged'"},
      {opt_list(yaml_value("7")), "is not a slice, got 'number'"},
      {list(yaml_value("[a, [b], true]")), "expected type 'string', got unconvertible type 'slice'"},
      {list(yaml_value("[a, !t x]")), "expected type 'string', got unconvertible type 'tagged'"},
      {header(yaml_value("8080")), "\"8080\""},
      {header(yaml_value("2.5")), "\"2.5E+00\""},
      {header(yaml_value("true")), "header value: expected string, got Bool(true)"},
      {header(Node::null()), "header value: expected string, got Null"},
      {header(yaml_value("[a]")), "header value: expected string, got Sequence [String(\"a\")]"},
      {header(yaml_value("!t x")), "header value: expected string, got TaggedValue { tag: !t, value: String(\"x\") }"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  // A block under a header is named by its start, not written out whole.
  std::vector<Node> many(1000, str("xxxxxxxxxx"));
  // Written out whole, the thousand texts would take more than 10000 characters. The message must
  // keep its usual start and still stay under 300.
  const std::string long_block = header(Node::sequence(std::move(many)));
  EXPECT_TRUE(long_block.starts_with("header value: expected string, got Sequence [")) << long_block;
  EXPECT_LT(long_block.size(), 300u);
  // An element's message comes from the element's place.
  auto bad = weak::decode_string_list(yaml_value("[a, {}]"), DecodeContext().key("alpn"));
  ASSERT_FALSE(bad);
  // The path joins the key given by the caller with the element's index, counted from zero: the {}
  // is the second element, hence alpn[1].
  EXPECT_EQ(bad.error().path(), "alpn[1]");
}

}  // namespace
}  // namespace vexa::config
