// curl through vexa's mixed port and a `type: anytls` entry, through a tap
// that logs the TLS records the client sends, to the in-test AnyTLS server
// and on to nginx: downloads come back byte for byte, sequential ones ride
// one session, open ones a session each and of the idle sessions the one
// made last is taken first; the record sizes of a session's first packets
// follow the default padding scheme and the later ones are sent as they
// are; the answers of a server that refuses, alerts, closes, asks for a
// heartbeat or sends a scheme of its own; and datagrams over UDP-over-TCP.
#include <gtest/gtest.h>

#include <functional>

#include "inbound/inbound_fixture.hpp"
#include "interop/tls_server_fixture.hpp"
#include "support/anytls_server.hpp"
#include "support/bytes.hpp"
#include "support/eventually.hpp"

namespace vexa::tunnel::test::anytls_curl {
namespace {

using testing::byte_string;
using testing::port_bytes;

constexpr std::uint8_t kFin = 3;
// A TLS 1.3 record's ciphertext is its plaintext, the inner content type
// and a 16-byte tag.
constexpr std::size_t kRecordOverhead = 17;

std::string anytls_document(std::uint16_t port, bool udp = false) {
  return "proxies:\n  - {name: a, type: anytls, server: 127.0.0.1, port: " + std::to_string(port) +
         ", password: 'pw anytls', sni: localhost.test, skip-cert-verify: true" + (udp ? ", udp: true" : "") +
         "}\nrules:\n  - MATCH,a\n";
}

// The plaintext sizes of the application-data records of one connection,
// the handshake's Finished left out.
std::vector<std::size_t> plaintext_sizes(const std::vector<testing::TlsRecordTap::Record>& records) {
  std::vector<std::size_t> out;
  for (const auto& r : records) {
    if (r.type == 23 && r.length >= kRecordOverhead) out.push_back(r.length - kRecordOverhead);
  }
  if (!out.empty()) out.erase(out.begin());
  return out;
}

// Where the records of a session whose every write is under 400 bytes
// leave the default scheme ("stop=8", "0=30-30", "1=100-400",
// "2=400-500,c,...", "3=9-9,500-1000", "4" to "7" "500-1000"): empty when
// they follow it. Packet 3 is its data (at most 9 bytes) and then either
// the rest padded to 500-999 bytes or, with nothing left, a pure padding
// record of 7 more. From packet 8 on a record is the write itself. A
// padding frame needs 7 bytes of its own, so a write that comes within 7
// bytes of its drawn size goes out unpadded, up to 7 below the range.
constexpr std::size_t kPadHead = 7;
std::string scheme_mismatch(const std::vector<std::size_t>& sizes) {
  struct Step {
    const char* what;
    std::size_t lo;
    std::size_t hi;  // inclusive
  };
  const std::vector<Step> steps = {{"prologue", 64, 64},
                                   {"packet 1", 100 - kPadHead, 399},
                                   {"packet 2", 400 - kPadHead, 499},
                                   {"packet 3 head", 1, 9},
                                   {"packet 3 tail", 500 - kPadHead, 1006},
                                   {"packet 4", 500 - kPadHead, 999},
                                   {"packet 5", 500 - kPadHead, 999},
                                   {"packet 6", 500 - kPadHead, 999},
                                   {"packet 7", 500 - kPadHead, 999}};
  if (sizes.size() <= steps.size()) return "only " + std::to_string(sizes.size()) + " records";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (sizes[i] < steps[i].lo || sizes[i] > steps[i].hi)
      return std::string(steps[i].what) + ": " + std::to_string(sizes[i]) + " bytes";
  }
  for (std::size_t i = steps.size(); i < sizes.size(); ++i) {
    if (sizes[i] >= 400) return "record " + std::to_string(i) + " after the scheme: " + std::to_string(sizes[i]);
  }
  return {};
}

class AnyTlsCurl : public TlsServerCurl {
 protected:
  void SetUp() override {
    TlsServerCurl::SetUp();
    if (IsSkipped()) return;
    server = std::make_unique<testing::AnyTlsServer>(testing::AnyTlsServerOptions{
        .password = "pw anytls", .cert = certs->cert(), .key = certs->key(), .synack = true});
    tap = std::make_unique<testing::TlsRecordTap>(server->port());
    ASSERT_TRUE(vexa.apply(anytls_document(tap->port())).has_value());
  }

  // Fin frames the client has sent on all sessions.
  std::size_t fins() const {
    std::size_t n = 0;
    for (const auto& s : server->sessions()) {
      for (const auto& f : s.frames) n += f.command == kFin ? 1 : 0;
    }
    return n;
  }

  std::unique_ptr<testing::AnyTlsServer> server;
  std::unique_ptr<testing::TlsRecordTap> tap;
};

TEST_F(AnyTlsCurl, SequentialDownloadsRideOneSessionPaddedByTheScheme) {
  const std::string big = testing::patterned(16u << 20, 15);
  const std::string small = testing::patterned(3000, 4);
  const std::vector<std::string> urls = {nginx->serve_file("big.bin", big), nginx->serve_file("small.bin", small)};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto got = fetch(urls[i == 0 ? 0 : 1]);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out == (i == 0 ? big : small)) << got.out.size() << " bytes";
    // The stream ends before the next download asks the pool for one.
    EXPECT_TRUE(testing::eventually([&] { return fins() == i + 1; }));
  }
  EXPECT_EQ(server->problems(), std::vector<std::string>{});
  const auto sessions = server->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].prologue_ok);
  const auto targets = server->targets();
  ASSERT_EQ(targets.size(), 4u);
  for (const auto& t : targets) {
    EXPECT_EQ(t.session, 0u);
    EXPECT_EQ(t.host, "127.0.0.1");
    EXPECT_EQ(t.port, nginx->http_port());
  }
  const auto connections = tap->connections();
  ASSERT_EQ(connections.size(), 1u);
  const auto sizes = plaintext_sizes(connections[0]);
  std::string shown;
  for (const std::size_t s : sizes) shown += std::to_string(s) + " ";
  EXPECT_EQ(scheme_mismatch(sizes), "") << shown;
}

// A SOCKS5 connection through the mixed port to 127.0.0.1:`port`, held
// open: the dial behind it keeps its stream, and so its session, busy.
std::unique_ptr<Client> held_connection(std::uint16_t mixed, std::uint16_t port) {
  auto c = std::make_unique<Client>(mixed);
  c->send(byte_string({5, 1, 0}));
  if (c->receive(2) != byte_string({5, 0})) return nullptr;
  c->send(byte_string({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(port));
  if (c->receive(10).substr(0, 2) != byte_string({5, 0})) return nullptr;
  return c;
}

TEST_F(AnyTlsCurl, OpenConnectionsGetASessionEachAndTheNewestIdleSessionIsTakenFirst) {
  constexpr std::size_t kOpen = 8;
  std::vector<std::unique_ptr<Client>> held;
  for (std::size_t i = 0; i < kOpen; ++i) {
    held.push_back(held_connection(vexa.mixed_port(), nginx->http_port()));
    ASSERT_TRUE(held.back()) << i;
    // In order, so that target i is connection i's.
    ASSERT_TRUE(testing::eventually([&] { return server->targets().size() == i + 1; })) << i;
  }
  EXPECT_EQ(server->sessions().size(), kOpen);
  EXPECT_EQ(tap->connections().size(), kOpen);

  // Connection 2 ends last; still the session made last, newest by its
  // number, is the one taken.
  constexpr std::size_t kLast = 2;
  for (std::size_t i = 0; i < kOpen; ++i) {
    if (i != kLast) held[i].reset();
  }
  ASSERT_TRUE(testing::eventually([&] { return fins() == kOpen - 1; }));
  held[kLast].reset();
  ASSERT_TRUE(testing::eventually([&] { return fins() == kOpen; }));

  const std::string small = testing::patterned(5000, 8);
  const auto got = fetch(nginx->serve_file("small.bin", small));
  EXPECT_TRUE(got.out == small) << got.err;
  const auto targets = server->targets();
  ASSERT_EQ(targets.size(), kOpen + 1);
  EXPECT_EQ(targets.back().session, targets[kOpen - 1].session);
  EXPECT_EQ(server->sessions().size(), kOpen);
  EXPECT_EQ(server->problems(), std::vector<std::string>{});
}

// The ways a server answers that the client must cope with, each against
// two downloads in a row: what they give, how many sessions the server saw
// and a look at what the client sent.
TEST_F(AnyTlsCurl, ServerAnswersEndWhatTheyMustAndNoMore) {
  constexpr std::uint8_t kHeartResponse = 9;
  const std::string small = testing::patterned(100000, 6);
  const std::string url = nginx->serve_file("small.bin", small);
  struct Row {
    const char* name;
    testing::AnyTlsServerOptions options;
    bool downloads;
    std::size_t sessions;
    std::function<std::string(const testing::AnyTlsServer&, const testing::TlsRecordTap&)> check;
  };
  const auto with = [&](auto change) {
    testing::AnyTlsServerOptions o{.password = "pw anytls", .cert = certs->cert(), .key = certs->key()};
    change(o);
    return o;
  };
  const auto none = [](const testing::AnyTlsServer&, const testing::TlsRecordTap&) { return std::string(); };
  const std::vector<Row> rows = {
      // A refused stream ends; the session stays and serves the next.
      {"synack nope", with([](auto& o) { o.refuse_text = "nope"; }), false, 1, none},
      // An Alert ends the session; the next download dials a new one.
      {"alert", with([](auto& o) { o.alert = "go away"; }), false, 2, none},
      // A closed carrier is not handed out again.
      {"carrier closed", with([](auto& o) { o.synack = true, o.close_after_first_reply = true; }), false, 2, none},
      {"heart request", with([](auto& o) { o.synack = true, o.heart_request = true; }), true, 1,
       [](const testing::AnyTlsServer& server, const testing::TlsRecordTap&) {
         for (const auto& f : server.sessions()[0].frames) {
           if (f.command == kHeartResponse && f.stream == 0 && f.length == 0) return std::string();
         }
         return std::string("no HeartResponse");
       }},
      // The scheme sent after the Settings pads packets 3 to 5 (the Fin, the
      // next Syn and its target) to 900 bytes, and then none.
      {"padding update",
       with([](auto& o) { o.synack = true, o.padding_update = "stop=6\n3=900-900\n4=900-900\n5=900-900"; }), true, 1,
       [](const testing::AnyTlsServer&, const testing::TlsRecordTap& tap) {
         const auto sizes = plaintext_sizes(tap.connections().at(0));
         if (sizes.size() < 7) return "only " + std::to_string(sizes.size()) + " records";
         for (std::size_t i = 3; i < 6; ++i) {
           if (sizes[i] != 900) return "packet " + std::to_string(i) + ": " + std::to_string(sizes[i]);
         }
         for (std::size_t i = 6; i < sizes.size(); ++i) {
           if (sizes[i] >= 400) return "packet " + std::to_string(i) + ": " + std::to_string(sizes[i]);
         }
         return std::string();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::AnyTlsServer server(row.options);
    testing::TlsRecordTap tap(server.port());
    ASSERT_TRUE(vexa.apply(anytls_document(tap.port())).has_value());
    for (int i = 0; i < 2; ++i) {
      const auto got = fetch(url);
      EXPECT_EQ(got.out == small, row.downloads) << i << ": " << got.out.size() << " bytes; " << got.err;
      // The first stream is over before the second asks for a session.
      if (row.sessions == 1) {
        EXPECT_TRUE(testing::eventually([&] {
          std::size_t n = 0;
          for (const auto& f : server.sessions().at(0).frames) n += f.command == kFin ? 1 : 0;
          return n == static_cast<std::size_t>(i) + 1;
        }));
      }
    }
    EXPECT_EQ(server.sessions().size(), row.sessions);
    EXPECT_EQ(tap.connections().size(), row.sessions);
    EXPECT_EQ(row.check(server, tap), "");
  }
}

// A SOCKS5 association on the mixed port: its datagrams ride one stream to
// the UDP-over-TCP marker, which the server unwraps to a socat echo.
TEST_F(AnyTlsCurl, DatagramsRideTheMarkerStreamToAnEcho) {
  auto echo = testing::UdpEcho::start();
  if (!echo) GTEST_SKIP() << "socat is not installed or did not answer";
  ASSERT_TRUE(vexa.apply(anytls_document(tap->port(), true)).has_value());
  Client control(vexa.mixed_port());
  const auto relay = socks5_udp_associate(control);
  ASSERT_TRUE(relay) << relay.error();
  inbound::test::UdpClient udp;
  const std::string header = byte_string({0, 0, 0, 1, 127, 0, 0, 1}) + port_bytes(echo->port);
  const auto exchange = [&](const std::string& payload) {
    udp.send_to(*relay, header + payload);
    const std::string got = udp.receive();
    return got.starts_with(header) ? got.substr(header.size()) : std::string();
  };
  // The first datagram may meet a session still starting: a few tries.
  std::string first;
  for (int i = 0; i < 5 && first.empty(); ++i) first = exchange("1");
  EXPECT_EQ(first, "1");
  const std::string big = testing::patterned(8192, 3);
  EXPECT_TRUE(exchange(big) == big);

  EXPECT_EQ(server->problems(), std::vector<std::string>{});
  const auto targets = server->targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].host, "sp.v2.udp-over-tcp.arpa");
  EXPECT_EQ(targets[1].host, "127.0.0.1");
  EXPECT_EQ(targets[1].port, echo->port);
  const auto packets = server->udp_packets();
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets.back().payload, big.size());
}

}  // namespace
}  // namespace vexa::tunnel::test::anytls_curl
