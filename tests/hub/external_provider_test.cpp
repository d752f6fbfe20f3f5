// The file and http proxy providers over real files and a download origin
// on 127.0.0.1: the cached file first, refreshes that keep the list and the
// file when the content is bad, unchanged content skipped, the subscription
// counters and their stored text, the files' modes, and the download mark.
#include "hub/external_provider.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "cachefile/cache_file.hpp"
#include "config/yaml_document.hpp"
#include "fetch/direct_http_get.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/manual_clock.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"

namespace vexa::hub {
namespace {

using namespace std::chrono_literals;
using vexa::testing::HttpTestServer;
using vexa::testing::ScriptedReply;

std::string socks_list(std::initializer_list<std::string_view> names) {
  std::string out = "proxies:\n";
  for (const auto name : names)
    out += "  - {name: " + std::string(name) + ", type: socks5, server: 127.0.0.1, port: 1080}\n";
  return out;
}

std::string names_of(const group::ProxyProvider& p) {
  std::string out;
  for (const auto& proxy : *p.proxies()) out += (out.empty() ? "" : ",") + proxy->name();
  return out;
}

struct FileState {
  bool exists = false;
  ino_t inode = 0;
  mode_t mode = 0;
};

FileState file_state(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_ino, static_cast<mode_t>(st.st_mode & 07777)};
}

// The answer the origin gives next, which a test changes between pulls.
struct Origin {
  std::mutex mutex;
  std::string reply = HttpTestServer::reply(200, socks_list({"a"}));
  HttpTestServer server{[this](const std::string&) {
    std::lock_guard lock(mutex);
    return ScriptedReply{reply};
  }};
  void set(std::string next) {
    std::lock_guard lock(mutex);
    reply = std::move(next);
  }
};

class ExternalProviders : public ::testing::Test {
 protected:
  ProviderParseContext context() { return ProviderParseContext{.provider = "sub", .options = options, .deps = deps}; }
  std::shared_ptr<fetch::HttpVehicle> http(const std::string& url, const std::string& path, std::uint64_t limit = 0) {
    return *fetch::HttpVehicle::create(url, path, "", {}, 20s, limit, std::make_shared<fetch::DirectHttpGetClient>(),
                                       kProxyProviderDownloadCap);
  }
  std::shared_ptr<ExternalProvider> make(fetch::VehiclePtr vehicle, std::uint64_t interval,
                                         std::vector<config::Node> payload = {}) {
    auto made =
        ExternalProvider::create({.name = "sub",
                                  .payload = std::move(payload),
                                  .ctx = context(),
                                  .vehicle = std::move(vehicle),
                                  .health_check = std::make_shared<group::HealthCheck>(
                                      group::HealthCheckOptions{.proxies = nullptr, .url = ""}, t.runtime_ptr()),
                                  .interval_s = interval,
                                  .store = store});
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made ? *made : nullptr;
  }
  static std::string error_of(const base::Result<void>& r) { return r ? std::string("ok") : r.error().message(); }

  vexa::testing::TestRuntime t{2};
  vexa::testing::TempDir dir;
  std::shared_ptr<vexa::testing::ManualWallClock> clock = std::make_shared<vexa::testing::ManualWallClock>();
  OutboundDeps deps{.runtime = t.runtime_ptr(), .rand = std::make_shared<rt::SystemRand>(), .clock = clock};
  ParseProxyOptions options{.proxy_registry = [](std::string_view) { return outbound::ProxyPtr(); }};
  std::unique_ptr<cachefile::CacheFile> cache_file = std::make_unique<cachefile::CacheFile>(dir.file("cache.db"));
  cachefile::CacheStorePtr store = std::make_shared<cachefile::CacheFileStore>(cache_file.get());
};

TEST_F(ExternalProviders, ACachedFileLoadsFirstAndNothingIsDownloadedForAnInterval) {
  Origin origin;
  const std::string cache = dir.file("proxies/sub.yaml");
  ASSERT_EQ(::mkdir(dir.file("proxies").c_str(), 0755), 0);
  vexa::testing::write_file(cache, socks_list({"cached"}));
  const FileState before = file_state(cache);
  auto p = make(http(origin.server.url("/sub"), cache), 3600);
  EXPECT_EQ(p->updated_at(), std::nullopt);
  EXPECT_EQ(error_of(p->initial()), "ok");
  EXPECT_EQ(names_of(*p), "cached");
  EXPECT_EQ(p->version(), 1u);
  EXPECT_EQ(p->updated_at(), clock->unix_time_now());
  EXPECT_EQ(p->vehicle_type(), group::VehicleType::Http);
  EXPECT_EQ(p->path(), cache);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(origin.server.request_count(), 0u);
  EXPECT_EQ(file_state(cache).inode, before.inode);  // a load from the file writes nothing
  p->close();
}

TEST_F(ExternalProviders, WithoutACacheTheFirstDownloadRunsInTheBackground) {
  Origin origin;
  const std::string cache = dir.file("home/proxies/0123abcd");
  auto p = make(http(origin.server.url("/sub"), cache), 3600);
  EXPECT_EQ(error_of(p->initial()), "ok");  // at once, with what it has: nothing
  ASSERT_TRUE(vexa::testing::eventually([&] { return p->version() == 1; }));
  EXPECT_EQ(names_of(*p), "a");
  EXPECT_EQ(vexa::testing::read_file(cache), socks_list({"a"}));
  // Passwords and tokens live in these files.
  EXPECT_EQ(file_state(cache).mode, 0600u);
  EXPECT_EQ(file_state(dir.file("home/proxies")).mode, 0700u);
  p->close();
}

TEST_F(ExternalProviders, BadPullsKeepTheListAndTheFile) {
  Origin origin;
  const std::string cache = dir.file("sub.yaml");
  auto p = make(http(origin.server.url("/sub"), cache, 4096), 0);
  ASSERT_EQ(error_of(p->initial()), "ok");  // no interval, no cache: one background download
  ASSERT_TRUE(vexa::testing::eventually([&] { return p->version() == 1; }));
  const FileState kept = file_state(cache);
  const struct {
    std::string label;
    std::string reply;
    std::string error;  // the start of update()'s text
  } cases[] = {
      {"500", HttpTestServer::reply(500, socks_list({"x"})), "500"},
      {"404", HttpTestServer::reply(404, ""), "404"},
      {"html", HttpTestServer::reply(200, "<html><body>Please log in</body></html>"), ""},
      {"over the limit", HttpTestServer::reply(200, socks_list({"x"}) + std::string(5000, '#')),
       "http body read: body exceeds size-limit of 4096 bytes"},
      {"cut", "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n" + socks_list({"x"}), "http body read: "},
      {"one bad entry", HttpTestServer::reply(200, socks_list({"x"}) + "  - {name: y, type: socks5}\n"),
       "proxy 1 error: missing field `server`"},
      {"no proxies", HttpTestServer::reply(200, "proxies: []\n"), "file doesn't have any proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    origin.set(c.reply);
    const std::string error = error_of(p->update());
    EXPECT_NE(error, "ok");
    EXPECT_TRUE(error.starts_with(c.error)) << c.label << ": " << error;
    EXPECT_EQ(names_of(*p), "a");
    EXPECT_EQ(p->version(), 1u);
    EXPECT_EQ(file_state(cache).inode, kept.inode);
    EXPECT_EQ(vexa::testing::read_file(cache), socks_list({"a"}));
  }
  origin.set(HttpTestServer::reply(200, "<html><body>Please log in</body></html>"));
  EXPECT_TRUE(error_of(p->update()).ends_with(", convert v2ray subscribe error: format invalid"));
  EXPECT_EQ(p->fetcher().failures(), 8u);  // each counted, for the backoff

  // The same body again: nothing parsed or written, the time moves on.
  origin.set(HttpTestServer::reply(200, socks_list({"a"})));
  clock->advance(60);
  EXPECT_EQ(error_of(p->update()), "ok");
  EXPECT_EQ(p->version(), 1u);
  EXPECT_EQ(p->updated_at(), clock->unix_time_now());
  EXPECT_EQ(file_state(cache).inode, kept.inode);
  EXPECT_EQ(p->fetcher().failures(), 0u);

  // A new body replaces both.
  origin.set(HttpTestServer::reply(200, socks_list({"b", "c"})));
  EXPECT_EQ(error_of(p->update()), "ok");
  EXPECT_EQ(names_of(*p), "b,c");
  EXPECT_EQ(p->version(), 2u);
  EXPECT_EQ(vexa::testing::read_file(cache), socks_list({"b", "c"}));
  p->close();
}

TEST_F(ExternalProviders, RetriesAfterFailuresWaitLessThanTheInterval) {
  const struct {
    std::uint64_t interval;
    std::chrono::seconds after[3];
  } cases[] = {{3600, {20s, 40s, 80s}}, {10, {10s, 10s, 10s}}, {4, {4s, 4s, 4s}}};
  for (const auto& c : cases) {
    auto p = make(http("http://127.0.0.1:1/", dir.file("b.yaml")), c.interval);
    for (std::uint64_t n = 1; n <= 3; ++n)
      EXPECT_EQ(p->fetcher().backoff().delay(n), c.after[n - 1]) << c.interval << " " << n;
  }
}

TEST_F(ExternalProviders, AFailedSaveDropsTheLoadAndTheNextPullSavesAgain) {
  Origin origin;
  // A directory stands where the file goes: the download lands beside it,
  // and the rename that would put it in place fails.
  const std::string cache = dir.file("sub.yaml");
  ASSERT_EQ(::mkdir(cache.c_str(), 0755), 0);
  auto p = make(http(origin.server.url("/sub"), cache), 0);
  EXPECT_EQ(error_of(p->update()), "Is a directory (os error 21)");
  EXPECT_EQ(p->count(), 0u);
  EXPECT_EQ(p->version(), 0u);
  EXPECT_EQ(p->updated_at(), std::nullopt);
  EXPECT_EQ(p->fetcher().failures(), 0u);  // the content was good
  ASSERT_EQ(::rmdir(cache.c_str()), 0);
  EXPECT_EQ(error_of(p->update()), "ok");  // the same body, not taken for applied
  EXPECT_EQ(names_of(*p), "a");
  EXPECT_EQ(vexa::testing::read_file(cache), socks_list({"a"}));
}

TEST_F(ExternalProviders, AFileProviderReadsItsFileAndWritesOnlyContentHandedIn) {
  const std::string path = dir.file("list.yaml");
  auto missing = make(std::make_shared<fetch::FileVehicle>(dir.file("none.yaml")), 0);
  EXPECT_EQ(error_of(missing->initial()), "No such file or directory (os error 2)");

  vexa::testing::write_file(path, socks_list({"a"}));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto p = make(std::make_shared<fetch::FileVehicle>(path), 0);
  EXPECT_EQ(error_of(p->initial()), "ok");
  EXPECT_EQ(names_of(*p), "a");
  EXPECT_EQ(p->vehicle_type(), group::VehicleType::File);
  EXPECT_EQ(p->subscription_info(), std::nullopt);

  // A bad text changes neither the list nor the file.
  const std::string bad = "proxies: []\n";
  EXPECT_EQ(error_of(p->update_from_content({reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()})),
            "file doesn't have any proxy");
  EXPECT_EQ(vexa::testing::read_file(path), socks_list({"a"}));
  const std::string good = socks_list({"b"});
  EXPECT_EQ(error_of(p->update_from_content({reinterpret_cast<const std::uint8_t*>(good.data()), good.size()})), "ok");
  EXPECT_EQ(names_of(*p), "b");
  EXPECT_EQ(vexa::testing::read_file(path), good);
  EXPECT_EQ(file_state(path).mode, 0600u);
}

TEST_F(ExternalProviders, PayloadEntriesComeFirstAndARefusedOneFailsTheProvider) {
  auto parsed = config::load_yaml("[{name: p, type: socks5, server: 127.0.0.1, port: 1}]");
  ASSERT_TRUE(parsed.has_value());
  std::vector<config::Node> payload(parsed->items().begin(), parsed->items().end());
  auto p = make(std::make_shared<fetch::FileVehicle>(dir.file("none.yaml")), 0, payload);
  EXPECT_EQ(names_of(*p), "p");
  EXPECT_EQ(p->version(), 0u);

  auto bad = config::load_yaml("[{name: p, type: socks5}]");
  ASSERT_TRUE(bad.has_value());
  auto refused =
      ExternalProvider::create({.name = "sub",
                                .payload = {bad->items().begin(), bad->items().end()},
                                .ctx = context(),
                                .vehicle = std::make_shared<fetch::FileVehicle>(dir.file("x.yaml")),
                                .health_check = std::make_shared<group::HealthCheck>(
                                    group::HealthCheckOptions{.proxies = nullptr, .url = ""}, t.runtime_ptr()),
                                .store = store});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "proxy 0 error: missing field `server`");
}

TEST_F(ExternalProviders, DownloadsNameNoLocalFiles) {
  // The same entry is refused from a download and left to the constructor
  // from a file of the user's.
  const std::string list =
      "proxies:\n  - {name: h, type: http, server: 127.0.0.1, port: 1, tls: true, certificate: c.pem, "
      "private-key: k.pem}\n";
  Origin origin;
  origin.set(HttpTestServer::reply(200, list));
  auto downloaded = make(http(origin.server.url("/sub"), dir.file("d.yaml")), 0);
  EXPECT_EQ(error_of(downloaded->update()),
            "proxy 0 error: certificate: file paths are not accepted from a downloaded provider");
  vexa::testing::write_file(dir.file("f.yaml"), list);
  auto local = make(std::make_shared<fetch::FileVehicle>(dir.file("f.yaml")), 0);
  EXPECT_EQ(error_of(local->update()).find("downloaded provider"), std::string::npos);
}

TEST_F(ExternalProviders, SubscriptionCountersAndTheirStoredText) {
  Origin origin;
  const auto with_info = [](int status, const std::string& info) {
    return HttpTestServer::reply(status, socks_list({"a"}), {"Subscription-Userinfo: " + info});
  };
  origin.set(with_info(200, "upload=1; download=2; total=3; expire=4"));
  auto p = make(http(origin.server.url("/sub"), dir.file("sub.yaml")), 0);
  EXPECT_EQ(p->subscription_info(), std::nullopt);
  EXPECT_EQ(error_of(p->update()), "ok");
  EXPECT_EQ(p->subscription_info(), (group::SubscriptionInfo{1, 2, 3, 4}));
  EXPECT_EQ(store->get_subscription_info("sub"), "upload=1; download=2; total=3; expire=4");
  // Each stored text is one write of the cache file, on its writer thread.
  ASSERT_TRUE(vexa::testing::eventually([&] { return cache_file->writes() == 1; }));

  // The same text again is not written again (the flash of a router).
  EXPECT_EQ(error_of(p->update()), "ok");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cache_file->writes(), 1u);
  // A refused answer still carries the counters.
  origin.set(with_info(403, "upload=9"));
  EXPECT_EQ(error_of(p->update()), "403");
  EXPECT_EQ(p->subscription_info(), (group::SubscriptionInfo{9, 0, 0, 0}));
  // An empty value changes nothing.
  origin.set(HttpTestServer::reply(200, socks_list({"a"}), {"subscription-userinfo: "}));
  EXPECT_EQ(error_of(p->update()), "ok");
  EXPECT_EQ(p->subscription_info(), (group::SubscriptionInfo{9, 0, 0, 0}));
  EXPECT_EQ(store->get_subscription_info("sub"), "upload=9");
  ASSERT_TRUE(vexa::testing::eventually([&] { return cache_file->writes() == 2; }));

  // After a restart the stored text gives the counters before any download.
  auto again = make(http(origin.server.url("/sub"), dir.file("sub.yaml")), 0);
  ASSERT_EQ(error_of(again->initial()), "ok");
  EXPECT_EQ(again->subscription_info(), (group::SubscriptionInfo{9, 0, 0, 0}));
  again->close();
}

TEST_F(ExternalProviders, ABackgroundRefreshReplacesTheList) {
  Origin origin;
  const std::string cache = dir.file("sub.yaml");
  vexa::testing::write_file(cache, socks_list({"a"}));
  auto p = make(http(origin.server.url("/sub"), cache), 1);
  ASSERT_EQ(error_of(p->initial()), "ok");
  EXPECT_EQ(p->version(), 1u);
  origin.set(HttpTestServer::reply(200, socks_list({"b"})));
  ASSERT_TRUE(vexa::testing::eventually([&] { return p->version() == 2; }, 15s));
  EXPECT_EQ(names_of(*p), "b");
  p->close();
  const std::size_t asked = origin.server.request_count();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(origin.server.request_count(), asked);  // closed: no further pull
}

}  // namespace
}  // namespace vexa::hub
