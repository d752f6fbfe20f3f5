// Proxy providers end to end, the daemon run as users run it: nginx serves
// a subscription over TLS (base64 share links, then a YAML list) with a
// traffic header, two microsocks and a tinyproxy leave from their own
// loopback addresses so nginx's log tells which member carried curl's
// fetch through the mixed port, and the delay fixture steers url-test.
// Refreshes, bad pulls, the cache file, file providers, health checks, the
// pull gate and a reload that drops a provider are watched through the
// controller and the peers' logs; every wait is on a condition.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "cachefile/cache_data.hpp"
#include "interop/provider_daemon.hpp"
#include "interop/proxy_peers.hpp"
#include "support/emulation.hpp"
#include "support/http_test_server.hpp"
#include "support/process.hpp"

namespace vexa::provider_demo_test {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ProxyPeer;
using testing::ProviderDaemon;
using testing::SubscriptionOrigin;

constexpr const char* kFirstAddress = "127.0.0.3";   // microsocks a, with a login
constexpr const char* kHttpAddress = "127.0.0.4";    // tinyproxy b
constexpr const char* kSecondAddress = "127.0.0.5";  // microsocks c
using Names = std::vector<std::string>;

class ProviderDemo : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::unset_proxy_variables();
    curl_ = testing::find_program("curl");
    if (!curl_) GTEST_SKIP() << "curl is not installed";
    certs = testing::TestCerts::make();
    if (!certs) GTEST_SKIP() << "openssl is not installed";
    origin = SubscriptionOrigin::start(*certs);
    if (!origin) GTEST_SKIP() << "nginx is not installed or did not start";
    a = ProxyPeer::microsocks({"u", "p"}, kFirstAddress);
    b = ProxyPeer::tinyproxy({}, kHttpAddress);
    c = ProxyPeer::microsocks({}, kSecondAddress);
    if (!a || !b || !c) GTEST_SKIP() << "microsocks or tinyproxy is not installed or did not start";
    // url-test prefers a while b answers the probes late.
    fixture.set_delay(kHttpAddress, 400ms);
  }

  // The subscription as providers ship it: base64 of share links, one of a
  // protocol this build does not carry.
  std::string links() const {
    return testing::wrapped_base64("socks5://dTpw@127.0.0.1:" + std::to_string(a->port()) + "#a\r\nhttp://127.0.0.1:" +
                                   std::to_string(b->port()) + "#b\r\nhysteria2://pw@127.0.0.1:9#s\r\n");
  }
  // A YAML document naming the second microsocks as c (and `extra` entries).
  std::string yaml_c(const std::string& extra = {}) const {
    return "proxies:\n  - {name: c, type: socks5, server: 127.0.0.1, port: " + std::to_string(c->port()) + "}\n" +
           extra;
  }

  std::string health(const std::string& path = "/gen204") {
    return "{enable: true, url: '" + fixture.server().url(path) + "', interval: 1, lazy: false}";
  }
  // `sub` over TLS, url-test G and select S drawing from it, everything to G.
  std::string doc(const std::string& sub_extra = {}, const std::string& more_providers = {}, int interval = 2) {
    return "mixed-port: " + std::to_string(mixed) +
           "\nproxy-providers:\n  sub:\n    type: http\n    url: " + sub_url() +
           "\n    interval: " + std::to_string(interval) +
           "\n    header: {X-Token: [t1]}\n    health-check: " + health() + "\n" + sub_extra + more_providers +
           "proxy-groups:\n  - {name: G, type: url-test, use: [sub], url: '" + fixture.url() +
           "', interval: 1, lazy: false, timeout: 2000}\n  - {name: S, type: select, use: [sub]}\n"
           "rules:\n  - MATCH,G\n";
  }
  std::string sub_url() const { return origin->tls_url("/s/sub"); }
  std::string cache_file() const { return vexa.home() + "/proxies/" + testing::md5_hex_of(sub_url()); }

  bool start(const std::string& document) { return vexa.start(document, {{"SSL_CERT_FILE", certs->ca()}}); }
  // Waits for `sub` to hold `names`, bounded by a refresh interval and 10 s.
  bool sub_holds(const Names& names, std::chrono::seconds interval = 2s) {
    return eventually([&] { return vexa.members("sub") == names; }, interval + 10s);
  }
  std::string updated_at(const std::string& provider = "sub") const {
    return testing::string_after(vexa.record(provider), "updatedAt");
  }
  // Waits for the provider's next load after the one `since` shows.
  bool next_load(const std::string& since, const std::string& provider = "sub", std::chrono::seconds interval = 2s) {
    return eventually([&] { return updated_at(provider) != since; }, interval + 10s);
  }

  // Fetches nginx's page through the mixed port; the address nginx saw.
  std::string fetch_source() {
    const auto got = testing::run_command({*curl_, "-s", "-m", "15", "--noproxy", "", "-x",
                                           "socks5h://127.0.0.1:" + std::to_string(mixed), origin->page_url()});
    if (got.status != 0 || got.out != "page\n") return "curl failed: " + got.err + got.out;
    const auto lines = origin->log();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->ends_with(" /page")) return it->substr(0, it->find(' '));
    return "not logged";
  }
  std::size_t pulls(const std::string& uri) const {
    const auto lines = origin->log();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(" " + uri); }));
  }

  std::optional<std::string> curl_;
  std::unique_ptr<testing::TestCerts> certs;
  std::unique_ptr<SubscriptionOrigin> origin;
  std::unique_ptr<ProxyPeer> a, b, c;
  testing::DelayFixture fixture;
  std::uint16_t mixed = testing::free_tcp_port();
  ProviderDaemon vexa;
};

std::filesystem::file_time_type mtime_of(const std::string& path) {
  std::error_code ec;
  return std::filesystem::last_write_time(path, ec);
}

TEST_F(ProviderDemo, SubscriptionOverHttpsFeedsTheGroups) {
  origin->publish("s/sub", links());
  const std::string untrusted =
      "  untrusted:\n    type: http\n    url: " + origin->untrusted_url("/s/sub") + "\n    interval: 3600\n";
  ASSERT_TRUE(start(doc({}, untrusted))) << vexa.err();
  ASSERT_TRUE(sub_holds({"a", "b"})) << vexa.record("sub") << "\n" << vexa.err();
  EXPECT_TRUE(
      vexa.daemon().wait_for("proxy-provider sub: dropped proxy 2 (s): hysteria2: outbound not built yet", 1, 5s))
      << vexa.err();
  EXPECT_EQ(vexa.all("S"), (Names{"a", "b"}));
  // Once both have been probed, the late one is not the choice.
  ASSERT_TRUE(eventually(
      [&] { return vexa.call("GET", "/providers/proxies/sub/b").body.find("\"delay\":") != std::string::npos; }, 10s))
      << vexa.call("GET", "/providers/proxies/sub/b").body;
  ASSERT_TRUE(eventually([&] { return vexa.now("G") == "a"; }, 10s)) << vexa.call("GET", "/group/G").body << "\n"
                                                                     << vexa.record("sub");
  EXPECT_EQ(fetch_source(), kFirstAddress);

  // The download carried the configured header, and is kept for the next
  // start readable by its owner only.
  const auto log = origin->log();
  EXPECT_NE(std::find(log.begin(), log.end(), "127.0.0.1 t1 /s/sub"), log.end()) << testing::read_file(cache_file());
  EXPECT_EQ(testing::read_file(cache_file()), links());
  struct stat st {};
  ASSERT_EQ(::stat(cache_file().c_str(), &st), 0) << cache_file();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((vexa.home() + "/proxies").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A server whose certificate no trusted CA signed gives nothing.
  EXPECT_EQ(vexa.members("untrusted"), Names{});
  const auto refused = vexa.call("PUT", "/providers/proxies/untrusted");
  EXPECT_EQ(refused.status, 503) << refused.raw;
  EXPECT_NE(testing::string_after(refused.body, "message"), "") << refused.raw;
  EXPECT_EQ(vexa.members("untrusted"), Names{});
}

TEST_F(ProviderDemo, RefreshFollowsAChangedBodyAndSkipsTheSameOne) {
  origin->publish("s/sub", links());
  ASSERT_TRUE(start(doc())) << vexa.err();
  ASSERT_TRUE(sub_holds({"a", "b"})) << vexa.record("sub") << "\n" << vexa.err();
  const std::string first = updated_at();

  origin->publish("s/sub", yaml_c());
  ASSERT_TRUE(sub_holds({"c"})) << vexa.record("sub");
  // The record counts whole seconds: a load in the same second as the
  // first shows the same time, never an earlier one.
  EXPECT_GE(updated_at(), first);
  ASSERT_TRUE(eventually([&] { return vexa.now("G") == "c"; }, 10s)) << vexa.call("GET", "/group/G").body;
  EXPECT_EQ(fetch_source(), kSecondAddress);
  EXPECT_EQ(testing::read_file(cache_file()), yaml_c());

  // The same body again: the load time moves, nothing else does.
  const auto written = mtime_of(cache_file());
  const std::string changed = updated_at();
  ASSERT_TRUE(next_load(changed)) << vexa.record("sub");
  EXPECT_EQ(vexa.members("sub"), Names{"c"});
  EXPECT_EQ(mtime_of(cache_file()), written);
  EXPECT_EQ(testing::read_file(cache_file()), yaml_c());
}

TEST_F(ProviderDemo, BadPullsKeepTheListAndTheFile) {
  // A cut body needs an origin that lies about the length.
  std::atomic<bool> cut_now{false};
  const std::string good = yaml_c();
  testing::HttpTestServer liar([&](const std::string&) {
    if (!cut_now) return testing::ScriptedReply{testing::HttpTestServer::reply(200, good)};
    return testing::ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n" + good.substr(0, 30)};
  });
  const std::string cut_provider = "  cut:\n    type: http\n    url: " + liar.url("/cut") + "\n    interval: 3600\n";
  origin->publish("s/sub", good);
  ASSERT_TRUE(start(doc("    size-limit: 2048\n", cut_provider))) << vexa.err();
  ASSERT_TRUE(sub_holds({"c"})) << vexa.record("sub") << "\n" << vexa.err();
  ASSERT_TRUE(eventually([&] { return vexa.members("cut") == Names{"c"}; }, 10s)) << vexa.record("cut");

  struct Case {
    std::string what;
    std::function<void()> serve;
    std::string message;  // the 503's message
    bool whole = true;    // false: the message ends with it
  };
  const std::string html = "<!DOCTYPE html>\n<html><body><h1>Welcome</h1></body></html>\n";
  const std::string big = yaml_c() + "# " + std::string(3000, 'x') + "\n";
  const std::vector<Case> cases = {
      {"a 500 answer", [&] { origin->remove("s/sub"); }, "500"},
      {"an HTML page", [&] { origin->publish("s/sub", html); }, ", convert v2ray subscribe error: format invalid",
       false},
      {"a body over size-limit", [&] { origin->publish("s/sub", big); },
       "http body read: body exceeds size-limit of 2048 bytes"},
      {"a list with one bad entry",
       [&] { origin->publish("s/sub", yaml_c("  - {name: x, type: socks5, server: 127.0.0.1}\n")); },
       "proxy 1 error: missing field `port`"},
  };
  const std::string file = cache_file();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.serve();
    const auto put = vexa.call("PUT", "/providers/proxies/sub");
    EXPECT_EQ(put.status, 503) << put.raw;
    EXPECT_TRUE(testing::message_matches(put, c.message, c.whole)) << put.raw;
    EXPECT_EQ(vexa.members("sub"), Names{"c"});
    EXPECT_EQ(testing::read_file(file), good);
  }
  cut_now = true;
  const auto put = vexa.call("PUT", "/providers/proxies/cut");
  EXPECT_EQ(put.status, 503) << put.raw;
  EXPECT_NE(testing::string_after(put.body, "message"), "") << put.raw;
  EXPECT_EQ(vexa.members("cut"), Names{"c"});
  EXPECT_EQ(testing::read_file(vexa.home() + "/proxies/" + testing::md5_hex_of(liar.url("/cut"))), good);
  EXPECT_TRUE(vexa.daemon().running());
}

TEST_F(ProviderDemo, ARestartLoadsTheCacheFirst) {
  constexpr int kInterval = 3;
  origin->publish("s/sub", links());
  const std::string document = doc({}, {}, kInterval);
  ASSERT_TRUE(start(document)) << vexa.err();
  ASSERT_TRUE(sub_holds({"a", "b"}, std::chrono::seconds(kInterval))) << vexa.record("sub") << "\n" << vexa.err();
  const auto set = vexa.call("PUT", "/proxies/S", R"({"name":"b"})");
  ASSERT_EQ(set.status, 204) << set.raw;
  EXPECT_EQ(vexa.stop(), 0) << vexa.err();
  // The traffic header is kept as nginx sent it.
  const std::string db = testing::read_file(vexa.home() + "/cache.db");
  const auto cached =
      cachefile::CacheData::decode(msgpack::Bytes(reinterpret_cast<const std::uint8_t*>(db.data()), db.size()));
  ASSERT_TRUE(cached.has_value()) << cached.error().text();
  EXPECT_EQ(cached->subscription_info, (cachefile::TextMap{{"sub", testing::kUserinfo}}));

  // With nginx gone the list can only come from the file.
  origin->stop();
  ASSERT_TRUE(start(document)) << vexa.err();
  EXPECT_EQ(vexa.members("sub"), (Names{"a", "b"})) << vexa.err();
  EXPECT_EQ(vexa.now("S"), "b");
  EXPECT_EQ(vexa.stop(), 0) << vexa.err();

  // With nginx back the first pull waits for an interval after the load.
  ASSERT_TRUE(origin->restart());
  const std::size_t before = pulls("/s/sub");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start(document)) << vexa.err();
  EXPECT_EQ(vexa.members("sub"), (Names{"a", "b"}));
  ASSERT_TRUE(eventually([&] { return pulls("/s/sub") > before; },
                         std::chrono::seconds(kInterval) + (testing::cpu_emulated() ? 30s : 10s)))
      << vexa.record("sub") << "\n"
      << vexa.err();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(kInterval - 1));
}

TEST_F(ProviderDemo, FileProvidersWaitAndRefreshesApplyTheProviderOptions) {
  testing::write_file(vexa.home() + "/f.yaml", "proxies:\n  - {name: f1, type: socks5, server: 127.0.0.1, port: " +
                                                   std::to_string(a->port()) + ", username: u, password: p}\n");
  origin->publish("s/plain", links());
  const std::string document = "mixed-port: " + std::to_string(mixed) +
                               "\nproxy-providers:\n"
                               "  sub:\n    type: http\n    url: " +
                               origin->plain_url("/s/plain") +
                               "\n    interval: 1\n    exclude-type: HTTP\n    override: {additional-prefix: 'x-'}\n"
                               "  f:\n    type: file\n    path: f.yaml\n    interval: 1\n"
                               "proxy-groups:\n  - {name: all, type: select, include-all-providers: true}\n"
                               "rules:\n  - MATCH,all\n";
  ASSERT_TRUE(start(document)) << vexa.err();
  ASSERT_TRUE(sub_holds({"x-a"}, 1s)) << vexa.record("sub") << "\n" << vexa.err();
  EXPECT_EQ(vexa.members("f"), Names{"f1"});
  EXPECT_EQ(vexa.all("all"), (Names{"f1", "x-a"})) << "providers in name order";

  testing::write_file(vexa.home() + "/f.yaml", "proxies:\n  - {name: f2, type: socks5, server: 127.0.0.1, port: 1}\n");
  origin->publish("s/plain", yaml_c("  - {name: d, type: http, server: 127.0.0.1, port: 1}\n"));
  ASSERT_TRUE(sub_holds({"x-c"}, 1s)) << vexa.record("sub");
  // Two more refreshes of sub: the file provider read its file only once.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(next_load(updated_at(), "sub", 1s));
  EXPECT_EQ(vexa.members("f"), Names{"f1"});
  EXPECT_EQ(vexa.all("all"), (Names{"f1", "x-c"}));
}

TEST_F(ProviderDemo, HealthChecksDropAStoppedMemberAndLazyOnesWait) {
  origin->publish("s/sub", links());
  const std::string idle = "  idle:\n    type: http\n    url: " + origin->plain_url("/s/sub") +
                           "\n    interval: 3600\n    health-check: {enable: true, url: '" +
                           fixture.server().url("/idle") + "', interval: 1, lazy: true}\n";
  ASSERT_TRUE(start(doc({}, idle))) << vexa.err();
  ASSERT_TRUE(sub_holds({"a", "b"})) << vexa.record("sub") << "\n" << vexa.err();
  ASSERT_TRUE(eventually([&] { return vexa.members("idle") == Names{"a", "b"}; }, 10s)) << vexa.record("idle");
  ASSERT_TRUE(eventually([&] { return vexa.now("G") == "a"; }, 10s)) << vexa.call("GET", "/group/G").body;

  a->stop();
  const auto stopped = std::chrono::steady_clock::now();
  // Two passes of a second each mark it dead; G leaves it once its cached
  // choice has expired.
  const auto record_of_a = [&] { return vexa.call("GET", "/providers/proxies/sub/a").body; };
  ASSERT_TRUE(eventually([&] { return record_of_a().find("\"alive\":false") != std::string::npos; }, 10s))
      << record_of_a();
  // Within a few of the one-second passes, not some longer schedule; a
  // loaded machine (a test suite running beside it) or an emulated daemon
  // runs its passes late.
  EXPECT_LE(std::chrono::steady_clock::now() - stopped, testing::cpu_emulated() ? 10s : 8s);
  ASSERT_TRUE(eventually([&] { return vexa.now("G") == "b"; }, 15s)) << vexa.call("GET", "/group/G").body;
  EXPECT_EQ(fetch_source(), kHttpAddress);

  const auto checked = vexa.call("GET", "/providers/proxies/sub/healthcheck");
  EXPECT_EQ(checked.status, 204) << checked.raw;
  EXPECT_EQ(checked.body, "");
  const auto probes = fixture.server().requests();
  EXPECT_EQ(std::count_if(probes.begin(), probes.end(),
                          [](const std::string& head) { return head.find(" /idle ") != std::string::npos; }),
            0)
      << "an unused lazy provider probed";
}

TEST_F(ProviderDemo, PullsShareTheGateAndADroppedProviderGoesQuiet) {
  // Six downloads at once against an origin that takes its time.
  testing::HttpTestServer slow([&](const std::string& head) {
    const bool rules = head.starts_with("GET /r");
    return testing::ScriptedReply{testing::HttpTestServer::reply(200, rules ? "payload:\n  - a.test\n" : yaml_c()),
                                  1500ms};
  });
  std::string providers;
  std::string rule_providers = "rule-providers:\n";
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    providers += "  p" + n + ":\n    type: http\n    url: " + slow.url("/p" + n) + "\n    interval: 3600\n";
    rule_providers +=
        "  r" + n + ": {type: http, behavior: domain, url: '" + slow.url("/r" + n) + "', interval: 3600}\n";
  }
  origin->publish("s/sub", links());
  origin->publish("s/keep", yaml_c());
  const std::string keep = "  keep:\n    type: http\n    url: " + origin->plain_url("/s/keep") + "\n    interval: 1\n";
  const std::string health_path = "/sub-probe";
  const std::string with_sub = "mixed-port: " + std::to_string(mixed) + "\n" + rule_providers +
                               "proxy-providers:\n  sub:\n    type: http\n    url: " + sub_url() +
                               "\n    interval: 1\n    health-check: " + health(health_path) + "\n" + keep + providers +
                               "rules:\n  - MATCH,DIRECT\n";
  ASSERT_TRUE(start(with_sub)) << vexa.err();
  ASSERT_TRUE(eventually([&] { return slow.request_count() >= 6; }, 20s)) << slow.request_count();
  EXPECT_EQ(slow.max_concurrent(), 4u) << "six pulls through a gate of four";
  ASSERT_TRUE(sub_holds({"a", "b"}, 1s)) << vexa.record("sub") << "\n" << vexa.err();
  const auto probes_of_sub = [&] {
    const auto heads = fixture.server().requests();
    return std::count_if(heads.begin(), heads.end(),
                         [&](const std::string& h) { return h.find(" " + health_path + " ") != std::string::npos; });
  };
  ASSERT_TRUE(eventually([&] { return probes_of_sub() > 0; }, 10s)) << "sub's health check never ran";

  // The reload drops sub: once keep has refreshed after it, sub neither
  // pulls nor probes any more.
  vexa.rewrite("mixed-port: " + std::to_string(mixed) + "\nproxy-providers:\n" + keep + "rules:\n  - MATCH,DIRECT\n");
  const auto reload = vexa.call("PUT", "/configs", "{}");
  ASSERT_EQ(reload.status, 204) << reload.raw;
  ASSERT_TRUE(next_load(updated_at("keep"), "keep", 1s));
  const auto sub_pulls = pulls("/s/sub");
  const auto sub_probes = probes_of_sub();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(next_load(updated_at("keep"), "keep", 1s));
  EXPECT_EQ(vexa.record("sub"), "");
  EXPECT_EQ(pulls("/s/sub"), sub_pulls);
  EXPECT_EQ(probes_of_sub(), sub_probes);
}

// A refresh of 10,000 links runs off the daemon's one worker: the
// controller answers meanwhile as fast as it does idle. An emulated daemon
// gets a fifth of them, its refresh still far longer than an answer.
TEST(ProviderLoad, ALargeRefreshLeavesTheControllerServing) {
  const int count = testing::cpu_emulated() ? 2'000 : 10'000;
  const auto subscription_of = [count](const std::string& prefix) {
    std::string links;
    for (int i = 0; i < count; ++i)
      links += "socks5://127.0.0.1:" + std::to_string(1024 + i) + "#" + prefix + std::to_string(i) + "\n";
    return testing::wrapped_base64(links);
  };
  ProviderDaemon vexa;
  testing::write_file(vexa.home() + "/big.txt", subscription_of("a"));
  ASSERT_TRUE(vexa.start("proxy-providers:\n  big: {type: file, path: big.txt}\nrules:\n  - MATCH,DIRECT\n",
                         {{"VEXA_WORKER_THREADS", "1"}}))
      << vexa.err();
  ASSERT_EQ(vexa.members("big").size(), static_cast<std::size_t>(count));
  const auto version_time = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    const auto got = vexa.call("GET", "/version");
    return got.status == 200 ? std::chrono::steady_clock::now() - t0 : std::chrono::steady_clock::duration::max();
  };
  auto idle = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 20; ++i) idle = std::max(idle, version_time());

  testing::write_file(vexa.home() + "/big.txt", subscription_of("b"));
  std::atomic<bool> done{false};
  std::chrono::steady_clock::duration took{};
  std::thread refresh([&] {
    const auto t0 = std::chrono::steady_clock::now();
    const auto put = vexa.call("PUT", "/providers/proxies/big");
    took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(put.status, 204) << put.raw;
    done = true;
  });
  auto during = std::chrono::steady_clock::duration::zero();
  int asked = 0;
  while (!done) {
    during = std::max(during, version_time());
    ++asked;
  }
  refresh.join();
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_EQ(vexa.members("big").front(), "b0");
  // Held up for the whole refresh, /version would wait about as long.
  EXPECT_LT(during, std::max(took / 2, idle * 4)) << "refresh " << ms(took) << " ms, /version at most " << ms(during)
                                                  << " ms over " << asked << " asks, idle " << ms(idle) << " ms";
}

}  // namespace
}  // namespace vexa::provider_demo_test
