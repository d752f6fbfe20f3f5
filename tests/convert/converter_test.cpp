#include "convert/converter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "convert/url.hpp"
#include "convert/conv_print.hpp"

namespace vexa::convert {
namespace {

// A stand-in scheme that records what it was handed: the lower-cased scheme
// and the whole line, named from the fragment through the run's counter.
void record_link(std::string_view link, SchemeContext& context) {
  const std::size_t hash = link.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : link.substr(hash + 1);
  ProxyMapping mapping;
  put(mapping, "name", ConvValue::bytes(context.names.unique_proxy_name(fragment)));
  put(mapping, "scheme", ConvValue::text(std::string(context.scheme)));
  put(mapping, "link", ConvValue::text(std::string(link)));
  context.out.push_back(std::move(mapping));
}

// A link read as it would be by a scheme that needs a host: none without.
void record_if_hosted(std::string_view link, SchemeContext& context) {
  const auto url = parse_share_url(link);
  const std::string name = context.names.unique_proxy_name(url ? std::string_view(url->fragment) : "");
  if (!url || url->hostname.empty()) return;
  ProxyMapping mapping;
  put(mapping, "name", ConvValue::bytes(name));
  context.out.push_back(std::move(mapping));
}

// One mapping per port, as a mieru link gives.
void record_twice(std::string_view link, SchemeContext& context) {
  record_link(link, context);
  record_link(link, context);
}

SchemeFn test_schemes(std::string_view scheme) {
  if (scheme == "rec" || scheme == "vmess") return record_link;
  if (scheme == "host") return record_if_hosted;
  if (scheme == "two") return record_twice;
  return nullptr;
}

std::vector<std::string> converted(std::string_view content) {
  const auto result = convert_subscription(content, test_schemes);
  if (!result) return {"error: " + result.error()};
  std::vector<std::string> out;
  for (const ProxyMapping& mapping : *result) out.push_back(describe(mapping));
  return out;
}

std::string base64_of(std::string_view text) { return base::base64_encode(text); }

TEST(Subscription, DecodesPlainAndBase64Bodies) {
  const std::string links = "rec://a#1\nrec://b#2";
  const std::vector<std::string> want = {R"({link: "rec://a#1", name: 1, scheme: "rec"})",
                                         R"({link: "rec://b#2", name: 2, scheme: "rec"})"};
  EXPECT_EQ(converted(links), want);
  EXPECT_EQ(converted(base64_of(links)), want);  // padded
  std::string unpadded = base64_of(links + "x");
  std::erase(unpadded, '=');
  EXPECT_EQ(converted(unpadded).size(), 2u);
  // A plain list with '=' in it is no padded base64 either.
  EXPECT_EQ(converted("rec://h?a=1#q"),
            (std::vector<std::string>{R"({link: "rec://h?a=1#q", name: q, scheme: "rec"})"}));

  // Wrapped at 76 columns with CR LF, as mail-style encoders write it.
  std::string long_list;
  for (int i = 0; i < 30; ++i) long_list += "rec://h" + std::to_string(i) + ":1#n\n";
  const std::string flat = base64_of(long_list);
  std::string wrapped;
  for (std::size_t i = 0; i < flat.size(); i += 76) wrapped += flat.substr(i, 76) + "\r\n";
  const auto got = converted(wrapped);
  ASSERT_EQ(got.size(), 30u);
  EXPECT_EQ(got[0], R"({link: "rec://h0:1#n", name: n, scheme: "rec"})");
  EXPECT_EQ(got[29], R"({link: "rec://h29:1#n", name: n-29, scheme: "rec"})");
}

TEST(Subscription, CutsLinesAndSkipsWhatIsNoLink) {
  struct Case {
    std::string_view content;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"rec://a#1\r\nrec://b#2\r\n",
       {R"({link: "rec://a#1", name: 1, scheme: "rec"})", R"({link: "rec://b#2", name: 2, scheme: "rec"})"}},
      {"rec://a#1 \r \r\n\n\n", {R"({link: "rec://a#1", name: 1, scheme: "rec"})"}},
      {" rec://a#1\nrec://b#2", {R"({link: "rec://b#2", name: 2, scheme: "rec"})"}},
      {"REC://a#1", {R"({link: "REC://a#1", name: 1, scheme: "rec"})"}},
      {"VMess://x#v", {R"({link: "VMess://x#v", name: v, scheme: "vmess"})"}},
      {"://a\nrec:/a\nrec\nwireguard://a\nrec://z", {R"({link: "rec://z", name: , scheme: "rec"})"}},
      // A trailing tab is no trailing space: the line goes to its scheme as
      // it stands.
      {"rec://a#t\t", {"{link: \"rec://a#t\t\", name: t\t, scheme: \"rec\"}"}},
      // Only LF ends a line: a lone CR inside one stays.
      {"rec://a\rrec://b#n", {"{link: \"rec://a\rrec://b#n\", name: n, scheme: \"rec\"}"}},
  };
  for (const auto& c : cases) EXPECT_EQ(converted(c.content), c.want) << c.content;
}

// The body is bytes: a zero byte is no end of it.
TEST(Subscription, BinaryBodiesAreReadWhole) {
  const std::string body("rec://a\0b#n\n\0rec://c#m", 23);
  const auto got = convert_subscription(std::string_view(body), test_schemes);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(*find(got->front(), "link"), ConvValue::text(std::string("rec://a\0b#n", 11)));
}

TEST(Subscription, NoMappingIsTheOneError) {
  const std::string invalid = "error: " + std::string(kFormatInvalid);
  for (const std::string_view content :
       {std::string_view(), std::string_view("\n \r\n  \n"), std::string_view("wireguard://k@h:1\nmieru://h"),
        std::string_view("host://#a\nhost://?x#b"), std::string_view("<html><body>502</body></html>")}) {
    EXPECT_EQ(converted(content), std::vector<std::string>{invalid}) << content;
  }
}

// One valid and one malformed link give the valid one; a skipped link that
// had its name counted still used it.
TEST(Subscription, MalformedLinksAreSkippedButTheirNamesCount) {
  EXPECT_EQ(converted("host://#a\nhost://h:1#a\nrec://x#a"),
            (std::vector<std::string>{"{name: a-01}", R"({link: "rec://x#a", name: a-02, scheme: "rec"})"}));
}

TEST(Subscription, MappingsFollowLinkOrderAndShareOneCounter) {
  EXPECT_EQ(converted("rec://1#A\ntwo://2#A\nrec://3#A-01"),
            (std::vector<std::string>{
                R"({link: "rec://1#A", name: A, scheme: "rec"})",
                R"({link: "two://2#A", name: A-01, scheme: "two"})",
                R"({link: "two://2#A", name: A-02, scheme: "two"})",
                R"({link: "rec://3#A-01", name: A-01-01, scheme: "rec"})",
            }));
  // Each call starts its own names.
  EXPECT_EQ(converted("rec://1#A"), converted("rec://1#A"));
}

// Decoded bytes that are not UTF-8 are repaired in the text the schemes
// see.
TEST(Subscription, ContentIsReadAsRepairedText) {
  const std::string body = base64_of("rec://h\xFF#n");
  const auto got = convert_subscription(body, test_schemes);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(describe(*find((*got)[0], "link")), "\"rec://h\xEF\xBF\xBD#n\"");
  EXPECT_EQ(find_non_utf8((*got)[0]), nullptr);
}

TEST(Subscription, NonUtf8BytesAreFoundWhereverTheyNest) {
  ProxyMapping mapping;
  put(mapping, "name", ConvValue::bytes("ok"));
  ConvObject opts;
  put(opts, "path", ConvValue::array({ConvValue::text("/"), ConvValue::bytes("\xFF\xFE")}));
  put(mapping, "ws-opts", ConvValue::object(std::move(opts)));
  const ConvBytes* bad = find_non_utf8(mapping);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(non_utf8_bytes_error(bad->bytes.size()),
            "convert v2ray subscribe error: non-utf8 bytes field [L-CONVERT-BRIDGE-NONUTF8-REJECT] (len=2)");
  put(mapping, "ws-opts", ConvValue::text("\xFF"));  // a String is never checked: it is text by construction
  EXPECT_EQ(find_non_utf8(mapping), nullptr);
}

}  // namespace
}  // namespace vexa::convert
