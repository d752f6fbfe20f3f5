/*
 * Checks the YAML reader, the merging of `<<` keys and the block-style writer, using short inline
 * texts and comparing whole trees or exact error messages with their positions. Most tests go
 * through two helpers that call load_yaml and hand back either the tree or the message. Merge
 * tests load first and then apply merge keys to the finished tree. Writer tests run a circle: a
 * tree is written by reemit, loaded again and compared with the tree they began from. The tests
 * share no state, so they can run in any order.
 */
#include "config/yaml_document.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "config/raw_config.hpp"

namespace vexa::config {

// GoogleTest finds these printers by argument-dependent lookup, which ignores using-directives.
// Moved into the unnamed namespace below, they would no longer be picked up for failure output.
void PrintTo(const Node& n, std::ostream* os) { *os << debug_text(n); }
void PrintTo(const Mark& m, std::ostream* os) { *os << m.line << ":" << m.column; }

namespace {

// The failure is non-fatal, so a refused text still yields a default Node and the calling test
// goes on. The streamed operands are evaluated only when the expectation fails, so error() is not
// touched on success.
Node load_ok(std::string_view text) {
  auto tree = load_yaml(text);
  EXPECT_TRUE(tree) << text << ": " << tree.error().message();
  return tree ? *tree : Node();
}

// An unexpected success returns an empty string, so a caller that compares the message fails too,
// next to the failure recorded here.
std::string load_error(std::string_view text, const LoadLimits& limits = {}) {
  auto tree = load_yaml(text, limits);
  EXPECT_FALSE(tree) << text;
  return tree ? std::string() : tree.error().message();
}

// The value of the key `v` in the one-entry document "v: <scalar>".
Node scalar(const std::string& written) { return *load_ok("v: " + written).find("v"); }

// Builds sequences nested one in the other with the innermost empty: nest(3) is "[[[]]]". The
// bracket that opens level n stands at column n of the result, which the position checks rely on.
std::string nest(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Each text is placed after "v: " and checked twice, by kind and by its canonical text, because
// different spellings can share a value and equal texts can differ in kind.
TEST(LoadYaml, PlainScalarsFollowTheCoreSchema) {
  struct Case {
    const char* written;
    Node::Kind kind;
    std::string text;  // scalar_text of the value
  };
  // The sign of the value, not of the text, picks the integer kind: "+7" and "-0" are UInt,
  // "-0x10" is Int. For hexadecimal, 0x1ED2 = 4096 + 3584 + 208 + 2 = 7890. Decimals with a
  // leading zero stay strings. An integer one past the 64-bit unsigned maximum becomes a Float,
  // while a float too large for a double stays a String. Underflow gives zero and keeps its sign.
  // 4.9e-324 comes back as 5e-324, the shortest text for the same double.
  const Case cases[] = {
      {"", Node::Kind::Null, "null"},
      {"~", Node::Kind::Null, "null"},
      {"NULL", Node::Kind::Null, "null"},
      {"True", Node::Kind::Bool, "true"},
      {"FALSE", Node::Kind::Bool, "false"},
      {"yes", Node::Kind::String, "yes"},
      {"on", Node::Kind::String, "on"},
      {"tRue", Node::Kind::String, "tRue"},
      {"7890", Node::Kind::UInt, "7890"},
      {"0x1ED2", Node::Kind::UInt, "7890"},
      {"+0x1F", Node::Kind::UInt, "31"},
      {"-0x10", Node::Kind::Int, "-16"},
      {"0o17", Node::Kind::UInt, "15"},
      {"0b101", Node::Kind::UInt, "5"},
      {"+7", Node::Kind::UInt, "7"},
      {"-0", Node::Kind::UInt, "0"},
      {"0x-5", Node::Kind::String, "0x-5"},
      {"0X10", Node::Kind::String, "0X10"},
      {"007", Node::Kind::String, "007"},
      {"-007", Node::Kind::String, "-007"},
      {"00", Node::Kind::String, "00"},
      {"18446744073709551615", Node::Kind::UInt, "18446744073709551615"},
      {"-9223372036854775808", Node::Kind::Int, "-9223372036854775808"},
      {"18446744073709551616", Node::Kind::Float, "1.8446744073709552e19"},
      {"1e3", Node::Kind::Float, "1000.0"},
      {"1.", Node::Kind::Float, "1.0"},
      {".5", Node::Kind::Float, "0.5"},
      {"-.inf", Node::Kind::Float, "-.inf"},
      {".NaN", Node::Kind::Float, ".nan"},
      {"1e400", Node::Kind::String, "1e400"},
      {"1e-400", Node::Kind::Float, "0.0"},
      {"-1e-400", Node::Kind::Float, "-0.0"},
      {"4.9e-324", Node::Kind::Float, "5e-324"},
      {"1.7976931348623157e308", Node::Kind::Float, "1.7976931348623157e308"},
      {"1.7976931348623159e308", Node::Kind::String, "1.7976931348623159e308"},
      {"nan", Node::Kind::String, "nan"},
      {"1_000", Node::Kind::String, "1_000"},
      {"'5'", Node::Kind::String, "5"},
      {"\"true\"", Node::Kind::String, "true"},
      {"!!str 5", Node::Kind::String, "5"},
      {"!!int 5", Node::Kind::UInt, "5"},
  };
  for (const Case& c : cases) {
    const Node v = scalar(c.written);
    EXPECT_EQ(v.kind(), c.kind) << c.written;
    EXPECT_EQ(scalar_text(v), c.text) << c.written;
  }
  // A local tag such as `!point` stays as a wrapper around its value, unlike `!!str` and `!!int`
  // above, which settle the kind and vanish. The fatal check on the kind comes before the tag
  // accessors are used.
  const Node tagged = scalar("!point {x: 1}");
  ASSERT_EQ(tagged.kind(), Node::Kind::Tagged);
  EXPECT_EQ(tagged.tag(), "!point");
  EXPECT_TRUE(tagged.tagged_value().is_map());
}

// The last text is a lone UTF-8 byte order mark, which counts as no content.
TEST(LoadYaml, EmptyDocumentsAreNull) {
  for (const char* text : {"", "# only a comment\n", "null", "---\n", "\xef\xbb\xbf"}) {
    EXPECT_TRUE(load_ok(text).is_null()) << text;
  }
}

TEST(LoadYaml, RefusesRepeatedKeysAtAnyDepth) {
  // A message is the path of the enclosing mapping, the key, and the position of the second
  // occurrence. Keys compare by value, so `1` and `0x1` collide. The wording follows the key's
  // kind: strings quoted, numbers bare, booleans in backticks, and no key text for a sequence. A
  // mapping at the root has no path prefix, a root sequence starts with `.`, and a value under a
  // sequence key shows as `?`.
  const std::pair<const char*, const char*> cases[] = {
      {"port: 1\nport: 2", "duplicate entry with key \"port\" at line 2 column 1"},
      {"# c\nport: 1\nport: 2", "duplicate entry with key \"port\" at line 3 column 1"},
      {"dns:\n  ipv6: true\n  ipv6: false", "dns: duplicate entry with key \"ipv6\" at line 3 column 3"},
      {"proxies:\n- {name: a, name: b}", "proxies[0]: duplicate entry with key \"name\" at line 2 column 13"},
      {"a:\n  1: x\n  0x1: y", "a: duplicate entry with key 1 at line 3 column 3"},
      {"a: {true: 1, True: 2}", "a: duplicate entry with key `true` at line 1 column 14"},
      {"a: {~: 1, null: 2}", "a: duplicate entry with null key at line 1 column 11"},
      {"a: {[1]: 1, [1]: 2}", "a: duplicate entry in YAML map at line 1 column 13"},
      {"a: {\"q\\\"\": 1, 'q\"': 2}", "a: duplicate entry with key \"q\\\"\" at line 1 column 15"},
      {"? [k]\n: {x: 1, x: 2}", "?: duplicate entry with key \"x\" at line 2 column 10"},
      {"- {a: 1, a: 2}", ".[0]: duplicate entry with key \"a\" at line 1 column 10"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(load_error(text), message) << text;
  // Equal texts of different kinds are different keys.
  EXPECT_EQ(load_ok("a: {1: x, '1': y, true: z, 'true': w}").find("a")->entries().size(), 4u);
}

TEST(LoadYaml, RefusesASecondDocument) {
  // Refused at the second document's start; a malformed text gets its syntax
  // error instead, wherever it is.
  constexpr const char* kMessage =
      "deserializing from YAML containing more than one document is not supported at line 2 column 1";
  for (const char* text : {"a: 1\n---\nb: 2", "---\n---\n"}) EXPECT_EQ(load_error(text), kMessage);
  EXPECT_EQ(load_error("a: 1\n--- ]"), "flow sequence with invalid extra closing bracket at line 2 column 5");
  // `...` ends a document without opening another, so this is still a single one.
  EXPECT_TRUE(load_ok("---\na: 1\n...\n").is_map());
}

TEST(LoadYaml, NestingBudgetIs128Levels) {
  EXPECT_TRUE(load_yaml("a: " + nest(127)));  // the top mapping is the first level
  EXPECT_TRUE(unmarshal_raw_config("a: " + nest(127)));
  // The top mapping takes level 1, so the 128th bracket opens level 129. It follows the three
  // characters of "a: ", hence column 3 + 128 = 131.
  EXPECT_EQ(load_error("a: " + nest(128)), "recursion limit exceeded at line 1 column 131");
  // Without an outer mapping the 129th bracket is the first one too deep, and the error stays
  // there however many follow.
  EXPECT_EQ(load_error(nest(20000)), "recursion limit exceeded at line 1 column 129");
  // A copy placed deeper than its anchor counts its own levels at its place;
  // the error points at the anchored text that ends up too deep.
  EXPECT_TRUE(load_yaml("a: &a " + nest(126) + "\nb: [*a]"));
  // Under `a` the 127 brackets reach level 128 and pass. Under `b` the mapping and the outer list
  // already use two levels, so the copy reaches 129. The column is that of the innermost anchored
  // bracket: 6 + 127 = 133.
  EXPECT_EQ(load_error("a: &a " + nest(127) + "\nb: [*a]"), "recursion limit exceeded at line 1 column 133");
  // An alias inside its own anchor would nest without end.
  EXPECT_EQ(load_error("a: &a {x: *a}"), "recursion limit exceeded at line 1 column 7");
}

TEST(LoadYaml, Aliases) {
  EXPECT_EQ(load_error("a: 1\nb: *nope"), "unknown anchor at line 2 column 4");
  // The name `x` is anchored twice. `b` comes before the second anchor and gets the mapping; `d`
  // comes after it and gets 3.
  const Node doc = load_ok("a: &x {k: [1, 2]}\nb: *x\nc: &x 3\nd: *x");
  EXPECT_EQ(*doc.find("b"), *doc.find("a"));
  EXPECT_EQ(scalar_text(*doc.find("d")), "3");  // the latest anchor of a name wins
}

TEST(LoadYaml, BoundsAliasExpansion) {
  // Nine levels of nine aliases would expand to 9^9 nodes.
  std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Each round adds a line such as "b: &b [*a, *a, ...]" with nine aliases to the line before,
  // multiplying the expanded size by about nine.
  for (char c = 'b'; c <= 'i'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    // The cast matters: `c - 1` is an int, which cannot be appended to a std::string as a
    // character.
    for (int i = 0; i < 9; ++i) laughs += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  const std::string message = load_error(laughs);
  EXPECT_TRUE(message.starts_with("aliases expand to more than 1000000 nodes at line ")) << message;

  // One copy of `a` is four nodes, the sequence and its three scalars, so two copies make 8. A
  // limit of 8 therefore passes, and a limit of 7 is exceeded at the second alias, in column 9.
  const std::string few = "a: &a [1, 2, 3]\nb: [*a, *a]\n";
  EXPECT_TRUE(load_yaml(few, LoadLimits{.max_alias_nodes = 8}));
  EXPECT_EQ(load_error(few, LoadLimits{.max_alias_nodes = 7}),
            "aliases expand to more than 7 nodes at line 2 column 9");
}

TEST(LoadYaml, ReaderChecksTheCharacters) {
  EXPECT_EQ(load_error("a: \x01"), "control characters are not allowed at line 1 column 4");
  EXPECT_EQ(load_error("a: 1\r\n\xc3\xa9: \x1b"), "control characters are not allowed at line 2 column 4");
  EXPECT_EQ(load_error("\xff"), "invalid leading UTF-8 octet at line 1 column 1");
  // The position is that of the octet that starts the broken sequence, not of the `(` found where
  // a trailing octet was due.
  EXPECT_EQ(load_error("a: \xc3("), "invalid trailing UTF-8 octet at line 1 column 4");
  // These bytes follow the UTF-8 bit pattern but encode the surrogate U+D800, which is not a
  // character.
  EXPECT_EQ(load_error("a: \xed\xa0\x80"), "invalid Unicode character at line 1 column 4");
  EXPECT_EQ(scalar("\xc3\xa9t\xc3\xa9").as_string(), "\xc3\xa9t\xc3\xa9");
  // Single quotes: '' is a quote, however many there are; breaks fold.
  const std::string quotes(52, '\'');
  // The 52 quotes pair up into 26. The `x` keeps the closing quote from joining the run.
  EXPECT_EQ(scalar("'include-uid: [1000, 1001] exclude-uid: [0] " + quotes + "x'").as_string(),
            "include-uid: [1000, 1001] exclude-uid: [0] " + std::string(26, '\'') + "x");
  // A single break folds to a space, and the blanks around it go. A run of n breaks gives n - 1
  // newlines: two before `c` give one, three before `d` give two, with "\r\n" counted as one
  // break.
  EXPECT_EQ(scalar("'a  \n   b\n\n  c\r\n\r\n\r\n d'").as_string(), "a b\nc\n\nd");
  // Block scalars whose leading blank line holds spaces keep every line.
  EXPECT_EQ(load_ok("- k: |-\n \n  a\n    x\n    y\n").items()[0].find("k")->as_string(), "\na\n  x\n  y");
  // `a` and `b` fold into one line, but the breaks before `c` are both kept because `c` is
  // indented further than the block's two spaces.
  EXPECT_EQ(scalar(">\n \n  a\n  b\n\n    c\n").as_string(), "\na b\n\n  c\n");
  // Escapes give UTF-8 text, \N and \_ included.
  EXPECT_EQ(scalar("\"\\N\\_\\x85\\L\"").as_string(), "\xc2\x85\xc2\xa0\xc2\x85\xe2\x80\xa8");
}

TEST(LoadYaml, SyntaxErrorsCarryAPosition) {
  // Texts on which libfyaml's own teardown used to crash the process.
  for (const char* text : {"? 3:\t?", "k:\n  ? a:\t? b\n", "? a:\t-"})
    EXPECT_NE(load_error(text).find(" at line "), std::string::npos) << text;
  // Only the presence of a position is checked here, so the parser's wording for an unclosed
  // sequence may vary.
  const std::string message = load_error("a: [1, 2\nb: 3");
  EXPECT_NE(message.find(" at line "), std::string::npos) << message;
  // Columns count characters, not bytes.
  EXPECT_EQ(load_error("\xc3\xa9: 1\n\xc3\xa9: 2\n"), "duplicate entry with key \"\xc3\xa9\" at line 2 column 1");
  // The second `k` is the 14th character of its line; counting bytes would give 16, as two letters
  // before it take two bytes each.
  EXPECT_EQ(load_error("x:\n  \xc3\xa9\xc3\xa9: {k: 1, k: 2}"),
            "x.\xc3\xa9\xc3\xa9: duplicate entry with key \"k\" at line 2 column 14");
  EXPECT_EQ(load_error("k: [\xc3\xa4, \xc3\xbc, ]]"),
            "flow sequence with invalid extra closing bracket at line 1 column 12");
}

// Keeps the order of the entries, which the merge tests compare. Keys are flattened to text, so a
// string and a number that print alike look the same here.
std::vector<std::string> keys(const Node& map) {
  std::vector<std::string> out;
  for (const NodeEntry& e : map.entries()) out.push_back(scalar_text(e.key));
  return out;
}

Node merged(std::string_view text) {
  auto m = apply_merge_keys(load_ok(text));
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : Node();
}

TEST(MergeKeys, OwnKeysWinThenEarlierMerges) {
  // In `one` the own `k: 0` wins although `<<` is written before it. In `list`, `*x` supplies `k`
  // and `p` first, so `*y` can add only `q`.
  const Node doc = merged(
      "x: &x {k: 1, p: x}\n"
      "y: &y {k: 2, q: y}\n"
      "one: {<<: *x, k: 0}\n"
      "list: {<<: [*x, *y]}\n");
  const Node& one = *doc.find("one");
  EXPECT_EQ(scalar_text(*one.find("k")), "0");
  EXPECT_EQ(scalar_text(*one.find("p")), "x");
  const Node& list = *doc.find("list");
  EXPECT_EQ(keys(list), (std::vector<std::string>{"k", "p", "q"}));
  EXPECT_EQ(scalar_text(*list.find("k")), "1");
  // Removing `<<` moves the last entry into its place.
  EXPECT_EQ(keys(*merged("m: {<<: {z: 0}, a: 1, b: 2}").find("m")), (std::vector<std::string>{"b", "a", "z"}));
}

TEST(MergeKeys, MergesThroughMergedValuesAndChains) {
  const Node doc = merged(
      "a: &a {x: 1, inner: {<<: {q: 1}}}\n"
      "b: &b {<<: *a, y: 2}\n"
      "c: {<<: *b, z: 3}\n");
  // `x` reaches `c` in two steps, from `a` into `b` and from there into `c`. `inner` travels the
  // same way, and its own `<<` must be resolved as well.
  const Node& c = *doc.find("c");
  EXPECT_EQ(c.find("<<"), nullptr);
  for (const char* k : {"x", "y", "z"}) EXPECT_NE(c.find(k), nullptr) << k;
  EXPECT_NE(c.find("inner")->find("q"), nullptr);
  EXPECT_EQ(c.find("inner")->find("<<"), nullptr);
}

TEST(MergeKeys, RefusesWhatCannotBeMerged) {
  // The value of `<<` may be a mapping or a list of mappings, and the wording differs between the
  // value itself and a list item. An empty value is null and is reported as a scalar. Lists inside
  // the list are not flattened, and a tag is refused even around a mapping.
  const std::pair<const char*, const char*> cases[] = {
      {"m: {<<: 5}", "expected a mapping or list of mappings for merging, but found scalar"},
      {"m: {<<: }", "expected a mapping or list of mappings for merging, but found scalar"},
      {"m: {<<: [{a: 1}, 5]}", "expected a mapping for merging, but found scalar"},
      {"m: {<<: [[a]]}", "expected a mapping for merging, but found sequence"},
      {"m: {<<: !t {a: 1}}", "unexpected tagged value in merge"},
      {"m: {<<: [!t {a: 1}]}", "unexpected tagged value in merge"},
  };
  for (const auto& [text, message] : cases) {
    auto m = apply_merge_keys(load_ok(text));
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().message(), message) << text;
  }
}

// Reading the written text back gives the very tree reemit returned,
// positions included.
void expect_same_tree(const Node& a, const Node& b) {
  // A fatal failure leaves only the current call, not the whole test. It must come first: equal
  // trees have the same shape, so indexing `b` by the sizes of `a` below stays in range.
  ASSERT_EQ(a, b);
  EXPECT_EQ(a.mark(), b.mark()) << scalar_text(a);
  for (std::size_t i = 0; i < a.items().size(); ++i) expect_same_tree(a.items()[i], b.items()[i]);
  for (std::size_t i = 0; i < a.entries().size(); ++i) {
    expect_same_tree(a.entries()[i].key, b.entries()[i].key);
    expect_same_tree(a.entries()[i].value, b.entries()[i].value);
  }
  if (a.kind() == Node::Kind::Tagged) expect_same_tree(a.tagged_value(), b.tagged_value());
}

TEST(Reemit, WritesBlockStyleWithUnindentedSequences) {
  const auto out = reemit(load_ok("a:\n  b: [1, 2]\n  c: {d: x}\nl: [[a, b], {k: v, w: []}]\ns: \"x\\ny\\n\"\ne: {}"));
  EXPECT_EQ(out.text,
            "a:\n  b:\n  - 1\n  - 2\n  c:\n    d: x\n"
            "l:\n- - a\n  - b\n- k: v\n  w: []\n"
            "s: |\n  x\n  y\n"
            "e: {}\n");
  EXPECT_EQ(out.tree.find("l")->items()[1].mark(), (Mark{10, 3}));
}

TEST(Reemit, EveryScalarReadsBackAsItself) {
  // Left unquoted, many of these would read back as another kind, as a comment or as YAML syntax.
  // They must stay distinct, since each also becomes a key and load_yaml refuses duplicates. The
  // byte order mark and "bom" are separate literals because the `b` would otherwise extend the hex
  // escape.
  const std::string texts[] = {
      "",
      "007",
      "-007",
      "yes",
      "true",
      "null",
      "~",
      "0x1F",
      "1e3",
      ".nan",
      "a: b",
      "a:",
      "- x",
      "-x",
      "#c",
      "a #c",
      "a#c",
      " lead",
      "trail ",
      "multi\nline",
      "two\n\nbreaks\n\n",
      "\n",
      " \nx",
      "x \ny",
      "tab\there",
      "cr\rhere",
      "quote'it",
      "\"dq\"",
      "back\\slash",
      "\xc3\xa9t\xc3\xa9",
      "\xf0\x9f\x98\x80",
      "nel\xc2\x85",
      "ls\xe2\x80\xa8",
      "\xef\xbb\xbf"
      "bom",
      "---",
      "...x",
      "*star",
      "&amp",
      "!bang",
      "%pct",
      "@at",
      "`tick",
      "{brace",
      "[bracket",
      "a,b",
      "?",
      "? q",
      ":",
      "<<",
      std::string(200, 'k'),
      "key\nwith break",
  };
  std::vector<NodeEntry> entries;
  std::vector<Node> items;
  for (const std::string& t : texts) {
    // Each text is written as a key, as a mapping value and as a sequence item, so quoting is
    // tried in all three places.
    entries.push_back(NodeEntry{Node::string(t), Node::string(t)});
    items.push_back(Node::string(t));
  }
  entries.push_back(NodeEntry{Node::string("items"), Node::sequence(items)});
  // A sequence as key cannot be written as a plain one-line scalar key, and negative zero must not
  // lose its sign in the text.
  entries.push_back(NodeEntry{Node::sequence({Node::string("complex")}),
                              Node::mapping({NodeEntry{Node::string("k"), Node::floating(-0.0)}})});
  entries.push_back(
      NodeEntry{Node::string("tagged"), Node::tagged("!t", Node::sequence({Node::tagged("!u", Node::string("x"))}))});
  entries.push_back(NodeEntry{Node::integer(-5), Node::floating(1e100)});
  const Node doc = Node::mapping(std::move(entries));
  const auto out = reemit(doc);
  auto back = load_yaml(out.text);
  ASSERT_TRUE(back) << back.error().message() << "\n" << out.text;
  EXPECT_EQ(*back, doc);
  // Positions are compared with `out.tree`, because `doc` was built by hand and never had places
  // in a text.
  expect_same_tree(*back, out.tree);
}

}  // namespace
}  // namespace vexa::config

namespace vexa::config {
namespace {

// Tags as read (escapes decoded) are written so that they read back as the
// same tags, whatever bytes they hold.
TEST(Reemit, TagsOfAnyBytesReadBackAsThemselves) {
  // `%25` decodes to `%`, so the second tag holds a literal "%b" that must be escaped again when
  // written. The verbatim tag adds a comma, a non-ASCII letter and a space.
  const Node doc = load_ok("- !%5eq a\n- !a%25b b\n- !<tag:x,y/%C3%A9%20z> c\n- !!str e\n");
  const auto out = reemit(doc);
  auto back = load_yaml(out.text);
  ASSERT_TRUE(back) << back.error().message() << "\n" << out.text;
  EXPECT_EQ(*back, doc) << out.text;
}

}  // namespace
}  // namespace vexa::config
