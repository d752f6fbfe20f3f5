// The controller of a running daemon, driven as a dashboard would: with
// curl, Debian's python3-websockets and python3-msgpack beside nginx.
// Selection reaches the mixed port, a reload changes the rules, reloads at
// any moment of a health-check pass leave the daemon serving, the live
// streams watch a pull that a DELETE cuts, a geodata update fetches from
// nginx while its log lines stream, and cache.db outlives a kill -9, is
// set aside when it does not decode, and is made in a home not there yet.
// A reload never waits for the downloads of rule providers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon.hpp"
#include "geodata/dat.hpp"
#include "geodata/mmdb_writer.hpp"
#include "support/download_origins.hpp"
#include "support/http_exchange.hpp"
#include "support/http_test_server.hpp"
#include "support/json_scan.hpp"
#include "support/loopback_server.hpp"
#include "support/nginx_peer.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace vexa::cli::testing {
namespace {

using namespace std::chrono_literals;
using vexa::testing::find_program;
using vexa::testing::free_tcp_port;
using vexa::testing::number_after;
using vexa::testing::read_file;
using vexa::testing::Reply;
using vexa::testing::run_command;

const std::string kAuth = "Authorization: Bearer s3cr3t";
constexpr const char* kPython = "/usr/bin/python3";

// Config K: the mixed port, the controller on an ephemeral port with a
// secret, G selecting between DIRECT and REJECT.
std::string config_k(std::uint16_t mixed, const std::string& before_rules = {}, const std::string& extra_rules = {}) {
  return "mixed-port: " + std::to_string(mixed) + "\nexternal-controller: 127.0.0.1:0\nsecret: s3cr3t\n" +
         before_rules +
         "proxy-groups:\n  - {name: G, type: select, proxies: [DIRECT, REJECT]}\n"
         "rules:\n" +
         extra_rules + "  - DOMAIN-SUFFIX,example.com,DIRECT\n  - MATCH,G\n";
}

// Whether Debian's python3 has the module (under /usr/bin, not a shim).
bool python_has(const std::string& module) {
  return std::filesystem::exists(kPython) && run_command({kPython, "-c", "import " + module}).status == 0;
}

// The daemon of one test, in a home of its own (its cache file and
// geodata live there), restartable on the same document. With `fresh_home`
// HOME is an empty folder of its own, as on a router never run before.
class KDaemon {
 public:
  explicit KDaemon(std::string doc, bool fresh_home = false)
      : doc_(std::move(doc)), base_(fresh_home ? dir_.path() + "/home" : dir_.path()) {
    std::filesystem::create_directories(fresh_home ? base_ : home());
    dir_.write("k.yaml", doc_);
  }
  std::string home() const { return base_ + "/.config/pelzan"; }
  const TempDir& dir() const { return dir_; }

  // Starts it and waits for the controller; false (with the log in `why`)
  // when it does not come up.
  bool start(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("HOME", base_);
    // The home's fallback names the same place, whatever the test inherited.
    env.emplace_back("XDG_CONFIG_HOME", base_ + "/.config");
    d_ = std::make_unique<Daemon>(
        SpawnOptions{.args = {"-f", dir_.path() + "/k.yaml"}, .cwd = dir_.path(), .env = std::move(env)});
    const std::string prefix = "RESTful API listening at: 127.0.0.1:";
    if (!d_->wait_for(prefix)) return false;
    // The line is whole once a line feed follows the prefix.
    const std::string& err = d_->err();
    const auto at = err.find(prefix);
    const int before = static_cast<int>(std::count(err.begin(), err.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    if (!d_->wait_for("\n", before + 1)) return false;
    api_ = static_cast<std::uint16_t>(std::stoi(err.substr(at + prefix.size())));
    return true;
  }
  Daemon& daemon() { return *d_; }
  std::uint16_t api() const { return api_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(api_); }

  Reply call(const std::string& method, const std::string& target, const std::string& body = {}) const {
    return vexa::testing::request(api_, method, target, {kAuth}, body);
  }

 private:
  TempDir dir_;
  std::string doc_;
  std::string base_;  // HOME
  std::unique_ptr<Daemon> d_;
  std::uint16_t api_ = 0;
};

TEST(ControllerDaemon, SelectionAndReloadWithCurl) {
  const auto curl = find_program("curl");
  if (!curl) GTEST_SKIP() << "curl is not installed";
  auto nginx = vexa::testing::NginxPeer::start();
  if (!nginx) GTEST_SKIP() << "nginx is not installed or did not start";
  const auto mixed = free_tcp_port();
  KDaemon k(config_k(mixed));
  ASSERT_TRUE(k.start()) << k.daemon().err();
  const std::string auth = kAuth;
  const std::string base = k.base();
  const std::string origin = "http://127.0.0.1:" + std::to_string(nginx->http_port()) + "/";
  auto via_mixed = [&] {
    return run_command({*curl, "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "15", "--noproxy", "", "-x",
                        "http://127.0.0.1:" + std::to_string(mixed), origin});
  };
  EXPECT_EQ(via_mixed().out, "200");
  const auto put = run_command(
      {*curl, "-s", "-w", "%{http_code}", "-X", "PUT", "-H", auth, "-d", R"({"name":"REJECT"})", base + "/proxies/G"});
  EXPECT_EQ(put.out, "204");
  EXPECT_NE(via_mixed().out, "200") << "G now rejects";
  const auto version = run_command({*curl, "-s", "-H", auth, base + "/version"});
  EXPECT_EQ(version.out, "{\"nuvo\":true,\"version\":\"1.10.0\"}\n");
  // {} reads config.yaml in the working directory.
  k.dir().write("config.yaml", "mixed-port: " + std::to_string(mixed) +
                                   "\nproxy-groups:\n  - {name: G, type: select, proxies: [DIRECT, REJECT]}\n"
                                   "rules:\n  - DOMAIN,x.test,DIRECT\n  - MATCH,G\n");
  const auto reload =
      run_command({*curl, "-s", "-w", "%{http_code}", "-X", "PUT", "-H", auth, "-d", "{}", base + "/configs"});
  EXPECT_EQ(reload.out, "204");
  const auto rules = run_command({*curl, "-s", "-H", auth, base + "/rules"});
  EXPECT_NE(rules.out.find("\"payload\":\"x.test\""), std::string::npos) << rules.out;
  // The stored selection is restored by the reload: G still rejects.
  EXPECT_NE(via_mixed().out, "200");
  // The unchanged mixed listener serves again once G selects DIRECT.
  EXPECT_EQ(run_command({*curl, "-s", "-w", "%{http_code}", "-X", "PUT", "-H", auth, "-d", R"({"name":"DIRECT"})",
                         base + "/proxies/G"})
                .out,
            "204");
  EXPECT_EQ(via_mixed().out, "200");
  k.daemon().signal(SIGTERM);
  EXPECT_EQ(k.daemon().wait_exit(), 0);
}

// A url-test group over members that never answer, checked every second
// with a short limit, takes reloads one after another at random moments of
// its passes: each apply starts a pass, and the next reload cuts it while
// its probes wait or comes after they have timed out. The mixed port
// serves a request after each.
TEST(ControllerDaemon, ReloadsAtAnyMomentOfHealthCheckPassesLeaveItServing) {
  vexa::testing::Server silent([](int fd) { (void)vexa::testing::read_n(fd, 1 << 20); });
  vexa::testing::HttpTestServer origin(
      [](const std::string&) { return vexa::testing::ScriptedReply{vexa::testing::HttpTestServer::reply(200, "ok")}; });
  const auto mixed = free_tcp_port();
  std::string members = "proxies:\n";
  for (int i = 0; i < 4; ++i)
    members += "  - {name: h" + std::to_string(i) +
               ", type: socks5, server: 127.0.0.1, port: " + std::to_string(silent.port()) + "}\n";
  const std::string doc = "mixed-port: " + std::to_string(mixed) + "\n" + members +
                          "proxy-groups:\n  - {name: U, type: url-test, proxies: [h0, h1, h2, h3], interval: 1, "
                          "timeout: 50, lazy: false, url: 'http://127.0.0.1:9/gen204'}\n"
                          "rules:\n  - DST-PORT," +
                          std::to_string(origin.port()) + ",DIRECT\n  - MATCH,U\n";
  KDaemon k("external-controller: 127.0.0.1:0\nsecret: s3cr3t\n" + doc);
  ASSERT_TRUE(k.start()) << k.daemon().err();
  // {} reads config.yaml in the working directory.
  k.dir().write("config.yaml", doc);
  const std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause_ms(0, 80);
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    const Reply reload = k.call("PUT", "/configs", "{}");
    ASSERT_EQ(reload.status, 204) << "reload " << i << ": " << reload.raw << "\n" << k.daemon().err();
    const Reply served = vexa::testing::request(mixed, "GET", target);
    ASSERT_EQ(served.status, 200) << "after reload " << i << ": " << served.raw;
  }
  ASSERT_TRUE(k.daemon().running());
  k.daemon().signal(SIGTERM);
  EXPECT_EQ(k.daemon().wait_exit(), 0);
}

// Requests through the mixed port race reloads one after another: a
// connection that arrives while a reload publishes its configuration waits
// for it instead of being refused, so every request gets the origin's answer.
TEST(ControllerDaemon, RequestsDuringReloadsAreServedNotRefused) {
  vexa::testing::HttpTestServer origin(
      [](const std::string&) { return vexa::testing::ScriptedReply{vexa::testing::HttpTestServer::reply(200, "ok")}; });
  const auto mixed = free_tcp_port();
  const std::string doc = "mixed-port: " + std::to_string(mixed) + "\nrules:\n  - MATCH,DIRECT\n";
  KDaemon k("external-controller: 127.0.0.1:0\nsecret: s3cr3t\n" + doc);
  ASSERT_TRUE(k.start()) << k.daemon().err();
  k.dir().write("config.yaml", doc);
  const std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
  ASSERT_EQ(vexa::testing::request(mixed, "GET", target).status, 200);
  std::atomic<bool> reloading{true};
  std::mutex mutex;
  std::vector<std::string> refused;
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&] {
      while (reloading.load()) {
        const Reply served = vexa::testing::request(mixed, "GET", target);
        if (served.status == 200) continue;
        std::lock_guard lock(mutex);
        refused.push_back(served.raw);
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    const Reply reload = k.call("PUT", "/configs", "{}");
    // No ASSERT here: the clients must be joined first.
    if (reload.status != 204) {
      ADD_FAILURE() << "reload " << i << ": " << reload.raw;
      break;
    }
  }
  reloading = false;
  for (auto& client : clients) client.join();
  EXPECT_TRUE(refused.empty()) << refused.size() << " requests not served, the first:\n" << refused.front();
  ASSERT_TRUE(k.daemon().running());
  k.daemon().signal(SIGTERM);
  EXPECT_EQ(k.daemon().wait_exit(), 0);
}

TEST(ControllerDaemon, AnAddressWithoutAHostIsRefusedAndTheDaemonRunsOn) {
  const auto mixed = free_tcp_port();
  TempDir dir;
  Daemon d({.args = {"-f", dir.write("c.yaml",
                                     "mixed-port: " + std::to_string(mixed) +
                                         "\nexternal-controller: ':9090'\nsecret: s\nrules:\n  - MATCH,DIRECT\n")}});
  ASSERT_TRUE(d.wait_for("External controller listen error: ")) << d.err();
  EXPECT_TRUE(d.running());
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
}

// ---- Live streams during a pull ----

// Watches /traffic and /connections?interval=250 for `seconds`, one line
// per message as it comes: "<route> <monotonic seconds> <document>".
constexpr const char* kWatchScript = R"PY(
import asyncio, sys, time, websockets
base, seconds = sys.argv[1], float(sys.argv[2])
async def watch(name, path):
    end = time.monotonic() + seconds
    # The server never reads, so a closing handshake would only time out.
    async with websockets.connect(base + path, ping_interval=None, max_size=None, close_timeout=0.5) as ws:
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            try:
                msg = await asyncio.wait_for(ws.recv(), left)
            except asyncio.TimeoutError:
                return
            print(name, "%.3f" % time.monotonic(), msg.strip(), flush=True)
async def main():
    await asyncio.gather(watch("traffic", "/traffic?token=s3cr3t"),
                         watch("connections", "/connections?interval=250&token=s3cr3t"))
asyncio.run(main())
)PY";

struct StreamLine {
  std::string route;
  double at = 0;  // CLOCK_MONOTONIC seconds, as steady_clock counts them
  std::string doc;
};

std::vector<StreamLine> stream_lines(const std::string& text) {
  std::vector<StreamLine> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto a = line.find(' '), b = line.find(' ', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    out.push_back({line.substr(0, a), std::stod(line.substr(a + 1, b - a - 1)), line.substr(b + 1)});
  }
  return out;
}

double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A CONNECT tunnel through the mixed port carrying one GET; the test reads
// the answer at its own pace.
class Pull {
 public:
  Pull(std::uint16_t mixed, std::uint16_t origin, const std::string& path) {
    fd_ = vexa::testing::connect_loopback(mixed, 20);
    if (fd_ < 0) return;
    const std::string target = "127.0.0.1:" + std::to_string(origin);
    send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) head.push_back(c);
    ok_ = head.starts_with("HTTP/1.1 200");
    send("GET " + path + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  }
  ~Pull() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Reads up to `n` bytes; fewer when the stream ends or fails.
  std::size_t read(std::size_t n) {
    std::vector<char> buf(256 * 1024);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, buf.data(), std::min(buf.size(), n - got), 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    total_ += got;
    return got;
  }
  std::size_t total() const { return total_; }

 private:
  void send(const std::string& s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  int fd_ = -1;
  bool ok_ = false;
  std::size_t total_ = 0;
};

TEST(ControllerDaemon, StreamsWatchAPullAndDeleteCutsIt) {
  if (!python_has("websockets")) GTEST_SKIP() << "python3-websockets is not installed";
  auto nginx = vexa::testing::NginxPeer::start();
  if (!nginx) GTEST_SKIP() << "nginx is not installed or did not start";
  constexpr std::size_t kFile = 256u << 20;
  std::filesystem::resize_file(nginx->publish("big", ""), kFile);  // sparse: nginx sends zeros
  const auto mixed = free_tcp_port();
  KDaemon k(config_k(mixed));
  ASSERT_TRUE(k.start()) << k.daemon().err();

  // The dashboard watches from before the pull starts until after the cut.
  vexa::testing::TempDir py;
  vexa::testing::write_file(py.file("watch.py"), kWatchScript);
  vexa::testing::ChildProcess watcher({kPython, py.file("watch.py"), "ws://127.0.0.1:" + std::to_string(k.api()), "9"},
                                      py.file("out"), py.file("err"));
  std::this_thread::sleep_for(1500ms);

  Pull pull(mixed, nginx->http_port(), "/files/big");
  ASSERT_TRUE(pull.ok());
  ASSERT_EQ(pull.read(32u << 20), 32u << 20);
  // The test stops reading: once the buffers on the way are full the
  // counters stand still, and every view must then give the same totals.
  std::string settled;
  ASSERT_TRUE(vexa::testing::eventually(
      [&] {
        const std::string a = k.call("GET", "/connections").body;
        std::this_thread::sleep_for(400ms);
        settled = k.call("GET", "/connections").body;
        return number_after(a, "downloadTotal") == number_after(settled, "downloadTotal");
      },
      10s));
  const double still_since = monotonic_now();
  const std::int64_t down = number_after(settled, "downloadTotal");
  EXPECT_GE(down, static_cast<std::int64_t>(pull.total()));
  EXPECT_LT(down, static_cast<std::int64_t>(kFile));

  std::vector<StreamLine> lines;
  auto seen_after = [&](const std::string& route) {
    for (const auto& l : lines)
      if (l.route == route && l.at > still_since + 0.05) return &l;
    return static_cast<const StreamLine*>(nullptr);
  };
  ASSERT_TRUE(vexa::testing::eventually(
      [&] {
        lines = stream_lines(read_file(py.file("out")));
        return seen_after("traffic") && seen_after("connections");
      },
      5s))
      << read_file(py.file("out")) << read_file(py.file("err"));
  const StreamLine& traffic = *seen_after("traffic");
  const StreamLine& conns = *seen_after("connections");
  EXPECT_EQ(number_after(traffic.doc, "downTotal"), down) << traffic.doc;
  EXPECT_EQ(number_after(traffic.doc, "upTotal"), number_after(settled, "uploadTotal")) << traffic.doc;
  EXPECT_EQ(number_after(conns.doc, "downloadTotal"), down) << conns.doc;
  EXPECT_NE(conns.doc.find("\"destinationPort\":\"" + std::to_string(nginx->http_port()) + "\""), std::string::npos)
      << conns.doc;
  // interval=250: four documents a second. The times are the client's, taken
  // when its event loop got to each message: under a loaded machine the
  // Python process stalls now and then and takes what queued meanwhile at
  // once, which moves the first or last time by the stall. The median gap
  // is the pace the server kept, whatever one stall did to the ends.
  std::vector<double> at, gaps;
  for (const auto& l : lines)
    if (l.route == "connections") at.push_back(l.at);
  ASSERT_GE(at.size(), 8u);
  for (std::size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  std::string times;
  for (double t : at) times += " " + std::to_string(t - at.front());
  EXPECT_NEAR(gaps[gaps.size() / 2], 0.25, 0.08) << "message times:" << times;

  // The cut: the rest of the file never comes.
  std::smatch id;
  ASSERT_TRUE(std::regex_search(settled, id, std::regex("\"id\":\"([0-9a-f-]{36})\"")));
  EXPECT_EQ(k.call("DELETE", "/connections/" + id[1].str()).status, 204);
  pull.read(kFile);
  EXPECT_LT(pull.total(), kFile);
  EXPECT_TRUE(vexa::testing::eventually(
      [&] { return k.call("GET", "/connections").body.find(id[1].str()) == std::string::npos; }, 5s));
  EXPECT_TRUE(watcher.wait(15s).has_value());
  k.daemon().signal(SIGTERM);
  EXPECT_EQ(k.daemon().wait_exit(), 0);
}

// ---- Geodata updates from nginx ----

std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Sound files of the four kinds; `version` changes their bytes.
std::string geoip_dat(int version) {
  const geodata::GeoIpEntry entries[] = {{"cn", {{{1, 0, static_cast<std::uint8_t>(version), 0}, 24}}}};
  return as_text(geodata::encode_geoip_list(entries));
}
std::string geosite_dat(int version) {
  const geodata::GeoSiteEntry entries[] = {
      {"cn", {{geodata::DomainKind::from_number(3), "v" + std::to_string(version) + ".example.cn", {}}}}};
  return as_text(geodata::encode_geosite_list(entries));
}
std::string mmdb(const std::string& type) {
  return as_text(geodata::test::one_record(geodata::test::country("DE"), type).bytes());
}

TEST(ControllerDaemon, GeodataUpdateFromNginxStreamsItsLogLines) {
  const auto curl = find_program("curl");
  if (!curl) GTEST_SKIP() << "curl is not installed";
  auto nginx = vexa::testing::NginxPeer::start();
  if (!nginx) GTEST_SKIP() << "nginx is not installed or did not start";
  auto serve = [&](const std::string& name, const std::string& bytes) { nginx->publish("geo/" + name, bytes); };
  serve("GeoIP.dat", geoip_dat(2));
  serve("GeoSite.dat", geosite_dat(2));
  serve("Country.mmdb", mmdb("GeoLite2-Country"));
  serve("ASN.mmdb", mmdb("GeoLite2-ASN"));
  const std::string at = "http://127.0.0.1:" + std::to_string(nginx->http_port()) + "/files/geo/";
  const auto mixed = free_tcp_port();
  KDaemon k(config_k(mixed,
                     "geodata-mode: true\ngeo-auto-update: false\ngeox-url:\n  geoip: " + at + "GeoIP.dat\n  mmdb: " +
                         at + "Country.mmdb\n  asn: " + at + "ASN.mmdb\n  geosite: " + at + "GeoSite.dat\n",
                     "  - GEOSITE,cn,DIRECT\n  - GEOIP,cn,DIRECT,no-resolve\n  - IP-ASN,13335,DIRECT,no-resolve\n"));
  // Older files in home; ASN.mmdb is missing and fetched at start-up.
  vexa::testing::write_file(k.home() + "/GeoIP.dat", geoip_dat(1));
  vexa::testing::write_file(k.home() + "/GeoSite.dat", geosite_dat(1));
  ASSERT_TRUE(k.start()) << k.daemon().err();
  ASSERT_TRUE(k.daemon().wait_for("[GEO] ASN downloaded at startup")) << k.daemon().err();
  EXPECT_EQ(read_file(k.home() + "/ASN.mmdb"), mmdb("GeoLite2-ASN"));

  vexa::testing::TempDir out;
  vexa::testing::ChildProcess logs({*curl, "-s", "-N", "-m", "30", "-H", kAuth, k.base() + "/logs?format=structured"},
                                   out.file("logs"), out.file("err"));
  std::this_thread::sleep_for(700ms);  // curl subscribes
  Reply r = k.call("POST", "/configs/geo");
  EXPECT_EQ(r.status, 204) << r.body;
  // Changed files are renamed into place; the unchanged ASN.mmdb is left.
  EXPECT_EQ(read_file(k.home() + "/GeoIP.dat"), geoip_dat(2));
  EXPECT_EQ(read_file(k.home() + "/GeoSite.dat"), geosite_dat(2));
  EXPECT_EQ(read_file(k.home() + "/ASN.mmdb"), mmdb("GeoLite2-ASN"));
  const std::regex line(
      R"(\{"time":"\d\d:\d\d:\d\d","level":"info","message":"\[GEO\] Updating GEO database","fields":\[\]\})");
  EXPECT_TRUE(vexa::testing::eventually([&] { return std::regex_search(read_file(out.file("logs")), line); }, 5s))
      << read_file(out.file("logs"));

  // A bad download keeps the old file; the run answers 500 with its error
  // and the failure streams too.
  serve("GeoSite.dat", "\xff\xff\xff not a geosite file");
  serve("GeoIP.dat", geoip_dat(3));
  r = k.call("POST", "/configs/geo");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(read_file(k.home() + "/GeoSite.dat"), geosite_dat(2));
  EXPECT_EQ(read_file(k.home() + "/GeoIP.dat"), geoip_dat(3));
  EXPECT_FALSE(std::filesystem::exists(k.home() + "/GeoSite.dat.tmp"));
  EXPECT_TRUE(vexa::testing::eventually(
      [&] {
        return read_file(out.file("logs")).find(R"("level":"error","message":"[GEO] update GEO database)") !=
               std::string::npos;
      },
      5s))
      << read_file(out.file("logs"));
  logs.stop();
  k.daemon().signal(SIGTERM);
  EXPECT_EQ(k.daemon().wait_exit(), 0);
}

// ---- cache.db across kills and bad files ----

// The `selected` map of a cache file as python3-msgpack reads it, as
// sorted JSON; the error text when it does not decode.
std::string selected_by_python(const std::string& path) {
  const auto r = run_command(
      {kPython, "-c",
       "import json, msgpack, sys\n"
       "d = msgpack.unpackb(open(sys.argv[1], 'rb').read(), raw=False, use_list=False, strict_map_key=False)\n"
       "print(json.dumps(dict(d[4]), sort_keys=True))\n",
       path});
  return r.status == 0 ? r.out : "python: " + r.err;
}

TEST(ControllerDaemon, CacheFileDecodesAfterAKillDuringSelectionChurn) {
  if (!python_has("msgpack")) GTEST_SKIP() << "python3-msgpack is not installed";
  KDaemon k(config_k(free_tcp_port()));
  ASSERT_TRUE(k.start()) << k.daemon().err();
  const std::string cache = k.home() + "/cache.db";
  // A file written once before the churn: from then on every moment has
  // either the old file or a new one in place.
  ASSERT_EQ(k.call("PUT", "/proxies/G", R"({"name":"REJECT"})").status, 204);
  ASSERT_TRUE(vexa::testing::eventually([&] { return selected_by_python(cache) == "{\"G\": \"REJECT\"}\n"; }, 10s));
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::vector<std::thread> churn;
  for (int t = 0; t < 3; ++t) {
    churn.emplace_back([&, t] {
      for (int i = t; !stop; ++i) {
        k.call("PUT", "/proxies/G", i % 2 ? R"({"name":"REJECT"})" : R"({"name":"DIRECT"})");
        ++done;
      }
    });
  }
  ASSERT_TRUE(vexa::testing::eventually([&] { return done > 200; }, 20s));
  k.daemon().signal(SIGKILL);
  stop = true;
  for (auto& t : churn) t.join();
  (void)k.daemon().wait_exit();

  const std::string selected = selected_by_python(cache);
  ASSERT_TRUE(selected == "{\"G\": \"DIRECT\"}\n" || selected == "{\"G\": \"REJECT\"}\n") << selected;
  const std::string member = selected.find("REJECT") != std::string::npos ? "REJECT" : "DIRECT";

  // The next start restores it, and nothing is set aside.
  ASSERT_TRUE(k.start()) << k.daemon().err();
  EXPECT_NE(k.call("GET", "/group/G").body.find("\"now\":\"" + member + "\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(cache + ".bad"));
  EXPECT_EQ(k.daemon().err().find("is not a valid cache file"), std::string::npos);
  k.daemon().signal(SIGTERM);
  EXPECT_EQ(k.daemon().wait_exit(), 0);
}

TEST(ControllerDaemon, AnUndecodableCacheFileIsSetAsideAndStartUpGoesOn) {
  if (!python_has("msgpack")) GTEST_SKIP() << "python3-msgpack is not installed";
  // G -> REJECT as this program writes it.
  const std::string whole("\x95\x80\x80\x80\x80\x81\xa1G\xa6REJECT", 14);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"truncated", whole.substr(0, 10)},
      {"foreign", std::string("SQLite format 3\0", 16) + std::string(84, '\0')},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KDaemon k(config_k(free_tcp_port()));
    const std::string cache = k.home() + "/cache.db";
    vexa::testing::write_file(cache, c.bytes);
    ASSERT_TRUE(k.start()) << k.daemon().err();
    EXPECT_TRUE(k.daemon().wait_for("is not a valid cache file", 1, 5s)) << k.daemon().err();
    EXPECT_NE(k.daemon().err().find("moved to " + cache + ".bad"), std::string::npos) << k.daemon().err();
    EXPECT_EQ(read_file(cache + ".bad"), c.bytes);
    // Nothing was restored; a new selection makes a sound file again.
    EXPECT_NE(k.call("GET", "/group/G").body.find("\"now\":\"DIRECT\""), std::string::npos);
    EXPECT_EQ(k.call("PUT", "/proxies/G", R"({"name":"REJECT"})").status, 204);
    EXPECT_TRUE(vexa::testing::eventually([&] { return selected_by_python(cache) == "{\"G\": \"REJECT\"}\n"; }, 5s))
        << selected_by_python(cache);
    k.daemon().signal(SIGTERM);
    EXPECT_EQ(k.daemon().wait_exit(), 0);
  }
}

TEST(ControllerDaemon, AFreshHomeKeepsASelectionAcrossARestart) {
  KDaemon k(config_k(free_tcp_port()), /*fresh_home=*/true);
  ASSERT_FALSE(std::filesystem::exists(k.home()));
  ASSERT_TRUE(k.start()) << k.daemon().err();
  ASSERT_EQ(k.call("PUT", "/proxies/G", R"({"name":"REJECT"})").status, 204);
  k.daemon().signal(SIGTERM);
  ASSERT_EQ(k.daemon().wait_exit(), 0);
  EXPECT_EQ(k.daemon().err().find("[CacheFile]"), std::string::npos) << k.daemon().err();
  struct stat st {};
  ASSERT_EQ(::stat(k.home().c_str(), &st), 0) << "the home was not made";
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(k.home() + "/cache.db"));

  ASSERT_TRUE(k.start()) << k.daemon().err();
  EXPECT_NE(k.call("GET", "/group/G").body.find("\"now\":\"REJECT\""), std::string::npos);
  k.daemon().signal(SIGTERM);
  EXPECT_EQ(k.daemon().wait_exit(), 0);
}

// The settings snapshot names the ports the process's listeners are bound
// on, the legacy mixed port among them; the others are not configured.
TEST(ControllerDaemon, TheSettingsNameTheBoundListenerPorts) {
  const auto mixed = free_tcp_port();
  KDaemon k(config_k(mixed));
  ASSERT_TRUE(k.start()) << k.daemon().err();
  const Reply r = k.call("GET", "/configs");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"mixed-port\":" + std::to_string(mixed) + ","), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("{\"port\":0,\"socks-port\":0,"), std::string::npos) << r.body;
  k.daemon().signal(SIGTERM);
  EXPECT_EQ(k.daemon().wait_exit(), 0);
}

// Six rule providers whose origin never answers: each reload answers at
// once, and the downloads of the providers it replaced end with it rather
// than at their time limit.
TEST(ControllerDaemon, AReloadWaitsForNoProviderDownload) {
  vexa::testing::SilentOrigin origin;
  const auto mixed = free_tcp_port();
  std::string providers = "rule-providers:\n", rules = "rules:\n";
  for (int i = 0; i < 6; ++i) {
    const std::string name = "p" + std::to_string(i);
    providers += "  " + name + ": {type: http, behavior: domain, url: '" + origin.url("/" + name) + "'}\n";
    rules += "  - RULE-SET," + name + ",REJECT\n";
  }
  KDaemon k(config_k(mixed));
  // Every download at once, so that all six wait on the origin.
  ASSERT_TRUE(k.start({{"VEXA_PROVIDER_PULL_CONCURRENCY", "8"}})) << k.daemon().err();
  k.dir().write("config.yaml",
                "mixed-port: " + std::to_string(mixed) + "\n" + providers + rules + "  - MATCH,DIRECT\n");
  const auto reload = [&] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(k.call("PUT", "/configs", "{}").status, 204);
    return std::chrono::steady_clock::now() - start;
  };
  // The downloads' own limit is 20 s: a reload that waited for them would
  // take at least that.
  EXPECT_LT(reload(), 10s);
  ASSERT_TRUE(vexa::testing::eventually([&] { return origin.waiting() == 6; }, 20s)) << origin.waiting();
  EXPECT_LT(reload(), 10s);
  ASSERT_TRUE(vexa::testing::eventually([&] { return origin.closed() >= 6; }, 15s)) << origin.closed();
  // Ended by the reload, not by their own limit.
  const auto held = origin.held();
  for (std::size_t i = 0; i < 6; ++i) EXPECT_LT(held[i], 19s) << i;
  EXPECT_EQ(k.call("GET", "/rules").status, 200);
  k.daemon().signal(SIGTERM);
  EXPECT_EQ(k.daemon().wait_exit(), 0);
}

}  // namespace
}  // namespace vexa::cli::testing
