// A provider's entries through parse_provider_proxies: exclusions, names,
// overrides, the refusal of a written list and the dropped entries of a
// converted one, and the files a downloaded entry may not name.
#include "hub/provider_proxies.hpp"

#include <gtest/gtest.h>

#include "config/yaml_document.hpp"
#include "group/proxy.hpp"
#include "outbound/leaf.hpp"
#include "log/log.hpp"
#include "provider_parse_rig.hpp"
#include "support/test_runtime.hpp"

namespace vexa::hub {
namespace {

class ProviderProxies : public ::testing::Test, protected ProviderParseRig {
 protected:
  base::Result<std::vector<outbound::ProxyPtr>> parse(const std::string& list) {
    auto doc = config::load_yaml(list);
    EXPECT_TRUE(doc.has_value() && doc->is_seq()) << list;
    std::vector<config::Node> entries;
    if (doc && doc->is_seq())
      for (const config::Node& e : doc->items()) entries.push_back(e);
    const ProviderParseContext ctx{.provider = "sub",
                                   .overrides = overrides,
                                   .dialer_proxy = dialer_proxy,
                                   .exclude_type = exclude_type,
                                   .options = options,
                                   .deps = deps,
                                   .converted = converted};
    return parse_provider_proxies(ctx, std::move(entries));
  }
  // The names built, joined by ",", or the refusal.
  std::string names(const std::string& list) { return names_or_refusal(parse(list)); }

  ProviderOverride overrides;
  std::string dialer_proxy;
  std::vector<std::string> exclude_type;
  bool converted = false;
};

std::string http(const std::string& name, const std::string& more = "") {
  return "{name: " + name + ", type: http, server: 127.0.0.1, port: 1" + more + "}";
}

TEST_F(ProviderProxies, NamesAndSkippedEntries) {
  overrides.additional_prefix = "P";
  overrides.additional_suffix = "S";
  // The first entry of a name wins; an entry without a text name (a number
  // included) is skipped.
  EXPECT_EQ(names("[" + http("A") + ", " + http("A", ", username: x") + ", {type: http}, " + http("7") + ", " +
                  "{name: [B], type: http}, {name: !t C, type: http}, " + http("B") + "]"),
            "PAS,PBS");
  EXPECT_EQ(names("[{type: http, server: s, port: 1}, {name: ~, type: http}]"), "file doesn't have any proxy");
  EXPECT_EQ(names("[]"), "file doesn't have any proxy");
  // The third entry, position 2, has no type: the whole list fails.
  EXPECT_EQ(names("[" + http("a") + ", {name: b}, {name: c}, " + http("d") + "]"), "proxy 1 error: missing type");
  EXPECT_EQ(names("[" + http("a") + ", " + http("b") + ", {name: c, server: s}]"), "proxy 2 error: missing type");
}

// One parse is one load: its entries that dial alike share a dialer, an
// entry dialling otherwise has its own, and another parse makes its own.
TEST_F(ProviderProxies, EntriesOfOneParseShareTheirDialers) {
  const auto dialer_of = [](const outbound::ProxyPtr& p) {
    const auto* leaf = dynamic_cast<const outbound::LeafAdapter*>(p->adapter().get());
    return leaf ? leaf->base().dialer.get() : nullptr;
  };
  const std::string list = "[" + http("a") + ", " + http("b") + ", " + http("c", ", routing-mark: 3") + "]";
  const auto first = parse(list);
  const auto second = parse(list);
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_EQ(first->size(), 3u);
  ASSERT_NE(dialer_of((*first)[0]), nullptr);
  EXPECT_EQ(dialer_of((*first)[0]), dialer_of((*first)[1]));
  EXPECT_NE(dialer_of((*first)[0]), dialer_of((*first)[2]));
  EXPECT_NE(dialer_of((*first)[0]), dialer_of((*second)[0]));
}

TEST_F(ProviderProxies, ExcludedTypesFoldAsciiCase) {
  exclude_type = {"SS", "HTTP"};
  // ss2022 is not ss: it stays.
  EXPECT_EQ(names("[{name: a, type: ss, server: s, port: 1}, " + http("b") +
                  ", {name: c, type: ss2022, server: s, port: 1, password: p, cipher: 2022-blake3-aes-128-gcm}]"),
            "c");
  // Without a text type an entry is excluded too.
  EXPECT_EQ(names("[{name: a, type: !t socks5, server: s, port: 1}, {name: b, type: socks5, server: s, port: 1}]"),
            "b");
}

TEST_F(ProviderProxies, OverridesWinOverTheEntry) {
  overrides.tfo = false;
  overrides.mptcp = true;
  overrides.routing_mark = -1;
  overrides.interface_name = "eth7";
  // The entry's own spelling loses too: keys are one key once normalised.
  const auto r = parse("[" + http("a", ", TFO: true, routing-mark: 5") + "]");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto info = (*r)[0]->proxy_info();
  EXPECT_FALSE(info.tfo);
  EXPECT_TRUE(info.mptcp);
  EXPECT_EQ(info.routing_mark, 0xFFFFFFFFu);
  EXPECT_EQ(info.interface, "eth7");

  // The provider's own dialer-proxy, and the override's over it: an empty
  // one clears it.
  dialer_proxy = "up";
  EXPECT_EQ((*parse("[" + http("a") + "]"))[0]->proxy_info().dialer_proxy, "up");
  overrides.dialer_proxy = "";
  EXPECT_EQ((*parse("[" + http("a", ", dialer-proxy: mine") + "]"))[0]->proxy_info().dialer_proxy, "");
}

// The controller's record of each outbound names the provider it came
// from, whichever constructor built it; the configuration's own entries
// name none.
TEST_F(ProviderProxies, EveryOutboundReportsItsProvider) {
  const auto r = parse("[" + http("h") +
                       ", {name: s, type: socks5, server: s, port: 1}, {name: d, type: direct}, "
                       "{name: r, type: reject}]");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  for (const auto& p : *r) EXPECT_EQ(p->proxy_info().provider_name, "sub") << p->name();

  auto own = parse_proxy(*config::load_yaml(http("h")), options, deps);
  ASSERT_TRUE(own.has_value()) << own.error().message();
  EXPECT_EQ((*own)->proxy_info().provider_name, "");
}

TEST_F(ProviderProxies, ConvertedListsDropOnlyTheirRefusedEntries) {
  converted = true;
  auto rx = log::log_channel().subscribe();
  // A protocol not built yet.
  const std::string unbuilt =
      "{name: v, type: trojan, server: s, port: 1, password: p, ech-opts: {enable: true, config: AAEC}}";
  EXPECT_EQ(names("[" + http("a") + ", " + unbuilt + ", " + http("b") + "]"), "a,b");
  std::vector<std::string> warnings;
  while (auto d = rx.try_recv())
    if (d->value.level == log::LogLevel::Warning) warnings.push_back(d->value.message);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "proxy-provider sub: dropped proxy 1 (v): trojan: outbound not built yet (ECH)"});
  // A refused entry does not take its name: the next entry of that name is
  // built, and the one after it is skipped as a name already built.
  EXPECT_EQ(names("[" + unbuilt + ", " + http("v") + ", " + http("v", ", username: x") + "]"), "v");
  // None left: the first refusal.
  EXPECT_EQ(names("[" + unbuilt + ", {name: w, type: http}]"),
            "proxy 0 error: trojan: outbound not built yet (ECH)");
  EXPECT_EQ(names("[{name: v}]"), "proxy 0 error: missing type");
  EXPECT_EQ(names("[{type: http}]"), "file doesn't have any proxy");
}

// A downloaded entry is refused where its TLS step would read a file, and
// its inline material is never taken for a file name; the same entry from
// a local file goes on to its next step.
TEST_F(ProviderProxies, DownloadedEntriesNameNoLocalFiles) {
  const std::string pem = "'-----BEGIN CERTIFICATE-----\n    AA==\n    -----END CERTIFICATE-----'";
  struct Case {
    std::string more;
    bool downloaded;
    std::string want;
  };
  const Case cases[] = {
      {", tls: true, certificate: /etc/ssl/c.pem, private-key: k.pem", true,
       "proxy 0 error: certificate: file paths are not accepted from a downloaded provider"},
      {", tls: true, certificate: " + pem + ", private-key: k.pem", true,
       "proxy 0 error: private-key: file paths are not accepted from a downloaded provider"},
      {", tls: true, certificate: " + pem + ", private-key: " + pem, true,
       "proxy 0 error: http outbound: certificate/private-key parse error: unexpected error: certificate PEM parse: "
       "missing section end marker: \"-----END CERTIFICATE----- AA== -----END CERTIFICATE-----\""},
      {", tls: true, certificate: c.pem, private-key: k.pem", false,
       "proxy 0 error: http outbound: certificate/private-key parse error: parse certificate failed, maybe format "
       "error:unexpected error: no certificates found in certificate PEM, or path error: No such file or directory "
       "(os error 2)"},
      {", certificate: /etc/ssl/c.pem", true, "a"},  // without tls the keys are not looked at
  };
  for (const auto& c : cases) {
    options.downloaded = c.downloaded;
    EXPECT_EQ(names("[" + http("a", c.more) + "]"), c.want) << c.more;
  }
}

}  // namespace
}  // namespace vexa::hub
