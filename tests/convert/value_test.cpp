/*
 * Covers the value tree that proxy entries are built from, and the small text rules that turn link
 * pieces into such values. Values of different kinds must stay different even when their payload
 * looks the same, and a mapping must have one fixed key order, so that printed entries can be
 * compared as text.
 */
#include "convert/value.hpp"

#include <gtest/gtest.h>

#include <string>

#include "convert/util.hpp"
#include "convert/conv_print.hpp"

namespace vexa::convert {
namespace {

// Order is by unsigned byte, so Z comes before the lower-case keys and \xC3\xA9 after them. The
// second put of port replaces the text with a number and adds no second key.
TEST(ConvValue, ObjectsKeepKeysInByteOrderAndReplaceOnInsert) {
  ProxyMapping mapping;
  for (const char* key : {"type", "server", "port", "name", "alpn", "\xC3\xA9", "Z"}) {
    put(mapping, key, ConvValue::text(key));
  }
  put(mapping, "port", ConvValue::integer(443));
  std::string order;
  for (const auto& [key, value] : mapping) order += key + " ";
  EXPECT_EQ(order, "Z alpn name port server type \xC3\xA9 ");
  EXPECT_EQ(*find(mapping, "port"), ConvValue::integer(443));
  EXPECT_EQ(find(mapping, "missing"), nullptr);
}

TEST(ConvValue, KindsCompareAndCopyDeeply) {
  const ConvValue nested = ConvValue::object({{"a", ConvValue::array({ConvValue::number("1"), ConvValue()})}});
  ConvValue copy = nested;
  // The change is made two levels down, so a copy that shared its children would alter nested as
  // well.
  copy.get_if<ConvObject>()->at("a").get_if<ConvArray>()->push_back(ConvValue::boolean(true));
  EXPECT_NE(copy, nested);
  EXPECT_EQ(describe(nested), "{a: [1, ~]}");
  // Same payload text, different kind: never equal.
  EXPECT_NE(ConvValue::text("x"), ConvValue::bytes("x"));
  EXPECT_NE(ConvValue::number("1"), ConvValue::integer(1));
  EXPECT_EQ(ConvValue::bytes("x").kind(), ConvKind::Bytes);
  // The number of this kind is fixed: adding or moving a kind before it would change the 7.
  EXPECT_EQ(static_cast<int>(ConvValue::object({}).kind()), 7);
  EXPECT_EQ(describe(ConvValue::bytes("a\xFF")), "a\\xFF");
}

TEST(SchemeRules, BooleanWordsListsAndUrlSafeBase64) {
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(boolean_word(yes)) << yes;
  for (const char* no : {"", "0", "yes", "tRUE", " true", "true ", "on", "y"}) EXPECT_FALSE(boolean_word(no)) << no;

  EXPECT_EQ(describe(split_to_array("h2,,http/1.1", ',')), R"(["h2", "", "http/1.1"])");
  EXPECT_EQ(describe(split_to_array("a,", ',')), R"(["a", ""])");

  // Only the two special characters are swapped; the padding stays, so the result needs a mode
  // that accepts it. The modes do not accept each other's alphabet.
  EXPECT_EQ(base64_to_url_safe("+/+/=="), "-_-_==");
  const std::string standard = "+/8=";
  EXPECT_EQ(base64_decode_first(base64_to_url_safe(standard), {base::Base64Mode::UrlSafe}),
            base64_decode_first(standard, {base::Base64Mode::Standard}));
  EXPECT_EQ(base64_decode_first("-w==", {base::Base64Mode::Standard}), std::nullopt);
  EXPECT_EQ(base64_decode_first("+w==", {base::Base64Mode::UrlSafe}), std::nullopt);
  // The first mode that decodes wins: "Zg" fails padded, passes unpadded.
  EXPECT_EQ(base64_decode_first("Zg", {base::Base64Mode::Standard, base::Base64Mode::StandardNoPad}), "f");
  EXPECT_EQ(base64_decode_first("Zg", {base::Base64Mode::Standard}), std::nullopt);
}

}  // namespace
}  // namespace vexa::convert
