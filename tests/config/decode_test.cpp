// The generic decoding layer, exercised on trees built by hand (positions
// left out, so messages carry only the path and the reason).
#include "config/decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/config_nodes.hpp"

namespace vexa::config {

// A record declared with the layer, as every later option record will be.
struct SampleInner {
  std::vector<std::string> names;
  // Stays empty when the key is absent, which keeps "not given" apart from an explicit false.
  std::optional<bool> flag;
};
// The initial values are what a document that omits a key ends up with, so 80 and "default" are
// chosen to differ from zero and empty.
struct SampleRecord {
  std::uint16_t port = 80;
  std::string label = "default";
  SampleInner inner;
  NamedMap<std::int64_t> counts;
};

// The specialization has to be declared before anything decodes a SampleInner, which is why it
// stands ahead of the one for SampleRecord.
template <>
struct Decode<SampleInner> {
  static Decoded<SampleInner> read(const Node& node, const DecodeContext& ctx) {
    // Built on the first call and shared by later ones. The name passed in is the one that shows
    // up in messages, as in "expected struct SampleInner".
    static const Fields<SampleInner> fields =
        Fields<SampleInner>("SampleInner").field("names", &SampleInner::names).field("flag", &SampleInner::flag);
    return fields.read(node, ctx);
  }
};
template <>
struct Decode<SampleRecord> {
  static Decoded<SampleRecord> read(const Node& node, const DecodeContext& ctx) {
    // The member types pick the decoder for each key: `port` gets the 16-bit range check, and
    // `inner` goes through the specialization above, with its key put in front of the path of an
    // inner error.
    static const Fields<SampleRecord> fields = Fields<SampleRecord>("SampleRecord")
                                                   .field("port", &SampleRecord::port)
                                                   .field("label", &SampleRecord::label)
                                                   .field("inner", &SampleRecord::inner)
                                                   .field("counts", &SampleRecord::counts);
    return fields.read(node, ctx);
  }
};

namespace {

using testing::entry;
using testing::str;

// Gives the message of a refused value. If decoding succeeded, it records a failure and returns an
// empty string, so the caller's comparison fails as well instead of asking a good result for its
// error.
template <class T>
std::string error_of(const Decoded<T>& d) {
  EXPECT_FALSE(d);
  return d ? std::string() : d.error().message();
}

// A number of the right kind but outside the range is an "invalid value"; a node of another kind
// is an "invalid type". The limits are tried from both sides: 4294967295 fits a u32, 4294967296
// does not.
TEST(Decode, IntegersCheckKindAndRange) {
  EXPECT_EQ(*decode<std::int64_t>(Node::integer(-1)), -1);
  EXPECT_EQ(*decode<std::uint32_t>(Node::unsigned_integer(4294967295)), 4294967295u);
  EXPECT_EQ(error_of(decode<std::uint32_t>(Node::unsigned_integer(4294967296))),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(error_of(decode<std::uint32_t>(Node::integer(-1))), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(error_of(decode<std::uint16_t>(Node::unsigned_integer(65536))),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(error_of(decode<std::int32_t>(Node::unsigned_integer(2147483648))),
            "invalid value: integer `2147483648`, expected i32");
  // This is 2^63, one more than the largest i64.
  EXPECT_EQ(error_of(decode<std::int64_t>(Node::unsigned_integer(9223372036854775808u))),
            "invalid value: integer `9223372036854775808`, expected i64");

  // Nothing is converted to an integer: the string "7890" and even the whole number 1000.0 are
  // refused. Floats appear in these messages without an exponent, so 1.5e-7 reads 0.00000015.
  const std::pair<Node, const char*> refused[] = {
      {str("7890"), "invalid type: string \"7890\", expected i64"},
      {Node::floating(1000), "invalid type: floating point `1000.0`, expected i64"},
      {Node::floating(1.5e-7), "invalid type: floating point `0.00000015`, expected i64"},
      {Node::boolean(true), "invalid type: boolean `true`, expected i64"},
      {Node::null(), "invalid type: unit value, expected i64"},
      {Node::sequence({}), "invalid type: sequence, expected i64"},
      {Node::mapping({}), "invalid type: map, expected i64"},
      {Node::tagged("!t", Node::integer(1)), "invalid type: enum, expected i64"},
  };
  for (const auto& [node, message] : refused) EXPECT_EQ(error_of(decode<std::int64_t>(node)), message);
}

// The width is a template argument, so the 32-bit and 64-bit limits are both tested whatever
// machine runs the test. Unlike the u32 above, -1 here is an "invalid type", not an "invalid
// value".
TEST(Decode, SizeTypeRangeFollowsItsWidth) {
  const DecodeContext ctx;
  EXPECT_EQ(*read_usize<std::uint32_t>(Node::unsigned_integer(4294967295), ctx), 4294967295u);
  EXPECT_EQ(error_of(read_usize<std::uint32_t>(Node::unsigned_integer(4294967296), ctx)),
            "invalid value: integer `4294967296`, expected usize");
  EXPECT_EQ(*read_usize<std::uint64_t>(Node::unsigned_integer(UINT64_MAX), ctx), UINT64_MAX);
  EXPECT_EQ(*read_usize<std::uint64_t>(Node::unsigned_integer(4294967296), ctx), 4294967296u);
  EXPECT_EQ(error_of(read_usize<std::uint32_t>(Node::integer(-1), ctx)), "invalid type: integer `-1`, expected usize");
  EXPECT_EQ(error_of(read_usize<std::uint64_t>(str("1"), ctx)), "invalid type: string \"1\", expected usize");
}

// Strings are lenient where other kinds are strict: integers, null, floats and tagged scalars turn
// into their text, while a sequence is refused.
TEST(Decode, ScalarKinds) {
  EXPECT_EQ(error_of(decode<bool>(str("yes"))), "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(*decode<std::string>(Node::unsigned_integer(31)), "31");
  EXPECT_EQ(*decode<std::string>(Node::null()), "null");
  EXPECT_EQ(*decode<std::string>(Node::floating(1e100)), "1e100");
  EXPECT_EQ(*decode<std::string>(Node::tagged("!t", str("x"))), "x");
  EXPECT_EQ(error_of(decode<std::string>(Node::sequence({}))), "invalid type: sequence, expected a string");
  const DecodeContext ctx;
  // The strict reader refuses an integer that `decode<std::string>` would turn into text.
  EXPECT_EQ(error_of(read_string_value(Node::unsigned_integer(5), ctx)),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_of(read_raw_mapping(Node::sequence({}), ctx)), "invalid type: sequence, expected a YAML mapping");
  // Null decodes to an empty optional, so the check looks at the optional inside the result. A map
  // gets no such treatment, as the last check here shows.
  EXPECT_FALSE(*decode<std::optional<bool>>(Node::null()));
  EXPECT_EQ(error_of(decode<std::vector<std::string>>(str("one"))),
            "invalid type: string \"one\", expected a sequence");
  EXPECT_EQ(error_of(decode<NamedMap<bool>>(Node::null())), "invalid type: unit value, expected a map");
}

TEST(Decode, RecordsKeepDefaultsSkipUnknownKeysAndNameThePath) {
  // "Port" counts as an unknown key and is skipped with its value, so `port` keeps 80. The integer
  // 2 in `names` becomes the string "2".
  const Node doc = Node::mapping({
      entry("Port", Node::unsigned_integer(1)),  // keys match case-sensitively
      entry("unknown", Node::sequence({Node::mapping({entry("deep", Node::null())})})),
      entry("inner", Node::mapping({entry("names", Node::sequence({str("a"), Node::unsigned_integer(2)}))})),
  });
  auto r = decode<SampleRecord>(doc);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->port, 80);
  EXPECT_EQ(r->label, "default");
  EXPECT_EQ(r->inner.names, (std::vector<std::string>{"a", "2"}));
  EXPECT_FALSE(r->inner.flag);

  // Path indexes count from zero, so the mapping in second place is reported as `names[1]`.
  const Node bad =
      Node::mapping({entry("inner", Node::mapping({entry("names", Node::sequence({str("a"), Node::mapping({})}))}))});
  EXPECT_EQ(error_of(decode<SampleRecord>(bad)), "inner.names[1]: invalid type: map, expected a string");
  // A key with a dot is joined to the path without quotes, so `a.b` under `counts` reads like two
  // levels.
  EXPECT_EQ(error_of(decode<SampleRecord>(Node::mapping({entry("counts", Node::mapping({entry("a.b", str("x"))}))}))),
            "counts.a.b: invalid type: string \"x\", expected i64");
  EXPECT_EQ(error_of(decode<SampleRecord>(Node::sequence({}))), "invalid type: sequence, expected struct SampleRecord");
  // Null for a nested record is an error, not a way to ask for its defaults; only leaving the key
  // out does that.
  EXPECT_EQ(error_of(decode<SampleRecord>(Node::mapping({entry("inner", Node::null())}))),
            "inner: invalid type: unit value, expected struct SampleInner");
  EXPECT_EQ(error_of(decode<SampleRecord>(Node::mapping({NodeEntry{Node::sequence({}), str("x")}}))),
            "invalid type: sequence, expected field identifier");
  // Trees that come from elsewhere than the text reader may repeat a key.
  EXPECT_EQ(
      error_of(decode<SampleRecord>(Node::mapping({entry("port", Node::integer(1)), entry("port", Node::integer(2))}))),
      "duplicate field `port`");
}

TEST(Decode, NestingBudgetCoversSkippedValues) {
  // Four containers deep: mapping, sequence, sequence, mapping. A budget of 4 is just enough,
  // while 3 runs out at the innermost mapping, whose mark then appears in the message. The budget
  // applies although the key is unknown and its value is thrown away.
  const Node deep =
      Node::mapping({entry("unknown", Node::sequence({Node::sequence({Node::mapping({}).with_mark({3, 5})})}))});
  EXPECT_TRUE(decode<SampleRecord>(deep, DecodeContext(4)));
  EXPECT_EQ(error_of(decode<SampleRecord>(deep, DecodeContext(3))), "recursion limit exceeded at line 3 column 5");
  // With a budget of 0 even an empty top-level mapping is refused.
  EXPECT_EQ(error_of(decode<SampleRecord>(Node::mapping({}).with_mark({2, 1}), DecodeContext(0))),
            "recursion limit exceeded at line 2 column 1");
}

// The KELVIN SIGN takes three bytes and lowers to a one-byte "k", so the result can be shorter
// than the input. The last case, a capital E with acute accent, comes back unchanged.
TEST(Decode, KeywordsLowerCaseAsUnicodeDoes) {
  EXPECT_EQ(keyword_lower("FAKE-IP"), "fake-ip");
  EXPECT_EQ(keyword_lower("blac\xe2\x84\xaalist"), "blacklist");  // KELVIN SIGN
  EXPECT_EQ(keyword_lower("\xc3\x89"), "\xc3\x89");
}

TEST(NodeText, FloatsAndDiagnostics) {
  // The exponent form starts at 1e16 on the large side and at 1e-6 on the small side; 1e15 and
  // 0.00001 are still written out. Whole numbers in plain form keep ".0", and negative zero keeps
  // its sign.
  const std::pair<double, const char*> yaml[] = {
      {1000.0, "1000.0"},           {1e100, "1e100"},     {1.5e-7, "1.5e-7"}, {0.1, "0.1"},   {1e16, "1e16"},
      {1e15, "1000000000000000.0"}, {0.00001, "0.00001"}, {0.000001, "1e-6"}, {-0.0, "-0.0"}, {123.456, "123.456"},
  };
  for (const auto& [v, text] : yaml) EXPECT_EQ(yaml_float_text(v), text);
  // The display form has no such switch at this size: 1e21 is written out in full with ".0".
  EXPECT_EQ(float_display_text(1e21), "1000000000000000000000.0");
  EXPECT_EQ(float_display_text(NAN), "NaN");
  EXPECT_EQ(float_display_text(-INFINITY), "-inf");
  // Strings are quoted inside their kind's name, but mapping keys appear bare, so the boolean key
  // prints as `true` and not with a kind around it. Entries keep the order they were given in.
  EXPECT_EQ(debug_text(Node::mapping({entry("a", Node::sequence({str("x"), Node::integer(-1)})),
                                      NodeEntry{Node::boolean(true), Node::null()},
                                      entry("t", Node::tagged("!t", Node::floating(1.5)))})),
            "Mapping {\"a\": Sequence [String(\"x\"), Number(-1)], true: Null, \"t\": TaggedValue { tag: !t, value: "
            "Number(1.5) }}");
}

}  // namespace
}  // namespace vexa::config
