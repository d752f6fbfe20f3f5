// `proxy-providers` entries read and checked: the refusals in the order a
// user meets them, key case, the health-check settings, the download's
// path, headers and body limit.
#include "hub/proxy_provider_entry.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/config_nodes.hpp"
#include "support/process.hpp"

namespace vexa::hub {
namespace {

using vexa::testing::yaml;

// The refusal, or "" when the entry reads.
std::string refusal_of(std::string_view text) {
  // A refused entry gives its error text and a good one an empty string, so a single string
  // comparison covers both outcomes.
  const auto r = read_proxy_provider_entry(yaml(text));
  return r ? std::string() : r.error().message();
}

TEST(ProxyProviderEntry, RefusalsInCheckingOrder) {
  struct Case {
    const char* entry;
    const char* text;  // exact, or a part after '~'
  };
  // Some rows hold two faults at once, and their text fixes which check speaks first. `{type:
  // nope, exclude-filter: a}` is refused for its filter, so reading an entry gets to the filters
  // without having judged the type name. A row whose text is empty has to read without a refusal.
  const Case cases[] = {
      {"{health-check: {url: x}}", "'health-check' has unset fields: enable,'' has unset fields: type"},
      {"{url: x}", "'' has unset fields: type"},
      {"{type: file, Health-Check: {URL: x}}", "'health-check' has unset fields: enable"},
      // Not a mapping: the key check passes it to the decoder.
      {"{health-check: x}", "'' has unset fields: type"},
      {"{type: file, health-check: x}", "~expected struct HealthCheckSchema"},
      {"{type: file, override: 3}", "~expected struct OverrideSchema"},
      {"{type: file, interval: abc}", "~cannot parse as int"},
      {"{type: file, size-limit: [1]}", "~got unconvertible type 'slice'"},
      {"{type: file, header: {X-Token: [1]}}", "~invalid type: integer `1`, expected a string"},
      {"{type: file, header: {X-Token: t}}", "~expected a sequence"},
      {"{type: file, payload: [1]}", "~invalid type: integer `1`, expected a map"},
      {"{type: file, payload: {name: a}}", "~expected a sequence"},
      {"{type: file, health-check: {enable: true, expected-status: abc}}", "intRanges error"},
      // The ranges are read even when there is no URL to expect them of.
      {"{type: file, health-check: {enable: false, expected-status: '1-'}}", "intRanges error"},
      {"{type: file, filter: a}", "provider filter/exclude-filter (regexp2) not supported [L-M7-PROV-FILTER-DEFERRED]"},
      {"{type: nope, exclude-filter: a}",
       "provider filter/exclude-filter (regexp2) not supported [L-M7-PROV-FILTER-DEFERRED]"},
      {"{type: file, override: {proxy-name: [{pattern: a, target: b}]}}",
       "provider override.proxy-name (regexp2) not supported [L-M7-PROV-FILTER-DEFERRED]"},
      // Empty settings are no settings.
      {"{type: file, filter: '', exclude-filter: ~, override: {proxy-name: ~}}", ""},
      {"{type: file, health-check: ~, override: ~, payload: ~, header: ~}", ""},
      {"{type: ~}", ""},
  };
  for (const Case& c : cases) {
    const std::string got = refusal_of(c.entry);
    // For an empty text, c.text[0] is the terminating NUL and not '~', so the row falls to the
    // exact comparison and requires that nothing was refused.
    if (c.text[0] == '~') {
      EXPECT_NE(got.find(c.text + 1), std::string::npos) << c.entry << " gave: " << got;
    } else {
      EXPECT_EQ(got, c.text) << c.entry;
    }
  }
}

TEST(ProxyProviderEntry, KeysAreLoweredAndTheFirstSpellingWins) {
  auto r = read_proxy_provider_entry(
      yaml("{Type: HTTP, url: http://a/, URL: http://b/, Health-Check: {Enable: true, URL: http://t/, url: x}, "
           "OVERRIDE: {UDP: 1, Additional-Prefix: p}, Header: {X-A: [1a, '2']}}"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The key is lowered, the value is kept as written.
  EXPECT_EQ(r->schema.type, "HTTP");
  EXPECT_EQ(r->schema.url, "http://a/");
  ASSERT_TRUE(r->schema.health_check.has_value());
  EXPECT_TRUE(r->schema.health_check->enable);
  EXPECT_EQ(r->schema.health_check->url, "http://t/");
  ASSERT_TRUE(r->schema.override_.has_value());
  const ProviderOverride o = r->schema.override_->values();
  // A number converts to a boolean here, so `UDP: 1` reads as true. A setting that was not written
  // stays without a value, which keeps it apart from one written as false.
  EXPECT_EQ(o.udp, std::optional<bool>(true));
  EXPECT_EQ(o.additional_prefix, std::optional<std::string>("p"));
  EXPECT_FALSE(o.tfo.has_value());
  // Header names keep their case: they are sent as written.
  EXPECT_EQ(provider_header_pairs(r->schema.header), (fetch::HeaderList{{"X-A", "1a"}, {"X-A", "2"}}));
}

TEST(ProxyProviderEntry, WeakValuesAndPayloadEntries) {
  auto r = read_proxy_provider_entry(
      yaml("{type: inline, interval: '60', size-limit: 1.0e3, path: 12, payload: [~, {name: a, Type: x}], "
           "header: {A: ~, B: [x]}}"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Scalars convert between kinds: the quoted '60' becomes 60, the float 1.0e3 becomes 1000, and
  // the number 12 becomes the path "12".
  EXPECT_EQ(r->schema.interval, 60);
  EXPECT_EQ(r->schema.size_limit, 1000);
  EXPECT_EQ(r->schema.path, "12");
  ASSERT_EQ(r->schema.payload.size(), 2u);
  // A null payload entry reads as an empty mapping rather than being dropped, so the entries after
  // it keep their positions.
  EXPECT_TRUE(r->schema.payload[0].is_map());
  EXPECT_TRUE(r->schema.payload[0].entries().empty());
  // Payload keys are the proxy parser's to read.
  EXPECT_NE(r->schema.payload[1].find("Type"), nullptr);
  // Header A is null and so yields no pair at all, not a pair with an empty value.
  EXPECT_EQ(provider_header_pairs(r->schema.header), (fetch::HeaderList{{"B", "x"}}));
}

TEST(ProxyProviderEntry, HealthCheckSettings) {
  struct Case {
    const char* health_check;
    const char* url;
    // Zero stands for no periodic check. It is expected when there is no URL or the check is
    // disabled, even if the entry writes an interval.
    std::uint32_t interval_s;
    std::uint32_t timeout_ms;
    // An absent `lazy` is true, but one written as null is false, so the key's presence matters as
    // well as its value.
    bool lazy;
    bool has_ranges;
  };
  // A missing or negative number takes the default, 300 seconds for the interval and 5000
  // milliseconds for the timeout: `interval: -5, timeout: -1` gives the same pair as writing
  // neither.
  const Case cases[] = {
      {"~", "", 0, 5000, true, false},
      {"{enable: true, url: http://t/, expected-status: 204}", "http://t/", 300, 5000, true, true},
      {"{enable: true, url: http://t/, interval: 60, timeout: 700}", "http://t/", 60, 700, true, false},
      // Disabled keeps the URL (groups fall back to it), not the period.
      {"{enable: false, url: http://t/, interval: 60, expected-status: 204}", "http://t/", 0, 5000, true, true},
      // Nothing to probe: no period and no ranges, whatever is written.
      {"{enable: true, interval: 60, expected-status: 204}", "", 0, 5000, true, false},
      {"{enable: 1, url: http://t/, lazy: ~}", "http://t/", 300, 5000, false, false},
      {"{enable: true, url: http://t/, lazy: 0, interval: -5, timeout: -1}", "http://t/", 300, 5000, false, false},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("{type: file, health-check: ") + c.health_check + "}";
    auto r = read_proxy_provider_entry(yaml(text));
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message();
    const group::HealthCheckOptions o = provider_health_options(*r);
    EXPECT_EQ(o.url, c.url) << text;
    EXPECT_EQ(o.interval_s, c.interval_s) << text;
    EXPECT_EQ(o.timeout_ms, c.timeout_ms) << text;
    EXPECT_EQ(o.lazy, c.lazy) << text;
    EXPECT_EQ(!o.expected_status.empty(), c.has_ranges) << text;
    // The options arrive with a list that exists but is empty, so a reader may dereference it
    // before any proxies have been parsed.
    ASSERT_NE(o.proxies, nullptr);
    EXPECT_TRUE(o.proxies->empty());
  }
}

TEST(ProxyProviderEntry, ExcludeTypesKeepEmptyPieces) {
  // An empty text gives no pieces, not one empty piece. Otherwise the split is plain: "ss||vless"
  // has two bars and so gives three pieces, the middle one empty.
  EXPECT_TRUE(provider_exclude_types("").empty());
  EXPECT_EQ(provider_exclude_types("vmess|"), (std::vector<std::string>{"vmess", ""}));
  EXPECT_EQ(provider_exclude_types("ss||vless"), (std::vector<std::string>{"ss", "", "vless"}));
}

TEST(ProxyProviderEntry, SizeLimitZeroOrNegativeIsTheDefault) {
  // The default is 16 MiB, 16777216 bytes. A positive value is taken as a byte count without
  // rounding, as the 5 below shows.
  EXPECT_EQ(provider_size_limit(0), 16u * 1024 * 1024);
  EXPECT_EQ(provider_size_limit(-1), 16u * 1024 * 1024);
  EXPECT_EQ(provider_size_limit(5), 5u);
}

class ProviderPath : public ::testing::Test {
 protected:
  // Gives either the path or the refusal as text. A failure to read the entry itself is marked
  // "entry: ", so it can't pass for a refusal of the path.
  std::string path_of(std::string_view entry) {
    auto r = read_proxy_provider_entry(yaml(entry));
    if (!r) return "entry: " + r.error().message();
    auto p = provider_content_path(r->schema, constant::Path(home.string(), {}, false));
    return p ? *p : p.error().message();
  }
  vexa::testing::TempDir dir;
  // Must be declared after `dir`, because members are initialised in declaration order and this
  // one reads dir.path(). The canonical form resolves symbolic links, so the expected strings are
  // built from the directory's real path.
  std::filesystem::path home = std::filesystem::canonical(dir.path());
};

TEST_F(ProviderPath, DownloadsWithoutPathAreNamedByTheUrlDigest) {
  // The file name is the digest alone, 32 hex digits without the URL's own .yaml extension, in the
  // `proxies` directory under home.
  EXPECT_EQ(path_of("{type: http, url: 'http://127.0.0.1:8080/sub.yaml'}"),
            home.string() + "/proxies/8102c67133532ac1b0d86c77923b874d");
  // The URL as written: no normalisation changes the digest.
  EXPECT_NE(path_of("{type: http, url: 'HTTP://127.0.0.1:8080/sub.yaml'}"),
            home.string() + "/proxies/8102c67133532ac1b0d86c77923b874d");
}

TEST_F(ProviderPath, WrittenPathsStayUnderHome) {
  // A relative path is joined to home, while an absolute one that already lies under home is kept
  // unchanged.
  EXPECT_EQ(path_of("{type: http, url: 'http://x/', path: p/sub.yaml}"), home.string() + "/p/sub.yaml");
  EXPECT_EQ(path_of("{type: file, path: " + home.string() + "/a.yaml}"), home.string() + "/a.yaml");
  EXPECT_EQ(
      path_of("{type: file, path: /etc/p.yaml}"),
      "path is not subpath of home directory or SAFE_PATHS: /etc/p.yaml \n allowed paths: [" + home.string() + "]");
  // A result of 0 from rfind with start 0 means the text begins with these words. The `..` step
  // leads out of home, so the path is refused although it was written as relative.
  EXPECT_EQ(path_of("{type: http, url: 'http://x/', path: ../out.yaml}").rfind("path is not subpath", 0), 0u);
}

}  // namespace
}  // namespace vexa::hub
