// Sniffing and host recovery on the TCP road, with curl, openssl s_client
// and nginx (HTTP and TLS) as the peers.
#include <gtest/gtest.h>

#include <poll.h>

#include "rules/domain.hpp"
#include "sniffer/dispatcher.hpp"
#include "sniffer/sniffer.hpp"
#include "tunnel_fixture.hpp"

namespace vexa::tunnel {
namespace {

using namespace test;

// Each test puts an inbound in front of an engine, drives it with a real client and judges the
// path by what nginx echoes, by the tracker record or by the dialer's list of dials. The inbound's
// target is an address without a name, so a domain rule can match only once the name has been read
// from the client's first bytes; otherwise the list falls through to REJECT. The sniffing switch
// and the default resolver are process-wide: the fixtures set them in SetUp, and TearDown puts
// them back. Recovery tests reuse the nginx peer but start with sniffing off and a fake-ip pool.
rules::RuleList domain_or_reject(const std::string& domain) {
  return rule_list(std::make_unique<rules::DomainRule>(domain, "DIRECT"), std::make_unique<rules::MatchRule>("REJECT"));
}

// Answers every name it is asked with one address.
class FixedResolver final : public io::IpResolver {
 public:
  explicit FixedResolver(base::IpAddr ip) : ip_(ip) {}
  io::Task<std::optional<base::IpAddr>> lookup_ip(std::string) override { co_return ip_; }

 private:
  base::IpAddr ip_;
};

class SniffPathTest : public TunnelTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from this function at once, so the later steps don't run. TearDown still
    // does, which is why it touches only the global settings and not nginx, which may be null.
    if (!curl_path() || !testing::find_program("openssl")) GTEST_SKIP() << "curl or openssl is not installed";
    nginx = testing::NginxPeer::start({.tls = true});
    if (!nginx) GTEST_SKIP() << "nginx is not installed or did not start";
    sniffer::set_sniffing_enabled(true);
  }
  // Also serves RecoveryTest, which installs the resolver but has no TearDown of its own.
  void TearDown() override {
    sniffer::set_sniffing_enabled(false);
    io::set_default_ip_resolver(nullptr);
  }

  // HTTP sniffing on the nginx HTTP port, TLS on its TLS port, with
  // parse-pure-ip (the inbound only knows the address).
  std::shared_ptr<sniffer::TcpSniffHook> sniff_hook(bool override_destination = false) const {
    auto ports = [](std::uint16_t p) { return *sniffer::PortRanges::parse(std::to_string(p)); };
    sniffer::SnifferSettings settings;
    // One entry for each nginx port, so the connection's target port decides whether it is read as
    // HTTP or as TLS.
    settings.entries.push_back(
        {sniffer::sniff_ports_or_default(sniffer::SnifferKind::Http, ports(nginx->http_port())), override_destination});
    settings.entries.push_back(
        {sniffer::sniff_ports_or_default(sniffer::SnifferKind::Tls, ports(nginx->tls_port())), override_destination});
    settings.enable = true;
    settings.parse_pure_ip = true;
    return std::make_shared<sniffer::TcpSniffHook>(std::make_shared<sniffer::SnifferDispatcher>(std::move(settings)));
  }

  // With -quiet, s_client doesn't quit when its input ends, so it stays to print the reply. The
  // Host header carries no port, so nginx echoes "host=b.c", where curl's requests give
  // "host=b.c:<port>".
  testing::CommandResult s_client(std::uint16_t port, const std::string& name) {
    return testing::run_command({*testing::find_program("openssl"), "s_client", "-connect",
                                 "127.0.0.1:" + std::to_string(port), "-servername", name, "-quiet"},
                                30s, "GET / HTTP/1.0\r\nHost: " + name + "\r\n\r\n");
  }

  std::unique_ptr<testing::NginxPeer> nginx;
};

TEST_F(SniffPathTest, HttpHostRoutesByDomainAndReachesNginxUnchanged) {
  auto& in = inbound(make_engine({.rules = domain_or_reject("example.com"), .sniffer = sniff_hook()}),
                     to_loopback(nginx->http_port()));
  auto r = curl({"-H", "Host: Example.COM:8080", url(in.tcp_port())});
  EXPECT_EQ(r.status, 0) << r.err;
  // nginx gets the header as the client wrote it, capitals and port included, although the rule
  // matched the lower-case name without a port.
  EXPECT_EQ(r.out, "host=Example.COM:8080\n");

  // The record of a connection kept open shows the sniffed name.
  Client client(in.tcp_port());
  // HTTP/1.1 keeps the connection open after the reply. Waiting for that reply ensures the relay
  // is running before the tracker is read.
  client.send("GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n");
  EXPECT_NE(client.receive_until("host=Example.COM:8080\n").find("host=Example.COM:8080"), std::string::npos);
  auto tracked = tracked_from(in.tcp_port());
  ASSERT_EQ(tracked.size(), 1u);
  EXPECT_EQ(tracked[0]->metadata.rare().sniff_host, "example.com");
  EXPECT_EQ(tracked[0]->rule, "Domain");
  EXPECT_EQ(tracked[0]->rule_payload, "example.com");
}

TEST_F(SniffPathTest, TlsServerNameFromCurlAndOpenssl) {
  auto& in =
      inbound(make_engine({.rules = domain_or_reject("b.c"), .sniffer = sniff_hook()}), to_loopback(nginx->tls_port()));
  const auto port = std::to_string(in.tcp_port());
  // --resolve sends b.c to the inbound's port while curl still uses the name as SNI; -k accepts
  // the certificate unverified.
  auto r = curl({"-k", "--resolve", "b.c:" + port + ":127.0.0.1", "https://b.c:" + port + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tls host=b.c:" + port + " sni=b.c\n");
  auto o = s_client(in.tcp_port(), "b.c");
  EXPECT_NE(o.out.find("tls host=b.c sni=b.c"), std::string::npos) << o.out << o.err;
}

// Relays one client to `port`, sending the client's first chunk (the
// ClientHello) in two writes 300 ms apart.
void split_first_write(int client, std::uint16_t port) {
  Client upstream(port);
  char buf[16384];
  const auto n = ::recv(client, buf, sizeof buf, 0);
  if (n <= 0) return;
  // Forty bytes end inside the ClientHello's random field (5 of record header, 4 of handshake
  // header, 2 of version, then 32 of random), so the server name can only come with the second
  // write.
  upstream.send(std::string(buf, 40));
  std::this_thread::sleep_for(300ms);
  upstream.send(std::string(buf + 40, static_cast<std::size_t>(n) - 40));
  const int up = upstream.fd();
  pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
  // Copies both ways until either side ends or nothing arrives for 10 s; fds[1 - i] is the
  // opposite side.
  while (::poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const auto got = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (got <= 0) return;
      write_all(fds[1 - i].fd, std::string(buf, static_cast<std::size_t>(got)));
    }
  }
}

TEST_F(SniffPathTest, ClientHelloInTwoWritesIsWaitedFor) {
  auto& in =
      inbound(make_engine({.rules = domain_or_reject("b.c"), .sniffer = sniff_hook()}), to_loopback(nginx->tls_port()));
  // The bytes go from s_client to the splitter, then the inbound, then nginx.
  Server splitter([&](int fd) { split_first_write(fd, in.tcp_port()); });
  auto o = s_client(splitter.port(), "b.c");
  EXPECT_NE(o.out.find("tls host=b.c sni=b.c"), std::string::npos) << o.out << o.err;
}

TEST_F(SniffPathTest, SilentClientOnASniffedPortIsClosedWithoutADial) {
  // The rule is DIRECT, so a missing dial can't be put down to REJECT.
  auto& in =
      inbound(make_engine({.rules = match_to("DIRECT"), .sniffer = sniff_hook()}), to_loopback(nginx->http_port()));
  const auto start = SteadyClock::now();
  Client client(in.tcp_port());
  EXPECT_TRUE(client.closed_by_peer());
  const auto took = SteadyClock::now() - start;
  // The lower bound shows that the client was given time to speak before being closed.
  EXPECT_GE(took, 900ms);
  EXPECT_LE(took, 3s);
  EXPECT_TRUE(dialer->dials().empty());
}

class RecoveryTest : public SniffPathTest {
 protected:
  void SetUp() override {
    SniffPathTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before going on.
    if (IsSkipped()) return;
    sniffer::set_sniffing_enabled(false);  // recovery runs without it
    // The dial goes out under the sniffed name, which must then resolve to the loopback address
    // where nginx listens.
    io::set_default_ip_resolver(std::make_shared<FixedResolver>(base::IpAddr::v4(127, 0, 0, 1)));
    dns::DnsEnhancerOptions options;
    options.mode = dns::EnhancedMode::FakeIp;
    options.fake_ip_pool = *dns::FakeIpPool::with_memory_store(*routing::parse_ip_prefix("198.18.0.1/16"));
    fake_dns = std::make_shared<dns::DnsEnhancer>(options);
  }
  // The pool knows nothing of 198.18.0.9: a mapping lost, say, in a restart.
  testing::InboundTarget fake_target() const { return {"", base::IpAddr::v4(198, 18, 0, 9), nginx->tls_port()}; }
  std::shared_ptr<io::DnsEnhancer> fake_dns;
};

TEST_F(RecoveryTest, UnmappedFakeAddressIsDialledByTheSniffedName) {
  // No sniff hook is passed, so the name can only come from the recovery step.
  auto& in = inbound(make_engine({match_to("DIRECT"), TunnelMode::Rule, fake_dns}), fake_target());
  const auto port = std::to_string(in.tcp_port());
  auto r = curl({"-k", "--resolve", "b.c:" + port + ":127.0.0.1", "https://b.c:" + port + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tls host=b.c:" + port + " sni=b.c\n");
  const auto dials = dialer->dials();
  // Exactly one dial means the fake address wasn't tried first.
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].address, "b.c:" + std::to_string(nginx->tls_port()));
}

TEST_F(RecoveryTest, SilentClientOfAnUnmappedFakeAddressIsClosed) {
  auto& in = inbound(make_engine({match_to("DIRECT"), TunnelMode::Rule, fake_dns}), fake_target());
  const auto start = SteadyClock::now();
  Client client(in.tcp_port());
  EXPECT_TRUE(client.closed_by_peer());
  // Well under the client's own 20 s receive limit.
  EXPECT_LE(SteadyClock::now() - start, 3s);
  EXPECT_TRUE(dialer->dials().empty());
}

// With sniffing on, a sniffer that may not override the destination only
// records the name: the fake address still needs recovering. Either way the
// dial goes to the name, never to the fake address.
TEST_F(RecoveryTest, SniffingOnStillRecoversTheHostOfAnUnmappedFakeAddress) {
  sniffer::set_sniffing_enabled(true);
  for (bool override_destination : {false, true}) {
    SCOPED_TRACE(override_destination ? "override" : "no override");
    // The dialer keeps its list across both passes, so each pass checks for one more dial: 0 to 1,
    // then 1 to 2.
    const std::size_t dials_before = dialer->dials().size();
    auto& in = inbound(make_engine({match_to("DIRECT"), TunnelMode::Rule, fake_dns, sniff_hook(override_destination)}),
                       fake_target());
    const auto port = std::to_string(in.tcp_port());
    auto r = curl({"-k", "--resolve", "b.c:" + port + ":127.0.0.1", "https://b.c:" + port + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "tls host=b.c:" + port + " sni=b.c\n");
    const auto dials = dialer->dials();
    ASSERT_EQ(dials.size(), dials_before + 1);
    EXPECT_EQ(dials.back().address, "b.c:" + std::to_string(nginx->tls_port()));
  }
}

}  // namespace
}  // namespace vexa::tunnel
