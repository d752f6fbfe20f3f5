// The fake-IP pool of a running daemon with `store-fake-ip`, asked over its
// DNS listener: the addresses handed out stay their names' across a reload,
// a refused reload (with the same range or another) and a kill -9 with a
// restart, and no later name is given an address an earlier one holds.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "daemon.hpp"
#include "support/dns_ask.hpp"
#include "support/http_exchange.hpp"
#include "support/nginx_peer.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace vexa::cli::testing {
namespace {

using namespace std::chrono_literals;

// A YAML text as a JSON string's content.
std::string json_escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else out += c;
  }
  return out;
}

class FakeIpDaemon {
 public:
  FakeIpDaemon() : dns_(vexa::testing::free_dual_loopback_port()), api_(vexa::testing::free_tcp_port()) {
    std::filesystem::create_directories(home());
  }
  std::string home() const { return dir_.path() + "/.config/pelzan"; }
  std::uint16_t dns() const { return dns_; }

  std::string doc(const std::string& range, const std::string& tail = {}) const {
    return "external-controller: 127.0.0.1:" + std::to_string(api_) +
           "\nsecret: s3cr3t\n"
           "dns:\n  enable: true\n  listen: 127.0.0.1:" +
           std::to_string(dns_) +
           "\n"
           "  enhanced-mode: fake-ip\n  fake-ip-range: " +
           range +
           "\n"
           "  nameserver: ['rcode://server_failure']\n"
           "profile: {store-fake-ip: true}\n" +
           tail + "rules:\n  - MATCH,DIRECT\n";
  }

  // Starts on `doc` and waits until the DNS listener answers.
  bool start(const std::string& doc) {
    dir_.write("f.yaml", doc);
    d_ = std::make_unique<Daemon>(
        SpawnOptions{.args = {"-f", dir_.path() + "/f.yaml"},
                     .cwd = dir_.path(),
                     .env = {{"HOME", dir_.path()}, {"XDG_CONFIG_HOME", dir_.path() + "/.config"}}});
    if (!d_->wait_for("RESTful API listening at: 127.0.0.1:" + std::to_string(api_))) return false;
    return vexa::testing::eventually([&] { return vexa::testing::ask_a(dns_, "up.test", 1000) != "no answer"; }, 20s);
  }
  Daemon& daemon() { return *d_; }

  int reload(const std::string& doc) const {
    return vexa::testing::request(api_, "PUT", "/configs", {"Authorization: Bearer s3cr3t"},
                                  "{\"payload\":\"" + json_escaped(doc) + "\"}")
        .status;
  }

 private:
  TempDir dir_;
  std::uint16_t dns_;
  std::uint16_t api_;
  std::unique_ptr<Daemon> d_;
};

TEST(FakeIpDaemon, StoredAddressesOutliveReloadsAndAKill) {
  FakeIpDaemon f;
  const std::string doc = f.doc("198.18.0.1/16");
  std::map<std::string, std::string> held;  // name -> address
  std::set<std::string> given;
  auto hand_out = [&](const std::string& prefix) {
    for (int i = 1; i <= 5; ++i) {
      const std::string host = prefix + std::to_string(i) + ".test";
      const std::string addr = vexa::testing::ask_a(f.dns(), host);
      EXPECT_TRUE(addr.starts_with("198.18.") && given.insert(addr).second) << host << " got " << addr << " twice";
      held[host] = addr;
    }
  };
  auto expect_held = [&](const char* after) {
    for (const auto& [host, addr] : held) EXPECT_EQ(vexa::testing::ask_a(f.dns(), host), addr) << host << " " << after;
  };

  // A clean stop first saves the pool's offset, as a daemon that ran
  // before would have left it.
  ASSERT_TRUE(f.start(doc)) << f.daemon().err();
  hand_out("a");
  f.daemon().signal(SIGTERM);
  ASSERT_EQ(f.daemon().wait_exit(), 0) << f.daemon().err();

  ASSERT_TRUE(f.start(doc)) << f.daemon().err();
  expect_held("after a restart");
  const std::string refused = "lan-allowed-ips: [not-a-prefix]\n";
  const struct {
    const char* name;
    std::string document;
    int status;
  } reloads[] = {
      {"a reload", doc, 204},
      {"a refused reload", f.doc("198.18.0.1/16", refused), 400},
      {"a refused reload to another range", f.doc("10.64.0.1/16", refused), 400},
  };
  for (const auto& r : reloads) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(f.reload(r.document), r.status) << f.daemon().err();
    expect_held(r.name);
  }
  hand_out("b");
  // The last names reach the file within about a second; then the kill.
  const std::string cache = f.home() + "/cache.db";
  ASSERT_TRUE(vexa::testing::eventually(
      [&] { return vexa::testing::read_file(cache).find("b5.test") != std::string::npos; }, 10s));
  f.daemon().signal(SIGKILL);
  (void)f.daemon().wait_exit();

  ASSERT_TRUE(f.start(doc)) << f.daemon().err();
  expect_held("after kill -9");
  hand_out("c");
  f.daemon().signal(SIGTERM);
  EXPECT_EQ(f.daemon().wait_exit(), 0) << f.daemon().err();
}

}  // namespace
}  // namespace vexa::cli::testing
