// The ICMP echo service against the kernel's own ICMP sockets, each test
// inside a network namespace of its own (a thread of the test made it; it
// goes with the thread): echo replies over ping and raw sockets, the
// Destination Unreachable answers of refused sockets and silent
// destinations, the socket options, the write queue's refusals and the
// manager's limits and ends.
#include "tun_system/icmp_echo.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "base/wire.hpp"
#include "proto/ip/icmp.hpp"
#include "proto/ip/packet.hpp"
#include "test_netns.hpp"

namespace vexa::tun_system {
namespace icmp_echo_test {

using base::Bytes;
using base::IpAddr;
using namespace std::chrono_literals;
namespace ip = proto::ip;
using test::ContextSpawner;
using test::EchoNetns;
using test::ipv6_here;
using test::run_in_netns;

// An echo request from a TUN client as the reader passes it on.
IcmpJob echo_job(const IpAddr& from, const IpAddr& to, std::size_t data_len, std::uint16_t id = 0x4242,
                 std::uint16_t seq = 7) {
  const bool v6 = to.is_v6();
  Bytes message(ip::kIcmpHeaderLen + data_len, 0);
  message[0] = v6 ? ip::kIcmpv6EchoRequest : ip::kIcmpv4EchoRequest;
  base::wire::store_be16(base::ByteSpan(message).subspan(4), id);
  base::wire::store_be16(base::ByteSpan(message).subspan(6), seq);
  for (std::size_t i = 0; i < data_len; ++i) message[ip::kIcmpHeaderLen + i] = static_cast<std::uint8_t>(i * 3);
  const std::size_t header = v6 ? ip::kIpv6HeaderLen : ip::kIpv4HeaderLen;
  Bytes packet(header + message.size());
  ip::write_reply_ip_header(packet, from, to, v6 ? ip::kProtoIcmpv6 : ip::kProtoIcmp, message.size());
  const base::ByteSpan m = base::ByteSpan(packet).subspan(header);
  std::copy(message.begin(), message.end(), m.begin());
  base::wire::store_be16(m.subspan(2), v6 ? ip::icmpv6_checksum(m, ip::address_bytes(from), ip::address_bytes(to))
                                          : ip::icmpv4_checksum(m));
  return IcmpJob{base::PooledBuf(std::move(packet), {}), v6, to};
}

const IpAddr kClient4 = IpAddr::v4(10, 233, 0, 2);
const IpAddr kClient6 = *IpAddr::parse("fdfe:dcba:9876::5");
const IpAddr kLoop6 = *IpAddr::parse("::1");

struct Sink {
  std::shared_ptr<WriteQueue> queue = std::make_shared<WriteQueue>();
  io::WakerPtr wake = io::make_waker();
  std::shared_ptr<IcmpCounters> counters = std::make_shared<IcmpCounters>();
  IcmpAnswerSink sink(std::size_t limit = kIcmpErrorLimit) const { return {queue, wake, counters, limit}; }
  std::optional<Bytes> answer() const {
    auto p = queue->pop();
    if (!p) return std::nullopt;
    return p->bytes();
  }
};

// The answer is a valid packet from `from` to `to` with the ICMP type and
// code given; returns its ICMP message.
Bytes expect_icmp(const Bytes& packet, const IpAddr& from, const IpAddr& to, std::uint8_t type, std::uint8_t code) {
  auto parsed = ip::parse_ip_packet(packet);
  EXPECT_TRUE(parsed.has_value());
  if (!parsed) return {};
  EXPECT_EQ(parsed->src, from);
  EXPECT_EQ(parsed->dst, to);
  const Bytes message(packet.begin() + parsed->header_len, packet.end());
  EXPECT_GE(message.size(), 8u);
  if (message.size() < 8) return {};
  EXPECT_EQ(message[0], type);
  EXPECT_EQ(message[1], code);
  const std::uint16_t stored = base::wire::load_be16(base::ConstByteSpan(message).subspan(2));
  if (parsed->is_ipv6()) {
    EXPECT_EQ(stored, ip::icmpv6_checksum(message, ip::address_bytes(from), ip::address_bytes(to)));
  } else {
    EXPECT_EQ(stored, ip::icmpv4_checksum(message));
    EXPECT_EQ(base::wire::load_be16(base::ConstByteSpan(packet).subspan(10)),
              ip::ipv4_header_checksum(packet, parsed->header_len));
  }
  return message;
}

// A ping to an address that answers comes back with the request's
// identifier (the ping socket's own went on the wire), sequence and data;
// over a raw socket too, where ping sockets are refused but CAP_NET_RAW is
// held.
TEST(IcmpEcho, ReplyKeepsTheRequestsIdentifierOverPingAndRawSockets) {
  for (const char* range : {"0 2147483647", "1 0"}) {
    SCOPED_TRACE(std::string("ping_group_range ") + range);
    auto skip = run_in_netns({.ping_group_range = range}, [&](asio::io_context&) -> asio::awaitable<void> {
      IcmpSocketOpener opener;
      for (const auto& [from, to] : {std::pair{kClient4, IpAddr::v4(127, 0, 0, 1)}, std::pair{kClient6, kLoop6}}) {
        if (to.is_v6() && !ipv6_here()) continue;
        const IcmpJob job = echo_job(from, to, 48, 0x4242, 7);
        auto session = opener.open(job, co_await asio::this_coro::executor);
        EXPECT_TRUE(session.has_value()) << to.to_string() << ": " << (session ? "" : session.error().message());
        if (!session) continue;
        EXPECT_EQ((*session)->raw(), std::string(range) == "1 0");
        auto reply = co_await (*session)->wait_reply();
        EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message());
        if (!reply) continue;
        const Bytes message = expect_icmp(*reply, to, from, to.is_v6() ? 129 : 0, 0);
        const Bytes& request = job.packet.bytes();
        const std::size_t header = to.is_v6() ? 40 : 20;
        // Identifier, sequence and data as the client sent them.
        EXPECT_EQ(Bytes(message.begin() + 4, message.end()), Bytes(request.begin() + header + 4, request.end()));
      }
    });
    if (skip) GTEST_SKIP() << *skip;
  }
}

// An echo message to 127.0.0.1 that the test makes itself (the kernel
// answers none where it ignores pings): type, identifier, sequence, and one
// byte of data to tell it by.
void send_echo_message(std::uint8_t type, std::uint16_t id, std::uint16_t seq, std::uint8_t tag) {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  EXPECT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Bytes m{type, 0, 0, 0, 0, 0, 0, 0, tag};
  base::wire::store_be16(base::ByteSpan(m).subspan(4), id);
  base::wire::store_be16(base::ByteSpan(m).subspan(6), seq);
  base::wire::store_be16(base::ByteSpan(m).subspan(2), ip::icmpv4_checksum(m));
  EXPECT_EQ(::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(m.size()));
  ::close(fd);
}

// Waits (generously: emulated runs are slow) until `done` holds.
asio::awaitable<bool> eventually(asio::io_context& ctx, std::function<bool()> done) {
  asio::steady_timer timer(ctx);
  for (int i = 0; i < 1000 && !done(); ++i) {
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return done();
}

// A raw socket sees every echo reply of the namespace, so only the one
// with the request's source, identifier and sequence is taken. Here the
// kernel answers no ping: the test sends the replies itself, its own first.
TEST(IcmpEcho, RawSessionsTakeOnlyTheirOwnReply) {
  auto skip =
      run_in_netns({.ping_group_range = "1 0", .ignore_echo = true}, [&](asio::io_context&) -> asio::awaitable<void> {
        IcmpSocketOpener opener(5s);
        const IpAddr loop4 = IpAddr::v4(127, 0, 0, 1);
        auto session = opener.open(echo_job(kClient4, loop4, 8, 0x2222, 2), co_await asio::this_coro::executor);
        EXPECT_TRUE(session.has_value());
        if (!session) co_return;
        EXPECT_TRUE((*session)->raw());
        // Another identifier, another sequence, an echo request; then its own.
        send_echo_message(0, 0x1111, 2, 1);
        send_echo_message(0, 0x2222, 3, 2);
        send_echo_message(8, 0x2222, 2, 3);
        send_echo_message(0, 0x2222, 2, 4);
        auto reply = co_await (*session)->wait_reply();
        EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message());
        if (!reply) co_return;
        EXPECT_EQ(reply->back(), 4);  // the data of the last one sent
      });
  if (skip) GTEST_SKIP() << *skip;
}

// Without a usable socket (ping sockets refused, no CAP_NET_RAW) every
// ping is answered with Destination Unreachable quoting it; so is one the
// socket options refuse: the repeated request passes the dialer's options
// (here a binding to an interface that does not exist) before it connects,
// so that with auto-route it leaves by the real interface, not the TUN.
TEST(IcmpEcho, RefusedSocketsAreAnsweredWithDestinationUnreachable) {
  struct Case {
    const char* name;
    EchoNetns setup;
    IcmpSocketOptions options;
    IpAddr v4;
    IpAddr v6;
    const char* error;
  };
  const Case cases[] = {
      {"ping refused, no CAP_NET_RAW",
       {.ping_group_range = "1 0", .drop_cap_net_raw = true},
       {},
       IpAddr::v4(127, 0, 0, 1),
       kLoop6,
       "icmp socket open (ping_group_range/CAP_NET_RAW needed): "},
      // Loopback destinations are never bound: these are not.
      {"bound to a missing interface",
       {},
       {.interface_name = "vxmissing0"},
       IpAddr::v4(10, 77, 0, 1),
       *IpAddr::parse("2001:db8::77"),
       "icmp socket options: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> errors;
    std::size_t answers = 0;
    auto skip = run_in_netns(c.setup, [&](asio::io_context&) -> asio::awaitable<void> {
      IcmpSocketOpener opener(kIcmpReplyTimeout, c.options);
      Sink sink;
      for (const auto& [from, to] : {std::pair{kClient4, c.v4}, std::pair{kClient6, c.v6}}) {
        if (to.is_v6() && !ipv6_here()) continue;
        const IcmpJob job = echo_job(from, to, 32);
        const Bytes request = job.packet.bytes();
        auto opened = opener.open(job, co_await asio::this_coro::executor);
        errors.push_back(opened ? "opened" : opened.error().message());
        co_await answer_echo_request(opener, echo_job(from, to, 32), sink.sink());
        auto answer = sink.answer();
        if (!answer) continue;
        ++answers;
        const Bytes message = expect_icmp(*answer, to, from, to.is_v6() ? 1 : 3, to.is_v6() ? 3 : 1);
        EXPECT_EQ(Bytes(message.begin() + 8, message.end()), request);
      }
      EXPECT_EQ(sink.counters->open_failures.load(), errors.size());
      EXPECT_EQ(sink.counters->unreachable.load(), errors.size());
    });
    if (skip) GTEST_SKIP() << *skip;
    EXPECT_GE(answers, 1u);
    EXPECT_EQ(answers, errors.size());
    for (const auto& error : errors) EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

// A destination that never answers: Destination Unreachable after the
// time-out, as large as the limits allow; none when the whole IPv4 request
// does not fit; none when lane A is full (the drop counted).
TEST(IcmpEcho, SilentDestinationsTimeOutIntoBoundedAnswers) {
  auto skip = run_in_netns({.ignore_echo = true}, [&](asio::io_context&) -> asio::awaitable<void> {
    IcmpSocketOpener opener(300ms);
    const IpAddr loop4 = IpAddr::v4(127, 0, 0, 1);
    {
      auto session = opener.open(echo_job(kClient4, loop4, 16), co_await asio::this_coro::executor);
      EXPECT_TRUE(session.has_value());
      if (session) {
        const auto started = std::chrono::steady_clock::now();
        auto reply = co_await (*session)->wait_reply();
        EXPECT_FALSE(reply.has_value());
        if (!reply) {
          EXPECT_EQ(reply.error().message(), "icmp reply timeout");
        }
        EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
      }
    }
    {
      // A closed session ends its wait at the next wake-up.
      auto session = opener.open(echo_job(kClient4, loop4, 16), co_await asio::this_coro::executor);
      EXPECT_TRUE(session.has_value());
      if (session) {
        (*session)->close();
        auto reply = co_await (*session)->wait_reply();
        EXPECT_FALSE(reply.has_value());
        if (!reply) {
          EXPECT_EQ(reply.error().message(), "icmp session closed");
        }
      }
    }
    Sink sink;
    // 540 bytes fit whole into a 568-byte answer; 541 do not, and get none.
    co_await answer_echo_request(opener, echo_job(kClient4, loop4, 540 - 28), sink.sink());
    auto answer = sink.answer();
    EXPECT_TRUE(answer.has_value());
    if (answer) {
      EXPECT_EQ(answer->size(), 568u);
      expect_icmp(*answer, loop4, kClient4, 3, 1);
    }
    co_await answer_echo_request(opener, echo_job(kClient4, loop4, 541 - 28), sink.sink());
    EXPECT_FALSE(sink.answer().has_value());
    EXPECT_EQ(sink.counters->unanswered.load(), 1u);
    // IPv6 quotes the first 1232 bytes of a 2000-byte request.
    if (ipv6_here()) {
      co_await answer_echo_request(opener, echo_job(kClient6, kLoop6, 2000 - 48), sink.sink());
      answer = sink.answer();
      EXPECT_TRUE(answer.has_value());
      if (answer) {
        EXPECT_EQ(answer->size(), 1280u);
        expect_icmp(*answer, kLoop6, kClient6, 1, 3);
      }
    }
    // A full lane A drops the answer and counts it.
    Sink full;
    full.queue = std::make_shared<WriteQueue>(0, kLaneBLimit);
    co_await answer_echo_request(opener, echo_job(kClient4, loop4, 16), full.sink());
    EXPECT_EQ(full.queue->stats().dropped_a, 1u);
    EXPECT_EQ(full.counters->queue_refused.load(), 1u);
  });
  if (skip) GTEST_SKIP() << *skip;
}

// The manager runs at most 64 sessions: with 64 requests waiting for
// replies, the 65th stays in the channel until one of them ends (its reply
// arrives); stopping ends the manager quietly and aborts the sessions. A
// channel that closes while not stopping is fatal. Raw sockets here, so
// that the test can answer one request itself.
TEST(IcmpManager, KeepsSixtyFourInFlightAndEndsOnStopOrAClosedChannel) {
  auto skip = run_in_netns(
      {.ping_group_range = "1 0", .ignore_echo = true}, [&](asio::io_context& ctx) -> asio::awaitable<void> {
        ContextSpawner spawner(ctx);
        Sink sink;
        auto jobs = std::make_shared<IcmpJobChannel>(128);
        std::vector<std::string> fatal;
        IcmpManager manager({jobs, std::make_shared<IcmpSocketOpener>(60s), sink.sink(), &spawner,
                             [&](const std::string& message, const base::IoError& error) {
                               fatal.push_back(message + ": " + error.message());
                             }});
        bool ended = false;
        io::spawn_task(ctx.get_executor(), [](IcmpManager& m, bool& flag) -> asio::awaitable<void> {
          co_await m.run();
          flag = true;
        }(manager, ended));
        for (std::uint16_t seq = 0; seq < 65; ++seq) {
          EXPECT_FALSE(jobs->try_push(echo_job(kClient4, IpAddr::v4(127, 0, 0, 1), 8, 0x0707, seq)).has_value());
        }
        EXPECT_TRUE(co_await eventually(ctx, [&] { return manager.running() == 64 && jobs->size() == 1; }));
        // A while later still: nothing more is started.
        asio::steady_timer timer(ctx);
        timer.expires_after(100ms);
        co_await timer.async_wait(asio::use_awaitable);
        EXPECT_EQ(manager.running(), 64u);
        EXPECT_EQ(jobs->size(), 1u);
        EXPECT_EQ(sink.counters->jobs.load(), 64u);
        // The reply to sequence 5 ends its session; the waiting job starts.
        send_echo_message(0, 0x0707, 5, 9);
        EXPECT_TRUE(co_await eventually(ctx, [&] { return jobs->size() == 0 && sink.counters->replies.load() == 1; }));
        EXPECT_EQ(manager.running(), 64u);
        EXPECT_EQ(sink.counters->jobs.load(), 65u);
        const auto reply = sink.answer();
        EXPECT_TRUE(reply.has_value());
        if (reply) {
          EXPECT_EQ(base::wire::load_be16(base::ConstByteSpan(*reply).subspan(26)), 5);
        }
        manager.stop();
        jobs->close();  // closed while stopping: no failure
        EXPECT_TRUE(co_await eventually(ctx, [&] { return ended; }));
        EXPECT_EQ(manager.running(), 0u);
        EXPECT_TRUE(fatal.empty());
        EXPECT_FALSE(sink.answer().has_value());  // aborted sessions answer nothing

        auto closing = std::make_shared<IcmpJobChannel>();
        IcmpManager second({closing, std::make_shared<IcmpSocketOpener>(), sink.sink(), &spawner,
                            [&](const std::string& message, const base::IoError& error) {
                              fatal.push_back(message + ": " + error.message());
                              EXPECT_EQ(error.kind(), base::IoErrorKind::UnexpectedEof);
                            }});
        closing->close();
        co_await second.run();
        EXPECT_EQ(
            fatal,
            (std::vector<std::string>{"icmp manager channel closed: icmp manager job channel closed unexpectedly"}));
      });
  if (skip) GTEST_SKIP() << *skip;
}

TEST(IcmpJobChannel, RefusesWhenFullOrClosedAndStillHandsOutWhatItHolds) {
  IcmpJobChannel channel(2);
  EXPECT_FALSE(channel.try_push(echo_job(kClient4, IpAddr::v4(1, 1, 1, 1), 0, 1)).has_value());
  EXPECT_FALSE(channel.try_push(echo_job(kClient4, IpAddr::v4(1, 1, 1, 1), 0, 2)).has_value());
  auto refused = channel.try_push(echo_job(kClient4, IpAddr::v4(1, 1, 1, 1), 0, 3));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(ip::echo_request_ids(refused->packet.bytes())->identifier, 3);
  channel.close();
  EXPECT_TRUE(channel.try_push(echo_job(kClient4, IpAddr::v4(1, 1, 1, 1), 0, 4)).has_value());
  EXPECT_EQ(ip::echo_request_ids(channel.try_pop()->packet.bytes())->identifier, 1);
  EXPECT_EQ(ip::echo_request_ids(channel.try_pop()->packet.bytes())->identifier, 2);
  EXPECT_FALSE(channel.try_pop().has_value());
}

}  // namespace icmp_echo_test
}  // namespace vexa::tun_system
