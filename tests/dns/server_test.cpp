#include "dns/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/socket_hook.hpp"
#include "dns/udp_tcp_client.hpp"
#include "dns_fixture.hpp"
#include "log/log.hpp"
#include "rt/dialer.hpp"
#include "rt/worker_loops.hpp"
#include "support/addresses.hpp"
#include "support/descriptors.hpp"
#include "support/emulation.hpp"
#include "support/process.hpp"
#include "support/ports.hpp"
#include "support/test_runtime.hpp"

namespace vexa::dns {
namespace {

using namespace std::chrono_literals;
using testing::open_descriptors;

// Answers every A question with `count` addresses (10.0.x.y), or fails
// for names beginning with "fail".
struct CountingHandler final : DnsHandler {
  explicit CountingHandler(std::size_t count = 1) : count(count) {}
  io::Task<DnsResult<Message>> handle(Message request) const override {
    served.fetch_add(1);
    if (request.questions[0].name.starts_with("fail")) co_return fail_with(base::BaseError::message("upstream down"));
    Message r = make_reply(request, rcode::kNoError);
    r.header.ra = true;
    for (std::size_t i = 0; i < count; ++i)
      r.answers.push_back(
          make_a(request.questions[0].name, 60,
                 base::IpAddr::v4(10, 0, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256))));
    co_return r;
  }
  std::size_t count;
  mutable std::atomic<int> served{0};
};

// Holds queries for names beginning with "stall" for `stall` before
// answering them; answers the rest at once.
struct StallingHandler final : DnsHandler {
  explicit StallingHandler(std::chrono::milliseconds stall) : stall(stall) {}
  io::Task<DnsResult<Message>> handle(Message request) const override {
    entered.fetch_add(1);
    if (request.questions[0].name.starts_with("stall")) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, stall);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return make_reply(request, rcode::kNoError);
  }
  std::chrono::milliseconds stall;
  mutable std::atomic<int> entered{0};
};

// Forwards every query to a UDP nameserver, as the resolver does: a query
// holds a socket of its own until the answer comes or the exchange times out.
struct ForwardingHandler final : DnsHandler {
  explicit ForwardingHandler(std::shared_ptr<UdpTcpClient> upstream) : upstream(std::move(upstream)) {}
  io::Task<DnsResult<Message>> handle(Message request) const override {
    co_return co_await upstream->exchange(request);
  }
  std::shared_ptr<UdpTcpClient> upstream;
};

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

using testing::loopback_sockaddr;

bool wait_readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// One UDP exchange; none when no answer came within `limit`.
std::optional<Bytes> udp_ask(std::uint16_t port, const Bytes& wire, std::chrono::milliseconds limit = 3s) {
  Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
  const auto to = loopback_sockaddr(port);
  ::sendto(s.fd, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (!wait_readable(s.fd, limit)) return std::nullopt;
  Bytes buf(70000);
  const auto n = ::recv(s.fd, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Whether a socket of this kind binds the wildcard address of this family
// on the port now. TCP takes SO_REUSEADDR as the server's listeners do (a
// closed connection's TIME_WAIT does not count); UDP takes nothing, so a
// socket that would share the port is found too.
bool wildcard_binds(int family, int type, std::uint16_t port) {
  Fd s(::socket(family, type, 0));
  if (s.fd < 0) return false;
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage any{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto& a6 = reinterpret_cast<sockaddr_in6&>(any);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    len = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(any);
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    len = sizeof a4;
  }
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&any), len) != 0) return false;
  return type != SOCK_STREAM || ::listen(s.fd, 1) == 0;
}

// A loopback port free for both UDP and TCP a moment ago, and on both
// wildcards too: a socket of another test on this port (a client's
// connection, an IPv6 one) would keep a listener on 0.0.0.0 or its [::]
// companion from binding it.
std::uint16_t free_port() {
  for (;;) {
    const std::uint16_t port = testing::free_dual_loopback_port();
    bool all = true;
    for (const int family : {AF_INET, AF_INET6}) {
      for (const int type : {SOCK_STREAM, SOCK_DGRAM}) all = all && wildcard_binds(family, type, port);
    }
    if (all) return port;
  }
}

Bytes encoded(const Message& m) { return *encode_message(m); }

Bytes framed(const Bytes& wire) {
  Bytes out{static_cast<std::uint8_t>(wire.size() >> 8), static_cast<std::uint8_t>(wire.size() & 0xFF)};
  out.insert(out.end(), wire.begin(), wire.end());
  return out;
}

// The sockets of the port: one per worker where the kernel steers a
// SO_REUSEPORT group, else one.
std::size_t udp_sockets(testing::TestRuntime& rt) {
  return testing::reuseport_steering_unsupported() ? 1 : rt.runtime().worker_count();
}

// Sends `wire` framed on a connected TCP socket.
bool send_framed(int fd, const Bytes& wire) {
  const Bytes out = framed(wire);
  return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
}

// The next framed message on a TCP socket; none when the stream ends or
// nothing comes within `limit`.
std::optional<Message> read_framed(int fd, std::chrono::milliseconds limit = 5s) {
  Bytes got;
  std::uint8_t buf[4096];
  while (got.size() < 2 || got.size() < 2u + ((got[0] << 8) | got[1])) {
    if (!wait_readable(fd, limit)) return std::nullopt;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    got.insert(got.end(), buf, buf + n);
  }
  auto m = decode_message(ConstBytes(got).subspan(2));
  if (!m) return std::nullopt;
  return std::move(*m);
}

// A TCP client connected to the server's port.
Fd tcp_client(std::uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  const auto to = loopback_sockaddr(port);
  EXPECT_EQ(::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  return s;
}

class DnsServerTest : public ::testing::Test {
 protected:
  ~DnsServerTest() override { stop_dns_server(); }

  DnsServices services() {
    const auto ex = rt.strand();
    const auto loops = rt::worker_loops(rt.runtime_ptr());
    return DnsServices{std::make_shared<net::ReusePortUdpBinder>(loops, false),
                       std::make_shared<net::DefaultTcpListenFactory>(ex),
                       rt.runtime_ptr(),
                       std::make_shared<net::ReusePortUdpBinder>(loops, true),
                       std::make_shared<net::Ipv6OnlyTcpBinder>(ex),
                       queries};
  }
  void start(std::shared_ptr<CountingHandler> h, bool ipv6 = false) {
    handler = std::move(h);
    start_dns_server(listen, handler, services(), ipv6);
  }

  testing::TestRuntime rt{2};
  std::uint16_t port = free_port();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  std::shared_ptr<CountingHandler> handler;
  QueryBudgetPtr queries =
      std::make_shared<QueryBudget>(queries_in_flight_limit(base::socket_hook::descriptor_budget(), udp_sockets(rt)));
};

TEST_F(DnsServerTest, UdpAnswersDropsAndServfails) {
  start(std::make_shared<CountingHandler>());
  auto got = udp_ask(port, encoded(test::query("a.test.", rr::kA, 0x1234)));
  ASSERT_TRUE(got);
  auto answer = decode_message(*got);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.id, 0x1234);
  ASSERT_EQ(answer->answers.size(), 1u);

  EXPECT_FALSE(udp_ask(port, Bytes(10, 0), 500ms)) << "shorter than a header";
  Bytes junk(20, 0xFF);
  EXPECT_FALSE(udp_ask(port, junk, 500ms)) << "does not decode";

  for (const Message& bad : {[] {
                               Message m;
                               m.header.id = 0x4242;
                               m.header.rd = true;
                               return m;
                             }(),
                             test::query("fail.test.", rr::kA, 0x4242)}) {
    got = udp_ask(port, encoded(bad));
    ASSERT_TRUE(got);
    answer = decode_message(*got);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.id, 0x4242);
    EXPECT_TRUE(answer->header.qr);
    EXPECT_TRUE(answer->header.rd);
    EXPECT_EQ(answer->header.rcode, rcode::kServFail);
    EXPECT_EQ(answer->questions, bad.questions);
    EXPECT_TRUE(answer->answers.empty());
  }
}

TEST_F(DnsServerTest, UdpAnswersAreCutToTheClientsPayloadWithTc) {
  start(std::make_shared<CountingHandler>(300));  // about 4.8 kB of answers
  struct Case {
    std::optional<std::uint16_t> edns;
    std::size_t limit;
  };
  for (const Case c : {Case{std::nullopt, 512}, Case{1232, 1232}, Case{100, 512}, Case{65000, 4096}}) {
    Message q = test::query("big.test.");
    if (c.edns) set_edns(q, Edns{.udp_size = *c.edns});
    auto got = udp_ask(port, encoded(q));
    ASSERT_TRUE(got);
    EXPECT_LE(got->size(), c.limit);
    EXPECT_GT(got->size(), c.limit - 40) << "cut no further than needed";
    auto answer = decode_message(*got);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->header.tc);
  }
  // Over TCP the whole answer comes.
  Fd s = tcp_client(port);
  ASSERT_TRUE(send_framed(s.fd, encoded(test::query("big.test."))));
  auto answer = read_framed(s.fd);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->header.tc);
  EXPECT_EQ(answer->answers.size(), 300u);
}

TEST_F(DnsServerTest, TcpServes128QueriesThenCloses) {
  start(std::make_shared<CountingHandler>());
  const auto to = loopback_sockaddr(port);
  auto read_answers = [](int fd, std::size_t want, std::vector<std::uint16_t>& ids) {
    Bytes got;
    std::uint8_t buf[4096];
    while (ids.size() < want) {
      if (!wait_readable(fd, 10s)) return false;
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.insert(got.end(), buf, buf + n);
      while (got.size() >= 2 && got.size() >= 2u + ((got[0] << 8) | got[1])) {
        const std::size_t len = (static_cast<std::size_t>(got[0]) << 8) | got[1];
        auto m = decode_message(ConstBytes(got).subspan(2, len));
        if (!m) return false;
        ids.push_back(m->header.id);
        got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(2 + len));
      }
    }
    return true;
  };

  // A zero length reads an empty message: nothing is sent for it and the
  // connection goes on.
  {
    Fd s(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    Bytes out = {0, 0};
    const Bytes one = framed(encoded(test::query("a.test.", rr::kA, 99)));
    out.insert(out.end(), one.begin(), one.end());
    ASSERT_EQ(::send(s.fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    std::vector<std::uint16_t> ids;
    ASSERT_TRUE(read_answers(s.fd, 1, ids));
    EXPECT_EQ(ids, std::vector<std::uint16_t>{99});
  }

  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  std::vector<std::uint16_t> ids;
  for (std::uint16_t i = 0; i < 130; ++i) {
    const Bytes one = framed(encoded(test::query("a.test.", rr::kA, i)));
    if (::send(s.fd, one.data(), one.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(one.size())) break;
    if (!read_answers(s.fd, ids.size() + 1, ids)) break;
  }
  ASSERT_EQ(ids.size(), 128u);
  for (std::uint16_t i = 0; i < 128; ++i) EXPECT_EQ(ids[i], i);
}

// A socket of this user joining the port with SO_REUSEPORT (none when the
// kernel refuses it).
std::optional<Fd> stray_socket(std::uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
  const int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  const auto at = loopback_sockaddr(port);
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return std::nullopt;
  return std::optional<Fd>(std::in_place, std::exchange(s.fd, -1));
}

// Messages shaped as responses (QR set), each of which a server that
// served it would answer, or answer with a SERVFAIL.
std::vector<std::pair<const char*, Message>> response_shaped() {
  Message no_question;
  no_question.header.id = 0x5151;
  no_question.header.qr = true;
  Message truncated = test::answer_with(test::query("t.test.", rr::kA, 0x5252), {{"10.1.1.1", 60}});
  truncated.header.tc = true;
  set_edns(truncated, Edns{.udp_size = 1232});
  Message notify = test::reply(test::query("n.test.", rr::kSOA, 0x5353));
  notify.header.opcode = 4;
  return {
      {"an answer", test::answer_with(test::query("a.test.", rr::kA, 0x5050), {{"10.1.1.1", 60}})},
      {"no question", no_question},
      {"a SERVFAIL", servfail_response(test::query("fail.test.", rr::kA, 0x5454))},
      {"truncated, with EDNS", truncated},
      {"a NOTIFY response", notify},
  };
}

// A response is dropped unanswered: none of them reaches the handler or
// gets a reply, and the query sent after them is the only one answered, on
// a UDP socket and on a TCP connection, which stays open.
TEST_F(DnsServerTest, ResponsesAreDroppedUnanswered) {
  start(std::make_shared<CountingHandler>());
  const auto to = loopback_sockaddr(port);
  Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
  for (const auto& [what, message] : response_shaped()) {
    const Bytes wire = encoded(message);
    ASSERT_EQ(::sendto(udp.fd, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(wire.size()))
        << what;
  }
  const Bytes query = encoded(test::query("q.test.", rr::kA, 0x6060));
  ::sendto(udp.fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  std::vector<std::uint16_t> ids;
  std::uint8_t buf[4096];
  while (wait_readable(udp.fd, ids.empty() ? 5s : 500ms)) {
    const auto n = ::recv(udp.fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    auto m = decode_message(ConstBytes(buf, static_cast<std::size_t>(n)));
    ASSERT_TRUE(m);
    ids.push_back(m->header.id);
  }
  EXPECT_EQ(ids, std::vector<std::uint16_t>{0x6060}) << "UDP";
  EXPECT_EQ(handler->served.load(), 1);

  Fd tcp = tcp_client(port);
  for (const auto& [what, message] : response_shaped()) ASSERT_TRUE(send_framed(tcp.fd, encoded(message))) << what;
  ASSERT_TRUE(send_framed(tcp.fd, query));
  auto answer = read_framed(tcp.fd);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.id, 0x6060) << "TCP";
  EXPECT_FALSE(wait_readable(tcp.fd, 500ms)) << "nothing more, and the connection stays open";
  EXPECT_EQ(handler->served.load(), 2);
}

// A response that comes from the server's own address would, answered, come
// back to it as a response again, for ever. A socket of the test joins the
// port to send from that address.
TEST_F(DnsServerTest, AResponseFromTheServersOwnAddressEndsThere) {
  // Without steering the kernel may hand the datagram back to the socket
  // that sent it.
  if (auto reason = testing::reuseport_steering_unsupported()) GTEST_SKIP() << *reason;
  start(std::make_shared<CountingHandler>());
  std::optional<Fd> spoofer = stray_socket(port);
  if (!spoofer) GTEST_SKIP() << "the kernel refuses a second socket on the port";
  const auto to = loopback_sockaddr(port);
  const Bytes wire = encoded(test::answer_with(test::query("loop.test.", rr::kA, 0x7070), {{"10.1.1.1", 60}}));
  ASSERT_EQ(::sendto(spoofer->fd, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(wire.size()));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(handler->served.load(), 0) << "the server answered a response";
  // It is idle, and serves on.
  ASSERT_TRUE(udp_ask(port, encoded(test::query("a.test."))));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(handler->served.load(), 1);
}

TEST(QueryBudgetTest, LimitFollowsTheDescriptorBudget) {
  struct Case {
    std::optional<std::int64_t> descriptors;
    std::size_t sockets;
    std::size_t limit;
  };
  const Case cases[] = {
      {1024, 2, 256},  // a quarter of the descriptors
      {100, 1, 64},    // never below the floor
      {0, 1, 64},
      {8192, 1, 1024},  // at most 1024 per socket
      {8192, 4, 2048},
      {1 << 20, 2, 2048},
      {std::nullopt, 2, 2048},  // unknown or unlimited: the most the sockets may have
      {std::nullopt, 0, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.descriptors) + " descriptors, " + std::to_string(c.sockets) + " sockets");
    EXPECT_EQ(queries_in_flight_limit(c.descriptors, c.sockets), c.limit);
  }
}

// Every socket of the port and every TCP connection take their queries
// from one bound; past it UDP queries are dropped and a TCP query closes
// its connection, each counted.
TEST_F(DnsServerTest, QueriesInFlightShareOneBound) {
  constexpr std::size_t kLimit = 300;
  queries = std::make_shared<QueryBudget>(kLimit);
  // Long enough for the whole burst and the TCP query to meet the bound
  // filled, also under an emulator.
  auto stalling = std::make_shared<StallingHandler>(5s);
  start_dns_server(listen, stalling, services(), false);
  // Clients of several source ports, so that the queries spread over the
  // sockets of the port; paced, so that no socket's receive queue
  // overflows.
  std::vector<Fd> clients;
  for (int i = 0; i < 8; ++i) clients.emplace_back(::socket(AF_INET, SOCK_DGRAM, 0));
  const auto to = loopback_sockaddr(port);
  for (std::uint16_t i = 0; i < 2000; ++i) {
    const Bytes wire = encoded(test::query("stall.test.", rr::kA, i));
    ::sendto(clients[i % clients.size()].fd, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
    if (i % 100 == 99) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(testing::eventually([&] { return stalling->entered.load() >= static_cast<int>(kLimit); }, 4s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stalling->entered.load(), static_cast<int>(kLimit));
  EXPECT_EQ(queries->in_flight(), kLimit);
  EXPECT_GT(queries->dropped(), 0u);

  // A TCP query past the bound: no answer will come, so the connection ends.
  const std::size_t dropped = queries->dropped();
  Fd tcp = tcp_client(port);
  ASSERT_TRUE(send_framed(tcp.fd, encoded(test::query("stall.tcp.test."))));
  ASSERT_TRUE(wait_readable(tcp.fd, 5s));
  std::uint8_t byte;
  EXPECT_EQ(::recv(tcp.fd, &byte, 1, 0), 0) << "closed";
  EXPECT_EQ(queries->dropped(), dropped + 1);

  // Once those are answered, the places are given back.
  EXPECT_TRUE(testing::eventually([&] { return queries->in_flight() == 0; }, 10s));
  EXPECT_TRUE(udp_ask(port, encoded(test::query("b.test."))));
  EXPECT_GT(stalling->entered.load(), static_cast<int>(kLimit));
}

// A burst of queries to an upstream that never answers: each query in
// flight holds an upstream socket, so the bound is what keeps descriptors
// for the listeners. A new listening socket still opens and accepts during
// the burst.
TEST_F(DnsServerTest, ABurstToASilentUpstreamLeavesDescriptorsFree) {
  constexpr std::size_t kLimit = 100;
  queries = std::make_shared<QueryBudget>(kLimit);
  Fd silent(::socket(AF_INET, SOCK_DGRAM, 0));
  auto at = loopback_sockaddr(0);
  ASSERT_EQ(::bind(silent.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ::getsockname(silent.fd, reinterpret_cast<sockaddr*>(&at), &len);
  auto dialer = std::make_shared<rt::RuntimeDialer>(rt.runtime_ptr(), rt::RuntimeDialerOptions{});
  auto upstream = std::make_shared<UdpTcpClient>("127.0.0.1", std::to_string(ntohs(at.sin_port)), dialer, false, 4s);
  start_dns_server(listen, std::make_shared<ForwardingHandler>(upstream), services(), false);

  const std::size_t before = open_descriptors();
  std::size_t peak = before;
  std::vector<Fd> clients;
  for (int i = 0; i < 8; ++i) clients.emplace_back(::socket(AF_INET, SOCK_DGRAM, 0));
  const auto to = loopback_sockaddr(port);
  for (std::uint16_t i = 0; i < 3000; ++i) {
    const Bytes wire = encoded(test::query("q" + std::to_string(i) + ".test.", rr::kA, i));
    ::sendto(clients[i % clients.size()].fd, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
    if (i % 100 == 99) {
      std::this_thread::sleep_for(5ms);
      peak = std::max(peak, open_descriptors());
    }
  }
  EXPECT_TRUE(testing::eventually([&] { return queries->in_flight() == kLimit; }, 4s));
  peak = std::max(peak, open_descriptors());
  EXPECT_GT(queries->dropped(), 0u);
  // The test's own client sockets, and a few the runtime may open.
  EXPECT_LE(peak, before + kLimit + clients.size() + 16);

  {
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(listener.fd, 0);
    auto any = loopback_sockaddr(0);
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener.fd, 4), 0);
    len = sizeof any;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&any), &len);
    Fd client = tcp_client(ntohs(any.sin_port));
    Fd accepted(::accept(listener.fd, nullptr, nullptr));
    EXPECT_GE(accepted.fd, 0);
  }

  // The exchanges time out and give their places and sockets back.
  EXPECT_TRUE(testing::eventually([&] { return queries->in_flight() == 0; }, 15s));
  clients.clear();
  EXPECT_TRUE(testing::eventually([&] { return open_descriptors() <= before + 4; }, 5s));
}

// Holds the process at its descriptor limit: the soft limit lowered to a
// few above the descriptors in use, and those few taken. Given back, and
// the limit restored, when it goes.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    // The lowest free number: every one below it is taken.
    const int lowest = open_null();
    if (lowest < 0) return;
    ::close(lowest);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest) + 8;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    lowered_ = true;
    // A descriptor another thread of the process held for a moment while
    // the table filled comes free once it closes it: fill again after a
    // while, so that the server's accept finds none.
    for (int pass = 0; pass < 3; ++pass) {
      if (pass > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (int fd; (fd = open_null()) >= 0;) held_.push_back(fd);
      exhausted_ = errno == EMFILE;
    }
  }
  ~DescriptorsExhausted() {
    for (int fd : held_) ::close(fd);
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool exhausted() const { return exhausted_; }

 private:
  static int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

  rlimit saved_{};
  bool lowered_ = false;
  bool exhausted_ = false;
  std::vector<int> held_;
};

// Clients that connect while the process has no descriptor to spare wait
// in the backlog; once descriptors are given back, the server accepts them
// and new ones.
TEST_F(DnsServerTest, TcpAcceptOutlastsDescriptorExhaustion) {
  start(std::make_shared<CountingHandler>());
  const auto to = loopback_sockaddr(port);
  Fd waiting(::socket(AF_INET, SOCK_STREAM, 0));
  {
    DescriptorsExhausted full;
    if (!full.exhausted()) GTEST_SKIP() << "the descriptor limit cannot be lowered here";
    ASSERT_EQ(::connect(waiting.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(send_framed(waiting.fd, encoded(test::query("a.test.", rr::kA, 0x0101))));
    // Several accepts fail meanwhile, each with EMFILE.
    EXPECT_FALSE(wait_readable(waiting.fd, 500ms)) << "accepted with no descriptor free";
  }
  auto answer = read_framed(waiting.fd, 10s);
  ASSERT_TRUE(answer) << "the client that waited is not served";
  EXPECT_EQ(answer->header.id, 0x0101);
  Fd later = tcp_client(port);
  ASSERT_TRUE(send_framed(later.fd, encoded(test::query("a.test.", rr::kA, 0x0202))));
  answer = read_framed(later.fd, 10s);
  ASSERT_TRUE(answer) << "a new client is not served";
  EXPECT_EQ(answer->header.id, 0x0202);
}

TEST_F(DnsServerTest, AStraySocketOnThePortGetsNoQueries) {
  start(std::make_shared<CountingHandler>());
  std::optional<Fd> stray = stray_socket(port);
  for (std::uint16_t i = 0; i < 200; ++i) ASSERT_TRUE(udp_ask(port, encoded(test::query("a.test.", rr::kA, i))));
  EXPECT_EQ(handler->served.load(), 200);
  if (stray) {
    std::uint8_t buf[512];
    EXPECT_LT(::recv(stray->fd, buf, sizeof buf, MSG_DONTWAIT), 0) << "the stray socket got a query";
  }
}

TEST_F(DnsServerTest, APortHeldByAnotherSocketIsReported) {
  std::optional<Fd> holder = stray_socket(port);
  ASSERT_TRUE(holder);
  auto rx = log::log_channel().subscribe();
  start(std::make_shared<CountingHandler>());
  std::vector<std::string> lines;
  while (auto d = rx.try_recv()) lines.push_back(d->value.message);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Start DNS server(UDP) error: ");
  })) << ::testing::PrintToString(lines);
  const auto status = dns_server_status();
  EXPECT_FALSE(status.udp4);
  EXPECT_TRUE(status.tcp4) << "TCP serves on";
}

TEST_F(DnsServerTest, ListenTextsAndReapply) {
  struct Case {
    const char* text;
    const char* problem;  // nullptr: serveable; "": skipped silently
  };
  const Case cases[] = {
      {"127.0.0.1:1053", nullptr},
      {"[::1]:1053", nullptr},
      {"", ""},
      {"0.0.0.0", ""},
      {"0.0.0.0:", ""},
      {"0.0.0.0:0", ""},
      {"[::1]", ""},
      {"[::1:53", ""},
      {"a:b:c", ""},
      {":53", "invalid socket address syntax"},
      {"localhost:1053", "invalid socket address syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto problem = listen_text_problem(c.text);
    if (!c.problem) {
      EXPECT_FALSE(problem);
    } else {
      ASSERT_TRUE(problem);
      EXPECT_EQ(*problem, c.problem);
    }
  }

  auto rx = log::log_channel().subscribe();
  start_dns_server("localhost:1053", std::make_shared<CountingHandler>(), services(), false);
  std::vector<std::string> lines;
  while (auto d = rx.try_recv()) lines.push_back(d->value.message);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "DNS server listen addr localhost:1053 not numeric IP:port: invalid socket address syntax "
                      "(skipped) [L-DNS-SERVER-LISTEN-ADDR-NUMERIC]"),
            lines.end());
  EXPECT_TRUE(dns_server_status().listen.empty());

  // The same listen again keeps the sockets and swaps the handler.
  start(std::make_shared<CountingHandler>());
  lines.clear();
  while (auto d = rx.try_recv()) lines.push_back(d->value.message);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DNS server(UDP) listening at: " + listen), lines.end());
  const auto first = dns_server_status();
  ASSERT_TRUE(first.udp4);
  ASSERT_TRUE(udp_ask(port, encoded(test::query("a.test."))));
  auto old_handler = handler;
  start(std::make_shared<CountingHandler>());
  EXPECT_FALSE(rx.try_recv()) << "no new listening lines";
  ASSERT_TRUE(udp_ask(port, encoded(test::query("a.test."))));
  EXPECT_EQ(old_handler->served.load(), 1);
  EXPECT_EQ(handler->served.load(), 1);

  stop_dns_server();
  EXPECT_TRUE(dns_server_status().listen.empty());
  EXPECT_FALSE(udp_ask(port, encoded(test::query("a.test.")), 300ms)) << "the port is freed";
  // And can be bound again at once.
  start(std::make_shared<CountingHandler>());
  EXPECT_TRUE(udp_ask(port, encoded(test::query("a.test."))));
}

// An apply runs on a worker, whose own UDP loop cannot end while the apply
// holds the thread: the restart must find the port free all the same.
TEST_F(DnsServerTest, ARestartOnAWorkerBindsTheSamePortAgain) {
  listen = "0.0.0.0:" + std::to_string(port);
  handler = std::make_shared<CountingHandler>();
  const DnsServices svc = services();
  for (int round = 0; round < 3; ++round) {
    rt.run([&]() -> io::Task<> {
      start_dns_server(listen, handler, svc, true);
      start_dns_server(listen, handler, svc, false);
      co_return;
    }());
    const auto status = dns_server_status();
    EXPECT_TRUE(status.udp4 && status.tcp4) << "round " << round;
    EXPECT_TRUE(udp_ask(port, encoded(test::query("a.test."))));
  }
}

TEST_F(DnsServerTest, WildcardGetsAnIpv6Companion) {
  listen = "0.0.0.0:" + std::to_string(port);
  start(std::make_shared<CountingHandler>(), true);
  const auto status = dns_server_status();
  EXPECT_TRUE(status.is_ipv4);
  EXPECT_TRUE(status.udp4 && status.tcp4);
  EXPECT_TRUE(status.udp6 && status.tcp6);
  // Changing only the flag restarts without the companion, on the same port.
  start(std::make_shared<CountingHandler>(), false);
  const auto again = dns_server_status();
  EXPECT_TRUE(again.udp4 && again.tcp4);
  EXPECT_FALSE(again.udp6);
  EXPECT_TRUE(udp_ask(port, encoded(test::query("a.test."))));
}

}  // namespace
}  // namespace vexa::dns
