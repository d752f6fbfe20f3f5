#include "config/node.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vexa::config {
namespace {

// Texts of every length around the handle's own room (7 bytes) and the
// slab's limit, with bytes that a C string would cut.
std::vector<std::string> sample_texts() {
  std::vector<std::string> texts;
  for (std::size_t n : {0u, 1u, 6u, 7u, 8u, 9u, 15u, 16u, 1023u, 1024u, 1025u, 70000u}) {
    std::string t(n, 'x');
    for (std::size_t i = 0; i < n; i += 3) t[i] = static_cast<char>('a' + i % 26);
    if (n > 2) t[1] = '\0';
    texts.push_back(std::move(t));
  }
  return texts;
}

TEST(Node, TextsKeepTheirBytesHowEverTheyAreHeld) {
  const auto texts = sample_texts();
  std::vector<Node> plain, slabbed;
  for (const auto& t : texts) plain.push_back(Node::string(t, {3, 4}));
  {
    const TextSlabScope scope;
    for (const auto& t : texts) slabbed.push_back(Node::string(t, {5, 6}));
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].size());
    EXPECT_EQ(plain[i].kind(), Node::Kind::String);
    EXPECT_EQ(plain[i].as_string(), texts[i]);
    EXPECT_EQ(slabbed[i].as_string(), texts[i]);
    EXPECT_EQ(plain[i], slabbed[i]);
    EXPECT_EQ(plain[i].hash(), slabbed[i].hash());
    EXPECT_EQ(slabbed[i].mark(), (Mark{5, 6}));
    // Another position, the same value; the copy outlives its origin.
    Node moved = plain[i].with_mark({9, 1});
    plain[i] = Node();
    EXPECT_EQ(moved.as_string(), texts[i]);
    EXPECT_EQ(moved.mark(), (Mark{9, 1}));
    if (i > 0) {
      EXPECT_FALSE(slabbed[i] == slabbed[i - 1]);
    }
  }
  // Equal texts are equal keys whatever their length.
  EXPECT_EQ(Node::string("1234567"), Node::string(std::string("1234567")));
  EXPECT_FALSE(Node::string("1234567") == Node::string("12345678"));
  EXPECT_FALSE(Node::string("") == Node::null());
}

TEST(Node, SlabTextsLiveOnWhereverTheirLastCopyIs) {
  // A slab holds many texts; dropping most of them, or the scope, must not
  // take the others along, and the last copy may go on another thread.
  std::vector<Node> kept;
  {
    const TextSlabScope outer;
    std::vector<Node> all;
    {
      const TextSlabScope nested;  // nested scopes share the slab
      for (int i = 0; i < 20000; ++i) all.push_back(Node::string("text number " + std::to_string(i)));
    }
    for (std::size_t i = 0; i < all.size(); i += 997) kept.push_back(all[i]);
  }
  std::thread other([moved = std::move(kept)]() mutable {
    for (std::size_t k = 0; k < moved.size(); ++k)
      EXPECT_EQ(moved[k].as_string(), "text number " + std::to_string(k * 997));
    moved.clear();
  });
  other.join();
}

TEST(Node, ScalarsInTheHandleKeepKindValueAndPosition) {
  const struct {
    Node node;
    Node::Kind kind;
  } cases[] = {
      {Node::null({1, 2}), Node::Kind::Null},
      {Node::boolean(true, {1, 2}), Node::Kind::Bool},
      {Node::integer(-5, {1, 2}), Node::Kind::Int},
      {Node::integer(5, {1, 2}), Node::Kind::UInt},
      {Node::unsigned_integer(UINT64_MAX, {1, 2}), Node::Kind::UInt},
      {Node::floating(-0.5, {1, 2}), Node::Kind::Float},
      {Node::string("seven!!", {1, 2}), Node::Kind::String},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_text(c.node));
    EXPECT_EQ(c.node.kind(), c.kind);
    EXPECT_EQ(c.node.mark(), (Mark{1, 2}));
    EXPECT_TRUE(c.node.is_scalar());
    EXPECT_EQ(c.node.identity(), nullptr);
    Node copy = c.node;
    Node moved = std::move(copy);
    EXPECT_EQ(moved, c.node);
    EXPECT_TRUE(copy.is_null());  // NOLINT: a moved-from node is null
  }
  EXPECT_EQ(Node::integer(5).as_uint(), 5u);
  EXPECT_EQ(Node::unsigned_integer(UINT64_MAX).as_uint(), UINT64_MAX);
  EXPECT_EQ(Node::integer(INT64_MIN).as_int(), INT64_MIN);
  EXPECT_EQ(Node::floating(-0.5).as_float(), -0.5);
  // Lines are kept whole; columns past 2^28 - 1 stay at that figure.
  EXPECT_EQ(Node::null({UINT32_MAX, 268435455}).mark(), (Mark{UINT32_MAX, 268435455}));
  EXPECT_EQ(Node::boolean(false, {1, UINT32_MAX}).mark(), (Mark{1, 268435455}));
  EXPECT_EQ(Node::boolean(false, {1, UINT32_MAX}).kind(), Node::Kind::Bool);
}

TEST(CollectionBuilder, GrowsInPlaceAndGivesTheCollection) {
  CollectionBuilder seq(Node::Kind::Seq);
  CollectionBuilder map(Node::Kind::Map);
  const Node shared = Node::sequence({Node::string("a shared subtree")});
  for (int i = 0; i < 1000; ++i) {
    seq.push(i % 2 ? Node::string("item " + std::to_string(i)) : shared);
    map.push(Node::integer(i), Node::string(std::to_string(i)));
  }
  EXPECT_EQ(seq.items().size(), 1000u);
  EXPECT_EQ(map.entries()[999].value.as_string(), "999");
  const Node s = seq.finish({2, 3});
  const Node m = map.finish({4, 5});
  EXPECT_EQ(seq.size(), 0u);
  ASSERT_EQ(s.items().size(), 1000u);
  EXPECT_EQ(s.items()[0].identity(), shared.identity());
  EXPECT_EQ(s.items()[999].as_string(), "item 999");
  EXPECT_EQ(s.mark(), (Mark{2, 3}));
  EXPECT_EQ(s.height(), 2u);
  EXPECT_EQ(s.expanded_size(), 1u + 500u + 500u * 2u);
  ASSERT_EQ(m.entries().size(), 1000u);
  EXPECT_EQ(m.entries()[500].key.as_uint(), 500u);
  // The same as the collection made from a vector, hash included.
  std::vector<Node> items(s.items().begin(), s.items().end());
  EXPECT_EQ(Node::sequence(items), s);
  EXPECT_EQ(Node::sequence(items).hash(), s.hash());
  // Nothing pushed: an empty collection; dropped unfinished: its children go.
  EXPECT_TRUE(CollectionBuilder(Node::Kind::Map).finish({}).entries().empty());
  EXPECT_TRUE(CollectionBuilder(Node::Kind::Map).finish({}).is_map());
  {
    CollectionBuilder dropped(Node::Kind::Seq);
    dropped.push(shared);
  }
  EXPECT_EQ(shared.items()[0].as_string(), "a shared subtree");
}

}  // namespace
}  // namespace vexa::config
