// The VLESS outbound against scripted loopback servers: the request
// header each destination form puts on the wire before the dial returns,
// the response consumed by the first read, dial failures, and the three UDP
// framings with the datagrams and frames a server may send back.
#include "outbound/vless/vless.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "outbound/packet_readiness.hpp"
#include "outbound/proxy_peer_support.hpp"
#include "stream/stream_io.hpp"
#include "support/hex.hpp"
#include "support/refusing_port.hpp"
#include "base/text.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::vless::outbound_test {
namespace {

using testing::hex;
using testing::read_n;
using testing::Server;
using testing::TestRuntime;

const proto::vless::UserId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::string kIdHex = "0102030405060708090a0b0c0d0e0f10";

std::string bin(const std::string& h) {
  const auto b = hex(h);
  return std::string(b.begin(), b.end());
}

VlessOutbound outbound_to(TestRuntime& t, std::uint16_t port, UdpForm form = UdpForm::Plain) {
  VlessParts parts{.id = kId, .addons = {}, .tls = {}, .carrier = {}, .udp_form = form, .rand = nullptr};
  return VlessOutbound(test::base_to(AdapterType::Vless, t.runtime_ptr(), port), std::move(parts));
}

Metadata md(std::string host, std::optional<base::IpAddr> ip, std::uint16_t port,
            constant::NetworkKind network = constant::NetworkKind::Tcp) {
  Metadata m;
  m.host = std::move(host);
  m.destination_ip = ip;
  m.destination_port = port;
  m.network = network;
  return m;
}

TEST(VlessOutboundTcp, HeaderBeforeTheDialReturnsThenRawBytes) {
  struct Row {
    Metadata metadata;
    std::string header;  // after version, id and addons length
  };
  const Row rows[] = {
      {md("", base::IpAddr::v4(192, 0, 2, 1), 443), "01 01bb 01 c0000201"},
      // A host name wins over a known IP.
      {md("example.com", base::IpAddr::v4(192, 0, 2, 1), 80), "01 0050 02 0b 6578616d706c652e636f6d"},
      {md("", base::IpAddr::parse("2001:db8::1"), 53), "01 0035 03 20010db8000000000000000000000001"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    const std::string header = bin("00" + kIdHex + "00" + row.header);
    test::Received received;
    Server server([&](int fd) {
      received.add(read_n(fd, header.size()));
      // Answered only once the header is in: the dial has returned by then.
      testing::write_all(fd, bin("0003 aabbcc") + "hello");
      received.add(read_n(fd, 4));
    });
    TestRuntime t(1);
    auto outbound = outbound_to(t, server.port());
    const std::string outcome = t.run([&]() -> io::Task<std::string> {
      auto conn = co_await outbound.dial_context(row.metadata);
      if (!conn) co_return conn.error()->message();
      const bool hidden = (*conn)->kernel_stream() == nullptr;
      std::string got = co_await test::read_text(**conn, 5);
      if (auto w = co_await stream::write_all(**conn, base::text_bytes("ping")); !w) co_return "write failed";
      co_return (hidden ? "hidden " : "shown ") + got + " " + (*conn)->chains().front();
    }());
    EXPECT_EQ(outcome, "hidden hello p");
    for (int i = 0; i < 200 && received.get().size() < header.size() + 4; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(received.get(), header + "ping");
  }
}

TEST(VlessOutboundTcp, FailuresNameTheServer) {
  TestRuntime t(1);
  testing::RefusingPort refusing;
  auto outbound = outbound_to(t, refusing.port());
  const std::string refused = test::dial_outcome(t, outbound, md("", base::IpAddr::v4(1, 2, 3, 4), 80), 1);
  EXPECT_TRUE(refused.starts_with("127.0.0.1:" + std::to_string(refusing.port()) + " connect error: ")) << refused;

  // A name the header's length byte cannot carry fails before a byte goes out.
  Server server([](int fd) { read_n(fd, 1); });
  auto named = outbound_to(t, server.port());
  EXPECT_EQ(test::dial_outcome(t, named, md(std::string(256, 'a'), std::nullopt, 80), 1), "fqdn too long");
  EXPECT_EQ(server.accepted(), 0);

  // A server answering with another version fails the first read.
  Server other([](int fd) {
    read_n(fd, 26);
    testing::write_all(fd, bin("0100"));
    read_n(fd, 1);
  });
  auto versioned = outbound_to(t, other.port());
  EXPECT_EQ(test::dial_outcome(t, versioned, md("", base::IpAddr::v4(192, 0, 2, 1), 443), 1),
            "ok, then unexpected response version");
}

// The upgrade request a WebSocket dial sends, read up to its blank line.
std::string ws_request_of(const std::vector<std::pair<std::string, std::string>>& headers, bool random_host) {
  test::Received received;
  Server server([&](int fd) {
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      const std::string got = read_n(fd, 1);
      if (got.empty()) break;
      head += got;
    }
    received.add(head);
  });
  TestRuntime t(1);
  const auto rand = std::make_shared<rt::SystemRand>();
  WsCarrier ws{.options = {}, .random_host = random_host};
  ws.options.host = "server.example";
  ws.options.path = "/ws";
  ws.options.headers = headers;
  ws.options.rand = rand;
  VlessParts parts{.id = kId, .addons = {}, .tls = {}, .carrier = ws, .udp_form = UdpForm::Plain, .rand = rand};
  VlessOutbound outbound(test::base_to(AdapterType::Vless, t.runtime_ptr(), server.port()), std::move(parts));
  // The server never answers: the dial fails once it has gone.
  (void)test::dial_outcome(t, outbound, md("", base::IpAddr::v4(1, 2, 3, 4), 80), 1);
  return received.get();
}

std::vector<std::string> header_lines(const std::string& head, std::string_view name) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    const std::string line = head.substr(at, head.find("\r\n", at) - at);
    if (line.size() > name.size() && base::ascii_iequals(line.substr(0, name.size()), name) && line[name.size()] == ':')
      out.push_back(line.substr(name.size() + 1));
  }
  return out;
}

TEST(VlessOutboundWs, PlainDialWithoutAHostOfItsOwnMakesOneUp) {
  // An empty Host of the entry's own is replaced by a made-up one and a
  // browser User-Agent joins it.
  const std::string made_up = ws_request_of({{"HOST", ""}}, true);
  const auto hosts = header_lines(made_up, "host");
  ASSERT_EQ(hosts.size(), 1u) << made_up;
  EXPECT_NE(hosts[0], " ") << made_up;
  EXPECT_NE(hosts[0], " server.example") << made_up;
  EXPECT_EQ(header_lines(made_up, "user-agent").size(), 1u) << made_up;
  // A Host of its own (or TLS) keeps the configured list.
  const std::string own = ws_request_of({{"Host", "cdn.example"}}, false);
  EXPECT_EQ(header_lines(own, "host"), std::vector<std::string>{" cdn.example"}) << own;
}

TEST(VlessOutboundUdp, UnresolvedDestinationDialsNothing) {
  TestRuntime t(1);
  Server server([](int fd) { read_n(fd, 1); });
  auto outbound = outbound_to(t, server.port());
  const std::string outcome = t.run([&]() -> io::Task<std::string> {
    auto conn =
        co_await outbound.listen_packet_context(md("example.com", std::nullopt, 53, constant::NetworkKind::Udp));
    co_return conn ? "opened" : conn.error()->message();
  }());
  EXPECT_EQ(
      outcome,
      "vless udp: metadata dst_ip unresolved (can't capture r_addr; resolver injection deferred [L-RESOLVE-MUT])");
  EXPECT_EQ(server.accepted(), 0);
}

// One UDP session: `script` serves the server's side; `client` runs the
// session and gives its account.
std::string udp_session(UdpForm form, Metadata metadata, const std::function<void(int)>& script,
                        const std::function<io::Task<std::string>(OutboundPacketConn&)>& client) {
  Server server(script);
  TestRuntime t(1);
  auto outbound = outbound_to(t, server.port(), form);
  bool connected = false;
  std::string outcome = t.run([&]() -> io::Task<std::string> {
    auto conn = co_await outbound.listen_packet_context(std::move(metadata));
    if (!conn) co_return conn.error()->message();
    connected = true;
    co_return co_await client(**conn);
  }());
  // A client that only writes may be done before the server's thread took
  // its connection; stopping the server then would drop it unserved.
  for (int i = 0; connected && server.accepted() == 0 && i < 1000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return outcome;
}

io::Task<std::string> write_text(OutboundPacketConn& conn, const std::string& payload, base::SocksAddr to) {
  auto w = co_await conn.write_packet(base::Buffer::from_bytes(base::Bytes(payload.begin(), payload.end())), to);
  co_return w ? "" : "write: " + w.error().message();
}

// Each datagram read in turn into a buffer of `room` bytes: its source and
// text, or the error.
io::Task<std::string> read_each(OutboundPacketConn& conn, int count, std::size_t room = 2048) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    auto buf = base::Buffer::with_size(room);
    auto from = co_await conn.read_packet(buf);
    out += from ? from->to_string() + " '" + std::string(buf.data().begin(), buf.data().end()) + "'; "
                : from.error().message() + "; ";
  }
  co_return out;
}

const base::SocksAddr kTo53 = base::SocksAddr::from_ip(base::IpAddr::v4(127, 0, 0, 1), 53);

TEST(VlessOutboundUdp, PlainDatagramsAndAShortBuffer) {
  test::Received received;
  // The header names the IP although the metadata has a host.
  const std::string header = bin("00" + kIdHex + "00 02 0035 01 7f000001");
  const auto outcome = udp_session(
      UdpForm::Plain, md("dns.example", base::IpAddr::v4(127, 0, 0, 1), 53, constant::NetworkKind::Udp),
      [&](int fd) {
        received.add(read_n(fd, header.size() + 5));
        testing::write_all(fd, bin("0000 0000 05dc") + std::string(1500, 'x') + bin("0002") + "hi");
        read_n(fd, 1);
      },
      [&](OutboundPacketConn& conn) -> io::Task<std::string> {
        // The target is not used by the plain framing.
        std::string out = co_await write_text(conn, "abc", base::SocksAddr::from_host_port("elsewhere", 1));
        // The length field cannot say more: refused, nothing sent.
        out += co_await write_text(conn, std::string(65536, 'z'), kTo53) + "; ";
        co_return out + co_await read_each(conn, 3, 1024);
      });
  EXPECT_EQ(outcome,
            "write: vless udp: datagram too large: 65536 > 65535; 127.0.0.1:53 ''; short buffer; 127.0.0.1:53 'hi'; ");
  EXPECT_EQ(received.get(), header + bin("0003") + "abc");
}

TEST(VlessOutboundUdp, PacketAddrDatagrams) {
  test::Received received;
  const std::string header = bin("00" + kIdHex + "00 02 0035 01 7f000001");
  const auto outcome = udp_session(
      UdpForm::PacketAddr, md("", base::IpAddr::v4(127, 0, 0, 1), 53, constant::NetworkKind::Udp),
      [&](int fd) {
        received.add(read_n(fd, header.size() + 11));
        testing::write_all(fd, bin("0000"
                                   "0005 0035 ff 6869"
                                   "0003 0035 07"
                                   "0002 0035"
                                   "0009 1234 01 c0000201 6869"
                                   "0007 0050 02 01 61 6869"));
        read_n(fd, 1);
      },
      [&](OutboundPacketConn& conn) -> io::Task<std::string> {
        std::string out =
            co_await write_text(conn, "hi", base::SocksAddr::from_ip(base::IpAddr::v4(198, 51, 100, 7), 53));
        co_return out + co_await read_each(conn, 5);
      });
  EXPECT_EQ(outcome,
            "127.0.0.1:53 'hi'; vless packetaddr decode addr: BadFamily(7); vless packetaddr decode addr: Short; "
            "192.0.2.1:4660 'hi'; a:80 'hi'; ");
  EXPECT_EQ(received.get(), header + bin("0009 0035 01 c6336407") + "hi");
}

TEST(VlessOutboundUdp, XudpFramesOnOneSession) {
  test::Received received;
  // Command 3 and no address; the source 192.0.2.1:1234 gives the global id.
  const std::string header = bin("00" + kIdHex + "00 03");
  const std::string first = bin("0014 0000 01 01 02 0035 01 7f000001 7fed9a3d4668abc6 0001 aa");
  const std::string second = bin("000c 0000 02 01 02 0035 01 08080808 0001 bb");
  Metadata metadata = md("", base::IpAddr::v4(127, 0, 0, 1), 53, constant::NetworkKind::Udp);
  metadata.source_ip = base::IpAddr::v4(192, 0, 2, 1);
  metadata.source_port = 1234;
  const auto outcome = udp_session(
      UdpForm::Xudp, metadata,
      [&](int fd) {
        received.add(read_n(fd, header.size() + first.size() + second.size()));
        // A KeepAlive and two data frames in one segment, then End.
        testing::write_all(fd, bin("0000"
                                   "0004 0000 04 00"
                                   "000c 0000 02 01 02 0035 01 08080808 0001 cc"
                                   "0004 0000 02 01 0001 dd"
                                   "0004 0000 03 00"));
        read_n(fd, 1);
      },
      [&](OutboundPacketConn& conn) -> io::Task<std::string> {
        std::string out = co_await write_text(conn, bin("aa"), kTo53);
        out += co_await write_text(conn, bin("bb"), base::SocksAddr::from_ip(base::IpAddr::v4(8, 8, 8, 8), 53));
        out += co_await write_text(conn, std::string(70000, 'z'), kTo53) + "; ";
        co_return out + co_await read_each(conn, 3);
      });
  EXPECT_EQ(outcome, "write: vless xudp encode: PayloadTooLarge; 8.8.8.8:53 '\xcc'; 127.0.0.1:53 '\xdd'; EOF; ");
  EXPECT_EQ(received.get(), header + first + second);
}

// Every framing: the server answers only once both datagrams of the
// session have come, so the readiness wait must hold until then.
TEST(VlessOutboundUdp, ReadinessWaitsForTheServersAnswer) {
  const struct {
    const char* name;
    UdpForm form;
    std::string request;  // header and the datagrams "one", "two"
    std::string answer;
  } cases[] = {
      {"plain", UdpForm::Plain, "00 02 0035 01 7f000001 0003 6f6e65 0003 74776f", "0003 616e73"},
      {"packetaddr", UdpForm::PacketAddr,
       "00 02 0035 01 7f000001 000a 0035 01 7f000001 6f6e65 000a 0035 01 7f000001 74776f",
       "000a 0035 01 7f000001 616e73"},
      {"xudp", UdpForm::Xudp,
       "00 03 000c 0000 01 01 02 0035 01 7f000001 0003 6f6e65 000c 0000 02 01 02 0035 01 7f000001 0003 74776f",
       "000c 0000 02 01 02 0035 01 7f000001 0003 616e73"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Received received;
    const std::string request = bin("00" + kIdHex + c.request);
    const auto outcome = udp_session(
        c.form, md("", base::IpAddr::v4(127, 0, 0, 1), 53, constant::NetworkKind::Udp),
        [&](int fd) {
          received.add(read_n(fd, request.size()));
          testing::write_all(fd, bin("0000" + c.answer));
          read_n(fd, 1);
        },
        [&](OutboundPacketConn& conn) { return test::readiness_account(conn, kTo53); });
    EXPECT_EQ(outcome, "waits; ready; none taken; ans@127.0.0.1:53; woken");
    EXPECT_EQ(received.get(), request);
  }
}

TEST(VlessOutboundUdp, XudpWithoutASourceSendsNoGlobalId) {
  test::Received received;
  const std::string expected = bin("00" + kIdHex + "00 03" + "000c 0000 01 01 02 0035 01 7f000001 0001 aa");
  const auto outcome = udp_session(
      UdpForm::Xudp, md("", base::IpAddr::v4(127, 0, 0, 1), 53, constant::NetworkKind::Udp),
      [&](int fd) {
        received.add(read_n(fd, expected.size()));
        read_n(fd, 1);
      },
      [&](OutboundPacketConn& conn) -> io::Task<std::string> {
        co_return co_await write_text(conn, bin("aa"), kTo53);
      });
  EXPECT_EQ(outcome, "");
  for (int i = 0; i < 200 && received.get().size() < expected.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(received.get(), expected);
}

TEST(VlessOutboundUdp, XudpFramesAServerMayNotSend) {
  struct Row {
    std::string reply;
    std::string outcome;
  };
  const Row rows[] = {
      {"000c 0000 01 01 02 0035 01 7f000001 0001 cc", "vless xudp decode: UnexpectedNew; "},
      {"0004 0000 09 00", "vless xudp decode: BadFrameStatus(9); "},
      {"0004 0000 02 02", "use of closed network connection; "},
      // The stream ends inside a frame.
      {"000c 0000 02", "EOF; "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    const auto outcome = udp_session(
        UdpForm::Xudp, md("", base::IpAddr::v4(127, 0, 0, 1), 53, constant::NetworkKind::Udp),
        [&](int fd) {
          read_n(fd, 19);
          testing::write_all(fd, bin("0000" + row.reply));
        },
        [&](OutboundPacketConn& conn) -> io::Task<std::string> { co_return co_await read_each(conn, 1); });
    EXPECT_EQ(outcome, row.outcome);
  }
}

}  // namespace
}  // namespace vexa::outbound::vless::outbound_test
