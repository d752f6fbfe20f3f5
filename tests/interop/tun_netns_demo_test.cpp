// The TUN inbound end to end, in three network namespaces of the test's
// own: a client (vx-c) whose router (vx-r) runs the daemon with a system
// stack TUN, and a server namespace (vx-s) with nginx, a UDP echo and a DNS
// port nothing should reach. Everything the test makes carries its pid and
// goes on every exit path; the host's own routes and rules are never
// touched.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/router_namespaces.hpp"

namespace vexa::interop {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::CommandResult;

// Hostile packets written into the TUN through an AF_PACKET socket on its
// interface, as a client inside the TUN could send them: short and lying
// headers, odd offsets and lengths, fragments, an ICMP type nobody answers
// and random bytes. The daemon drops them and serves on.
constexpr const char* kHostilePackets = R"PY(
import os, random, socket, struct, sys
dev = sys.argv[1]
def csum(b):
    if len(b) % 2: b += b'\0'
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return (~s) & 0xffff
def ip4(proto, body, total=None, ihl=5, frag=0, src='10.233.0.2', dst='10.231.0.2'):
    total = 20 + len(body) if total is None else total
    h = struct.pack('!BBHHHBBH4s4s', 0x40 | ihl, 0, total, 1, frag, 64, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst))
    h = h[:10] + struct.pack('!H', csum(h)) + h[12:]
    return h + body
def tcp(offset, flags=0x02):
    return struct.pack('!HHIIBBHHH', 40000, 80, 1, 0, offset << 4, flags, 65535, 0, 0)
packets = [
    ip4(6, tcp(5))[:19],
    ip4(6, tcp(5), total=400),
    ip4(6, tcp(5), total=30),
    ip4(6, tcp(5), ihl=15),
    ip4(6, tcp(4)),
    ip4(6, tcp(15)),
    ip4(17, struct.pack('!HHHH', 40000, 7, 7, 0) + b'x'),
    ip4(1, struct.pack('!BBHHH', 13, 0, 0, 1, 1) + b'\0' * 12),
    ip4(6, tcp(5), frag=0x2000),
    ip4(17, struct.pack('!HHHH', 40000, 7, 12, 0) + b'abcd', frag=0x0001),
    b'\x60' + os.urandom(30),
] + [os.urandom(random.randint(1, 200)) for _ in range(200)]
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM)
for p in packets:
    try:
        s.sendto(p, (dev, 0x0800))
    except OSError:
        pass
print(len(packets))
)PY";

constexpr off_t kBigDownload = 256 * 1024 * 1024;

bool log_has(const std::string& path, const std::string& text) {
  return testing::read_file(path).find(text) != std::string::npos;
}

// Pings through the TUN from the client and from the router itself,
// answered by the daemon's echo service: with raw ICMP sockets first (the
// namespace's ping_group_range admits nobody), then with ping sockets,
// whose identifiers the kernel picks and the daemon must put back. A ping
// run as root on a raw socket ignores replies that carry another
// identifier. The router's own TUN address is answered by its kernel.
void pings_cross_the_tun(const testing::RouterNamespaces& net, const std::string& ping) {
  struct Case {
    const char* role;
    const char* target;
    const char* answer;
  };
  const Case cases[] = {
      {"c", "10.231.0.2", "1 received"},
      {"r", "10.231.0.2", "1 received"},
      {"r", "198.18.0.1", "1 received"},
      // Nobody holds this address on the server's link: the router's
      // neighbour lookup gives up and the daemon says so.
      {"c", "10.231.0.5", "Destination Host Unreachable"},
  };
  for (const char* group_range : {"", "0 2147483647"}) {
    if (*group_range != '\0') {
      const std::string write = std::string("echo '") + group_range + "' > /proc/sys/net/ipv4/ping_group_range";
      ASSERT_EQ(net.exec("r", {"/bin/sh", "-c", write}).status, 0);
    }
    for (const auto& c : cases) {
      const auto r = net.exec(c.role, {ping, "-n", "-c", "1", "-W", "20", "-e", "4242", c.target}, 40s);
      EXPECT_NE(r.out.find(c.answer), std::string::npos)
          << "vx-" << c.role << " to " << c.target << " with ping_group_range '" << group_range << "':\n"
          << r.out << r.err;
    }
  }
}

// The bytes iperf3's receiver counted, from its JSON report; -1 without one.
long long iperf_received(const std::string& json) {
  const auto sum = json.find("\"sum_received\"");
  const auto bytes = sum == std::string::npos ? sum : json.find("\"bytes\":", sum);
  return bytes == std::string::npos ? -1 : std::atoll(json.c_str() + bytes + 8);
}

// TCP load both ways between the client and the server's iperf3.
void iperf_both_ways(const testing::RouterNamespaces& net, const std::string& iperf) {
  for (const char* direction : {"-4", "-R"}) {
    const auto r =
        net.exec("c", {iperf, "-c", "10.231.0.2", "-t", "2", "-J", "--connect-timeout", "10000", direction}, 60s);
    EXPECT_EQ(r.status, 0) << direction << ": " << r.out << r.err;
    EXPECT_GT(iperf_received(r.out), 0) << direction << ": " << r.out;
  }
}

// How the run ends: a stop request, or the device deleted again inside
// the repair window.
enum class DemoEnd { Sigterm, SecondDelete };

void run_router_demo(DemoEnd end) {
  testing::RouterNamespaces net;
  if (auto why = net.build()) GTEST_SKIP() << *why;
  const auto nginx = testing::find_program("nginx");
  const auto curl = testing::find_program("curl");
  const auto socat = testing::find_program("socat");
  const auto dig = testing::find_program("dig");
  const auto ping = testing::find_program("ping");
  const auto iperf = testing::find_program("iperf3");
  if (!nginx || !curl || !socat || !dig || !ping || !iperf)
    GTEST_SKIP() << "needs nginx, curl, socat, dig, ping and iperf3";

  testing::TempDir dir;
  testing::write_file(dir.file("nginx.conf"), testing::server_nginx_config(dir.path()));
  // Sparse: the download costs no disk.
  testing::write_file(dir.file("big"), "");
  ASSERT_EQ(::truncate(dir.file("big").c_str(), kBigDownload), 0);
  ChildProcess web(net.inside("s", {*nginx, "-p", dir.path(), "-c", dir.file("nginx.conf"), "-g", "daemon off;"}), "",
                   dir.file("nginx.out"), "", true);
  ChildProcess echo(net.inside("s", {*socat, "UDP4-RECVFROM:7,bind=10.231.0.2,fork", "EXEC:cat"}));
  ChildProcess iperf_server(net.inside("s", {*iperf, "-s", "-B", "10.231.0.2"}));
  // Counts what reaches the real DNS port: nothing should, vexa answers.
  ChildProcess dns_counter(net.inside(
      "s", {*socat, "-u", "UDP4-RECVFROM:53,bind=10.231.0.2,fork", "OPEN:" + dir.file("dns.hits") + ",creat,append"}));

  const std::string controller = "127.0.0.1:19390";
  testing::write_file(dir.file("config.yaml"),
                      "external-controller: " + controller +
                          "\n"
                          "dns: {enable: true, listen: '127.0.0.1:1053', nameserver: ['10.231.0.2']}\n"
                          "hosts: {demo.vexa.test: 10.231.0.2}\n"
                          "tun: {enable: true, stack: system, device: vxt" +
                          std::to_string(::getpid() % 100000) +
                          "}\n"
                          "rules: ['MATCH,DIRECT']\n");
  const std::string daemon_log = dir.file("vexa.err");
  const std::string device = "vxt" + std::to_string(::getpid() % 100000);
  auto daemon = std::make_unique<ChildProcess>(
      net.inside("r", {build_paths::vexa_binary, "-f", dir.file("config.yaml")}), dir.file("vexa.out"), daemon_log);
  ASSERT_TRUE(testing::eventually([&] { return log_has(daemon_log, "[TUN] Tun adapter listening"); }, 30s))
      << testing::read_file(daemon_log);
  ASSERT_TRUE(testing::eventually([&] { return log_has(daemon_log, "RESTful API listening"); }, 30s));
  EXPECT_TRUE(log_has(daemon_log, "[TUN] resolved profile: ResolvedTunProfile {"));

  const auto rules = net.exec("r", {net.ip(), "rule"}).out;
  EXPECT_NE(rules.find("9000:\tfrom all lookup 2022 proto static"), std::string::npos) << rules;
  EXPECT_NE(net.exec("r", {net.ip(), "route", "show", "table", "2022"}).out.find("default via 198.18.0.1"),
            std::string::npos);

  const auto fetch = [&](const char* role) {
    return net.exec(role, {*curl, "-s", "-m", "20", "http://10.231.0.2/"}, 40s).out;
  };
  EXPECT_EQ(fetch("c"), "vx-s\n");
  EXPECT_EQ(fetch("r"), "vx-s\n");
  {
    // A connection held open shows in the records with the TUN's kind and
    // inbound name.
    ChildProcess idle(net.inside("c", {"/bin/sh", "-c", "sleep 20 | " + *socat + " - TCP:10.231.0.2:80"}), "", "", "",
                      true);
    std::string connections;
    EXPECT_TRUE(testing::eventually(
        [&] {
          connections = net.exec("r", {*curl, "-s", "-m", "10", "http://" + controller + "/connections"}).out;
          return connections.find("\"type\":\"Tun\"") != std::string::npos;
        },
        20s))
        << connections;
    EXPECT_NE(connections.find("DEFAULT-TUN"), std::string::npos) << connections;
  }
  const auto echoed =
      net.exec("c", {"/bin/sh", "-c", "echo ping-through-tun | " + *socat + " -t 5 - UDP4:10.231.0.2:7"}, 40s);
  EXPECT_EQ(echoed.out, "ping-through-tun\n") << echoed.err;

  if (end == DemoEnd::Sigterm) {
    pings_cross_the_tun(net, *ping);
    iperf_both_ways(net, *iperf);
    // The server sends all and closes first; every byte still arrives.
    const auto big = net.exec("c",
                              {*curl, "-s", "-o", "/dev/null", "-m", "120", "-H", "Connection: close", "-w",
                               "%{http_code} %{size_download}", "http://10.231.0.2/big"},
                              150s);
    EXPECT_EQ(big.out, "200 " + std::to_string(kBigDownload)) << big.err;
  }
  if (const auto python = testing::find_program("python3")) {
    const auto sent = net.exec("r", {*python, "-c", kHostilePackets, device}, 40s);
    EXPECT_EQ(sent.out, "211\n") << sent.err;
    EXPECT_EQ(fetch("c"), "vx-s\n");
  }
  for (const char* mode : {"+notcp", "+tcp"}) {
    const auto answer =
        net.exec("c", {*dig, "@10.231.0.2", "demo.vexa.test", "+short", "+time=5", "+tries=1", mode}, 40s).out;
    EXPECT_EQ(answer, "10.231.0.2\n") << mode;
  }
  EXPECT_EQ(testing::read_file(dir.file("dns.hits")), "");

  // The device goes away under the daemon: the reader's failure, then a
  // new generation with its routes back.
  const auto health = [&] {
    return net.exec("r", {*curl, "-s", "-m", "10", "http://" + controller + "/vexa/health"}).out;
  };
  EXPECT_NE(health().find("\"state\":\"healthy\",\"generation\":1"), std::string::npos);
  ASSERT_EQ(net.exec("r", {net.ip(), "link", "del", device}).status, 0);
  ASSERT_TRUE(testing::eventually([&] { return log_has(daemon_log, "[TUN] repaired failed generation 1 as 2"); }, 30s))
      << testing::read_file(daemon_log);
  EXPECT_TRUE(log_has(daemon_log, "[TUN] TUN runtime failure component=tun-system-reader kind="));
  EXPECT_TRUE(log_has(daemon_log, " errno=77"));
  EXPECT_NE(health().find("\"state\":\"healthy\",\"generation\":2"), std::string::npos);
  EXPECT_EQ(fetch("c"), "vx-s\n");

  if (end == DemoEnd::Sigterm) {
    // The default route moves to the second link: the change is logged
    // (the DNS clients drop their connections) and new dials follow it.
    ASSERT_EQ(
        net.exec("r", {net.ip(), "route", "replace", "default", "via", "10.232.0.2", "dev", net.link("f")}).status, 0);
    const std::string change = "[TUN] interface change AutoDetectInterfaces { ipv4: Some(\"" + net.link("d") +
                               "\"), ipv6: None } -> AutoDetectInterfaces { ipv4: Some(\"" + net.link("f") +
                               "\"), ipv6: None } (dns_reset=true)";
    EXPECT_TRUE(testing::eventually([&] { return log_has(daemon_log, change); }, 20s))
        << testing::read_file(daemon_log);
    EXPECT_EQ(fetch("c"), "vx-s\n");
    // The daemon ends cleanly and its rules go with it.
    ASSERT_EQ(::kill(daemon->pid(), SIGTERM), 0);
    EXPECT_EQ(daemon->wait(30s), 0) << testing::read_file(daemon_log);
  } else {
    // A second failure within a minute of the repair is not repaired: the
    // daemon shuts down with it as its error.
    ASSERT_EQ(net.exec("r", {net.ip(), "link", "del", device}).status, 0);
    EXPECT_EQ(daemon->wait(30s), 1) << testing::read_file(daemon_log);
    EXPECT_TRUE(log_has(daemon_log,
                        "[TUN] runtime failure repeated inside repair window: TUN runtime failure "
                        "component=tun-system-reader"));
  }
  EXPECT_EQ(net.exec("r", {net.ip(), "rule"}).out.find("lookup 2022"), std::string::npos);
  EXPECT_NE(net.exec("r", {net.ip(), "link", "show", device}).status, 0);
}

TEST(TunNetnsDemo, RouterCapturesItsClientsAndItselfAndRepairsItsDevice) { run_router_demo(DemoEnd::Sigterm); }

TEST(TunNetnsDemo, ASecondFailureInsideTheRepairWindowEndsTheDaemon) { run_router_demo(DemoEnd::SecondDelete); }

}  // namespace
}  // namespace vexa::interop
