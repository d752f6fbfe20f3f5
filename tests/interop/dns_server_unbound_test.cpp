// The daemon's DNS server in front of Debian's unbound on 127.0.0.1: dig
// through vexa gets unbound's records, repeats come from vexa's cache,
// equal questions at once cost one upstream query, a dead upstream gives
// SERVFAIL, and SIGTERM frees the port. unbound's own counter
// (unbound-control stats_noreset) tells how many queries reached it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "cli/daemon.hpp"
#include "interop/dns_peers.hpp"
#include "dns/message.hpp"
#include "support/nginx_peer.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace vexa::dns::test {
namespace {

using namespace std::chrono_literals;
using testing::find_program;
using testing::run_command;

// Each test gets a new fixture, hence its own unbound and its own daemon with nothing cached from
// another test. A skip or failed assertion in SetUp keeps the test body from running, so bodies
// may use the pointers unchecked.
class DnsServerUnboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto d = find_program("dig");
    if (!d) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
    dig_ = *d;
    // short.test has a TTL of 2 seconds so that a test can outlive it; the 300 of the others lasts
    // well beyond any test here.
    unbound = UnboundAuthority::start({.records = {"a.test. 300 IN A 10.0.0.1", "short.test. 2 IN A 10.0.0.2",
                                                   "flock.test. 300 IN A 10.0.0.3", "tcp.test. 300 IN A 10.0.0.4"}});
    if (!unbound) GTEST_SKIP() << "unbound / unbound-control is not installed or did not come up";
    listen = testing::free_dual_loopback_port();
    const std::string up = "127.0.0.1:" + std::to_string(unbound->port);
    // Names under dead.test go to a port that was picked as free and on which the fixture starts
    // nothing; all other names go to unbound.
    const std::string doc =
        "log-level: info\n"
        "dns:\n"
        "  enable: true\n"
        "  listen: 127.0.0.1:" +
        std::to_string(listen) +
        "\n"
        "  default-nameserver: [" +
        up +
        "]\n"
        "  nameserver: [" +
        up +
        "]\n"
        "  nameserver-policy:\n"
        "    \"+.dead.test\": 127.0.0.1:" +
        std::to_string(testing::free_dual_loopback_port()) +
        "\n"
        "rules:\n  - MATCH,DIRECT\n";
    daemon =
        std::make_unique<cli::testing::Daemon>(cli::testing::SpawnOptions{.args = {"-f", dir.write("c.yaml", doc)}});
    ASSERT_TRUE(daemon->wait_for("DNS server(UDP) listening at: 127.0.0.1:" + std::to_string(listen))) << daemon->err();
    // Up as a whole: a stop signal takes the orderly way out only from here.
    ASSERT_TRUE(daemon->wait_for("vexa started: ")) << daemon->err();
  }

  std::string dig_;
  std::unique_ptr<UnboundAuthority> unbound;
  std::uint16_t listen = 0;
  cli::testing::TempDir dir;
  // Declared last and so destroyed first, while the config directory and the upstream still exist.
  std::unique_ptr<cli::testing::Daemon> daemon;
};

TEST_F(DnsServerUnboundTest, AnswersFromUnboundThenFromTheCache) {
  // Counts are compared with a starting value, so queries from before the test do not matter.
  const long before = unbound->queries();
  auto first = dig(dig_, listen, "a.test");
  EXPECT_EQ(first.status, "NOERROR");
  ASSERT_EQ(first.answers.size(), 1u);
  EXPECT_EQ(first.answers[0], "a.test. 300 IN A 10.0.0.1");
  EXPECT_EQ(unbound->queries(), before + 1);

  // Over two seconds must pass for the whole-second TTL to fall visibly, to about 298. The lower
  // bound of 290 leaves room for a slow machine.
  std::this_thread::sleep_for(2100ms);
  auto again = dig(dig_, listen, "a.test", {"+tcp"});  // over TCP, from the same cache
  ASSERT_EQ(again.answers.size(), 1u);
  EXPECT_LT(ttl_of(again.answers[0]), 300u);
  EXPECT_GE(ttl_of(again.answers[0]), 290u);
  EXPECT_EQ(unbound->queries(), before + 1) << "a repeat is a cache hit";

  // This name has not been asked before, so the full TTL of 300 shows a fresh upstream answer
  // delivered to a TCP client.
  auto tcp = dig(dig_, listen, "tcp.test", {"+tcp"});
  ASSERT_EQ(tcp.answers.size(), 1u);
  EXPECT_EQ(tcp.answers[0], "tcp.test. 300 IN A 10.0.0.4");
}

TEST_F(DnsServerUnboundTest, AnExpiredAnswerIsServedWithTtlOneAndRefreshedOnce) {
  auto first = dig(dig_, listen, "short.test");
  ASSERT_EQ(first.answers.size(), 1u);
  const long after_first = unbound->queries();
  // 3.1 seconds is past the 2 second TTL, so the cached record has expired when the next question
  // arrives.
  std::this_thread::sleep_for(3100ms);
  auto stale = dig(dig_, listen, "short.test");
  ASSERT_EQ(stale.answers.size(), 1u);
  EXPECT_EQ(ttl_of(stale.answers[0]), 1u);
  // The refresh may reach unbound after the stale answer has reached dig, so the counter is
  // polled.
  EXPECT_TRUE(testing::eventually([&] { return unbound->queries() == after_first + 1; }, 5s));
  // The poll stops at the first match; this pause gives a surplus second refresh time to show up
  // in the counter.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(unbound->queries(), after_first + 1) << "one refresh";
}

// Uses a raw UDP socket because dig waits for its reply, while here all 50 questions must be sent
// before any reply is read.
TEST_F(DnsServerUnboundTest, FiftyEqualQuestionsAtOnceCostOneUpstreamQuery) {
  Message q;
  q.header.rd = true;
  q.questions.push_back(Question{"flock.test.", rr::kA, rr::kClassIN});
  const long before = unbound->queries();
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listen);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only the ID differs between the packets; the question stays equal, which is what lets one
  // upstream answer serve them all.
  for (std::uint16_t id = 1; id <= 50; ++id) {
    q.header.id = id;
    const auto wire = *encode_message(q);
    ::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  int answered = 0;
  std::uint8_t buf[1500];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 5 seconds apply to each wait, not to the whole loop, so silence ends it while a slow
    // trickle of replies does not.
    if (::poll(&p, 1, 5000) != 1) break;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    auto m = decode_message(ConstBytes(buf, static_cast<std::size_t>(n)));
    // An error reply carries no answer record and is not counted, so 50 means that every question
    // was really answered.
    if (m && m->answers.size() == 1) ++answered;
    if (answered == 50) break;
  }
  ::close(fd);
  EXPECT_EQ(answered, 50);
  EXPECT_EQ(unbound->queries(), before + 1);
}

TEST_F(DnsServerUnboundTest, ADeadUpstreamGivesServfailAndSigtermFreesThePort) {
  auto dead = dig(dig_, listen, "x.dead.test");
  EXPECT_EQ(dead.status, "SERVFAIL");
  daemon->signal(SIGTERM);
  // The exit must come before the bind checks, since the daemon may hold its sockets until then.
  EXPECT_EQ(daemon->wait_exit(), 0) << daemon->err();
  EXPECT_TRUE(testing::can_bind_loopback(listen));
  // The server answers over UDP as well as TCP, so the datagram port is checked on its own.
  EXPECT_TRUE(testing::can_bind_loopback(listen, SOCK_DGRAM));
}

// Fake-IP end to end: dig gets a fake address, curl connects to it through
// the mixed port, the DOMAIN rule sees the name and DIRECT resolves it
// through vexa (unbound says 127.0.0.1, where nginx listens).
TEST(DnsFakeIpUnboundTest, ClientsReachTheNameBehindAFakeAddress) {
  const auto dig_program = find_program("dig");
  const auto curl = find_program("curl");
  if (!dig_program || !curl) GTEST_SKIP() << "dig or curl is not installed";
  // Both names have the same real address, so only the rules can make their outcomes differ.
  auto unbound = UnboundAuthority::start({.records = {"a.test. 300 IN A 127.0.0.1", "b.test. 300 IN A 127.0.0.1"}});
  if (!unbound) GTEST_SKIP() << "unbound / unbound-control is not installed or did not come up";
  auto nginx = testing::NginxPeer::start();
  if (!nginx) GTEST_SKIP() << "nginx is not installed or did not come up";
  const auto listen = testing::free_dual_loopback_port();
  const auto mixed = testing::free_tcp_port();
  const std::string up = "127.0.0.1:" + std::to_string(unbound->port);
  // Rules are tried in order: a.test meets its DOMAIN rule first, and b.test falls through to
  // REJECT.
  const std::string doc = "mixed-port: " + std::to_string(mixed) +
                          "\n"
                          "dns:\n"
                          "  enable: true\n"
                          "  listen: 127.0.0.1:" +
                          std::to_string(listen) +
                          "\n"
                          "  enhanced-mode: fake-ip\n"
                          "  fake-ip-range: 198.18.0.1/16\n"
                          "  default-nameserver: [" +
                          up +
                          "]\n"
                          "  nameserver: [" +
                          up +
                          "]\n"
                          "rules:\n  - DOMAIN,a.test,DIRECT\n  - MATCH,REJECT\n";
  // Must be declared before the daemon, so that the config file is removed only after the daemon
  // is gone.
  cli::testing::TempDir dir;
  cli::testing::Daemon daemon({.args = {"-f", dir.write("c.yaml", doc)}});
  ASSERT_TRUE(daemon.wait_for("DNS server(UDP) listening at: 127.0.0.1:" + std::to_string(listen))) << daemon.err();
  // The DNS log line does not cover the mixed port, which curl needs, so that is awaited too.
  ASSERT_TRUE(testing::wait_for_tcp_port(mixed, 10s)) << daemon.err();

  const auto a = dig(*dig_program, listen, "a.test");
  ASSERT_EQ(a.answers.size(), 1u) << daemon.err();
  const std::string fake = rdata_of(a.answers[0]);
  EXPECT_TRUE(fake.starts_with("198.18.")) << a.answers[0];
  // Whole answer lines are compared, so the TTL has to repeat along with the address.
  EXPECT_EQ(dig(*dig_program, listen, "a.test").answers, a.answers) << "the same address on repeat";
  const auto b = dig(*dig_program, listen, "b.test");
  ASSERT_EQ(b.answers.size(), 1u);
  const std::string fake_b = rdata_of(b.answers[0]);
  // Two names sharing one fake address could not be told apart when a connection to it arrives.
  EXPECT_NE(fake_b, fake);

  // The URL holds the fake address itself, so curl has no name to pass on and the daemon must map
  // the address back.
  const std::string target = "http://" + fake + ":" + std::to_string(nginx->http_port()) + "/";
  // The mixed port is tried as a SOCKS5 proxy and as an HTTP proxy; -p makes curl open a CONNECT
  // tunnel even for a plain http URL.
  const std::vector<std::vector<std::string>> ways = {
      {"--socks5", "127.0.0.1:" + std::to_string(mixed)},
      {"-p", "-x", "http://127.0.0.1:" + std::to_string(mixed)},
  };
  for (const auto& way : ways) {
    // The body is thrown away and -w prints the status code, so the output is exactly "200" on
    // success.
    std::vector<std::string> argv{*curl, "-s", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}"};
    argv.insert(argv.end(), way.begin(), way.end());
    // The URL has to stay the last argument, because the second request replaces it through
    // argv.back().
    argv.push_back(target);
    const auto r = run_command(argv, 20s);
    EXPECT_EQ(r.out, "200") << way[0] << ": " << r.err << daemon.err();
    // b.test falls to MATCH,REJECT: the rules saw the name, not the address.
    argv.back() = "http://" + fake_b + ":" + std::to_string(nginx->http_port()) + "/";
    // Only success is ruled out, as a refused connection can look different to curl through each
    // kind of proxy.
    EXPECT_NE(run_command(argv, 20s).out, "200") << way[0];
  }
}

}  // namespace
}  // namespace vexa::dns::test
