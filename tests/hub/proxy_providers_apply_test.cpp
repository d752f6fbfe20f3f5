// `proxy-providers` applied from a document: the refusals a user meets, the
// providers' proxies in the groups that take them, a download's file and
// refresh, and a reload that drops a provider.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/md5.hpp"
#include "constant/path.hpp"
#include "group/group.hpp"
#include "group/provider.hpp"
#include "hub/build_proxy_providers.hpp"
#include "hub/external_provider.hpp"
#include "hub/applied.hpp"
#include "support/config_nodes.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/process.hpp"
#include "tunnel/registry.hpp"

namespace vexa::hub {
namespace {

using test::Applied;

// The process-wide home, which relative `path` settings in an applied document are resolved
// against. Files the tests write here are therefore found by their bare names.
const std::string& provider_home() { return constant::Path::global().home_dir(); }

// Returns null when no provider is filed under the name. The shared pointer is copied out of the
// snapshot, so it stays usable after the snapshot is gone and even after a reload drops the
// provider from the table.
group::ProxyProviderPtr provider_named(std::string_view name) {
  const auto table = tunnel::providers_snapshot();
  const auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

// The list pointer is dereferenced without a check, so it must not be null. Names come out in list
// order, which the tests compare exactly.
std::vector<std::string> names_of(const group::ProxyList& list) {
  std::vector<std::string> out;
  for (const auto& p : *list) out.push_back(p->name());
  return out;
}

// Looks the group up afresh on each call, so it shows the members as they are now. An unknown name
// and a proxy that is not a group both give an empty list, which makes a comparison fail instead
// of crashing.
std::vector<std::string> group_members(std::string_view group) {
  const auto g = tunnel::lookup_proxy(group);
  if (!g || !g->adapter()->group_info()) return {};
  return g->adapter()->group_info()->all;
}

// Builds one flow mapping, so it can stand in an inline list or after a block dash. Text passed as
// `more` has to start with its own comma.
std::string socks_entry(const std::string& name, const std::string& more = "") {
  return "{name: " + name + ", type: socks5, server: 127.0.0.1, port: 1" + more + "}";
}

TEST(ProxyProvidersApply, RefusalsOfTheLoad) {
  // The list is left open on purpose. A row closes it with "]}" for two good entries, or first
  // appends ", {name: x}", which then sits at position 2 and is reported as proxy 2.
  const std::string inline_two = "[" + socks_entry("a") + ", " + socks_entry("b");
  struct Case {
    std::string providers;
    std::string groups;
    std::string text;
  };
  // The expected texts are whole messages, so they also fix the prefix that tells the user which
  // provider or group failed, and the position counted from zero for groups and entries alike.
  const std::vector<Case> cases = {
      {"  p: {type: http}", "", "parse proxy provider p error: proxy-provider 'http' requires a non-empty `url`"},
      {"  p: {health-check: {url: x}}", "",
       "parse proxy provider p error: 'health-check' has unset fields: enable,'' has unset fields: type"},
      {"  p: {type: file, filter: a}", "",
       "parse proxy provider p error: provider filter/exclude-filter (regexp2) not supported "
       "[L-M7-PROV-FILTER-DEFERRED]"},
      {"  p: {type: http, url: 'http://127.0.0.1:1/s', proxy: DIRECT}", "",
       "parse proxy provider p error: proxy-provider 'http' with special-proxy DIRECT not supported (vexa has no "
       "inbound-tunnel routing; refusing to silently fall back to direct dial) "
       "[L-FETCHER-HTTP-PROXY-SPECIAL-DEFERRED]"},
      {"  p: {type: inline}", "", "parse proxy provider p error: file doesn't have any proxy"},
      {"  p: {type: inline, payload: " + inline_two + ", {name: x}]}", "",
       "parse proxy provider p error: proxy 2 error: missing type"},
      {"  p: {type: file, path: /etc/p.yaml}", "",
       "parse proxy provider p error: path is not subpath of home directory or SAFE_PATHS: /etc/p.yaml \n allowed "
       "paths: [" +
           provider_home() + "]"},
      {"  p: {Type: HTTP, url: 'http://127.0.0.1:1/s'}", "",
       "parse proxy provider p error: unsupport vehicle type: HTTP"},
      // Present, so not unset; null reads as the empty type.
      {"  p: {type: ~}", "", "parse proxy provider p error: unsupport vehicle type: "},
      // A payload given to a file provider is parsed at once, as its first list.
      {"  p: {type: file, path: p.yaml, payload: [{name: x, type: nope}]}", "",
       "parse proxy provider p error: proxy 0 error: unsupport proxy type: nope"},
      {"  default: {type: inline, payload: " + inline_two + "]}", "", "can not defined a provider called `default`"},
      // Name order decides which of two bad entries is reported.
      {"  zz: {type: http}\n  aa: {type: inline}", "", "parse proxy provider aa error: file doesn't have any proxy"},
      {"", "  - {name: g, type: select, use: [nope]}", "proxy group[0]: g: 'nope' not found"},
      // A group's own list is filed as a provider under its name.
      {"  p: {type: inline, payload: " + inline_two + "]}", "  - {name: p, type: select, proxies: [DIRECT]}",
       "proxy group[0]: p: duplicate provider name"},
      {"  p: {type: inline, payload: " + inline_two + "]}",
       // h lists g, so g and its own provider are built first.
       "  - {name: h, type: select, proxies: [g], use: [p, g]}\n  - {name: g, type: select, proxies: [DIRECT]}",
       "proxy group[1]: h: proxy group g can't contains in `use`"},
  };
  // One instance takes all the rows in turn, so a refused document must not stop the next one from
  // being judged by itself.
  Applied a;
  for (const auto& c : cases) {
    std::string doc;
    // An empty section is left out altogether, key included, so a row about groups runs on a
    // document that has no `proxy-providers` at all.
    if (!c.providers.empty()) doc += "proxy-providers:\n" + c.providers + "\n";
    if (!c.groups.empty()) doc += "proxy-groups:\n" + c.groups + "\n";
    const auto r = a.apply(doc + "rules:\n  - MATCH,DIRECT\n");
    // The check has to end the test here, because the next line reads an error that exists only if
    // the load was refused.
    ASSERT_FALSE(r.has_value()) << doc;
    EXPECT_EQ(r.error().message(), c.text) << doc;
  }
}

// These cases build providers directly, without applying a document, so the state before the first
// read or download can be seen.
TEST(ProxyProvidersBuild, EachKindWithItsRefreshInterval) {
  Applied a;
  testing::TempDir home;
  const constant::Path path(home.path(), {}, false);
  const ParseProxyOptions options;
  const ProviderBuildInputs in{a.services, options, path, false};
  struct Case {
    std::string entry;
    group::VehicleType type;
    std::int64_t interval_s;  // -1: no fetcher
  };
  // Addresses and file names need not exist, since building doesn't touch them. A negative
  // interval comes out as 0 and the quoted '60' as 60.
  const Case cases[] = {
      // A file changes when its owner says so: no loop, whatever is written.
      {"{type: file, path: f.yaml, interval: 3600}", group::VehicleType::File, 0},
      // No path: not refused here, its first read will be.
      {"{type: file}", group::VehicleType::File, 0},
      {"{type: http, url: 'http://127.0.0.1:1/x', interval: -5, size-limit: -1}", group::VehicleType::Http, 0},
      {"{type: http, url: 'http://127.0.0.1:1/x', interval: '60'}", group::VehicleType::Http, 60},
      {"{type: inline, payload: [" + socks_entry("i") + "]}", group::VehicleType::Inline, -1},
  };
  for (const Case& c : cases) {
    auto built = parse_proxy_providers("p", vexa::testing::yaml(c.entry), in);
    ASSERT_TRUE(built.has_value()) << c.entry << ": " << built.error().message();
    EXPECT_EQ((*built)->name(), "p");
    EXPECT_EQ((*built)->vehicle_type(), c.type) << c.entry;
    const auto external = std::dynamic_pointer_cast<ExternalProvider>(*built);
    // The cast tells the kinds apart: it succeeds for file and http providers, which have a
    // fetcher, and gives null for an inline one. The -1 of the inline row makes the right side
    // false, so the null is what is expected there.
    ASSERT_EQ(external != nullptr, c.interval_s >= 0) << c.entry;
    // Nothing is read or started by the build.
    EXPECT_FALSE(std::filesystem::exists(home.file("f.yaml")));
    if (external) {
      EXPECT_EQ(static_cast<std::int64_t>(external->fetcher().interval()), c.interval_s) << c.entry;
      // No list has been loaded yet, so there is no update time to report.
      EXPECT_FALSE((*built)->updated_at().has_value()) << c.entry;
    }
  }
}

// The files live in the process-wide home and not in a temporary directory, because apply resolves
// provider paths there. Anything a test causes to appear in it must be listed in `files` to be
// removed afterwards.
class ProviderFiles : public ::testing::Test {
 protected:
  // Succeeds without change when the directory is already there, so the tests may run in any
  // order.
  void SetUp() override { std::filesystem::create_directories(provider_home()); }
  void TearDown() override {
    // Removing a file that is already gone is not an error, so a test may delete its own file or
    // fail before a listed one was created.
    for (const auto& f : files) std::filesystem::remove(f);
  }
  // Takes a name relative to home and returns the full path. Tests put the relative name in the
  // document and use the full path to rewrite the file later.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = provider_home() + "/" + name;
    testing::write_file(path, text);
    files.push_back(path);
    return path;
  }
  std::vector<std::string> files;
  Applied a;
};

TEST_F(ProviderFiles, GroupsTakeTheProvidersTheyUseAndEveryProviderInNameOrder) {
  // The third entry is of type http and is left out by `exclude-type: HTTP`, since letter case is
  // ignored. The two that remain get the prefix, so f1 appears as x-f1.
  write("apply-f.yaml", "proxies:\n  - " + socks_entry("f1") + "\n  - " + socks_entry("f2") + "\n  - " +
                            "{name: f3, type: http, server: 127.0.0.1, port: 1}\n");
  const auto applied = a.apply(
      "proxy-providers:\n"
      "  zi: {type: inline, payload: [" +
      socks_entry("i1") +
      "]}\n"
      "  f: {type: file, path: apply-f.yaml, exclude-type: HTTP, override: {additional-prefix: 'x-'}, "
      "health-check: {enable: true, url: 'http://127.0.0.1:1/t', interval: 3600}}\n"
      "proxy-groups:\n"
      "  - {name: G, type: select, use: [f]}\n"
      "  - {name: A, type: select, proxies: [DIRECT], include-all-providers: true}\n"
      "  - {name: S, type: select, use: [zi, f]}\n"
      "rules:\n  - MATCH,G\n");
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  const auto f = provider_named("f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->vehicle_type(), group::VehicleType::File);
  // The file was read by the apply: the list is in when it returns.
  EXPECT_EQ(names_of(f->proxies()), (std::vector<std::string>{"x-f1", "x-f2"}));
  EXPECT_TRUE(f->updated_at().has_value());
  EXPECT_EQ(f->path(), std::optional<std::string>(provider_home() + "/apply-f.yaml"));
  // A group without its own URL takes its first provider's.
  EXPECT_EQ(f->test_url(), "http://127.0.0.1:1/t");
  EXPECT_EQ(group_members("G"), (std::vector<std::string>{"x-f1", "x-f2"}));
  // The group's own proxies come first, then the providers by name: f comes before zi although the
  // document lists zi first.
  EXPECT_EQ(group_members("A"), (std::vector<std::string>{"DIRECT", "x-f1", "x-f2", "i1"}));
  // With an explicit `use` the written order counts instead, so zi's entry leads here.
  EXPECT_EQ(group_members("S"), (std::vector<std::string>{"i1", "x-f1", "x-f2"}));
  const auto zi = provider_named("zi");
  ASSERT_NE(zi, nullptr);
  EXPECT_EQ(zi->vehicle_type(), group::VehicleType::Inline);
  // An inline provider has its list from the document itself, so it already counts as updated when
  // the apply returns.
  EXPECT_TRUE(zi->updated_at().has_value());
}

TEST_F(ProviderFiles, AFileProviderChangesOnlyWhenAskedAndKeepsItsListOnABadRead) {
  const std::string path = write("apply-once.yaml", "proxies:\n  - " + socks_entry("one") + "\n");
  ASSERT_TRUE(a.apply("proxy-providers:\n  f: {type: file, path: apply-once.yaml}\nproxy-groups:\n"
                      "  - {name: G, type: select, use: [f]}\nrules:\n  - MATCH,G\n")
                  .has_value());
  const auto f = provider_named("f");
  ASSERT_NE(f, nullptr);
  // Rewriting the file alone changes nothing for the provider. The old name is still expected
  // below, until update() reads the file again.
  testing::write_file(path, "proxies:\n  - " + socks_entry("two") + "\n");
  EXPECT_EQ(names_of(f->proxies()), (std::vector<std::string>{"one"}));
  ASSERT_TRUE(f->update().has_value());
  EXPECT_EQ(names_of(f->proxies()), (std::vector<std::string>{"two"}));
  // The group follows the provider's new list without another apply.
  EXPECT_EQ(group_members("G"), (std::vector<std::string>{"two"}));
  // Taken after the one good update. The three failing ones that follow, two bad contents and one
  // missing file, must leave it as it is.
  const std::uint32_t version = f->version();
  // The first text is valid YAML without a `proxies` key, and the second has the key but nothing
  // in it. Both count as failed reads, so an empty list can't replace a working one.
  for (const std::string& bad : {std::string("proxy-groups: []\n"), std::string("proxies: []\n")}) {
    testing::write_file(path, bad);
    const auto r = f->update();
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(names_of(f->proxies()), (std::vector<std::string>{"two"})) << bad;
  }
  std::filesystem::remove(path);
  const auto missing = f->update();
  ASSERT_FALSE(missing.has_value());
  // The system's own error text is passed on, which tells a missing file from one with bad
  // contents.
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(f->version(), version);
  EXPECT_EQ(names_of(f->proxies()), (std::vector<std::string>{"two"}));
}

// Computes the name a download is stored under when its entry gives no path, so that a test can
// find the file and clean it up.
std::string md5_hex_of(const std::string& text) { return base::md5_hex(base::md5_digest(base::text_bytes(text))); }

TEST_F(ProviderFiles, ADownloadIsSentItsHeadersAndKeptPrivatelyUnderTheUrlDigest) {
  // Atomic because the server's handler may read it on another thread while the test changes it.
  // It selects the proxy name served: d1 at first, d2 after the switch.
  std::atomic<int> which{1};
  testing::HttpTestServer server([&](const std::string&) {
    const std::string name = "d" + std::to_string(which.load());
    return testing::ScriptedReply{testing::HttpTestServer::reply(200, "proxies:\n  - " + socks_entry(name) + "\n")};
  });
  // The process id makes the URL, and so its digest, differ between runs. A cache file left behind
  // by another run would otherwise be loaded, and the first download expected below would not
  // happen.
  const std::string url = server.url("/sub-" + std::to_string(::getpid()) + ".yaml");
  const std::string cache = provider_home() + "/proxies/" + md5_hex_of(url);
  // Listed before the apply because the provider creates this file, not write(). It is then
  // removed even when a later check ends the test early.
  files.push_back(cache);
  // An interval of 0 means no refresh loop, which is what lets the test count exactly one request
  // after the first download.
  const auto applied = a.apply("proxy-providers:\n  sub: {type: http, url: '" + url +
                               "', interval: 0, header: {X-Token: [t1, t2]}}\nproxy-groups:\n"
                               "  - {name: G, type: select, use: [sub]}\nrules:\n  - MATCH,G\n");
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  const auto sub = provider_named("sub");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->vehicle_type(), group::VehicleType::Http);
  // Without a cache file the first download runs in the background.
  ASSERT_TRUE(testing::eventually([&] { return sub->count() == 1; }));
  EXPECT_EQ(names_of(sub->proxies()), (std::vector<std::string>{"d1"}));
  ASSERT_EQ(server.request_count(), 1u);
  const std::string head = server.requests().at(0);
  // A header with two values is sent as two lines of the same name, not as one line with the
  // values joined.
  EXPECT_NE(head.find("X-Token: t1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Token: t2\r\n"), std::string::npos) << head;
  EXPECT_EQ(sub->path(), std::optional<std::string>(cache));
  // The list becoming visible doesn't prove that the file has been written, so the file is waited
  // for separately before its mode is read.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(cache); }));
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  // The mask leaves just the permission bits. 0600 lets the owner read and write and gives group
  // and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(testing::read_file(cache).find("d1"), std::string::npos);

  which = 2;
  const std::uint32_t before = sub->version();
  ASSERT_TRUE(sub->update().has_value());
  // One successful update moves the version by exactly one, so a reader can tell a new list by
  // comparing numbers.
  EXPECT_EQ(sub->version(), before + 1);
  EXPECT_EQ(group_members("G"), (std::vector<std::string>{"d2"}));
}

TEST_F(ProviderFiles, ABodyOverTheSizeLimitFailsAndKeepsTheList) {
  testing::HttpTestServer server([&](const std::string&) {
    return testing::ScriptedReply{testing::HttpTestServer::reply(200, "proxies:\n  - " + socks_entry("big") + "\n")};
  });
  const std::string cache = "ctl-limit-" + std::to_string(::getpid()) + ".yaml";
  // This file is itself longer than the 16 bytes allowed below and is still loaded, so the limit
  // holds for downloads and not for reading the cache.
  write(cache, "proxies:\n  - " + socks_entry("kept") + "\n");
  ASSERT_TRUE(a.apply("proxy-providers:\n  sub: {type: http, url: '" + server.url("/limit") + "', path: " + cache +
                      ", size-limit: 16}\nrules:\n  - MATCH,DIRECT\n")
                  .has_value());
  const auto sub = provider_named("sub");
  ASSERT_NE(sub, nullptr);
  // The cached file is applied first and no download is started for it.
  EXPECT_EQ(names_of(sub->proxies()), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(server.request_count(), 0u);
  // The body passes the limit early: "proxies:" with its newline takes 9 bytes and the dash with
  // its spaces 4, which leaves 3 for the entry itself.
  const auto r = sub->update();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "http body read: body exceeds size-limit of 16 bytes");
  EXPECT_EQ(names_of(sub->proxies()), (std::vector<std::string>{"kept"}));
  // The file on disk must survive as well as the list in memory, or the next start would have
  // nothing good to load.
  EXPECT_NE(testing::read_file(provider_home() + "/" + cache).find("kept"), std::string::npos);
}

// A reload that drops a provider ends everything it had running: its
// refresh loop pulls no more, from the moment the new document is in.
TEST_F(ProviderFiles, AReloadClosesTheProvidersItReplaces) {
  testing::HttpTestServer server([&](const std::string&) {
    return testing::ScriptedReply{testing::HttpTestServer::reply(200, "proxies:\n  - " + socks_entry("r") + "\n")};
  });
  const std::string url = server.url("/reload-" + std::to_string(::getpid()) + ".yaml");
  files.push_back(provider_home() + "/proxies/" + md5_hex_of(url));
  // With an interval of one second the loop pulls often enough to be observed within the test.
  ASSERT_TRUE(a.apply("proxy-providers:\n  sub: {type: http, url: '" + url +
                      "', interval: 1}\nproxy-groups:\n  - {name: G, type: select, use: [sub]}\n"
                      "rules:\n  - MATCH,G\n")
                  .has_value());
  // One request could be the first download alone. A second one shows that the refresh loop is
  // running before the reload is tried.
  ASSERT_TRUE(testing::eventually([&] { return server.request_count() >= 2; }));
  // This pointer keeps the provider alive after the table has let go of it. Its silence below
  // therefore comes from having been closed, not from having been destroyed.
  const auto dropped = provider_named("sub");
  ASSERT_TRUE(a.apply("rules:\n  - MATCH,DIRECT\n").has_value());
  EXPECT_EQ(provider_named("sub"), nullptr);
  // A pull under way when the reload came may still finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t seen = server.request_count();
  // Two and a half seconds leave room for two more pulls at the one-second interval, so a loop
  // still running would raise the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(server.request_count(), seen) << "the dropped provider goes on pulling";
  EXPECT_EQ(dropped->count(), 1u) << "a closed provider keeps what it held";
}

}  // namespace
}  // namespace vexa::hub
