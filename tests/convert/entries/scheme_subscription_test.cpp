// A whole subscription as providers serve it, base64 wrapped in CRLF lines,
// converted and handed to the provider's parsing as a converted list: the
// links this build carries become proxies, the others are dropped alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "config/node.hpp"
#include "convert/converter.hpp"
#include "group/proxy.hpp"
#include "hub/provider_proxies.hpp"
#include "support/test_runtime.hpp"

#include "converted_nodes.hpp"

namespace vexa::convert {
namespace {

// The links base64-encoded as one text, cut into lines of 76 ending in CRLF.
std::string wrapped_subscription(const std::vector<std::string>& links) {
  std::string text;
  for (const std::string& link : links) text += link + "\n";
  const std::string encoded = base::base64_encode(text);
  std::string out;
  for (std::size_t at = 0; at < encoded.size(); at += 76) out += encoded.substr(at, 76) + "\r\n";
  return out;
}

TEST(SchemeSubscription, ProviderKeepsWhatItCanBuild) {
  const std::string body = wrapped_subscription({
      "socks5://dTpw@127.0.0.1:1080#a",
      "http://127.0.0.1:3128#b",
      "hysteria2://pw@127.0.0.1:9#s",
      "ss://YWVzLTEyOC1nY206cGFzcw@127.0.0.1:8388#ss",
      "socks5://[::1]:1084#%F0%9F%87%AF%F0%9F%87%B5%20JP",
      "socks://dXNlcjpwYXNz@127.0.0.1:1081",
      "wireguard://key@127.0.0.1:51820#wg",
      "socks5://127.0.0.1:1082#a",
      "socks5://127.0.0.1:1083#a-01",
  });
  const auto mappings = convert_subscription(body);
  ASSERT_TRUE(mappings.has_value()) << mappings.error();
  std::vector<config::Node> entries;
  for (const ProxyMapping& m : *mappings) entries.push_back(testing::node_of(m));

  vexa::testing::TestRuntime t{1};
  const outbound::options::OutboundDeps deps{.runtime = t.runtime_ptr(),
                                             .rand = std::make_shared<rt::SystemRand>(),
                                             .clock = std::make_shared<base::SystemWallClock>()};
  const hub::ParseProxyOptions options{.proxy_registry = [](std::string_view) { return outbound::ProxyPtr(); },
                                       .downloaded = true};
  const hub::ProviderParseContext ctx{.provider = "sub", .options = options, .deps = deps, .converted = true};
  const auto proxies = hub::parse_provider_proxies(ctx, std::move(entries));
  ASSERT_TRUE(proxies.has_value()) << proxies.error().message();
  std::string names;
  for (const auto& p : *proxies) names += (names.empty() ? "" : ",") + p->name();
  // The second "a" and a link already named "a-01" both keep a name of
  // their own; hysteria2 is not built and is dropped alone.
  EXPECT_EQ(names, "a,b,ss,\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 JP,127.0.0.1:1081,a-01,a-01-01");
}

}  // namespace
}  // namespace vexa::convert
