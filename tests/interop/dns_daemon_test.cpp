// The daemon's DNS server with its upstreams of every kind: Debian's unbound
// over UDP, TCP, TLS and HTTPS, the system's resolver list and the fixed
// response code; nameserver policies and the fallback filter choosing
// between two unbounds; upstreams reached through tinyproxy and dante, by
// name or by the rules; the `dns` outbound answering a `tunnels` forward
// from vexa's own records; and fake addresses kept across a restart.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "cli/daemon.hpp"
#include "geodata/dat.hpp"
#include "interop/dns_peers.hpp"
#include "support/emulation.hpp"
#include "support/nginx_peer.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/tls_certs.hpp"

namespace vexa::dns::test {
namespace {

using namespace std::chrono_literals;
using testing::find_program;

std::string at_loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// vexa -f in a folder of its own, which is also its HOME, so nothing the
// machine's user keeps is read.
class DnsDaemon {
 public:
  // The home directory exists only when the test makes it (cache.db is
  // kept only there).
  void make_home() { std::filesystem::create_directories(home()); }
  // A file in the daemon's home directory (geodata), before it starts.
  void put_in_home(const std::string& name, const std::vector<std::uint8_t>& content) {
    make_home();
    testing::write_file(home() + "/" + name, std::string(content.begin(), content.end()));
  }
  // True once its DNS server listens on `listen` and the daemon says it is
  // up: only from then on does a stop signal take the orderly way out (the
  // server's line comes earlier, while the rest of the document is applied).
  bool start(const std::string& doc, std::uint16_t listen, std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("HOME", dir_.path());
    daemon_ = std::make_unique<cli::testing::Daemon>(
        cli::testing::SpawnOptions{.args = {"-f", dir_.write("c.yaml", doc)}, .cwd = dir_.path(), .env = env});
    return daemon_->wait_for("DNS server(UDP) listening at: " + at_loopback(listen)) &&
           daemon_->wait_for("vexa started: ");
  }
  cli::testing::Daemon* operator->() { return daemon_.get(); }
  std::string err() const { return daemon_ ? daemon_->err() : ""; }

 private:
  std::string home() const { return dir_.path() + "/.config/pelzan"; }
  cli::testing::TempDir dir_;
  std::unique_ptr<cli::testing::Daemon> daemon_;
};

class DnsDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto d = find_program("dig");
    if (!d) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
    dig_ = *d;
  }
  Dug ask(const std::string& name, const std::vector<std::string>& options = {}) {
    return dig(dig_, listen, name, options);
  }
  // The DNS section's head for a server on `listen`.
  std::string dns_head() const {
    return "log-level: info\n"
           "dns:\n"
           "  enable: true\n"
           "  listen: " +
           at_loopback(listen) + "\n";
  }

  std::string dig_;
  std::uint16_t listen = testing::free_dual_loopback_port();
};

TEST_F(DnsDaemonTest, EveryUpstreamKindAnswersThroughItsPolicy) {
  const auto certs = testing::TestCerts::make();
  if (!certs) GTEST_SKIP() << "openssl is not installed";
  const auto u = UnboundAuthority::start({.records = {"a.udp.test. 300 IN A 10.0.1.1", "a.tcp.test. 300 IN A 10.0.1.2",
                                                      "a.dot.test. 300 IN A 10.0.1.3", "a.doh.test. 300 IN A 10.0.1.4"},
                                          .certs = certs.get()});
  if (!u) GTEST_SKIP() << "unbound / unbound-control is not installed or did not come up";
  const std::string plain = at_loopback(u->port);
  DnsDaemon daemon;
  ASSERT_TRUE(daemon.start(dns_head() + "  default-nameserver: [" + plain +
                               "]\n"
                               "  nameserver: [" +
                               plain +
                               "]\n"
                               "  nameserver-policy:\n"
                               "    '+.tcp.test': tcp://" +
                               plain +
                               "\n"
                               "    '+.dot.test': tls://" +
                               at_loopback(u->dot_port) +
                               "\n"
                               "    '+.doh.test': https://" +
                               at_loopback(u->doh_port) +
                               "/dns-query\n"
                               "    '+.rc.test': rcode://name_error\n"
                               "rules:\n  - MATCH,DIRECT\n",
                           listen, {{"SSL_CERT_FILE", certs->ca()}}))
      << daemon.err();

  struct Case {
    std::string name;
    std::string want;     // the answer's address, or the status without one
    std::string counter;  // unbound's counter of the transport that must carry it
  };
  const std::vector<Case> cases = {
      {"a.udp.test", "10.0.1.1", ""},
      {"a.tcp.test", "10.0.1.2", "num.query.tcp"},
      {"a.dot.test", "10.0.1.3", "num.query.tls"},
      {"a.doh.test", "10.0.1.4", "num.query.https"},
      {"a.rc.test", "NXDOMAIN", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long total = u->queries(), tcp = u->counter("num.query.tcp");
    const long carried = c.counter.empty() ? 0 : u->counter(c.counter);
    const auto got = ask(c.name);
    if (c.want.front() >= '0' && c.want.front() <= '9') {
      ASSERT_EQ(got.answers.size(), 1u) << got.output << daemon.err();
      EXPECT_EQ(got.answers[0], c.name + ". 300 IN A " + c.want);
      EXPECT_EQ(u->queries(), total + 1);
    } else {
      EXPECT_EQ(got.status, c.want) << got.output;
      EXPECT_TRUE(got.answers.empty());
      EXPECT_EQ(u->queries(), total) << "a fixed code asks nobody";
    }
    if (!c.counter.empty()) {
      EXPECT_EQ(u->counter(c.counter), carried + 1);
    }
    if (c.name == "a.udp.test") {
      EXPECT_EQ(u->counter("num.query.tcp"), tcp) << "plain nameservers ask over UDP";
    }
  }
}

TEST_F(DnsDaemonTest, PoliciesAndTheFallbackFilterPickTheGroup) {
  // The same names in both; the main one's addresses start 10.1, the
  // other's 10.2.
  const std::vector<std::string> names = {"a.p.test", "x.rs.test", "x.site.test", "clean.test", "polluted.test"};
  auto records = [&](int second) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const bool polluted = names[i] == "polluted.test";
      out.push_back(names[i] + ". 300 IN A 10." + std::to_string(second) + "." + (polluted ? "99" : "0") + "." +
                    std::to_string(i + 1));
    }
    return out;
  };
  const auto main = UnboundAuthority::start({.records = records(1)});
  const auto other = UnboundAuthority::start({.records = records(2)});
  if (!main || !other) GTEST_SKIP() << "unbound / unbound-control is not installed or did not come up";
  const std::string m = at_loopback(main->port), o = at_loopback(other->port);
  DnsDaemon daemon;
  daemon.put_in_home("GeoSite.dat", geodata::encode_geosite_list(std::vector<geodata::GeoSiteEntry>{
                                        {"site", {{geodata::DomainKind::from_number(2), "site.test", {}}}}}));
  ASSERT_TRUE(daemon.start(dns_head() + "  default-nameserver: [" + m +
                               "]\n"
                               "  nameserver: [" +
                               m +
                               "]\n"
                               "  fallback: [" +
                               o +
                               "]\n"
                               "  fallback-filter: {geoip: false, ipcidr: [10.1.99.0/24]}\n"
                               "  nameserver-policy:\n"
                               "    '+.p.test': " +
                               o +
                               "\n"
                               "    'rule-set:rs': " +
                               o +
                               "\n"
                               "    'geosite:site': " +
                               o +
                               "\n"
                               "rule-providers:\n"
                               "  rs: {type: inline, behavior: domain, payload: ['+.rs.test']}\n"
                               "rules:\n  - MATCH,DIRECT\n",
                           listen))
      << daemon.err();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.p.test", "10.2.0.1"},        // +.p.test
      {"x.rs.test", "10.2.0.2"},       // rule-set:rs
      {"x.site.test", "10.2.0.3"},     // geosite:site
      {"clean.test", "10.1.0.4"},      // main, its address outside the filter
      {"polluted.test", "10.2.99.5"},  // main's 10.1.99.5 is filtered: the fallback's answer
  };
  for (const auto& [name, want] : cases) {
    const auto got = ask(name);
    ASSERT_EQ(got.answers.size(), 1u) << name << ": " << got.output << daemon.err();
    EXPECT_EQ(rdata_of(got.answers[0]), want) << name;
  }
}

// Whether this process may make mount and network namespaces, tried in a
// child; the reason when it may not.
std::optional<std::string> namespaces_unavailable() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "this machine refuses unshare(CLONE_NEWNS | CLONE_NEWNET)";
  return std::nullopt;
}

// A fresh network namespace has its loopback interface down.
bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return ok;
}

bool bind_over(const std::string& file, const char* target) {
  return ::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

// Runs in its own mount and network namespaces, where /etc/resolv.conf and
// /etc/hosts are the test's files and unbound serves 127.0.0.1:53: what
// system:// and the hosts file gave through the daemon, one line each.
std::string system_resolver_and_hosts_file(const std::string& dig_program) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      !loopback_up())
    return "no namespace";
  testing::TempDir etc;
  testing::write_file(etc.file("resolv.conf"), "nameserver 127.0.0.1\n");
  testing::write_file(etc.file("hosts"), "10.9.9.1 first.vexa-test\n");
  if (!bind_over(etc.file("resolv.conf"), "/etc/resolv.conf") || !bind_over(etc.file("hosts"), "/etc/hosts"))
    return "bind mounts refused";
  const auto u = UnboundAuthority::start({.records = {"sys.test. 300 IN A 10.0.3.1"}, .port = 53});
  if (!u) return "unbound did not come up on :53";
  const auto listen = testing::free_dual_loopback_port();
  DnsDaemon daemon;
  if (!daemon.start("dns:\n  enable: true\n  listen: " + at_loopback(listen) +
                        "\n  nameserver: ['system://']\nrules:\n  - MATCH,DIRECT\n",
                    listen))
    return "the daemon did not come up: " + daemon.err();
  auto first_address = [&](const std::string& name) {
    const auto got = dig(dig_program, listen, name);
    return got.answers.empty() ? got.status : rdata_of(got.answers[0]);
  };
  std::string report = "system " + first_address("sys.test") + "\n";
  report += "hosts " + first_address("first.vexa-test") + "\n";
  // The same file, rewritten in place (a bind mount pins the inode).
  std::ofstream(etc.file("hosts"), std::ios::trunc) << "10.9.9.2 second.vexa-test\n";
  const auto edited = std::chrono::steady_clock::now();
  const bool seen = testing::eventually([&] { return first_address("second.vexa-test") == "10.9.9.2"; }, 15s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - edited);
  // Re-checked at most every 5 s; the rest is slack for a loaded machine.
  report += std::string("edit ") + (seen && took < 7s ? "seen" : "not seen") + " after " +
            std::to_string(took.count()) + " ms\n";
  return report;
}

// system:// reads the nameservers of /etc/resolv.conf, and an edit of
// /etc/hosts shows in answers within the re-check interval. Both files
// are replaced only inside namespaces of a re-executed copy of this test.
TEST_F(DnsDaemonTest, SystemResolverAndHostsFileInNamespacesOfTheirOwn) {
  if (auto reason = testing::self_exec_unavailable()) GTEST_SKIP() << *reason;
  if (auto reason = namespaces_unavailable()) GTEST_SKIP() << *reason;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string report = system_resolver_and_hosts_file(dig_);
        std::fputs(report.c_str(), stderr);
        const bool ok = report.starts_with("system 10.0.3.1\nhosts 10.9.9.1\nedit seen after ");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The address unbound logged a query for `name` from ("127.0.0.1 a.test. A
// IN"), or empty.
std::string asked_from(const UnboundAuthority& u, const std::string& name) {
  std::istringstream lines(u.log());
  std::string line;
  const std::string tail = " " + name + ". A IN";
  while (std::getline(lines, line)) {
    if (!line.ends_with(tail)) continue;
    const auto head = line.rfind(' ', line.size() - tail.size() - 1);
    return line.substr(head + 1, line.size() - tail.size() - head - 1);
  }
  return "";
}

// Upstreams reached through outbounds: tinyproxy sends its connections from
// 127.0.0.3 and dante its datagrams from 127.0.0.2, so unbound's log shows
// which way each question came.
TEST_F(DnsDaemonTest, UpstreamsThroughProxiesByNameAndByTheRules) {
  const auto tinyproxy = find_program("tinyproxy");
  const auto danted = find_program("danted");
  if (!tinyproxy || !danted) GTEST_SKIP() << "tinyproxy or dante-server is not installed";
  const auto u = UnboundAuthority::start(
      {.records = {"main.test. 300 IN A 10.0.2.1", "a.tp.test. 300 IN A 10.0.2.2", "a.d.test. 300 IN A 10.0.2.3",
                   "a.gone.test. 300 IN A 10.0.2.4", "ruled.test. 300 IN A 10.0.2.5"},
       .log_queries = true});
  if (!u) GTEST_SKIP() << "unbound / unbound-control is not installed or did not come up";
  testing::TempDir peers;
  const auto tp_port = testing::free_tcp_port();
  testing::write_file(peers.file("tp.conf"), "Port " + std::to_string(tp_port) +
                                                 "\nListen 127.0.0.1\nBind 127.0.0.3\nAllow 127.0.0.0/8\nTimeout 30\n");
  testing::ChildProcess tp({*tinyproxy, "-d", "-c", peers.file("tp.conf")}, peers.file("tp.out"), peers.file("tp.err"));
  const auto d_port = testing::free_tcp_port();
  testing::write_file(peers.file("danted.conf"),
                      "logoutput: " + peers.file("danted.log") +
                          "\n"
                          "internal: 127.0.0.1 port = " +
                          std::to_string(d_port) +
                          "\n"
                          "external: 127.0.0.2\n"
                          "clientmethod: none\nsocksmethod: none\n"
                          "user.privileged: root\nuser.unprivileged: nobody\n"
                          "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                          "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }\n"
                          "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n");
  testing::ChildProcess d({*danted, "-f", peers.file("danted.conf"), "-p", peers.file("danted.pid")});
  ASSERT_TRUE(testing::wait_for_tcp_port(tp_port, 20s)) << testing::read_file(peers.file("tp.err"));
  ASSERT_TRUE(testing::wait_for_tcp_port(d_port, 20s)) << testing::read_file(peers.file("danted.log"));

  const std::string up = at_loopback(u->port);
  const std::string proxies =
      "proxies:\n"
      "  - {name: tp, type: http, server: 127.0.0.1, port: " +
      std::to_string(tp_port) +
      "}\n"
      "  - {name: d, type: socks5, server: 127.0.0.1, port: " +
      std::to_string(d_port) + ", udp: true}\n";
  {
    DnsDaemon named;
    ASSERT_TRUE(named.start(dns_head() + "  default-nameserver: [" + up +
                                "]\n"
                                "  nameserver: [" +
                                up +
                                "]\n"
                                "  nameserver-policy:\n"
                                "    '+.tp.test': 'tcp://" +
                                up +
                                "#tp'\n"
                                "    '+.d.test': 'udp://" +
                                up +
                                "#d'\n"
                                "    '+.gone.test': 'udp://" +
                                up + "#gone'\n" + proxies + "rules:\n  - MATCH,DIRECT\n",
                            listen))
        << named.err();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"main.test", "127.0.0.1"}, {"a.tp.test", "127.0.0.3"}, {"a.d.test", "127.0.0.2"}};
    for (const auto& [name, from] : cases) {
      const auto got = ask(name);
      EXPECT_EQ(got.answers.size(), 1u) << name << ": " << got.output << named.err();
      EXPECT_TRUE(testing::eventually([&] { return asked_from(*u, name) == from; }, 5s))
          << name << " came from '" << asked_from(*u, name) << "'\n"
          << u->log();
    }
    // A proxy the configuration does not have: the question fails rather
    // than leaving directly.
    EXPECT_EQ(ask("a.gone.test").status, "SERVFAIL");
    EXPECT_EQ(asked_from(*u, "a.gone.test"), "");
  }
  DnsDaemon ruled;
  ASSERT_TRUE(ruled.start(dns_head() +
                              "  respect-rules: true\n"
                              "  default-nameserver: [" +
                              up +
                              "]\n"
                              "  nameserver: [" +
                              up + "]\n" + proxies + "rules:\n  - IP-CIDR,127.0.0.1/32,d\n  - MATCH,DIRECT\n",
                          listen))
      << ruled.err();
  const auto got = ask("ruled.test");
  EXPECT_EQ(got.answers.size(), 1u) << got.output << ruled.err();
  EXPECT_TRUE(testing::eventually([&] { return asked_from(*u, "ruled.test") == "127.0.0.2"; }, 5s))
      << "ruled.test came from '" << asked_from(*u, "ruled.test") << "'";
}

// A `tunnels` forward to a `type: dns` outbound: whatever reaches it is
// answered inside vexa, from its hosts and fake-IP pool, over UDP and TCP.
TEST_F(DnsDaemonTest, TheDnsOutboundBehindATunnelGivesVexasOwnAnswers) {
  const auto forward = testing::free_dual_loopback_port();
  DnsDaemon daemon;
  ASSERT_TRUE(daemon.start(dns_head() +
                               "  enhanced-mode: fake-ip\n"
                               "  fake-ip-range: 198.18.0.1/16\n"
                               "  nameserver: ['rcode://server_failure']\n"
                               "hosts: {h.test: 10.1.2.3}\n"
                               "proxies:\n  - {name: dnsout, type: dns}\n"
                               "tunnels: ['tcp/udp," +
                               at_loopback(forward) +
                               ",127.0.0.1:53,dnsout']\n"
                               "rules:\n  - MATCH,DIRECT\n",
                           listen))
      << daemon.err();
  ASSERT_TRUE(testing::wait_for_tcp_port(forward, 10s)) << daemon.err();
  const auto fake = ask("f.test");
  ASSERT_EQ(fake.answers.size(), 1u) << fake.output;
  EXPECT_TRUE(rdata_of(fake.answers[0]).starts_with("198.18.")) << fake.answers[0];
  for (const auto& options : std::vector<std::vector<std::string>>{{}, {"+tcp"}}) {
    SCOPED_TRACE(options.empty() ? "udp" : "tcp");
    const auto hosts = dig(dig_, forward, "h.test", options);
    EXPECT_EQ(hosts.answers, std::vector<std::string>{"h.test. 10 IN A 10.1.2.3"}) << hosts.output << daemon.err();
    EXPECT_EQ(dig(dig_, forward, "f.test", options).answers, fake.answers) << "the pool's address for the name";
  }
}

// With `store-fake-ip`, SIGTERM stores the pool in cache.db and lets the
// port go; the next start in the same home answers the name with the same
// address and never hands it to another name.
TEST_F(DnsDaemonTest, FakeAddressesOutliveARestartWithStoreFakeIp) {
  const auto doc = [&] {
    return dns_head() +
           "  enhanced-mode: fake-ip\n"
           "  fake-ip-range: 198.18.0.1/16\n"
           "  nameserver: ['rcode://server_failure']\n"
           "profile: {store-fake-ip: true}\n"
           "rules:\n  - MATCH,DIRECT\n";
  };
  DnsDaemon daemon;
  daemon.make_home();
  ASSERT_TRUE(daemon.start(doc(), listen)) << daemon.err();
  const auto a = ask("a.test");
  ASSERT_EQ(a.answers.size(), 1u) << a.output;
  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait_exit(), 0) << daemon.err();
  EXPECT_TRUE(testing::can_bind_loopback(listen, SOCK_DGRAM));
  EXPECT_TRUE(testing::can_bind_loopback(listen, SOCK_STREAM));

  // The restart listens on a port drawn afresh: a test running beside this
  // one may draw the port just let go before the daemon binds it again.
  listen = testing::free_dual_loopback_port();
  ASSERT_TRUE(daemon.start(doc(), listen)) << daemon.err();
  const auto b = ask("b.test");
  ASSERT_EQ(b.answers.size(), 1u) << b.output;
  EXPECT_NE(rdata_of(b.answers[0]), rdata_of(a.answers[0]));
  EXPECT_EQ(ask("a.test").answers, a.answers) << daemon.err();
}

}  // namespace
}  // namespace vexa::dns::test
