// A provider's content into its proxies: a proxies document, or else a
// subscription through the converter; and the converted values as YAML.
#include "hub/provider_payload.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/base64.hpp"
#include "log/log.hpp"
#include "provider_parse_rig.hpp"

namespace vexa::hub {
namespace {

using config::Node;
using convert::ConvValue;

// Inheriting the rig gives every test a fresh runtime, `options` and `deps` as its own members.
class ProviderPayload : public ::testing::Test, protected ProviderParseRig {
 protected:
  // The names built, joined by ",", or the refusal.
  std::string names(std::string_view content) {
    // The provider name "sub" is what the dropped-entry warning further down is expected to carry.
    const ProviderParseContext ctx{.provider = "sub", .options = options, .deps = deps};
    return names_or_refusal(
        parse_provider_payload(ctx, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  }
};

// The converter's half of a double refusal. It opens with a comma because it follows the YAML
// reader's text in the same message.
constexpr std::string_view kNoLinks = ", convert v2ray subscribe error: format invalid";

// A complete entry that loads by itself, so a refusal in a case comes from what the case puts
// around it.
std::string socks(const std::string& name) {
  return "{name: " + name + ", type: socks5, server: 127.0.0.1, port: 1080}";
}

TEST_F(ProviderPayload, ProxiesDocuments) {
  // Once the body reads as a mapping, its refusal is final: the wanted texts have no converter
  // half. Entries are counted from 0, so the bad second one is "proxy 1", and it refuses the whole
  // document, where a subscription would only drop it.
  const struct {
    std::string content;
    std::string want;
  } cases[] = {
      {"proxies:\n  - " + socks("a") + "\n  - " + socks("b") + "\n", "a,b"},
      // Links in a comment are not a subscription: the document decides.
      {"# socks5://127.0.0.1:1#x\nproxies: [" + socks("a") + "]\nrules: []\n", "a"},
      {"Proxies: [" + socks("a") + "]\n", "file must have a `proxies` field"},  // keys match exactly
      {"proxy-groups: []\n", "file must have a `proxies` field"},
      {"proxies:\n", "file must have a `proxies` field"},
      {"proxies: ~\n", "file must have a `proxies` field"},
      {"---\n", "file must have a `proxies` field"},
      {"proxies: []\n", "file doesn't have any proxy"},
      {"proxies: [" + socks("a") + ", {name: b, type: socks5}]\n", "proxy 1 error: missing field `server`"},
      {"base: &s {type: socks5, server: 127.0.0.1, port: 1}\nproxies: [{<<: *s, name: m}]\n", "m"},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.content), c.want) << c.content;
}

TEST_F(ProviderPayload, WhatIsNoProxiesDocumentGoesToTheConverter) {
  // The YAML reader's refusal comes first, then the converter's.
  const std::string contents[] = {
      "",
      "   \n# only a comment\n",
      "<html><head><title>Login</title></head><body>Sign in</body></html>\n",
      "bm8gbGlua3MgaGVyZQ==",  // a scalar: base64 of a text without links
      "- " + socks("a") + "\n",
      "proxies: " + socks("a") + "\n",
      "proxies: [x]\n",
      "proxies: [" + socks("a") + "]\nproxies: []\n",
      "proxies: [" + socks("a") + "]\n---\nproxies: [" + socks("b") + "]\n",
      "proxies: [\n",
      std::string("proxies: [{name: \"\xff\xfe\"}]\n"),
  };
  for (const auto& content : contents) {
    const std::string got = names(content);
    EXPECT_TRUE(got.ends_with(kNoLinks)) << content << " -> " << got;
    EXPECT_GT(got.size(), kNoLinks.size()) << content;  // the YAML half is there
  }
  EXPECT_EQ(names(""), "EOF while parsing a value" + std::string(kNoLinks));
  // Only a part of the YAML half is matched here, enough to tell which shape was refused.
  const std::string shapes[][2] = {
      {"- " + socks("a") + "\n", "expected struct ProxySchema"},
      {"proxies: [x]\n", "expected a YAML mapping"},
      {"proxies: [" + socks("a") + "]\nproxies: []\n", "duplicate"},
      {"proxies: []\n---\nproxies: []\n", "more than one document"},
  };
  for (const auto& [content, part] : shapes) EXPECT_NE(names(content).find(part), std::string::npos) << content;
  // Base64 text alone, or nothing, reads as YAML the same as any body.
  const std::string blank[][2] = {
      {"\n\n", "EOF while parsing a value" + std::string(kNoLinks)},
      {"  \r\n\t\n", "EOF while parsing a value" + std::string(kNoLinks)},
      {"null", "file must have a `proxies` field"},
      {"\nNULL\n", "file must have a `proxies` field"},
      {"QUJD\r\nREVG\r\n",
       "invalid type: string \"QUJD REVG\", expected struct ProxySchema at line 1 column 1" + std::string(kNoLinks)},
  };
  for (const auto& [content, want] : blank) EXPECT_EQ(names(content), want) << content;
}

// The body as subscription servers send it: base64 in lines of 76 with CRLF.
std::string wrapped_base64(const std::string& links) {
  const std::string flat = base::base64_encode(links);
  std::string out;
  // The last line may be shorter than 76 and still gets its CRLF; `substr` stops at the end of the
  // text.
  for (std::size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

TEST_F(ProviderPayload, SubscriptionsLoseOnlyTheirRefusedEntries) {
  // A refused entry is dropped as long as another one builds; when none does, the first refusal is
  // returned with its index. For the unique names, the second `a` becomes `a-01`, so the link
  // really named `a-01` finds its name taken and becomes `a-01-01`.
  const struct {
    std::string content;
    std::string want;
  } cases[] = {
      {wrapped_base64("socks5://dTpw@127.0.0.1:1080#a\nhttp://127.0.0.1:8080#b\nhysteria2://pw@127.0.0.1:9#s\n"),
       "a,b"},
      {"socks5://127.0.0.1:1080#a\nnot a link\nhttp://127.0.0.1:8080#n\n", "a,n"},
      {wrapped_base64("hysteria2://pw@127.0.0.1:9#s\n"), "proxy 0 error: hysteria2: outbound not built yet"},
      // A name that is no text refuses the whole body, whatever else it holds.
      {"socks5://127.0.0.1:1080#a\nhttp://127.0.0.1:8080#%FF%FE\n",
       "convert v2ray subscribe error: non-utf8 bytes field [L-CONVERT-BRIDGE-NONUTF8-REJECT] (len=2)"},
      // Names stay unique across the whole body, links taken one by one.
      {"socks5://127.0.0.1:1080#a\nhttp://127.0.0.1:8080#a\nsocks5://127.0.0.1:1081#a-01\n", "a,a-01,a-01-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.content), c.want) << c.content;
}

// A body refused midway drops nothing with a warning: the entries before
// the refusal were never installed.
TEST_F(ProviderPayload, ABodyRefusedMidwayWarnsOfNoDroppedEntry) {
  // Subscribed before the first parse, so that its messages are received too.
  auto rx = log::log_channel().subscribe();
  // The first link would be dropped with a warning in a body that loads, as the second parse
  // shows; here the last link's name refuses everything.
  EXPECT_EQ(names("hysteria2://pw@127.0.0.1:9#s\nsocks5://127.0.0.1:1080#a\nhttp://127.0.0.1:8080#%FF%FE\n"),
            "convert v2ray subscribe error: non-utf8 bytes field [L-CONVERT-BRIDGE-NONUTF8-REJECT] (len=2)");
  while (auto d = rx.try_recv()) EXPECT_NE(d->value.level, log::LogLevel::Warning) << d->value.message;

  // The loop above has emptied the channel, so the warnings collected next belong to this parse
  // alone. It is the same body without the link that refused it.
  EXPECT_EQ(names("hysteria2://pw@127.0.0.1:9#s\nsocks5://127.0.0.1:1080#a\n"), "a");
  std::vector<std::string> warnings;
  while (auto d = rx.try_recv())
    if (d->value.level == log::LogLevel::Warning) warnings.push_back(d->value.message);
  // Comparing the whole list also proves that the entry is warned about once, with its provider,
  // index and name.
  EXPECT_EQ(warnings,
            std::vector<std::string>{"proxy-provider sub: dropped proxy 0 (s): hysteria2: outbound not built yet"});
}

TEST(ConvertedValues, NumbersTakeTheirIntegerOrFloatForm) {
  // Integers without a minus sign become unsigned up to 18446744073709551615, and negative ones
  // signed. One past either 64-bit limit turns into a float. What a finite double cannot hold,
  // such as 1e400, stays text, as do inf, nan, a lone sign, a doubled sign and hex.
  const struct {
    std::string text;
    Node want;
  } cases[] = {
      {"8443", Node::unsigned_integer(8443)},
      {"-1", Node::integer(-1)},
      {"+7", Node::unsigned_integer(7)},
      {"18446744073709551615", Node::unsigned_integer(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", Node::floating(18446744073709551616.0)},
      {"-9223372036854775809", Node::floating(-9223372036854775809.0)},
      {"1.5", Node::floating(1.5)},
      {"1e400", Node::string("1e400")},
      {"inf", Node::string("inf")},
      {"nan", Node::string("nan")},
      {"", Node::string("")},
      {"+", Node::string("+")},
      {"-", Node::string("-")},
      {"+-1", Node::string("+-1")},
      {"0x10", Node::string("0x10")},
  };
  for (const auto& c : cases) {
    const auto got = convert_value_to_yaml(ConvValue::number(c.text));
    ASSERT_TRUE(got.has_value()) << c.text;
    // The kind is compared apart from the value, so that a number in the wrong form is reported as
    // that.
    EXPECT_EQ(got->kind(), c.want.kind()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ConvertedValues, MappingsInKeyOrderAndBytesOnlyAsUtf8) {
  convert::ConvObject inner;
  convert::put(inner, "path", ConvValue::text("/ws"));
  convert::put(inner, "headers", ConvValue::object({{"Host", ConvValue::bytes("h.example")}}));
  convert::ConvObject entry;
  convert::put(entry, "type", ConvValue::text("vmess"));
  // The default-constructed second element has to come out as a YAML null, not be left out, or
  // later elements would shift.
  convert::put(entry, "alpn", ConvValue::array({ConvValue::text("h2"), ConvValue()}));
  convert::put(entry, "port", ConvValue::integer(443));
  convert::put(entry, "udp", ConvValue::boolean(true));
  convert::put(entry, "ws-opts", ConvValue::object(inner));
  const auto node = convert_value_to_yaml(ConvValue::object(entry));
  ASSERT_TRUE(node.has_value());
  // The keys were put in as type, alpn, port, udp, ws-opts and must come out sorted.
  std::vector<std::string> keys;
  for (const auto& e : node->entries()) keys.emplace_back(e.key.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"alpn", "port", "type", "udp", "ws-opts"}));
  // An integer value follows the same rule as number text: 443 is not negative, so it is unsigned.
  EXPECT_EQ(*node->find("port"), Node::unsigned_integer(443));
  EXPECT_TRUE(node->find("alpn")->items()[1].is_null());
  EXPECT_EQ(node->find("ws-opts")->find("headers")->find("Host")->as_string(), "h.example");

  // One bad byte string anywhere refuses the whole value.
  convert::put(inner, "headers", ConvValue::object({{"Host", ConvValue::bytes("\xff\xfe")}}));
  // The changed `inner` has to be put into `entry` again under the same key. The bad bytes then
  // sit two mappings down, in `ws-opts` and `headers`, so the refusal must travel up through both.
  convert::put(entry, "ws-opts", ConvValue::object(inner));
  const auto refused = convert_value_to_yaml(ConvValue::object(entry));
  ASSERT_FALSE(refused.has_value());
  // The length counts the raw bytes of the refused field, here the two of the Host value.
  EXPECT_EQ(refused.error().message(),
            "convert v2ray subscribe error: non-utf8 bytes field [L-CONVERT-BRIDGE-NONUTF8-REJECT] (len=2)");
}

}  // namespace
}  // namespace vexa::hub
