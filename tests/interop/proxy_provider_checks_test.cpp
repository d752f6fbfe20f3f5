// What a user meets first when a provider is written wrong or its source
// goes bad: `vexa -f` refusing the document with the provider's name and
// the reason, and PUT /providers/proxies/<name> answering 503 with the
// reason while the provider keeps the proxies it had.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "constant/path.hpp"
#include "interop/provider_daemon.hpp"
#include "support/process.hpp"

namespace vexa::provider_checks_test {
namespace {

using Names = std::vector<std::string>;

// Written in flow style so the same text fits both a block list item and an inline payload. The
// name "old" is what later checks look for to see that a provider kept its list.
const std::string kEntry = "{name: old, type: socks5, server: 127.0.0.1, port: 1}";

// Each document is given to a fresh vexa process, which must exit with status 1 and print exactly
// the expected text, with nothing before or after it.
TEST(ProviderChecks, RefusedProvidersStopTheStartWithTheirReason) {
  cli::testing::TempDir dir;
  const auto env = cli::testing::own_home_env(dir.path());
  // Built on the same home as the child's environment, because the unsafe-path message names the
  // allowed folders and the temporary folder differs from run to run.
  const auto home = constant::Path::from_env(constant::PathEnv{
      .home = dir.path(), .xdg_config_home = dir.path() + "/.config", .safe_paths = "", .skip_safe_path_check = ""});
  // Two valid entries placed ahead of a broken one. Entries count from zero, so the broken third
  // is reported as "proxy 2".
  const std::string two =
      "{name: a, type: socks5, server: 127.0.0.1, port: 1}, "
      "{name: b, type: socks5, server: 127.0.0.1, port: 2}";
  struct Case {
    std::string doc;
    std::string err;  // the whole of standard error
  };
  // Wraps one entry as provider p and adds the prefix its refusal carries. "{type: inline}" with
  // "file doesn't have any proxy" expects "vexa: parse proxy provider p error: file doesn't have
  // any proxy".
  const auto provider = [](const std::string& entry, const std::string& reason) {
    return Case{"proxy-providers:\n  p: " + entry + "\n", "vexa: parse proxy provider p error: " + reason + "\n"};
  };
  // The last two cases spell out their whole document and message because their errors lack that
  // prefix: one is refused for the name `default` although its payload is valid, the other for a
  // group that uses an unknown provider.
  const Case cases[] = {
      provider("{type: http}", "proxy-provider 'http' requires a non-empty `url`"),
      provider("{health-check: {url: x}}", "'health-check' has unset fields: enable,'' has unset fields: type"),
      provider("{type: file, path: p.yaml, filter: a}",
               "provider filter/exclude-filter (regexp2) not supported [L-M7-PROV-FILTER-DEFERRED]"),
      provider("{type: http, url: 'http://127.0.0.1:1/p', proxy: DIRECT}",
               "proxy-provider 'http' with special-proxy DIRECT not supported (vexa has no inbound-tunnel routing; "
               "refusing to silently fall back to direct dial) [L-FETCHER-HTTP-PROXY-SPECIAL-DEFERRED]"),
      provider("{type: inline}", "file doesn't have any proxy"),
      provider("{type: inline, payload: [" + two + ", {name: x}]}", "proxy 2 error: missing type"),
      provider("{type: file, path: /etc/p.yaml}", home.err_not_safe_path("/etc/p.yaml")),
      {"proxy-providers:\n  default: {type: inline, payload: [" + two + "]}\n",
       "vexa: can not defined a provider called `default`\n"},
      {"proxy-groups:\n  - {name: g, type: select, use: [nope]}\n", "vexa: proxy group[0]: g: 'nope' not found\n"},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("c.yaml", c.doc);
    auto [status, err] = cli::testing::run_to_end({.args = {"-f", path}, .env = env});
    EXPECT_EQ(status, 1) << c.doc;
    EXPECT_EQ(err, c.err) << c.doc;
  }
  // The safe-path text names the home it allows.
  EXPECT_NE(home.err_not_safe_path("/etc/p.yaml").find("allowed paths: [" + dir.path() + "/.config/pelzan"),
            std::string::npos);
}

// Each downloaded provider first loads a good list; then its source is spoiled and a PUT forces a
// fetch. Loading first matters, since otherwise there would be no list to keep.
TEST(ProviderChecks, ABadSourceAnswers503AndKeepsTheList) {
  // Must come before the daemon starts, as the daemon inherits this environment and its downloads
  // are meant to reach nginx directly.
  testing::unset_proxy_variables();
  auto certs = testing::TestCerts::make();
  if (!certs) GTEST_SKIP() << "openssl is not installed";
  auto origin = testing::SubscriptionOrigin::start(*certs);
  if (!origin) GTEST_SKIP() << "nginx is not installed or did not start";
  struct Case {
    std::string provider;
    // Empty means the published file is removed instead of replaced.
    std::string bad;      // the body served once the list is loaded
    std::string message;  // the 503's message
    bool whole = true;    // false: the message ends with it
  };
  // The bodies fail at different stages: the fetch itself, the `proxies` field, the conversion of
  // a body as a subscription, and the building of a single entry. In "bytes" the fragment %FF%FE
  // decodes to two bytes that are not UTF-8, hence len=2.
  const std::vector<Case> cases = {
      {"gone", "", "404"},
      {"groups", "proxy-groups: []\n", "file must have a `proxies` field"},
      {"empty", "proxies: []\n", "file doesn't have any proxy"},
      {"html", "<!DOCTYPE html>\n<html><body>sign in</body></html>\n",
       ", convert v2ray subscribe error: format invalid", false},
      {"bytes", "socks5://127.0.0.1:1#%FF%FE\n",
       "convert v2ray subscribe error: non-utf8 bytes field [L-CONVERT-BRIDGE-NONUTF8-REJECT] (len=2)"},
      {"unbuilt", "hysteria2://pw@127.0.0.1:9#s\n", "proxy 0 error: hysteria2: outbound not built yet"},
      {"files",
       "proxies:\n  - {name: t, type: http, server: 127.0.0.1, port: 1, tls: true, certificate: c.pem, "
       "private-key: k.pem}\n",
       "proxy 0 error: certificate: file paths are not accepted from a downloaded provider"},
  };
  testing::ProviderDaemon vexa;
  const std::string good = "proxies:\n  - " + kEntry + "\n";
  std::string doc = "proxy-providers:\n";
  for (const auto& c : cases) {
    // Published under n/ because that location answers 404 for a missing file, which the "gone"
    // case expects; /s/ would answer 500.
    origin->publish("n/" + c.provider, good);
    doc += "  " + c.provider + ": {type: http, url: '" + origin->plain_url("/n/" + c.provider) + "', interval: 3600}\n";
  }
  testing::write_file(vexa.home() + "/f.yaml", good);
  // A download without `path` is kept under the MD5 of its URL, and a
  // start loads that file before asking the server.
  std::filesystem::create_directories(vexa.home() + "/proxies");
  testing::write_file(vexa.home() + "/proxies/8102c67133532ac1b0d86c77923b874d", good);
  // The test serves nothing at this URL itself; the list expected of `cached` is the file written
  // above.
  doc += "  cached: {type: http, url: 'http://127.0.0.1:8080/sub.yaml', interval: 3600}\n";
  doc += "  file: {type: file, path: f.yaml}\n  inline: {type: inline, payload: [" + kEntry +
         "]}\n  never: {type: http, url: 'http://127.0.0.1:1/p', interval: 3600}\nrules:\n  - MATCH,DIRECT\n";
  // The document is complete only here, with all its sources in place, so the first load finds
  // good lists.
  ASSERT_TRUE(vexa.start(doc)) << vexa.err();

  // The records, before and after a load.
  const std::string never = vexa.record("never");
  // Only the start and the end of the record are compared; the test URL between them is left open.
  // A provider that has not loaded shows an empty list and the year 1 as its update time.
  EXPECT_TRUE(never.starts_with(R"({"name":"never","type":"Proxy","vehicleType":"HTTP","proxies":[],"testUrl":")"))
      << never;
  EXPECT_TRUE(never.ends_with(R"(","expectedStatus":"","updatedAt":"0001-01-01T00:00:00Z"})")) << never;
  // The downloads may finish after the controller is up, so each gets up to 10 seconds. An
  // assertion stops the test here, because the checks below rely on the loaded lists.
  for (const auto& c : cases)
    ASSERT_TRUE(testing::eventually([&] { return vexa.members(c.provider) == Names{"old"}; }, std::chrono::seconds(10)))
        << c.provider << ": " << vexa.record(c.provider);
  // Checked without waiting, since a cached file is loaded during the start.
  EXPECT_EQ(vexa.members("cached"), Names{"old"}) << vexa.record("cached");
  EXPECT_EQ(testing::string_after(vexa.record("file"), "vehicleType"), "File");
  EXPECT_EQ(testing::string_after(vexa.record("inline"), "vehicleType"), "Inline");
  const std::string loaded = vexa.record("gone");
  // The time has whole seconds and a Z, as in 2030-01-02T03:04:05Z, and closes the record.
  EXPECT_TRUE(std::regex_search(loaded, std::regex(R"("updatedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}$)"))) << loaded;
  // A provider's proxies say where they came from.
  EXPECT_EQ(testing::string_after(loaded, "provider-name"), "gone") << loaded;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    if (c.bad.empty()) {
      origin->remove("n/" + c.provider);
    } else {
      origin->publish("n/" + c.provider, c.bad);
    }
    const auto put = vexa.call("PUT", "/providers/proxies/" + c.provider);
    EXPECT_EQ(put.status, 503) << put.raw;
    EXPECT_TRUE(testing::message_matches(put, c.message, c.whole)) << put.raw;
    // No wait is needed: the PUT has already answered, so the failed fetch is over.
    EXPECT_EQ(vexa.members(c.provider), Names{"old"});
  }
  // The same check for a local file: error 2 is what Linux reports for a path that does not exist,
  // and the list read earlier stays.
  std::filesystem::remove(vexa.home() + "/f.yaml");
  const auto missing = vexa.call("PUT", "/providers/proxies/file");
  EXPECT_EQ(missing.status, 503) << missing.raw;
  EXPECT_EQ(testing::string_after(missing.body, "message"), "No such file or directory (os error 2)") << missing.raw;
  EXPECT_EQ(vexa.members("file"), Names{"old"});
  // An inline provider has its list in the document and no source that could fail, so its update
  // succeeds with 204.
  const auto inline_put = vexa.call("PUT", "/providers/proxies/inline");
  EXPECT_EQ(inline_put.status, 204) << inline_put.raw;
  // An unknown name is told apart from a failing source by 404 instead of 503.
  EXPECT_EQ(vexa.call("PUT", "/providers/proxies/nope").status, 404);
}

}  // namespace
}  // namespace vexa::provider_checks_test
