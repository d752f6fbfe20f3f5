/*
 * Runs DNS exchanges over UDP and TCP against a scripted loopback server and checks which replies
 * are accepted, when UDP gives way to TCP, and which error each failure produces. A test first
 * starts an upstream with its scripts, then the fixture builds a client for that upstream's port
 * and runs one exchange to its end. The scripts decode the query they receive and shape the reply
 * from it, because the ID on the wire may differ from the caller's. The closing framing tests need
 * no server: one uses an in-memory connection pair, the other only formats addresses.
 */
#include "dns/udp_tcp_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "io/duplex_conn.hpp"
#include "scripted_upstream.hpp"
#include "support/test_runtime.hpp"

namespace vexa::dns {
namespace {

using test::answer_a;
using test::encode;
using test::query;
using test::ScriptedUpstream;

// Default limit for an exchange, short so that tests which must run into the time-out finish
// quickly.
constexpr auto kShort = std::chrono::milliseconds(400);

// Replies the client should return carry kRight and those it should pass over carry kWrong, so the
// address in the result tells which reply was taken.
const base::IpAddr kRight = base::IpAddr::v4(192, 0, 2, 1);
const base::IpAddr kWrong = base::IpAddr::v4(198, 51, 100, 66);

class UdpTcpClientTest : public ::testing::Test {
 protected:
  // Each call gets a fresh client, so no connection or ID carries over from an earlier exchange.
  DnsResult<Message> exchange(const ScriptedUpstream& up, bool tcp, const Message& q, io::Duration timeout = kShort) {
    auto dialer = std::make_shared<rt::RuntimeDialer>(t.runtime_ptr(), rt::RuntimeDialerOptions{});
    auto client = std::make_shared<UdpTcpClient>("127.0.0.1", std::to_string(up.port()), dialer, tcp, timeout);
    return t.run([](std::shared_ptr<UdpTcpClient> c, const Message& q) -> io::Task<DnsResult<Message>> {
      co_return co_await c->exchange(q);
    }(client, q));
  }
  testing::TestRuntime t;
};

// Every datagram the script sends before the right one must be read past.
TEST_F(UdpTcpClientTest, UdpTakesOnlyTheServersAnswerToItsQuery) {
  struct Case {
    const char* what;
    std::function<void(const ScriptedUpstream::Udp&, const Message&)> noise;
    std::chrono::milliseconds answer_after{0};
  };
  // The query's own ID ahead of bytes that do not decode.
  const auto undecodable = [](const Message& q, Bytes tail) {
    // The ID goes out high byte first, as DNS requires: 0x1234 becomes 0x12, 0x34.
    Bytes b = {static_cast<std::uint8_t>(q.header.id >> 8), static_cast<std::uint8_t>(q.header.id & 0xFF)};
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const Case cases[] = {
      {"nothing before", [](auto&, auto&) {}},
      {"another source", [](auto& u, auto& q) { u.send(encode(answer_a(q, kWrong)), true); }},
      {"another ID",
       [](auto& u, auto& q) {
         auto m = answer_a(q, kWrong);
         // XOR with a non-zero constant changes any ID, so this reply can never match by chance.
         m.header.id ^= 0x5A5A;
         u.send(encode(m));
       }},
      {"another question",
       [](auto& u, auto& q) {
         auto other = q;
         other.questions[0].name = "b.test.";
         u.send(encode(answer_a(other, kWrong)));
       }},
      {"garbage",
       [](auto& u, auto&) {
         u.send(Bytes{1, 2, 3});
       }},
      {"the query's ID on garbage, the answer 100 ms later",
       [&](auto& u, auto& q) { u.send(undecodable(q, Bytes(40, 0xEE))); }, std::chrono::milliseconds(100)},
      {"the query's ID on a header that promises records",
       [&](auto& u, auto& q) {
         // With the ID these ten bytes make a full 12-byte header: response flags, one question
         // and nine answers. Nothing follows it, so decoding fails at the records, not at the
         // header.
         u.send(undecodable(q, {0x81, 0x80, 0, 1, 0, 9, 0, 0, 0, 0}));
       },
       std::chrono::milliseconds(100)},
      {"the answer cut short",
       [](auto& u, auto& q) {
         auto cut = encode(answer_a(q, kWrong));
         // The message now ends inside its last record while its ID and question still match. The
         // TC flag is not set, so this is noise to read past and no reason to go to TCP.
         cut.resize(cut.size() - 3);
         u.send(cut);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedUpstream up([&](const ScriptedUpstream::Udp& u, const Bytes& wire) {
      const auto q = *decode_message(wire);
      c.noise(u, q);
      // The delay leaves the client alone with the noise for a while. If bad bytes ended the
      // exchange, it would fail before the good answer was sent.
      std::this_thread::sleep_for(c.answer_after);
      auto good = answer_a(q, kRight);
      good.questions[0].name = "A.TEST.";  // case does not matter
      u.send(encode(good));
    });
    const auto r = exchange(up, false, query("a.test.", rr::kA, 0x4242), kExchangeTimeout);
    ASSERT_TRUE(r) << r.error()->message();
    // The caller gets its own ID back, whatever ID the datagram carried.
    EXPECT_EQ(r->header.id, 0x4242);
    ASSERT_EQ(r->answers.size(), 1u);
    EXPECT_EQ(record_ip(r->answers[0]), kRight);
  }
}

TEST_F(UdpTcpClientTest, UdpQueryIdIsDrawnAtRandomAndRecursionKept) {
  ScriptedUpstream up([](const ScriptedUpstream::Udp& u, const Bytes& wire) {
    u.send(encode(answer_a(*decode_message(wire), kRight)));
  });
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(exchange(up, false, query("a.test.", rr::kA, 7)));
    // Looks at the bytes the server received, since the returned message would show the caller's
    // 7.
    const auto sent = *decode_message(up.last_udp_query());
    EXPECT_TRUE(sent.header.rd);
    ids.insert(sent.header.id);
  }
  // One clash is tolerated. Four draws form six pairs, so requiring four distinct IDs would fail
  // about once in 65536 / 6, or 10900, runs.
  EXPECT_GE(ids.size(), 3u);  // four draws of 16 bits
}

TEST_F(UdpTcpClientTest, UdpTimesOutWhenOnlyNoiseArrives) {
  ScriptedUpstream up([](const ScriptedUpstream::Udp& u, const Bytes& wire) {
    // The reply is right in ID and question but comes from another source, so it must not end the
    // wait.
    u.send(encode(answer_a(*decode_message(wire), kWrong)), true);
  });
  const auto r = exchange(up, false, query("a.test.", rr::kA, 0x4242));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is_timeout_error(*r.error())) << r.error()->message();
}

// A truncated UDP answer, by its flag or by its size, is asked again over
// TCP with the same question; the TCP answer is returned as it is.
TEST_F(UdpTcpClientTest, TruncatedUdpAnswerGoesToTcp) {
  struct Case {
    const char* what;
    std::function<Bytes(const Message&)> udp_answer;
  };
  const Case cases[] = {
      {"TC flag",
       [](const Message& q) {
         auto m = answer_a(q, kWrong);
         m.header.tc = true;
         return encode(m);
       }},
      {"longer than the receive buffer",
       [](const Message& q) {
         auto m = answer_a(q, kWrong);
         // The record's data alone fills the receive buffer, so name, header and question push the
         // datagram past it. The TC flag stays clear, leaving size as the only sign of truncation.
         m.answers.push_back({q.questions[0].name, 99, rr::kClassIN, 1, Bytes(kUdpReceiveSize, 0)});
         return encode(m);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedUpstream up(
        [&](const ScriptedUpstream::Udp& u, const Bytes& wire) { u.send(c.udp_answer(*decode_message(wire))); },
        [](int fd) {
          const auto q = *decode_message(ScriptedUpstream::read_frame(fd));
          ScriptedUpstream::write_frame(fd, encode(answer_a(q, kRight)));
        });
    const auto r = exchange(up, false, query("a.test.", rr::kA, 0x4242), kExchangeTimeout);
    ASSERT_TRUE(r) << r.error()->message();
    EXPECT_EQ(r->header.id, 0x4242);
    EXPECT_EQ(record_ip(r->answers.at(0)), kRight);
    // Together with the kRight address this shows that the answer came from a single TCP
    // connection and not from the UDP reply.
    EXPECT_EQ(up.tcp_connections(), 1);
  }
}

TEST_F(UdpTcpClientTest, TcpFailures) {
  struct Case {
    const char* what;
    ScriptedUpstream::TcpScript script;
    std::string want;  // error text; "timeout" for any time-out error
  };
  const Case cases[] = {
      {"close after one length byte",
       [](int fd) {
         ScriptedUpstream::read_frame(fd);
         // A TCP message starts with a two-byte length, so one byte leaves even the prefix
         // unfinished.
         testing::write_all(fd, std::string(1, '\0'));
       },
       "EOF"},
      {"close mid-message",
       [](int fd) {
         const auto q = *decode_message(ScriptedUpstream::read_frame(fd));
         auto b = encode(answer_a(q, kRight));
         // The prefix is written by hand with a zero high byte, which holds only while the answer
         // is shorter than 256 bytes. It promises the full size, but five bytes follow.
         std::string out{static_cast<char>(0), static_cast<char>(b.size())};
         out.append(b.begin(), b.begin() + 5);
         testing::write_all(fd, out);
       },
       "EOF"},
      {"another question",
       [](int fd) {
         auto q = *decode_message(ScriptedUpstream::read_frame(fd));
         // Over UDP a reply to another question is read past; over TCP it ends the exchange with
         // an error.
         q.questions[0].name = "b.test.";
         ScriptedUpstream::write_frame(fd, encode(answer_a(q, kRight)));
       },
       std::string(kQuestionMismatch)},
      {"empty answer",
       [](int fd) {
         ScriptedUpstream::read_frame(fd);
         // A length of zero is a complete frame, so the failure comes from decoding and not from
         // the connection.
         ScriptedUpstream::write_frame(fd, {});
       },
       "dns: message shorter than its header at offset 0"},
      {"stall",
       [](int fd) {
         ScriptedUpstream::read_frame(fd);
         // Holds the connection open and silent for 1200 ms against the client's limit of 400 ms.
         std::this_thread::sleep_for(kShort * 3);
       },
       "timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedUpstream up(nullptr, c.script);
    const auto r = exchange(up, true, query("a.test.", rr::kA, 0x4242));
    ASSERT_FALSE(r);
    // Time-outs are matched by kind because their text is not fixed here.
    if (c.want == "timeout") {
      EXPECT_TRUE(base::is_timeout_error(*r.error())) << r.error()->message();
    } else {
      EXPECT_EQ(r.error()->message(), c.want);
    }
  }
}

TEST_F(UdpTcpClientTest, TcpKeepsTheCallersMessage) {
  ScriptedUpstream up(nullptr, [](int fd) {
    const auto q = *decode_message(ScriptedUpstream::read_frame(fd));
    ScriptedUpstream::write_frame(fd, encode(answer_a(q, kRight)));
  });
  const auto r = exchange(up, true, query("a.test.", rr::kA, 0x0102));
  ASSERT_TRUE(r) << r.error()->message();
  // The script echoes the ID it read, so this value made the round trip.
  EXPECT_EQ(r->header.id, 0x0102);
  EXPECT_EQ(up.udp_queries(), 0);
}

TEST(DnsFraming, QueryOfMoreThan65535BytesIsRefusedBeforeWriting) {
  testing::TestRuntime t;
  auto [a, b] = io::DuplexConn::pair();
  const auto r = t.run([](io::StreamConn& a, io::StreamConn& b) -> io::Task<std::pair<std::string, std::size_t>> {
    // One byte more than the 16-bit length prefix can express.
    const Bytes big(65536, 0);
    auto r = co_await tcp_frame_exchange(a, big);
    (void)a.close();
    // The writing end is closed before this loop, so the reads reach an end and do not wait
    // forever. A count of zero shows that not even the length prefix was written before the
    // refusal.
    std::size_t seen = 0;
    std::array<std::uint8_t, 64> buf{};
    for (;;) {
      auto n = co_await b.read(buf);
      if (!n || *n == 0) break;
      seen += *n;
    }
    co_return std::pair{r ? std::string("ok") : r.error().message(), seen};
  }(*a, *b));
  EXPECT_EQ(r.first, "dns query too large for tcp (>65535)");
  EXPECT_EQ(r.second, 0u);
}

TEST(DnsFraming, AddressesBracketIpv6) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port. No dialer
  // is needed, as nothing is dialled.
  EXPECT_EQ(UdpTcpClient("2001:db8::1", "53", nullptr, false).address(), "udp://[2001:db8::1]:53");
  EXPECT_EQ(UdpTcpClient("dns.test", "5353", nullptr, true).address(), "tcp://dns.test:5353");
}

}  // namespace
}  // namespace vexa::dns
