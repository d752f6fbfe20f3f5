// The option-record contract: key normalisation, the record and block
// readers declared with OptionFields, their field shapes and leftovers, and
// what hostile entries cost.
#include "config/option_record.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/yaml_document.hpp"
#include "support/config_nodes.hpp"

namespace vexa::config {

// Stand-ins for a protocol's record: a nested block, and a block read from
// the leftovers as the common dialer block is.
struct SampleBlock {
  std::string path;
  bool flag = false;
};
struct SampleDialer {
  bool tfo = false;
  std::int32_t mark = 0;
};
struct SampleOption {
  std::string name;
  std::uint16_t port = 0;
  std::int64_t count = 0;
  std::vector<std::string> list;
  std::optional<std::vector<std::string>> maybe_list;
  std::optional<SampleBlock> block;
  bool strict_flag = false;
  std::optional<std::int32_t> strict_number;
  std::vector<std::uint8_t> strict_bytes;
  bool http_opts = false;
  std::string obfs;
  SampleDialer dialer;
};

template <>
struct Decode<SampleBlock> {
  static Decoded<SampleBlock> read(const Node& n, const DecodeContext& c) {
    static const OptionFields<SampleBlock> fields =
        OptionFields<SampleBlock>("SampleBlock").field("path", &SampleBlock::path).field("flag", &SampleBlock::flag);
    return fields.read(n, c);
  }
};

namespace {

Decoded<SampleDialer> read_dialer(Leftovers& list, const DecodeContext& ctx) {
  static const OptionFields<SampleDialer> fields = OptionFields<SampleDialer>("SampleDialer")
                                                       .field("tfo", &SampleDialer::tfo, &weak::decode_leftover_bool)
                                                       .field("mark", &SampleDialer::mark);
  return fields.take(list, ctx);
}

}  // namespace

template <>
struct Decode<SampleOption> {
  static Decoded<SampleOption> read(const Node& n, const DecodeContext& c) {
    using R = SampleOption;
    static const OptionFields<R> fields = OptionFields<R>("SampleOption")
                                              .field("name", &R::name)
                                              .required()
                                              .field("port", &R::port)
                                              .required()
                                              .field("count", &R::count)
                                              .field("list", &R::list)
                                              .field("maybe-list", &R::maybe_list)
                                              .field("block", &R::block)
                                              .strict("strict-flag", &R::strict_flag)
                                              .strict("strict-number", &R::strict_number)
                                              .strict("strict-bytes", &R::strict_bytes)
                                              .presence("http-opts", &R::http_opts)
                                              .field("obfs", &R::obfs)
                                              .alias("obfs-mode")
                                              .leftover(&R::dialer, &read_dialer);
    return fields.read(n, c);
  }
};

namespace {

using testing::entry;
using testing::str;
using testing::yaml;

// The record as "name port count | list | ..." or the message.
std::string outcome(const Decoded<SampleOption>& r) {
  if (!r) return r.error().reason();
  std::string out = r->name + " " + std::to_string(r->port) + " " + std::to_string(r->count);
  out += " |";
  for (const auto& s : r->list) out += " " + s;
  out += r->maybe_list ? " | list " + std::to_string(r->maybe_list->size()) : " | no list";
  out += r->block ? " | block " + r->block->path + (r->block->flag ? " on" : " off") : " | no block";
  out += std::string(" | strict ") + (r->strict_flag ? "on" : "off") + " " +
         (r->strict_number ? std::to_string(*r->strict_number) : "-") + " " + std::to_string(r->strict_bytes.size());
  out += std::string(" | http ") + (r->http_opts ? "on" : "off");
  out += " | obfs " + r->obfs;
  out += std::string(" | dialer ") + (r->dialer.tfo ? "tfo " : "") + std::to_string(r->dialer.mark);
  return out;
}

std::string read_text_entry(const std::string& text) { return outcome(decode_option<SampleOption>(yaml(text))); }

const std::string kDefaults = " 0 0 | | no list | no block | strict off - 0 | http off | obfs  | dialer 0";

TEST(NormalizeOptionKeys, RewritesTextKeysAtEveryDepth) {
  const Node in = yaml(
      "Skip_Cert_Verify: 1\n"
      "WS-Opts: {Headers: {User_Agent: x}}\n"
      "list: [{A_B: 1}, [{C: 2}]]\n"
      "5: five\n"
      "!t Tagged_Key: 1\n"
      "kept: !t {Inner_Key: 1}\n"
      "caf\xc3\x89_X: 1\n");
  auto out = normalize_option_keys(in);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(
      debug_text(*out),
      "Mapping {\"skip-cert-verify\": Number(1), \"ws-opts\": Mapping {\"headers\": Mapping {\"user-agent\": "
      "String(\"x\")}}, \"list\": Sequence [Mapping {\"a-b\": Number(1)}, Sequence [Mapping {\"c\": Number(2)}]], "
      "5: String(\"five\"), TaggedValue { tag: !t, value: String(\"Tagged_Key\") }: Number(1), \"kept\": "
      "TaggedValue { tag: !t, value: Mapping {\"Inner_Key\": Number(1)} }, \"caf\xc3\x89-x\": Number(1)}");
  // Positions stay with the keys and values.
  EXPECT_EQ(out->entries()[0].key.mark(), (Mark{1, 1}));
}

TEST(NormalizeOptionKeys, KeysThatMeetKeepTheFirstPlaceAndTheLastValue) {
  EXPECT_EQ(debug_text(*normalize_option_keys(yaml("{Name: a, port: 1, name: b, NAME: c, udp: 1, UDP: 2}"))),
            "Mapping {\"name\": String(\"c\"), \"port\": Number(1), \"udp\": Number(2)}");
  // Past the size a mapping is searched back in, the same through a table.
  std::vector<NodeEntry> big;
  for (int i = 0; i < 40; ++i) big.push_back(entry("k" + std::to_string(i), Node::integer(i)));
  big.push_back(entry("K3", str("late")));
  big.push_back(entry("k_39", str("other")));
  auto out = normalize_option_keys(Node::mapping(big));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->entries().size(), 41u);
  EXPECT_EQ(out->entries()[3].key.as_string(), "k3");
  EXPECT_EQ(out->entries()[3].value.as_string(), "late");
  EXPECT_EQ(out->entries()[40].key.as_string(), "k-39");
  // A hand-made tree may repeat an already normalised key: one entry too.
  auto twice = normalize_option_keys(Node::mapping({entry("a", Node::integer(1)), entry("a", Node::integer(2))}));
  EXPECT_EQ(debug_text(*twice), "Mapping {\"a\": Number(2)}");
}

TEST(NormalizeOptionKeys, SharesWhatIsAlreadyNormalAndStopsAtTheDepthLimit) {
  const Node in = yaml("{name: a, opts: {path: /x, list: [1, {b: 2}]}, other: {Up: 1}}");
  auto out = normalize_option_keys(in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->entries()[1].value.identity(), in.entries()[1].value.identity());
  EXPECT_NE(out->entries()[2].value.identity(), in.entries()[2].value.identity());
  EXPECT_EQ(normalize_option_keys(out->entries()[1].value)->identity(), in.entries()[1].value.identity());

  Node deep = Node::mapping({});
  for (int i = 0; i < 128; ++i) deep = Node::sequence({deep});
  EXPECT_EQ(deep.height(), 129u);
  auto refused = normalize_option_keys(Node::mapping({entry("Deep", deep)}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason(), "recursion limit exceeded");
  EXPECT_TRUE(normalize_option_keys(deep.items()[0]));
}

TEST(OptionRecord, InputKindsKeysAndRequiredFields) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `name`"},
      {"~", "missing field `name`"},
      {"{name: a}", "missing field `port`"},
      {"{name: ~, port: ~}", kDefaults},
      {"{name: a, port: '0x1bb', count: '-5'}",
       "a 443 -5 | | no list | no block | strict off - 0 | http off | obfs  | dialer 0"},
      {"[a]", "invalid type: sequence, expected struct SampleOption"},
      {"7", "invalid type: integer `7`, expected struct SampleOption"},
      {"text", "invalid type: string \"text\", expected struct SampleOption"},
      {"!t {name: a, port: 1}", "a 1 0 | | no list | no block | strict off - 0 | http off | obfs  | dialer 0"},
      // The inside of a tag is not normalised: Port is not port.
      {"!t {name: a, Port: 1}", "missing field `port`"},
      {"{Name: a, PORT: 1, name: b}", "b 1 0 | | no list | no block | strict off - 0 | http off | obfs  | dialer 0"},
      {"{name: a, port: 1, !t name: b}", "duplicate field `name`"},
      {"{name: a, port: 1, 5: x}", "invalid type: integer `5`, expected field identifier"},
      {"{name: a, port: 1, [k]: x}", "invalid type: sequence, expected field identifier"},
      {"{name: a, port: 1, !t [k]: x}", "invalid type: sequence, expected field identifier"},
      // The first failure ends the read.
      {"{name: a, port: true, count: []}", "expected type 'uint16', got unconvertible type 'bool'"},
      {"{name: [], port: 1}", "expected type 'string', got unconvertible type 'slice'"},
      // A missing field comes before anything the leftovers would say.
      {"{port: 1, tfo: []}", "missing field `name`"},
      {"{name: a, port: 1, tfo: []}", "expected type 'bool', got unconvertible type 'slice'"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text_entry(c.yaml), c.want) << c.yaml;
}

TEST(OptionRecord, FieldShapes) {
  struct Case {
    std::string keys;
    std::string want;  // the record after "a 1 " or the message
  };
  const std::vector<Case> cases = {
      {"list: [x, 2]", "0 | x 2 | no list | no block | strict off - 0 | http off | obfs  | dialer 0"},
      {"list: x", "is not a slice, got 'string'"},
      {"maybe-list: ~", "0 | | no list | no block | strict off - 0 | http off | obfs  | dialer 0"},
      {"maybe-list: []", "0 | | list 0 | no block | strict off - 0 | http off | obfs  | dialer 0"},
      // optional blocks
      {"block: ~", "0 | | no list | no block | strict off - 0 | http off | obfs  | dialer 0"},
      {"block: {}", "0 | | no list | block  off | strict off - 0 | http off | obfs  | dialer 0"},
      {"block: {path: /p, flag: 1, other: !t x}",
       "0 | | no list | block /p on | strict off - 0 | http off | obfs  | dialer 0"},
      {"block: !t {path: /q}", "0 | | no list | block /q off | strict off - 0 | http off | obfs  | dialer 0"},
      {"block: [1]", "invalid type: sequence, expected struct SampleBlock"},
      {"block: {path: [1]}", "expected type 'string', got unconvertible type 'slice'"},
      // strict fields
      {"strict-flag: true", "0 | | no list | no block | strict on - 0 | http off | obfs  | dialer 0"},
      // The text reader keeps a tagged scalar as text.
      {"strict-flag: !t true", "invalid type: string \"true\", expected a boolean"},
      {"strict-flag: 1", "invalid type: integer `1`, expected a boolean"},
      {"strict-flag: 'true'", "invalid type: string \"true\", expected a boolean"},
      {"strict-flag: ~", "invalid type: unit value, expected a boolean"},
      {"strict-number: ~", "0 | | no list | no block | strict off - 0 | http off | obfs  | dialer 0"},
      {"strict-number: -2147483648",
       "0 | | no list | no block | strict off -2147483648 0 | http off | obfs  | dialer 0"},
      {"strict-number: 2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"strict-number: 1.5", "invalid type: floating point `1.5`, expected i32"},
      {"strict-number: '5'", "invalid type: string \"5\", expected i32"},
      {"strict-bytes: [1, 255]", "0 | | no list | no block | strict off - 2 | http off | obfs  | dialer 0"},
      {"strict-bytes: [256]", "invalid value: integer `256`, expected u8"},
      {"strict-bytes: 1", "invalid type: integer `1`, expected a sequence"},
      // presence only
      {"http-opts: {}", "0 | | no list | no block | strict off - 0 | http on | obfs  | dialer 0"},
      {"http-opts: [x]", "0 | | no list | no block | strict off - 0 | http on | obfs  | dialer 0"},
      {"http-opts: 0", "0 | | no list | no block | strict off - 0 | http on | obfs  | dialer 0"},
      {"http-opts: ~", "0 | | no list | no block | strict off - 0 | http off | obfs  | dialer 0"},
      // an alias names the same field
      {"obfs-mode: tls", "0 | | no list | no block | strict off - 0 | http off | obfs tls | dialer 0"},
      {"obfs: tls, !t obfs-mode: http", "duplicate field `obfs`"},
  };
  for (const auto& c : cases) {
    const std::string got = read_text_entry("{name: a, port: 1, " + c.keys + "}");
    EXPECT_EQ(got.starts_with("a 1 ") ? got.substr(4) : got, c.want) << c.keys;
  }
}

// A field's name wins over an alias written alike, whichever was declared
// first, and the names of a record with more of them than the table starts
// with are all still found.
TEST(OptionRecord, FieldNamesWinOverAliasesAlike) {
  struct Names {
    std::string a, b, c;
  };
  static const OptionFields<Names> fields = [] {
    auto f = OptionFields<Names>("Names")
                 .field("a", &Names::a)
                 .alias("b")
                 .field("b", &Names::b)
                 .field("c", &Names::c)
                 .alias("a");
    for (const char* more : {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10", "c11", "c12"})
      (void)std::move(f).alias(more);
    return f;
  }();
  const auto read = [](const std::string& text) {
    auto r = fields.read(yaml(text), DecodeContext());
    return r ? r->a + "/" + r->b + "/" + r->c : r.error().reason();
  };
  EXPECT_EQ(read("{a: 1}"), "1//");
  EXPECT_EQ(read("{b: 2}"), "/2/");
  EXPECT_EQ(read("{c12: 3, c1-x: 4}"), "//3");
  EXPECT_EQ(read("{c: 3, c7: 4}"), "duplicate field `c`");
}

// A tagged null is what a plain null is not: a block that is there, with
// its defaults. Trees from the text reader keep a tag's scalar as text, so
// this one is built by hand.
TEST(OptionRecord, TaggedNullsThroughTheShapes) {
  const Node tagged_null = Node::tagged("!t", Node::null());
  const Node entry_node =
      Node::mapping({entry("name", tagged_null), entry("port", tagged_null), entry("list", tagged_null),
                     entry("maybe-list", tagged_null), entry("block", tagged_null), entry("http-opts", tagged_null)});
  EXPECT_EQ(outcome(decode_option<SampleOption>(entry_node)),
            " 0 0 | | no list | block  off | strict off - 0 | http off | obfs  | dialer 0");
  EXPECT_EQ(outcome(decode_option<SampleOption>(Node::tagged("!t", Node::null()))), "missing field `name`");
  const Node strict =
      Node::mapping({entry("name", str("a")), entry("port", Node::integer(1)), entry("strict-number", tagged_null)});
  EXPECT_EQ(outcome(decode_option<SampleOption>(strict)), "invalid type: unit value, expected i32");
  // Strict fields look through tags to the value's kind.
  const Node tagged_bool = Node::mapping({entry("name", str("a")), entry("port", Node::integer(1)),
                                          entry("strict-flag", Node::tagged("!t", Node::boolean(true))),
                                          entry("strict-number", Node::tagged("!t", Node::integer(-3)))});
  EXPECT_EQ(outcome(decode_option<SampleOption>(tagged_bool)),
            "a 1 0 | | no list | no block | strict on -3 0 | http off | obfs  | dialer 0");
}

TEST(OptionRecord, LeftoversFeedTheDialerBlockAfterTheRecord) {
  struct Case {
    std::string keys;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"tfo: 1, mark: '0xff', unknown: {deep: [1, 2]}", "dialer tfo 255"},
      {"TFO: true, Mark: -1", "dialer tfo -1"},
      {"mark: 4294967295", "value out of range for int32: 4294967295"},
      {"tfo: 'true'", "expected type 'bool', got unconvertible type 'string'"},
      {"tfo: true, !t tfo: false", "duplicate field `tfo`"},
      // Kept values may hold no tag, whoever would read them, in document
      // order among the record's own fields.
      {"nobody: !t x", "untagged and internally tagged enums do not support enum input"},
      {"nobody: [1, {a: !t x}]", "untagged and internally tagged enums do not support enum input"},
      {"tfo: !t 1", "untagged and internally tagged enums do not support enum input"},
      {"nobody: !t x, count: []", "untagged and internally tagged enums do not support enum input"},
      {"count: [], nobody: !t x", "expected type 'int64', got unconvertible type 'slice'"},
      // A tagged key keeps its tag out of the kept list.
      {"!t nobody: 1", "dialer 0"},
  };
  for (const auto& c : cases) {
    const std::string got = read_text_entry("{name: a, port: 1, " + c.keys + "}");
    const auto bar = got.rfind("| ");
    EXPECT_EQ(got.starts_with("a 1 ") ? got.substr(bar + 2) : got, c.want) << c.keys;
  }
}

// Entries from hostile or broken writers: each fails with its message or
// loads, in bounded time and depth.
TEST(OptionRecord, HostileEntries) {
  Node deep = Node::mapping({});
  for (int i = 0; i < 200; ++i) deep = Node::mapping({entry("d", deep)});
  Node deep_tagged = Node::mapping({});
  for (int i = 0; i < 200; ++i) deep_tagged = Node::tagged("!t", Node::sequence({deep_tagged}));
  Node many_tags = str("x");
  for (int i = 0; i < 10000; ++i) many_tags = Node::tagged("!t", many_tags);
  auto with = [](std::vector<NodeEntry> extra) {
    std::vector<NodeEntry> all = {entry("name", str("a")), entry("port", Node::integer(1))};
    for (auto& e : extra) all.push_back(std::move(e));
    return Node::mapping(std::move(all));
  };
  struct Case {
    std::string what;
    Node entry;
    std::string want;  // a prefix of the outcome
  };
  const std::vector<Case> cases = {
      {"deep unknown value", with({entry("nobody", deep)}), "recursion limit exceeded"},
      {"deep block", with({entry("block", deep)}), "recursion limit exceeded"},
      {"deep inside a tag", with({entry("nobody", deep_tagged)}), "recursion limit exceeded"},
      {"deep entry", deep, "recursion limit exceeded"},
      {"many tags around the entry", many_tags, "invalid type: string \"x\", expected struct SampleOption"},
      {"many tags around a key", with({NodeEntry{many_tags, Node::integer(1)}}), "a 1 0"},
      {"null key", with({NodeEntry{Node::null(), Node::integer(1)}}),
       "invalid type: unit value, expected field identifier"},
      {"float key", with({NodeEntry{Node::floating(1.5), Node::integer(1)}}),
       "invalid type: floating point `1.5`, expected field identifier"},
      {"bool key", with({NodeEntry{Node::boolean(true), Node::integer(1)}}),
       "invalid type: boolean `true`, expected field identifier"},
      {"map key", with({NodeEntry{Node::mapping({}), Node::integer(1)}}),
       "invalid type: map, expected field identifier"},
      {"key with NUL and bytes", with({entry(std::string("na\0me\xff", 6), Node::integer(1))}), "a 1 0"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(decode_option<SampleOption>(c.entry));
    EXPECT_TRUE(got.starts_with(c.want)) << c.what << ": " << got;
  }

  // The reader's own budget, for trees handed to it without normalising:
  // kept values are bounded, dropped ones are not walked.
  const DecodeContext shallow(3);
  EXPECT_EQ(outcome(decode<SampleOption>(with({entry("nobody", yaml("[[[1]]]"))}), shallow)),
            "recursion limit exceeded");
  EXPECT_TRUE(decode<SampleOption>(with({entry("nobody", yaml("[[1]]"))}), shallow));
  EXPECT_TRUE(decode<SampleOption>(with({entry("block", yaml("{x: [[[[1]]]]}"))}), shallow));
}

// An entry of a great many keys, half of them to rewrite and some meeting
// again, costs time in proportion to its size.
// An entry of 200,000 keys, half of them to rewrite and some meeting
// others, decodes whole: the later spelling wins and the dialer block still
// finds its key at the end. What it costs per key is bench-proxy-load's
// figure, not a test's.
TEST(OptionRecord, HugeEntriesDecode) {
  std::vector<NodeEntry> entries = {entry("name", str("big")), entry("port", Node::integer(1))};
  for (int i = 0; i < 200000; ++i)
    entries.push_back(entry((i % 2 ? "Key_" : "key-") + std::to_string(i / 4), Node::integer(i)));
  entries.push_back(entry("TFO", Node::integer(1)));
  const auto r = decode_option<SampleOption>(Node::mapping(std::move(entries)));
  ASSERT_TRUE(r.has_value()) << r.error().reason();
  EXPECT_EQ(r->name, "big");
  EXPECT_TRUE(r->dialer.tfo);
}

}  // namespace
}  // namespace vexa::config
