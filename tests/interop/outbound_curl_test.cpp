// curl through vexa's mixed port to a Debian proxy and on to nginx, as a
// user would set it up: a document names the proxy and sends everything to
// it. Every peer, with and without a login, gives the bytes a direct fetch
// gives; two hops chain tinyproxy and dante; UDP ASSOCIATE on the mixed
// port reaches a socat echo through dante.
#include <gtest/gtest.h>

#include <filesystem>

#include "interop/proxy_peers.hpp"
#include "inbound/inbound_fixture.hpp"
#include "support/bytes.hpp"

namespace vexa::tunnel::test {
namespace {

using testing::AppliedVexa;
using testing::loopback;
using testing::PeerLogin;
using testing::ProxyPeer;

using testing::byte_string;
using testing::port_bytes;

// "proxies:" with one entry and every connection sent to it.
std::string through(const std::string& entries, const std::string& target) {
  // Entries must be whole list items, indented by two spaces and each ended by a line feed,
  // because the rules key follows them directly. TwoHopsTinyproxyThenDante passes two at once.
  return "proxies:\n" + entries + "rules:\n  - MATCH," + target + "\n";
}

// Greets a SOCKS5 server without a login and sends one request; the reply.
std::string socks5_request(const Client& c, const std::string& request) {
  // Version 5 and one offered method, 0 for no authentication. The server has to choose that same
  // method before it will read a request.
  c.send(byte_string({5, 1, 0}));
  // This text takes the place of the reply, so a caller that compares reply bytes fails and shows
  // the reason.
  if (c.receive(2) != byte_string({5, 0})) return "no greeting";
  c.send(request);
  // Ten bytes are a reply with an IPv4 bound address: four of header, four of address, two of
  // port.
  return c.receive(10);
}

// Holds what the tests below share: an nginx with one known file, the bytes of a direct fetch of
// it, and the vexa to which each test applies its own document. SetUp skips the test when curl or
// nginx is absent.
class OutboundCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!curl_path()) GTEST_SKIP() << "curl is not installed";
    nginx = testing::NginxPeer::start();
    if (!nginx) GTEST_SKIP() << "nginx did not start";
    std::string body;
    // The numbers are all different, so a lost, repeated or swapped block changes the text. The
    // 20000 lines come to 185964 bytes, which takes many reads and writes to relay.
    for (int i = 0; i < 20000; ++i) body += std::to_string(i * 7919) + "\n";
    file_url = nginx->serve_file("data.txt", body);
    direct = curl({file_url}).out;
    // Proves the yardstick before a proxy is involved. The comparison is made outside the macro,
    // so a failure prints 200 bytes and not both whole bodies.
    ASSERT_TRUE(direct == body) << "direct fetch: " << direct.substr(0, 200);
  }

  testing::CommandResult via_mixed(const std::string& target) {
    // With socks5h curl leaves resolving a host name to the proxy, so vexa gets the target as the
    // URL spells it.
    return curl({"-S", "--noproxy", "", "-x", "socks5h://" + loopback(vexa.mixed_port()), target});
  }

  std::unique_ptr<testing::NginxPeer> nginx;
  std::string file_url;
  std::string direct;
  // Declared last and so destroyed first: vexa goes while nginx is still up.
  AppliedVexa vexa;
};

// One vexa serves all the cases. Each turn applies a new document that points p at that turn's
// peer, so the test also replaces a configuration in use.
TEST_F(OutboundCurl, EveryPeerCarriesTheFetch) {
  auto account = testing::SystemAccount::create("s3cret-pw");
  struct Case {
    std::string what;
    // A function rather than a running peer: each proxy starts in its own turn and is gone before
    // the next one.
    std::function<std::unique_ptr<ProxyPeer>()> start;
    std::string entry;  // "PORT" stands for the peer's port
  };
  // Both strings leave the brace open. A case adds its login or headers and closes it.
  const std::string socks = "  - {name: p, type: socks5, server: 127.0.0.1, port: PORT";
  const std::string http = "  - {name: p, type: http, server: 127.0.0.1, port: PORT";
  std::vector<Case> cases = {
      {"tinyproxy", [] { return ProxyPeer::tinyproxy(); }, http + "}\n"},
      {"tinyproxy BasicAuth",
       [] {
         return ProxyPeer::tinyproxy({"u", "p"});
       },
       http + ", username: u, password: p}\n"},
      {"tinyproxy headers",
       [] {
         return ProxyPeer::tinyproxy({"u", "p"});
       },
       http + ", username: u, password: p, headers: {X-Vexa-Test: 1, User-Agent: vexa-test}}\n"},
      {"dante", [] { return ProxyPeer::dante(); }, socks + "}\n"},
      {"microsocks", [] { return ProxyPeer::microsocks(); }, socks + "}\n"},
      {"microsocks -u/-P",
       [] {
         return ProxyPeer::microsocks({"u", "p"});
       },
       socks + ", username: u, password: p}\n"},
  };
  // Without an account this case is left out, and the skip at the end of the test reports it.
  if (account) {
    const std::string name = account->name();
    cases.push_back({"dante username",
                     [name] {
                       return ProxyPeer::dante({name, "s3cret-pw"});
                     },
                     socks + ", username: " + name + ", password: s3cret-pw}\n"});
  }
  for (const auto& c : cases) {
    auto peer = c.start();
    if (!peer) GTEST_SKIP() << c.what << " is not installed or did not start";
    std::string entry = c.entry;
    // The search is case-sensitive, so it passes over the "port" key and finds the placeholder:
    // with a peer on 34567, "port: PORT" becomes "port: 34567".
    entry.replace(entry.find("PORT"), 4, std::to_string(peer->port()));
    const auto applied = vexa.apply(through(entry, "p"));
    ASSERT_TRUE(applied.has_value()) << c.what << ": " << applied.error().message();
    const auto got = via_mixed(file_url);
    EXPECT_EQ(got.status, 0) << c.what << ": " << got.err << "\n" << peer->output();
    EXPECT_TRUE(got.out == direct) << c.what << ": " << got.out.size() << " bytes";
    // The right bytes alone would not show which way they came. Tinyproxy's log does, and it also
    // shows that a plain http fetch is tunnelled with CONNECT.
    if (c.what.starts_with("tinyproxy")) {
      EXPECT_NE(peer->output().find("CONNECT 127.0.0.1:" + std::to_string(nginx->http_port())), std::string::npos)
          << peer->output();
    }
  }
  // Placed after the loop, so the other peers have been checked by the time the test is marked as
  // skipped.
  if (!account) GTEST_SKIP() << "dante's username method: no throwaway system account (needs root and useradd)";
}

TEST_F(OutboundCurl, TwoHopsTinyproxyThenDante) {
  auto tp = ProxyPeer::tinyproxy();
  auto dante = ProxyPeer::dante({}, "127.0.0.2");
  if (!tp || !dante) GTEST_SKIP() << "tinyproxy or danted is not installed or did not start";
  testing::HttpTestServer origin(
      [](const std::string&) { return testing::ScriptedReply{testing::HttpTestServer::reply(200, "two hops\n")}; });
  const auto applied = vexa.apply(
      through("  - {name: tp, type: http, server: 127.0.0.1, port: " + std::to_string(tp->port()) +
                  "}\n  - {name: d, type: socks5, server: " + "127.0.0.1, port: " + std::to_string(dante->port()) +
                  ", dialer-proxy: tp}\n",
              "d"));
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  const auto got = via_mixed(origin.url("/"));
  EXPECT_EQ(got.out, "two hops\n") << got.err << "\n" << dante->output();
  // Tinyproxy is asked for dante's port and not the origin's: the SOCKS5 exchange runs inside its
  // tunnel.
  EXPECT_NE(tp->output().find("CONNECT 127.0.0.1:" + std::to_string(dante->port()) + " HTTP/1.1"), std::string::npos)
      << tp->output();
  EXPECT_EQ(origin.request_peers(), std::vector<std::string>{"127.0.0.2"}) << "dante's external address";

  // The chain list names the leaf only: the hop below it is its dialer.
  Server echo([](int fd) {
    for (std::string b; !(b = read_n(fd, 1)).empty();) write_all(fd, b);
  });
  Client c(vexa.mixed_port());
  // A CONNECT (command 1) to an IPv4 address (type 1). Two reply bytes are compared, version and
  // success, because the bound address after them may vary.
  ASSERT_EQ(socks5_request(c, byte_string({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(echo.port())).substr(0, 2),
            byte_string({5, 0}));
  c.send("ping");
  EXPECT_EQ(c.receive(4), "ping");
  // Taken while c is still open. The count of one also requires that curl's connection is no
  // longer listed.
  const auto tracked = tracked_from(vexa.mixed_port());
  ASSERT_EQ(tracked.size(), 1u);
  EXPECT_EQ(tracked[0]->chains, std::vector<std::string>{"d"});
}

TEST_F(OutboundCurl, UdpAssociateOnTheMixedPortThroughDante) {
  auto dante = ProxyPeer::dante();
  if (!dante) GTEST_SKIP() << "danted is not installed or did not start";
  auto echo = testing::UdpEcho::start();
  if (!echo) GTEST_SKIP() << "socat is not installed or did not answer";
  const auto applied = vexa.apply(through(
      "  - {name: du, type: socks5, server: 127.0.0.1, port: " + std::to_string(dante->port()) + ", udp: true}\n",
      "du"));
  ASSERT_TRUE(applied.has_value()) << applied.error().message();

  // Held by pointer so that the test can close it halfway while the UDP socket stays open.
  auto control = std::make_unique<Client>(vexa.mixed_port());
  // Command 3 is UDP ASSOCIATE. The zero address and port mean that the client does not say where
  // its datagrams will come from.
  const std::string bound = socks5_request(*control, byte_string({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(bound.size(), 10u);
  ASSERT_EQ(bound.substr(0, 4), byte_string({5, 0, 0, 1}));
  // The port is in network order: 0x9C 0x40 gives 156 * 256 + 64 = 40000. The casts matter where
  // char is signed, since 0x9C would otherwise turn negative before the shift.
  const std::uint16_t relay =
      static_cast<std::uint16_t>((static_cast<unsigned char>(bound[8]) << 8) | static_cast<unsigned char>(bound[9]));
  inbound::test::UdpClient udp;
  // Two reserved bytes, fragment 0, address type 1, then the echo's address and port. On the way
  // out it names the target, on the way back the source, hence the same bytes in the check.
  const std::string header = byte_string({0, 0, 0, 1, 0x7F, 0, 0, 1}) + port_bytes(echo->port);
  udp.send_to(relay, header + "via dante");
  EXPECT_EQ(udp.receive(), header + "via dante") << "the echo as the source\n" << dante->output();

  // Closing the control connection ends the association.
  control.reset();
  // The close reaches vexa asynchronously, so it gets time to end the association before the next
  // datagram is sent.
  std::this_thread::sleep_for(500ms);
  udp.send_to(relay, header + "after close");
  EXPECT_EQ(udp.receive(), "");
}

}  // namespace
}  // namespace vexa::tunnel::test
