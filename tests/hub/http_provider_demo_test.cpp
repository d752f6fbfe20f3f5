// An http rule provider in a whole engine built by apply_config: the list
// comes from a loopback server, listed names are refused, the rest reach
// nginx. Bad downloads (an error status, a cut body, a body over the size
// limit, a broken MRS file) change neither the routing nor the cached file;
// the next good list wins at the next pull.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/raw_config.hpp"
#include "constant/path.hpp"
#include "hub/apply_config.hpp"
#include "rt/rand.hpp"
#include "io/slots.hpp"
#include "rules/mrs_test_writer.hpp"
#include "rules/rule_set.hpp"
#include "statistic/tracker.hpp"
#include "support/http_test_server.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"
#include "support/test_inbound.hpp"
#include "support/test_runtime.hpp"
#include "tunnel/engine.hpp"

namespace vexa::hub {
namespace {

using namespace std::chrono_literals;
using rules::testing::Bytes;
using testing::HttpTestServer;
using testing::ScriptedReply;

std::string mrs_list(const char* pattern) {
  routing::DomainTrie<bool> trie;
  trie.insert(pattern, true);
  const auto raw = rules::testing::compress(rules::testing::domain_body(*routing::DomainSet::from_trie(trie), 1));
  return std::string(raw.begin(), raw.end());
}

// Whether the installed provider p lists the name (the names it no longer
// lists do not resolve here, so curl cannot show them going direct).
bool listed(const char* host) {
  const auto p = std::dynamic_pointer_cast<rules::RuleProvider>(io::rule_provider_by_name("p"));
  constant::Metadata md;
  md.host = host;
  return p && p->match(md);
}

// Applies a document with one http domain provider `p` (MRS, the given url,
// interval and cache path): RULE-SET,p,REJECT then MATCH,DIRECT.
class Demo {
 public:
  Demo(testing::TestRuntime& t, const std::string& url, const std::string& cache, int interval) : t_(t) {
    auto raw = config::unmarshal_raw_config(
        "rule-providers:\n"
        "  p: {type: http, behavior: domain, format: mrs, url: '" +
        url + "', path: " + cache + ", interval: " + std::to_string(interval) +
        ", size-limit: 2048}\n"
        "rules:\n"
        "  - RULE-SET,p,REJECT\n"
        "  - MATCH,DIRECT\n");
    EXPECT_TRUE(raw.has_value()) << raw.error().message();
    const rt::RuntimeServices services{t.runtime_ptr(), std::make_shared<rt::SystemRand>(),
                                       std::make_shared<base::SystemWallClock>(), t.strand()};
    const auto applied =
        t.run([&]() -> io::Task<base::Result<>> { co_return co_await apply_config(*raw, services); }());
    EXPECT_TRUE(applied.has_value()) << applied.error().message();
  }
  ~Demo() {
    // Replacing the providers ends the old one's pulls.
    auto raw = config::unmarshal_raw_config("rules:\n  - MATCH,DIRECT\n");
    const rt::RuntimeServices services{t_.runtime_ptr(), std::make_shared<rt::SystemRand>(),
                                       std::make_shared<base::SystemWallClock>(), t_.strand()};
    (void)t_.run([&]() -> io::Task<base::Result<>> { co_return co_await apply_config(*raw, services); }());
    statistic::TrackerManager::global()->close_all();
  }

  // curl's exit status through the engine for a connection to `host`
  // (52: refused by REJECT, 0: nginx answered).
  int curl_status(const std::string& curl, const char* host, std::uint16_t nginx_port) {
    testing::TestInbound in(t_.runtime(), t_.strand(), tunnel::current_engine(),
                            {host, base::IpAddr::v4(127, 0, 0, 1), nginx_port});
    const auto r =
        testing::run_command({curl, "-s", "-m", "15", "http://127.0.0.1:" + std::to_string(in.tcp_port()) + "/"}, 30s);
    in.close();
    return r.status;
  }

 private:
  testing::TestRuntime& t_;
};

TEST(HttpProviderDemo, BadDownloadsKeepRoutingAndCacheUntilTheNextGoodList) {
  // Inside the home: the safe-path roots are read once per process.
  testing::TempDir dir(constant::Path::global().home_dir());
  const auto curl = testing::find_program("curl");
  if (!curl) GTEST_SKIP() << "curl is not installed";
  auto nginx = testing::NginxPeer::start();
  if (!nginx) GTEST_SKIP() << "nginx is not installed or did not start";
  const std::string cache = dir.file("cache/p.mrs");
  const std::string first = mrs_list("+.blocked.test"), second = mrs_list("+.other.test");
  std::mutex mutex;
  std::vector<std::string> cache_when_asked;
  const std::vector<ScriptedReply> script = {
      {HttpTestServer::reply(200, first)},
      {HttpTestServer::reply(500, "server error")},
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(first.size() + 50) + "\r\n\r\n" + first},
      {HttpTestServer::reply(200, std::string(3000, 'x'))},
      {HttpTestServer::reply(200, mrs_list("+.bad.test").substr(0, 9) + "garbage")},
      {HttpTestServer::reply(200, second)},
  };
  std::atomic<std::size_t> served{0};
  HttpTestServer server([&](const std::string&) {
    const std::size_t i = served++;
    std::lock_guard lock(mutex);
    cache_when_asked.push_back(testing::read_file(cache));
    return i < script.size() ? script[i] : script.back();
  });

  testing::TestRuntime t{2};
  Demo demo(t, server.url("/list.mrs"), cache, 2);
  ASSERT_TRUE(testing::eventually([&] { return testing::read_file(cache) == first; }));
  EXPECT_EQ(demo.curl_status(*curl, "www.blocked.test", nginx->http_port()), 52);
  EXPECT_EQ(demo.curl_status(*curl, "localhost", nginx->http_port()), 0);

  // The four bad answers have been given; the good one is a pull away.
  ASSERT_TRUE(testing::eventually([&] { return served.load() >= 5; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(testing::read_file(cache), first);
  EXPECT_EQ(demo.curl_status(*curl, "blocked.test", nginx->http_port()), 52);
  EXPECT_FALSE(listed("www.other.test"));

  ASSERT_TRUE(testing::eventually([&] { return testing::read_file(cache) == second; }));
  EXPECT_EQ(demo.curl_status(*curl, "www.other.test", nginx->http_port()), 52);
  EXPECT_EQ(demo.curl_status(*curl, "localhost", nginx->http_port()), 0);
  EXPECT_FALSE(listed("www.blocked.test"));
  std::lock_guard lock(mutex);
  for (std::size_t i = 2; i < 6 && i < cache_when_asked.size(); ++i) EXPECT_EQ(cache_when_asked[i], first) << i;
}

TEST(HttpProviderDemo, ListsServedByNginx) {
  const auto curl = testing::find_program("curl");
  if (!curl) GTEST_SKIP() << "curl is not installed";
  // nginx serves `dir`; the provider's copy lives inside the home, as the
  // safe-path roots are read once per process.
  testing::TempDir dir, home_dir(constant::Path::global().home_dir());
  const std::uint16_t files_port = testing::free_tcp_port();
  std::filesystem::create_directories(dir.file("www"));
  // nginx's workers may run as another user: they must reach the files.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const auto publish = [&](const std::string& content) {
    std::ofstream(dir.file("www/list.tmp"), std::ios::binary) << content;
    std::filesystem::rename(dir.file("www/list.tmp"), dir.file("www/list.mrs"));
  };
  const std::string first = mrs_list("+.blocked.test"), second = mrs_list("+.other.test");
  publish(first);
  testing::NginxOptions options;
  options.http_servers =
      "server { listen 127.0.0.1:" + std::to_string(files_port) + "; root " + dir.file("www") + "; }";
  auto nginx = testing::NginxPeer::start(options);
  if (!nginx) GTEST_SKIP() << "nginx is not installed or did not start";
  ASSERT_TRUE(testing::wait_for_tcp_port(files_port, 10s));

  testing::TestRuntime t{2};
  const std::string cache = home_dir.file("p.mrs");
  Demo demo(t, "http://127.0.0.1:" + std::to_string(files_port) + "/list.mrs", cache, 1);
  ASSERT_TRUE(testing::eventually([&] { return testing::read_file(cache) == first; })) << nginx->error_log();
  EXPECT_EQ(demo.curl_status(*curl, "a.blocked.test", nginx->http_port()), 52);

  publish("not an mrs file");
  std::this_thread::sleep_for(2500ms);  // at least two pulls
  EXPECT_EQ(testing::read_file(cache), first);
  EXPECT_EQ(demo.curl_status(*curl, "a.blocked.test", nginx->http_port()), 52);
  ::unlink(dir.file("www/list.mrs").c_str());  // 404 now
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(testing::read_file(cache), first);

  publish(second);
  ASSERT_TRUE(testing::eventually([&] { return testing::read_file(cache) == second; }));
  EXPECT_EQ(demo.curl_status(*curl, "a.other.test", nginx->http_port()), 52);
  EXPECT_EQ(demo.curl_status(*curl, "localhost", nginx->http_port()), 0);
  EXPECT_FALSE(listed("a.blocked.test"));
}

}  // namespace
}  // namespace vexa::hub
