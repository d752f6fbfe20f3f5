// The controller of a running daemon, driven with curl as a dashboard
// would: selection reaches the mixed port, a reload changes the rules, and
// an address without a host is refused while the daemon runs on.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "daemon.hpp"
#include "support/nginx_peer.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace vexa::cli::testing {
namespace {

using vexa::testing::find_program;
using vexa::testing::free_tcp_port;
using vexa::testing::run_command;

std::string str(std::uint16_t port) { return std::to_string(port); }

TEST(ControllerDaemon, SelectionAndReloadWithCurl) {
  const auto curl = find_program("curl");
  if (!curl) GTEST_SKIP() << "curl is not installed";
  auto nginx = vexa::testing::NginxPeer::start();
  if (!nginx) GTEST_SKIP() << "nginx is not installed or did not start";
  const auto mixed = free_tcp_port(), api = free_tcp_port();
  const std::string doc = "mixed-port: " + str(mixed) + "\nexternal-controller: 127.0.0.1:" + str(api) +
                          "\nsecret: s3cr3t\nproxy-groups:\n  - {name: G, type: select, proxies: [DIRECT, REJECT]}\n"
                          "rules:\n  - DOMAIN-SUFFIX,example.com,DIRECT\n  - MATCH,G\n";
  TempDir dir;
  // A home of its own: the selection is stored in its cache file.
  Daemon d({.args = {"-f", dir.write("k.yaml", doc)}, .cwd = dir.path(), .env = {{"HOME", dir.path()}}});
  ASSERT_TRUE(d.wait_for("RESTful API listening at: 127.0.0.1:" + str(api) + "\n")) << d.err();
  const std::string base = "http://127.0.0.1:" + str(api);
  const std::string auth = "Authorization: Bearer s3cr3t";
  const std::string origin = "http://127.0.0.1:" + str(nginx->http_port()) + "/";
  auto via_mixed = [&] {
    return run_command({*curl, "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "15", "--noproxy", "",
                        "-x", "http://127.0.0.1:" + str(mixed), origin});
  };
  EXPECT_EQ(via_mixed().out, "200");
  const auto put = run_command({*curl, "-s", "-w", "%{http_code}", "-X", "PUT", "-H", auth, "-d",
                                R"({"name":"REJECT"})", base + "/proxies/G"});
  EXPECT_EQ(put.out, "204");
  EXPECT_NE(via_mixed().out, "200") << "G now rejects";
  const auto version = run_command({*curl, "-s", "-H", auth, base + "/version"});
  EXPECT_EQ(version.out, "{\"nuvo\":true,\"version\":\"1.10.0\"}\n");
  // {} reads config.yaml in the working directory.
  dir.write("config.yaml", "mixed-port: " + str(mixed) +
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
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST(ControllerDaemon, AnAddressWithoutAHostIsRefusedAndTheDaemonRunsOn) {
  const auto mixed = free_tcp_port();
  TempDir dir;
  Daemon d({.args = {"-f", dir.write("c.yaml", "mixed-port: " + str(mixed) +
                                                   "\nexternal-controller: ':9090'\nsecret: s\nrules:\n  - MATCH,DIRECT\n")}});
  ASSERT_TRUE(d.wait_for("External controller listen error: ")) << d.err();
  EXPECT_TRUE(d.running());
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
}

}  // namespace
}  // namespace vexa::cli::testing
