// The geodata updater: per-file steps against an in-test HTTP server, the
// download client's proxy setting (with tinyproxy as a real proxy), one run
// at a time, and the start-up fetch of a missing file.
//
// The process-wide home is fixed on first use, so this binary points HOME at
// a directory of its own before anything reads it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "constant/path.hpp"
#include "geodata/mmdb_writer.hpp"
#include "geodata/settings.hpp"
#include "hub/geo_updater.hpp"
#include "log/log.hpp"
#include "rules/geo.hpp"
#include "rules/parse.hpp"
#include "support/blocking_pool.hpp"
#include "support/download_origins.hpp"
#include "support/emulation.hpp"
#include "support/http_test_server.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"

namespace vexa::hub {
namespace {

using namespace std::chrono_literals;
using geodata::GeodataUrlSlot;
using vexa::testing::HttpTestServer;
using vexa::testing::read_file;
using vexa::testing::ScriptedReply;
using vexa::testing::TempDir;
using vexa::testing::write_file;

// The directory goes when the process ends.
struct TestHome {
  std::string path;
  bool made = false;
  TestHome() {
    char tmpl[] = "/tmp/vexa-geo-home-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    made = dir != nullptr;
    path = made ? dir : "/tmp";
    ::setenv("HOME", path.c_str(), 1);
    std::filesystem::create_directories(path + "/.config/pelzan");
  }
  ~TestHome() {
    std::error_code ec;
    if (made) std::filesystem::remove_all(path, ec);
  }
};
const std::string& test_home_root() {
  static const TestHome home;
  return home.path;
}
// Before main: nothing has asked for the home directory yet.
[[maybe_unused]] const bool kHomeSet = !test_home_root().empty();

std::string home_file(const std::string& name) { return constant::Path::global().home_dir() + "/" + name; }

std::string sound_mmdb(std::string_view type = "GeoLite2-ASN") {
  const auto img = geodata::test::one_record(geodata::test::country("DE"), std::string(type)).bytes();
  return std::string(img.begin(), img.end());
}

// Serves `bodies` by path; anything else is a 404.
struct Files {
  std::mutex mutex;
  std::map<std::string, std::pair<int, std::string>> bodies;
  std::chrono::milliseconds delay{0};
  void set(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex);
    bodies[path] = {status, std::move(body)};
  }
  ScriptedReply answer(const std::string& head) {
    const auto sp = head.find(' ');
    std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    if (const auto scheme = target.find("://"); scheme != std::string::npos)
      target = target.substr(target.find('/', scheme + 3));
    std::lock_guard lock(mutex);
    const auto it = bodies.find(target);
    if (it == bodies.end()) return {HttpTestServer::reply(404, ""), delay};
    return {HttpTestServer::reply(it->second.first, it->second.second), delay};
  }
};

// The origins here speak plain http: the clients get no TLS connector.
struct GeoUpdater : ::testing::Test {
  Files files;
  HttpTestServer server{[this](const std::string& head) { return files.answer(head); }};
  TempDir dir;
  fetch::HttpGetClientPtr client = *build_geo_download_client(std::nullopt, nullptr);
};

std::int64_t mtime_ns(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

// A geodata file has no size limit of its own: the download cap holds it,
// and the body past it never comes into memory.
TEST_F(GeoUpdater, AHugeDownloadStopsAtTheCapAndTheOldFileStays) {
  if (auto why = vexa::testing::cpu_emulated()) GTEST_SKIP() << *why;
  vexa::testing::GeneratedBodyOrigin origin(std::uint64_t{600} << 20, false);
  const std::string path = dir.file("ASN.mmdb");
  write_file(path, sound_mmdb());
  geodata::set_geodata_url(GeodataUrlSlot::AsnMmdb, origin.url());
  const auto before = vexa::testing::resident_bytes();
  ASSERT_GT(before, 0);
  const auto r = update_asn_mmdb(path, client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "http body read: body exceeds size-limit of 67108864 bytes");
  EXPECT_LT(vexa::testing::resident_bytes() - before, std::int64_t{16} << 20);
  EXPECT_EQ(read_file(path), sound_mmdb());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"ASN.mmdb"}) << "nothing is left beside it";
}

TEST_F(GeoUpdater, PerFileStepsReplaceOnlyWithSoundChangedContent) {
  const std::string path = dir.file("sub/ASN.mmdb");  // the directory does not exist yet
  geodata::set_geodata_url(GeodataUrlSlot::AsnMmdb, server.url("/asn.mmdb"));

  files.set("/asn.mmdb", 200, sound_mmdb());
  auto r = update_asn_mmdb(path, client);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, GeoOutcome::Replaced);
  EXPECT_EQ(read_file(path), sound_mmdb());
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  const auto before = mtime_ns(path);
  std::this_thread::sleep_for(20ms);
  r = update_asn_mmdb(path, client);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, GeoOutcome::Unchanged);
  EXPECT_EQ(mtime_ns(path), before) << "the same digest writes nothing";

  const struct {
    const char* what;
    int status;
    std::string body;
    std::string error_part;
  } refused[] = {
      {"empty body", 200, "", "geo update: download returned empty data"},
      {"random bytes", 200, std::string(300, '\x5a'), "MaxMind DB"},
      {"server error", 500, "oops", "500"},
  };
  for (const auto& c : refused) {
    files.set("/asn.mmdb", c.status, c.body);
    r = update_asn_mmdb(path, client);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.what << ": " << r.error();
    EXPECT_EQ(read_file(path), sound_mmdb()) << c.what << ": the old file stays";
  }

  // GeoIP.dat and GeoSite.dat are checked by their own readers.
  geodata::set_geodata_url(GeodataUrlSlot::GeoIpDat, server.url("/geoip.dat"));
  geodata::set_geodata_url(GeodataUrlSlot::GeoSiteDat, server.url("/geosite.dat"));
  files.set("/geoip.dat", 200,
            std::string("\x0a\x04\x0a\x02"
                        "de",
                        6));  // one entry "de", no "cn"
  auto g = update_geoip_dat(dir.file("GeoIP.dat"), client);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "country cn not found");
  EXPECT_FALSE(std::filesystem::exists(dir.file("GeoIP.dat")));
  files.set("/geosite.dat", 200, "\xff\xff\xff");
  EXPECT_FALSE(update_geosite(dir.file("GeoSite.dat"), client));
  EXPECT_FALSE(std::filesystem::exists(dir.file("GeoSite.dat")));
}

TEST(GeoDownloadClient, ProxySettingIsCheckedWhole) {
  const char* bad = "invalid VEXA_GEO_DOWNLOAD_PROXY: expected an HTTP proxy URL";
  const struct {
    const char* value;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:3128", true},
      {"HTTPS://127.0.0.1:3128/", true},
      {"  http://127.0.0.1:3128  ", true},
      {"http://user:pass@127.0.0.1:3128", true},
      {"http://@127.0.0.1:3128", true},
      {"socks5://127.0.0.1:1080", false},
      {"127.0.0.1:3128", false},
      {"http://127.0.0.1:3128/x", false},
      {"http://127.0.0.1:3128?a=1", false},
      {"http://127.0.0.1:3128/?", false},
      {"http://127.0.0.1:3128#", false},
      {"", false},
      {"   ", false},
      {"http://", false},
  };
  for (const auto& c : cases) {
    auto client = build_geo_download_client(std::string(c.value), nullptr);
    EXPECT_EQ(client.has_value(), c.ok) << c.value;
    if (!client) {
      EXPECT_EQ(client.error(), bad) << c.value;
    }
  }
  EXPECT_EQ(build_geo_download_client(std::string("http://\xff"), nullptr).error(),
            "invalid VEXA_GEO_DOWNLOAD_PROXY: non-Unicode value");
}

TEST_F(GeoUpdater, DownloadsGoThroughTheConfiguredProxy) {
  // The test server as the proxy: it sees the absolute target and the
  // proxy credentials, including the empty ones of "http://@host".
  files.set("/asn.mmdb", 200, sound_mmdb());
  geodata::set_geodata_url(GeodataUrlSlot::AsnMmdb, "http://198.51.100.7:81/asn.mmdb");
  const struct {
    std::string proxy;
    const char* auth;  // null: no header
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(server.port()), nullptr},
      {"http://@127.0.0.1:" + std::to_string(server.port()), "Proxy-Authorization: Basic Og=="},
      {"http://u:p@127.0.0.1:" + std::to_string(server.port()) + "/", "Proxy-Authorization: Basic dTpw"},
  };
  for (const auto& c : cases) {
    auto proxied = build_geo_download_client(c.proxy, nullptr);
    ASSERT_TRUE(proxied) << c.proxy;
    const std::string path = dir.file("p/ASN.mmdb");
    std::filesystem::remove(path);
    auto r = update_asn_mmdb(path, *proxied);
    ASSERT_TRUE(r) << r.error();
    const std::string head = server.requests().back();
    EXPECT_EQ(head.rfind("GET http://198.51.100.7:81/asn.mmdb HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_EQ(head.find("Proxy-Authorization") != std::string::npos, c.auth != nullptr) << head;
    if (c.auth) {
      EXPECT_NE(head.find(c.auth), std::string::npos) << head;
    }
  }
}

TEST_F(GeoUpdater, DownloadsReachTheServerThroughTinyproxy) {
  const auto tinyproxy = vexa::testing::find_program("tinyproxy");
  if (!tinyproxy) GTEST_SKIP() << "tinyproxy is not installed";
  const std::uint16_t port = vexa::testing::free_tcp_port();
  write_file(dir.file("tinyproxy.conf"), "Port " + std::to_string(port) +
                                             "\nListen 127.0.0.1\nTimeout 30\nMaxClients 4\nAllow 127.0.0.1\n"
                                             "LogLevel Info\nLogFile \"" +
                                             dir.file("tinyproxy.log") + "\"\n");
  vexa::testing::ChildProcess proxy({*tinyproxy, "-d", "-c", dir.file("tinyproxy.conf")});
  ASSERT_TRUE(vexa::testing::wait_for_tcp_port(port, 10s));
  files.set("/asn.mmdb", 200, sound_mmdb());
  geodata::set_geodata_url(GeodataUrlSlot::AsnMmdb, server.url("/asn.mmdb"));
  auto proxied = build_geo_download_client("http://127.0.0.1:" + std::to_string(port), nullptr);
  ASSERT_TRUE(proxied);
  auto r = update_asn_mmdb(dir.file("ASN.mmdb"), *proxied);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(dir.file("ASN.mmdb")), sound_mmdb());
  // tinyproxy says where the request came through.
  const std::string head = server.requests().back();
  EXPECT_NE(head.find("tinyproxy"), std::string::npos) << head;
}

std::vector<std::string> geo_lines(log::BroadcastReceiver<log::LogRecord>& rx) {
  std::vector<std::string> out;
  while (auto d = rx.try_recv())
    if (d->value.message.starts_with("[GEO]")) out.push_back(d->value.message);
  return out;
}

TEST_F(GeoUpdater, StartupFetchesOnlyWhatIsMissing) {
  rules::geodata_in_use().asn.store(true);
  geodata::set_geo_auto_update(false);
  geodata::set_geodata_url(GeodataUrlSlot::AsnMmdb, server.url("/asn.mmdb"));
  files.set("/asn.mmdb", 200, sound_mmdb());
  vexa::testing::TestRuntime rt;
  auto rx = log::log_channel().subscribe();
  auto updater = rt.run(geodata_startup(rt.runtime_ptr(), nullptr));
  EXPECT_FALSE(updater);
  EXPECT_EQ(geo_lines(rx), std::vector<std::string>{"[GEO] ASN downloaded at startup"});
  EXPECT_EQ(read_file(home_file("ASN.mmdb")), sound_mmdb());

  // A sound file stays and no line is written.
  const std::size_t requests = server.request_count();
  (void)rt.run(geodata_startup(rt.runtime_ptr(), nullptr));
  EXPECT_TRUE(geo_lines(rx).empty());
  EXPECT_EQ(server.request_count(), requests);

  // A broken one is fetched again; a failed fetch is a warning and no more.
  write_file(home_file("ASN.mmdb"), "truncated");
  files.set("/asn.mmdb", 500, "");
  (void)rt.run(geodata_startup(rt.runtime_ptr(), nullptr));
  EXPECT_EQ(geo_lines(rx), std::vector<std::string>{"[GEO] startup download ASN failed (runtime-degrade): 500"});
  files.set("/asn.mmdb", 200, sound_mmdb());
  (void)rt.run(geodata_startup(rt.runtime_ptr(), nullptr));
  EXPECT_EQ(read_file(home_file("ASN.mmdb")), sound_mmdb());
}

io::Task<std::expected<void, std::string>> one_run(io::Runtime& rt, fetch::HttpGetClientPtr client) {
  co_return co_await run_geodata_update(rt, std::move(client));
}

TEST_F(GeoUpdater, OneRunAtATimeAndAnAbandonedRunHoldsItsFlagUntilItsJobEnds) {
  rules::geodata_in_use().asn.store(true);
  geodata::set_geodata_url(GeodataUrlSlot::AsnMmdb, server.url("/asn.mmdb"));
  files.set("/asn.mmdb", 200, sound_mmdb("Other-ASN"));
  files.delay = 1500ms;
  vexa::testing::TestRuntime rt;

  // Two at once: the second is turned away while the first downloads.
  auto first = boost::asio::co_spawn(rt.strand(), one_run(rt.runtime(), client), boost::asio::use_future);
  ASSERT_TRUE(vexa::testing::eventually([&] { return server.request_count() > 0; }));
  auto second = rt.run(one_run(rt.runtime(), client));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kGeoUpdating);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(first.get());

  // Abandoned while its download runs: the next run is refused until that
  // job has ended, then admitted.
  files.set("/asn.mmdb", 200, sound_mmdb("Third-ASN"));
  const std::size_t before = server.request_count();
  auto handle = rt.runtime().spawn([](io::Runtime& r, fetch::HttpGetClientPtr c) -> io::Task<void> {
    (void)co_await run_geodata_update(r, std::move(c));
  }(rt.runtime(), client));
  ASSERT_TRUE(vexa::testing::eventually([&] { return server.request_count() > before; }));
  handle.abort();
  ASSERT_TRUE(vexa::testing::eventually([&] { return handle.finished(); }));
  auto during = rt.run(one_run(rt.runtime(), client));
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error(), kGeoUpdating);
  ASSERT_TRUE(vexa::testing::eventually([&] { return read_file(home_file("ASN.mmdb")) == sound_mmdb("Third-ASN"); }));
  files.delay = 0ms;
  ASSERT_TRUE(vexa::testing::eventually([&] { return rt.run(one_run(rt.runtime(), client)).has_value(); }));
}

// Two files from a server that stalls: their transfers hold no thread of
// the blocking pool (two threads here), which still takes work at once.
TEST_F(GeoUpdater, ARunAtAStallingServerLeavesTheBlockingPoolFree) {
  rules::geodata_in_use().asn.store(true);
  rules::geodata_in_use().geoip.store(true);
  rules::set_geodata_mode(false);
  geodata::set_geodata_url(GeodataUrlSlot::AsnMmdb, server.url("/asn.mmdb"));
  geodata::set_geodata_url(GeodataUrlSlot::CountryMmdb, server.url("/country.mmdb"));
  files.set("/asn.mmdb", 200, sound_mmdb("Stalled-ASN"));
  files.set("/country.mmdb", 200, sound_mmdb("GeoLite2-Country"));
  files.delay = 12s;
  vexa::testing::TestRuntime rt;
  auto run = boost::asio::co_spawn(rt.strand(), one_run(rt.runtime(), client), boost::asio::use_future);
  ASSERT_TRUE(vexa::testing::eventually([&] { return server.request_count() >= 2; }));
  const auto start = std::chrono::steady_clock::now();
  rt.run([](io::Runtime& r) -> io::Task<void> {
    std::move_only_function<void()> job = [] {};
    co_await r.spawn_blocking(std::move(job));
  }(rt.runtime()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s) << "the pool waited for the transfers";
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  const auto outcome = run.get();
  EXPECT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(read_file(home_file("ASN.mmdb")), sound_mmdb("Stalled-ASN"));
  rules::geodata_in_use().geoip.store(false);
}

// The start-up check of a missing file at a server that never answers: the
// transfer holds no thread of the blocking pool (two threads here), it ends
// at its time limit with the usual warning, and the next file is checked
// after it.
TEST_F(GeoUpdater, AStartupCheckAtASilentServerHoldsNoThreadAndEndsAtItsLimit) {
  vexa::testing::SilentOrigin silent;
  rules::geodata_in_use().geoip.store(true);
  rules::geodata_in_use().asn.store(true);
  rules::set_geodata_mode(false);
  geodata::set_geo_auto_update(false);
  geodata::set_geodata_url(GeodataUrlSlot::CountryMmdb, silent.url("/country.mmdb"));
  geodata::set_geodata_url(GeodataUrlSlot::AsnMmdb, server.url("/asn.mmdb"));
  files.set("/asn.mmdb", 200, sound_mmdb("Startup-ASN"));
  std::filesystem::remove(constant::Path::global().mmdb());
  std::filesystem::remove(home_file("ASN.mmdb"));
  vexa::testing::TestRuntime rt;
  auto rx = log::log_channel().subscribe();
  const auto start = std::chrono::steady_clock::now();
  auto check =
      boost::asio::co_spawn(rt.strand(), geodata_startup(rt.runtime_ptr(), nullptr, 4s), boost::asio::use_future);
  ASSERT_TRUE(vexa::testing::eventually([&] { return silent.waiting() == 1; }));
  // Well inside the 4 s: a thread held by the transfer would be back only
  // after them.
  EXPECT_TRUE(vexa::testing::blocking_pool_free(rt, 2, 1s)) << "the transfer holds a thread of the pool";
  ASSERT_EQ(check.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(check.get());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3500ms);
  EXPECT_EQ(geo_lines(rx),
            (std::vector<std::string>{
                "[GEO] startup download GeoIP/MMDB failed (runtime-degrade): http get: operation timed out",
                "[GEO] ASN downloaded at startup"}));
  ASSERT_TRUE(vexa::testing::eventually([&] { return silent.closed() == 1; }));
  EXPECT_LT(silent.held().at(0), 10s);
  EXPECT_EQ(read_file(home_file("ASN.mmdb")), sound_mmdb("Startup-ASN"));
  rules::geodata_in_use().geoip.store(false);
}

TEST(GeoUpdaterInterval, NonPositiveIntervalsStartNothing) {
  vexa::testing::TestRuntime rt;
  auto rx = log::log_channel().subscribe();
  for (std::int64_t hours : {0, -5}) {
    geodata::set_geo_update_interval(hours);
    EXPECT_FALSE(start_geo_updater(rt.runtime_ptr(), *build_geo_download_client(std::nullopt, nullptr)));
  }
  EXPECT_EQ(geo_lines(rx),
            (std::vector<std::string>{"[GEO] Invalid update interval: 0", "[GEO] Invalid update interval: -5"}));
  geodata::set_geo_update_interval(24);
}

}  // namespace
}  // namespace vexa::hub
