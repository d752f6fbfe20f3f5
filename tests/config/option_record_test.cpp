// The option-record contract: key normalisation.
#include "config/option_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/yaml_document.hpp"

namespace vexa::config {

namespace {

Node str(std::string s) { return Node::string(std::move(s)); }
NodeEntry entry(std::string key, Node value) { return NodeEntry{str(std::move(key)), std::move(value)}; }

Node yaml(const std::string& text) {
  auto doc = load_yaml(text);
  EXPECT_TRUE(doc) << text << ": " << doc.error().message();
  return doc ? *doc : Node();
}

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
  EXPECT_EQ(debug_text(*out),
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

}  // namespace
}  // namespace vexa::config
