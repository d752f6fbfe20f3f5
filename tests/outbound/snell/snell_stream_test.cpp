// The Snell outbound against scripted servers on loopback: the first flight
// of each version, the server's reply cut at every offset, the version 2
// pool (reuse, end marks, streams not read to the end, loans closed with a
// wait or a write still running, the idle clock and the queue's bound), and
// the version 3 UDP conversation.
#include "outbound/snell/snell.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "outbound/proxy_peer_support.hpp"
#include "net/tcp_conn.hpp"
#include "outbound/snell/packet_conn.hpp"
#include "relay/relay.hpp"
#include "snell_peer.hpp"
#include "stream/stream_io.hpp"
#include "support/counting_rand.hpp"
#include "support/eventually.hpp"
#include "support/http_exchange.hpp"
#include "support/inert_stream_conn.hpp"
#include "support/manual_clock.hpp"
#include "support/ports.hpp"

namespace vexa::outbound::snell {
namespace {

using test::SnellPeer;
using vexa::testing::Server;
using vexa::testing::TestRuntime;

const std::string kPsk = "snell psk";

Metadata to_host(std::string host, std::uint16_t port) {
  Metadata md;
  md.host = std::move(host);
  md.destination_port = port;
  return md;
}

std::shared_ptr<const SnellStreamSource> source_for(const AdapterBase& base, std::uint8_t version,
                                                    std::uint8_t seed = 0x40) {
  return std::make_shared<const SnellStreamSource>(SnellStreamSource{
      .dialer = base.dialer,
      .addr = base.addr,
      .port = 0,
      .psk = std::make_shared<const base::Bytes>(kPsk.begin(), kPsk.end()),
      .version = version,
      .rand = std::make_shared<vexa::testing::CountingRand>(seed),
      .clock = std::make_shared<vexa::testing::ManualWallClock>(),
  });
}

// The outbound as its constructor makes it: a pool for version 2 only.
std::shared_ptr<SnellOutbound> outbound_to(TestRuntime& t, std::uint16_t port, std::uint8_t version,
                                           SnellPool::Limits limits = {}) {
  AdapterBase base = outbound::test::base_to(AdapterType::Snell, t.runtime_ptr(), port);
  auto source = source_for(base, version);
  std::shared_ptr<SnellPool> pool;
  if (version == 2) pool = std::make_shared<SnellPool>(t.runtime_ptr(), t.runtime_ptr(), pool_factory(source), limits);
  return std::make_shared<SnellOutbound>(std::move(base), std::move(source), std::move(pool));
}

std::string hex_of(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reads until `n` bytes are in or the read fails: the bytes, then the
// failure's text after a "|".
io::Task<std::string> read_upto(io::StreamConn& conn, std::size_t n) {
  std::string got;
  while (got.size() < n) {
    std::array<std::uint8_t, 256> buf{};
    auto r = co_await conn.read(buf);
    if (!r) co_return got + "|" + r.error().message();
    if (*r == 0) co_return got + "|0";
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  co_return got;
}

// The first flight as the server opens it: the header in a chunk of its
// own (the version's command, the metadata's host or IP), then the data.
TEST(SnellOutbound, FirstFlightOfEachVersion) {
  struct Case {
    std::uint8_t version;
    Metadata md;
    std::string header;  // hex
  };
  Metadata by_ip;
  by_ip.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
  by_ip.destination_port = 8080;
  const Case cases[] = {
      {1, to_host("xx", 443),
       "010100027878"
       "01bb"},
      {2, to_host("xx", 443),
       "010500027878"
       "01bb"},
      {3, to_host("xx", 443),
       "010100027878"
       "01bb"},
      {1, by_ip, "01010009" + hex_of("127.0.0.1") + "1f90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.version));
    TestRuntime t;
    outbound::test::Received got;
    Server server([&](int fd) {
      SnellPeer peer(fd, kPsk, c.version);
      const std::string header = hex_of(peer.chunk().value_or("-"));
      got.add(header + " " + peer.chunk().value_or("-"));
      peer.send({std::string("\0world", 6)});
    });
    auto outbound = outbound_to(t, server.port(), c.version);
    const std::string read = t.run([&]() -> io::Task<std::string> {
      auto conn = co_await outbound->dial_context(c.md);
      if (!conn) co_return conn.error()->message();
      if (auto w = co_await stream::write_all(**conn, base::text_bytes("hello")); !w) co_return w.error().message();
      co_return co_await read_upto(**conn, 5);
    }());
    EXPECT_EQ(read, "world");
    EXPECT_EQ(got.get(), c.header + " hello");
  }
}

// Each script of server chunks, its bytes cut in two at every offset: what
// a 100-byte read comes to.
TEST(SnellOutbound, ServerRepliesCutAtEveryOffset) {
  struct Case {
    std::vector<std::string> chunks;
    std::string want;
  };
  const Case cases[] = {
      {{std::string("\0hello", 6)}, "hello|EOF"},
      {{std::string("\0", 1), "hello"}, "hello|EOF"},
      {{"\x02\x07\x03"
        "abc"},
       "|server reported code: 7, message: abc"},
      {{"\x02",
        "\x07\x03"
        "a",
        "bc"},
       "|server reported code: 7, message: abc"},
      {{"\x01"}, "|command not support"},
      {{}, "|EOF"},
      {{"\x02\x07"}, "|EOF"},
      {{std::string("\0", 1)}, "|EOF"},
  };
  TestRuntime t;
  for (const Case& c : cases) {
    std::atomic<std::size_t> cut{0};
    Server server([&](int fd) {
      SnellPeer peer(fd, kPsk, 1);
      (void)peer.chunk();
      const std::string wire = peer.sealed(c.chunks);
      vexa::testing::write_all(fd, wire.substr(0, std::min(cut.load(), wire.size())));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (cut.load() < wire.size()) vexa::testing::write_all(fd, wire.substr(cut.load()));
      ::shutdown(fd, SHUT_WR);
      (void)vexa::testing::read_n(fd, 1);
    });
    auto outbound = outbound_to(t, server.port(), 1);
    const std::size_t total = SnellPeer(-1, kPsk, 1).sealed(c.chunks).size();
    for (std::size_t k = 0; k <= total; ++k) {
      cut = k;
      const std::string read = t.run([&]() -> io::Task<std::string> {
        Metadata md = to_host("h", 1);
        auto conn = co_await outbound->dial_context(md);
        if (!conn) co_return conn.error()->message();
        co_return co_await read_upto(**conn, 100);
      }());
      EXPECT_EQ(read, c.want) << "cut at " << k << " of " << hex_of(c.chunks.empty() ? "" : c.chunks[0]);
    }
  }
}

TEST(SnellOutbound, HostsOverTheLengthByteAreRefused) {
  TestRuntime t;
  std::atomic<int> chunks{0};
  Server server([&](int fd) {
    SnellPeer peer(fd, kPsk, 2);
    while (peer.chunk()) ++chunks;
  });
  auto outbound = outbound_to(t, server.port(), 2);
  EXPECT_EQ(outbound::test::dial_outcome(t, *outbound, to_host(std::string(256, 'a'), 80), 0), "fqdn too long");
  // The stream did not go back to the pool, and nothing was sent on it.
  EXPECT_EQ(outbound->pool()->idle_count(), 0u);
  EXPECT_TRUE(vexa::testing::eventually([&] { return server.accepted() == 1; }));
  EXPECT_EQ(chunks.load(), 0);
}

// Two requests on one stream: the first read to the server's end mark and
// closed twice (one end of request), its stream back in the pool with no
// read buffer, the second passing over a stray zero chunk in front of its
// reply; then a request closed before its answer ended, whose stream is
// closed rather than lent again.
TEST(SnellOutbound, VersionTwoReusesStreamsReadToTheirEnd) {
  TestRuntime t;
  outbound::test::Received log;
  Server server([&](int fd) {
    SnellPeer peer(fd, kPsk, 2);
    auto next = [&] {
      auto c = peer.chunk();
      if (!c) return false;
      log.add((c->empty() ? std::string("<end>") : *c) + "|");
      return true;
    };
    if (!next()) return;  // the first header
    peer.send({std::string("\0one", 4), ""});
    if (!next() || !next() || !next()) return;  // data, end, the second header
    peer.send({"", std::string("\0two", 4), ""});
    while (next()) {
    }
  });
  auto outbound = outbound_to(t, server.port(), 2);
  std::size_t idle_at_close = 0;
  auto request = [&](const std::string& host, const std::string& data, std::size_t read, int closes) -> std::string {
    return t.run([&]() -> io::Task<std::string> {
      Metadata md = to_host(host, 80);
      auto conn = co_await outbound->dial_context(md);
      if (!conn) co_return conn.error()->message();
      if (!data.empty()) {
        if (auto w = co_await stream::write_all(**conn, base::text_bytes(data)); !w) co_return w.error().message();
      }
      std::string got;
      if (read > 0) got = co_await read_upto(**conn, read);
      for (int i = 0; i < closes; ++i) (void)(*conn)->close();
      // Closed on a worker, a finished loan's end of request goes out from
      // there before close returns, and its stream is back at once.
      idle_at_close = outbound->pool()->idle_count();
      // A closed loan's stream may already be the next request's.
      if (closes > 0) {
        auto waited = co_await (*conn)->wait_readable();
        if (waited || waited.error().kind() != base::BaseError::Kind::Closed) got += "|waited on after close";
      }
      co_return got;
    }());
  };
  base::buf::release(base::buf::acquire(65536));
  const std::size_t free_read_buffers = base::buf::class_depth(base::buf::class_index(65536));
  EXPECT_EQ(request("a", "req1", 100, 2), "one|EOF");
  EXPECT_EQ(idle_at_close, 1u);
  ASSERT_TRUE(vexa::testing::eventually([&] { return outbound->pool()->idle_count() == 1; }));
  EXPECT_EQ(base::buf::class_depth(base::buf::class_index(65536)), free_read_buffers)
      << "a pooled stream keeps no read buffer";
  // On the other worker: the stream's wake-ups follow it there.
  EXPECT_EQ(request("b", "", 100, 1), "two|EOF");
  EXPECT_EQ(idle_at_close, 1u);
  ASSERT_TRUE(vexa::testing::eventually([&] { return outbound->pool()->idle_count() == 1; }));
  EXPECT_EQ(server.accepted(), 1);
  const auto header = [](const std::string& host) {
    return std::string("\x01\x05\x00\x01", 4) + host + std::string("\x00P", 2);
  };
  // The server logs what it reads on its own thread: the last end mark may
  // still be on its way when the pool has the stream back.
  const std::string want = header("a") + "|req1|<end>|" + header("b") + "|<end>|";
  EXPECT_TRUE(vexa::testing::eventually([&] { return log.get() == want; }));
  EXPECT_EQ(log.get(), want);
  // Closed before the answer ended: the stream goes, the next dial is new.
  EXPECT_EQ(request("c", "", 0, 1), "");
  EXPECT_EQ(outbound->pool()->idle_count(), 0u);
  EXPECT_EQ(request("d", "", 0, 1), "");
  EXPECT_TRUE(vexa::testing::eventually([&] { return server.accepted() == 2; }));
}

// How the server below answers request "a" (every "b" gets "two" and the
// end mark at once).
enum class FirstAnswer {
  EndLate,       // "one"; the end mark only once the test says go
  EndedThenDeaf  // "one" and the end mark; then nothing read until go, then the stream drained
};

// What a task left running on a loan came to: still running, done, failed.
enum class Outcome : int { Running, Done, Failed };

io::Task<> note_wait(std::shared_ptr<io::StreamConn> conn, std::shared_ptr<std::atomic<Outcome>> out) {
  auto ready = co_await conn->wait_readable();
  *out = ready ? Outcome::Done : Outcome::Failed;
}

// One write for the whole of `data`, so the loan is never found between
// two writes (a loan closed there has nothing running and decides at once).
io::Task<> note_write(std::shared_ptr<io::StreamConn> conn, std::shared_ptr<const std::string> data,
                      std::shared_ptr<std::atomic<Outcome>> out) {
  const auto bytes = base::text_bytes(*data);
  auto sent = co_await conn->write_buffer(base::Buffer::from_bytes(base::Bytes(bytes.begin(), bytes.end())));
  *out = sent ? Outcome::Done : Outcome::Failed;
}

class LoanLeftRunning : public ::testing::Test {
 protected:
  // A server still held back lets go, so that it ends with its client.
  void TearDown() override { go_ = true; }

  // The server, answering "a" as `first`; the pool waits `settle` for
  // what still runs on a closed loan.
  void serve(FirstAnswer first, std::chrono::milliseconds settle) {
    go_ = false;
    server_.emplace([this, first](int fd) {
      SnellPeer peer(fd, kPsk, 2);
      const auto go = [&] { return vexa::testing::eventually([&] { return go_.load(); }, std::chrono::seconds(60)); };
      while (auto c = peer.chunk()) {
        if (c->size() < 5 || (*c)[0] != '\x01') continue;  // data or the end of a request
        if ((*c)[4] == 'b') {
          peer.send({std::string("\0two", 4), ""});
          continue;
        }
        if (first == FirstAnswer::EndLate) {
          peer.send({std::string("\0one", 4)});
          go();
          peer.send({""});
          continue;
        }
        peer.send({std::string("\0one", 4), ""});
        go();
        char sink[4096];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        return;
      }
    });
    outbound_ = outbound_to(t_, server_->port(), 2, SnellPool::Limits{.settle = settle});
  }

  // A loan for "a" whose answer has been read `upto` bytes far.
  std::shared_ptr<io::StreamConn> first_loan(std::size_t upto, const std::string& want) {
    std::shared_ptr<io::StreamConn> loan;
    const std::string got = t_.run([&]() -> io::Task<std::string> {
      Metadata md = to_host("a", 80);
      auto conn = co_await outbound_->dial_context(md);
      if (!conn) co_return conn.error()->message();
      loan = std::move(*conn);
      co_return co_await read_upto(*loan, upto);
    }());
    EXPECT_EQ(got, want);
    return loan;
  }

  std::string request_b() {
    return t_.run([&]() -> io::Task<std::string> {
      Metadata md = to_host("b", 80);
      auto conn = co_await outbound_->dial_context(md);
      if (!conn) co_return conn.error()->message();
      co_return co_await read_upto(**conn, 100);
    }());
  }

  // The end of one case of a table: the loan, then the outbound with its
  // pool, then the server, let go first.
  void end_case(std::shared_ptr<io::StreamConn>& loan) {
    go_ = true;
    loan.reset();
    outbound_.reset();
    server_.reset();
  }

  // Starts `task` on a worker and returns once it has come to its first
  // wait: the worker runs its handlers one at a time and in order, so a
  // step queued behind the task runs only then. A loan closed before its
  // operation has begun has nothing running, and decides at once.
  template <class Task>
  void run_aside(Task task) {
    const auto worker = t_.strand();
    boost::asio::co_spawn(worker, std::move(task), boost::asio::detached);
    auto behind = boost::asio::co_spawn(worker, []() -> io::Task<> { co_return; }(), boost::asio::use_future);
    ASSERT_EQ(behind.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the worker is stuck";
  }

  TestRuntime t_;
  std::atomic<bool> go_{false};
  std::optional<Server> server_;
  std::shared_ptr<SnellOutbound> outbound_;
};

// Long enough that no wait of a test below is given up under emulation.
constexpr std::chrono::milliseconds kPatient{60000};

// A wait left running on a loan whose answer's end mark comes while it
// waits: the mark makes it ready (a read would end now), so the loan closed
// after it goes back whole and the next request has the stream to itself.
// Were the wait still running at the close, the stream would be lent on
// with it, and it would open the next request's reply beside that
// request's own reads.
TEST_F(LoanLeftRunning, AWaitFinishesAtTheEndMarkSoItsStreamIsLentOnAlone) {
  serve(FirstAnswer::EndLate, kPatient);
  auto loan = first_loan(3, "one");
  auto waited = std::make_shared<std::atomic<Outcome>>(Outcome::Running);
  run_aside(note_wait(loan, waited));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(waited->load(), Outcome::Running) << "nothing has come to be read";
  go_ = true;
  EXPECT_TRUE(vexa::testing::eventually([&] { return waited->load() != Outcome::Running; }, std::chrono::seconds(20)));
  EXPECT_EQ(waited->load(), Outcome::Done);
  (void)loan->close();
  EXPECT_TRUE(
      vexa::testing::eventually([&] { return outbound_->pool()->idle_count() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(request_b(), "two|EOF");
  EXPECT_EQ(server_->accepted(), 1);
}

// The client's reset closes the loan while the relay's other direction
// still waits for the server's end mark: the wait goes on, and when the
// mark comes it is the last to end and hands the stream back whole. With
// `early` another request dials while that wait runs: it gets a stream of
// its own, and both streams end up in the pool.
TEST_F(LoanLeftRunning, AResetBeforeTheEndMarkLeavesTheStreamToTheWaitThatReadsIt) {
  for (const bool early : {false, true}) {
    SCOPED_TRACE(early ? "a request while the wait runs" : "the next request after the mark");
    serve(FirstAnswer::EndLate, kPatient);
    auto loan = first_loan(3, "one");
    auto waited = std::make_shared<std::atomic<Outcome>>(Outcome::Running);
    run_aside(note_wait(loan, waited));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)loan->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(waited->load(), Outcome::Running) << "the close ended the wait";
    EXPECT_EQ(outbound_->pool()->idle_count(), 0u) << "pooled with its wait running";
    if (early) {
      EXPECT_EQ(request_b(), "two|EOF");
      EXPECT_EQ(server_->accepted(), 2);
      EXPECT_EQ(waited->load(), Outcome::Running);
    }
    go_ = true;
    EXPECT_TRUE(
        vexa::testing::eventually([&] { return waited->load() != Outcome::Running; }, std::chrono::seconds(20)));
    EXPECT_EQ(waited->load(), Outcome::Done);
    const std::size_t streams = early ? 2 : 1;
    EXPECT_TRUE(vexa::testing::eventually([&] { return outbound_->pool()->idle_count() == streams; },
                                          std::chrono::seconds(20)));
    if (!early) {
      EXPECT_EQ(request_b(), "two|EOF");
      EXPECT_EQ(server_->accepted(), 1);
    }
    end_case(loan);
  }
}

// The relay between a client's socket and a loan, as a tunnel runs it,
// owning both; `ended` once it has ended.
io::Task<> relay_loan(io::StreamConnPtr client, std::shared_ptr<io::StreamConn> loan,
                      std::shared_ptr<std::atomic<bool>> ended) {
  (void)co_await relay::relay_streams(*client, *loan);
  *ended = true;
}

// A loopback connection: the test's blocking end, and the relay's served
// from `ex`.
std::pair<int, io::StreamConnPtr> client_and_relay_end(const boost::asio::any_io_executor& ex) {
  const int listener = vexa::testing::bind_reusable(SOCK_STREAM, "127.0.0.1", 0);
  ::listen(listener, 1);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  const int client = vexa::testing::connect_loopback(ntohs(sa.sin_port));
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ::close(listener);
  return {client, net::RuntimeTcpConn::create_accepted(ex, net::UniqueFd(accepted), {})};
}

// The race as the relay meets it: the client has its answer and goes (a
// reset, or a half-close, which a loan cannot pass on) before the server's
// end mark, so the relay closes the loan while its other direction still
// waits on the stream. The mark then comes, that wait hands the stream
// back, and the next request reuses it.
TEST_F(LoanLeftRunning, AClientGoneBeforeTheEndMarkLeavesTheStreamToTheRelay) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "half-close");
    serve(FirstAnswer::EndLate, kPatient);
    auto loan = first_loan(0, "");
    auto [client, relay_end] = client_and_relay_end(t_.strand());
    auto ended = std::make_shared<std::atomic<bool>>(false);
    run_aside(relay_loan(std::move(relay_end), loan, ended));
    EXPECT_EQ(vexa::testing::read_n(client, 3), "one");
    if (reset) {
      const linger abrupt{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
      ::close(client);
    } else {
      ::shutdown(client, SHUT_WR);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(ended->load()) << "the wait for the end mark was cut";
    EXPECT_EQ(outbound_->pool()->idle_count(), 0u);
    go_ = true;
    EXPECT_TRUE(vexa::testing::eventually([&] { return ended->load(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(
        vexa::testing::eventually([&] { return outbound_->pool()->idle_count() == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(request_b(), "two|EOF");
    EXPECT_EQ(server_->accepted(), 1);
    if (!reset) ::close(client);
    end_case(loan);
  }
}

// What still runs on a closed loan and does not end within the settle
// time (a write the deaf server never takes, a wait for an end mark that
// does not come) is ended by closing the stream under it: it fails, no
// stream goes back, and the next request dials a stream of its own.
TEST_F(LoanLeftRunning, WhatDoesNotEndInTheSettleTimeIsClosedUnderIt) {
  for (const bool writes : {true, false}) {
    SCOPED_TRACE(writes ? "a write" : "a wait");
    serve(writes ? FirstAnswer::EndedThenDeaf : FirstAnswer::EndLate, std::chrono::milliseconds(300));
    auto loan = writes ? first_loan(100, "one|EOF") : first_loan(3, "one");
    auto outcome = std::make_shared<std::atomic<Outcome>>(Outcome::Running);
    // More than the loopback buffers hold.
    if (writes) run_aside(note_write(loan, std::make_shared<const std::string>(std::size_t{64} << 20, 'x'), outcome));
    else run_aside(note_wait(loan, outcome));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(outcome->load(), Outcome::Running);
    (void)loan->close();
    EXPECT_TRUE(
        vexa::testing::eventually([&] { return outcome->load() != Outcome::Running; }, std::chrono::seconds(20)));
    EXPECT_EQ(outcome->load(), Outcome::Failed);
    go_ = true;
    ASSERT_EQ(outbound_->pool()->idle_count(), 0u);
    EXPECT_EQ(request_b(), "two|EOF");
    EXPECT_EQ(server_->accepted(), 2);
    end_case(loan);
  }
}

// A reply that comes alone is taken by the wait for readiness, which waits
// on for the answer's bytes: a relay takes its buffer only once there is
// something to copy, so an idle tunnel whose server has sent only its reply
// holds none. On a fresh stream (version 1) and on a pooled one whose
// server puts a stray zero chunk in front of its reply (version 2's second
// request). A refusal read by a wait fails the wait and every read after it.
TEST(SnellOutbound, AWaitTakesAReplyThatComesAloneAndWaitsOnForTheAnswer) {
  struct Case {
    std::uint8_t version;
    std::string reply;  // the reply's chunk, sent alone
    std::string want;   // what the wait came to, "|", then what a read came to
  };
  const Case cases[] = {
      {1, std::string("\0", 1), "waited|data"},
      {2, std::string("\0", 1), "waited|data"},
      {1, std::string("\x02\x07\x03" "abc", 6),
       "server reported code: 7, message: abc||server reported code: 7, message: abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.version));
    TestRuntime t;
    Server server([&](int fd) {
      SnellPeer peer(fd, kPsk, c.version);
      if (!peer.chunk()) return;  // the header
      if (c.version == 2) {
        peer.send({std::string("\0one", 4), ""});
        if (!peer.chunk() || !peer.chunk()) return;  // the end of that request, the next header
        peer.send({"", c.reply});
      } else {
        peer.send({c.reply});
      }
      while (auto chunk = peer.chunk()) {
        if (*chunk != "go") continue;
        peer.send({"data"});
        if (c.version == 2) peer.send({""});
      }
    });
    auto outbound = outbound_to(t, server.port(), c.version);
    auto dial = [&](const std::string& host) {
      return t.run([&]() -> io::Task<std::shared_ptr<io::StreamConn>> {
        Metadata md = to_host(host, 80);
        auto conn = co_await outbound->dial_context(md);
        EXPECT_TRUE(conn.has_value());
        co_return conn ? std::shared_ptr<io::StreamConn>(std::move(*conn)) : nullptr;
      }());
    };
    if (c.version == 2) {
      auto first = dial("a");
      ASSERT_TRUE(first);
      EXPECT_EQ(t.run(read_upto(*first, 100)), "one|EOF");
      (void)first->close();
      ASSERT_TRUE(vexa::testing::eventually([&] { return outbound->pool()->idle_count() == 1; }));
    }
    auto loan = dial("b");
    ASSERT_TRUE(loan);
    std::atomic<bool> waited{false};
    std::string got;
    boost::asio::co_spawn(
        t.strand(),
        [&]() -> io::Task<void> {
          auto ready = co_await loan->wait_readable();
          got = ready ? "waited" : ready.error().message();
          waited = true;
        },
        boost::asio::detached);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (c.want.starts_with("waited")) {
      EXPECT_FALSE(waited.load()) << "ready on the reply alone";
      EXPECT_TRUE(t.run(stream::write_all(*loan, base::text_bytes("go"))).has_value());
    }
    ASSERT_TRUE(vexa::testing::eventually([&] { return waited.load(); }, std::chrono::seconds(20)));
    got += "|" + t.run(read_upto(*loan, 4));
    EXPECT_EQ(got, c.want);
    if (c.version == 2) EXPECT_EQ(server.accepted(), 1);
    (void)loan->close();
  }
}

// The pool's own rules on a clock the test sets, over in-memory streams
// that record their end marks and closes.
class RecordingStream final : public vexa::testing::InertStreamConn {
 public:
  explicit RecordingStream(std::shared_ptr<std::atomic<int>> closes) : closes_(std::move(closes)) {}
  io::Task<base::Result<std::size_t>> read(base::ByteSpan) override { co_return base::fail(base::BaseError::eof()); }
  io::Task<base::Result<>> read_buffer(base::Buffer&) override { co_return base::fail(base::BaseError::eof()); }
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override { co_return in.size(); }
  base::Result<> close() override {
    ++*closes_;
    return {};
  }

 private:
  std::shared_ptr<std::atomic<int>> closes_;
};

class ManualTimer final : public io::Timer {
 public:
  io::Task<> sleep(io::Duration) override { co_return; }
  io::Duration now() const override { return io::Duration(now_.load()); }
  void advance(io::Duration d) { now_ += d.count(); }

 private:
  std::atomic<io::Duration::rep> now_{1'000'000'000};
};

TEST(SnellPoolRules, IdleClockAndQueueBound) {
  TestRuntime t;
  auto timer = std::make_shared<ManualTimer>();
  auto closes = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> made{0};
  auto pool = std::make_shared<SnellPool>(
      t.runtime_ptr(), timer,
      [&]() -> io::Task<base::Result<SnellConnPtr>> {
        ++made;
        co_return std::make_shared<SnellConn>(std::make_unique<RecordingStream>(closes),
                                              std::make_shared<const base::Bytes>(), 2, proto::snell::Salt{},
                                              proto::snell::ChunkUse::Requests);
      },
      SnellPool::Limits{});
  auto get = [&] { return t.run(pool->get()).value(); };
  auto give_back = [&](SnellConnPtr c, std::size_t idle_after) {
    pool->give_back(std::move(c));
    ASSERT_TRUE(vexa::testing::eventually([&] { return pool->idle_count() == idle_after; }));
  };

  SnellConnPtr first = get();
  SnellConn* raw = first.get();
  give_back(std::move(first), 1);
  timer->advance(std::chrono::microseconds(15'000'900));
  SnellConnPtr again = get();
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(made.load(), 1);
  give_back(std::move(again), 1);
  timer->advance(std::chrono::microseconds(15'001'000));
  // The stale one closed, a new one made.
  SnellConnPtr fresh = get();
  EXPECT_EQ(made.load(), 2);
  EXPECT_EQ(closes->load(), 1);
  fresh.reset();

  std::vector<SnellConnPtr> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(get());
  const int closed_before = closes->load();
  for (auto& c : eleven) pool->give_back(std::move(c));
  EXPECT_TRUE(vexa::testing::eventually([&] { return closes->load() == closed_before + 1; }));
  EXPECT_EQ(pool->idle_count(), 10u);
  // Dropping the pool closes what it keeps.
  pool.reset();
  EXPECT_EQ(closes->load(), closed_before + 11);
}

// Version 3: the conversation's request, a long datagram as frames that
// each fit a chunk, the server's datagrams and its malformed ones.
TEST(SnellOutbound, VersionThreeUdpConversation) {
  TestRuntime t;
  outbound::test::Received log;
  Server server([&](int fd) {
    SnellPeer peer(fd, kPsk, 3);
    for (int i = 0; i < 4; ++i) {
      auto c = peer.chunk();
      if (!c) return;
      log.add((i == 0 ? hex_of(*c) : hex_of(c->substr(0, 15)) + ":" + std::to_string(c->size() - 15)) + "|");
    }
    peer.send({std::string("\0", 1), std::string("\x04\x7f\x00\x00\x01\x00\x35pong", 11),
               std::string("\x05\x7f\x00\x00\x01\x00\x35", 7), std::string("\x04\x00\x00\x00\x00\x00", 6),
               std::string("\x04\x01\x02\x03\x04\x00\x07", 7)});
    (void)vexa::testing::read_n(fd, 1);
  });
  auto outbound = outbound_to(t, server.port(), 3);
  const std::string got = t.run([&]() -> io::Task<std::string> {
    Metadata none;
    auto packets = co_await outbound->listen_packet_context(none);
    if (!packets) co_return packets.error()->message();
    io::Buffer payload = io::Buffer::with_size(40000);
    std::fill_n(payload.free_bytes().begin(), 40000, 'x');
    payload.extend(40000);
    auto sent =
        co_await (*packets)->write_packet(std::move(payload), base::SocksAddr::from_host_port("abcdefghijk", 53));
    if (!sent) co_return sent.error().message();
    std::string out;
    for (int i = 0; i < 4; ++i) {
      io::Buffer buf = io::Buffer::with_size(64);
      auto from = co_await (*packets)->read_packet(buf);
      if (!from) out += from.error().message() + ";";
      else out += from->to_string() + " " + std::string(buf.data().begin(), buf.data().end()) + ";";
    }
    co_return out;
  }());
  EXPECT_EQ(got,
            "127.0.0.1:53 pong;snell udp conn: ip version invalid;snell udp conn: insufficient UDP length;"
            "1.2.3.4:7 ;");
  const std::string head = "010b" + hex_of("abcdefghijk") + "0035";
  EXPECT_EQ(log.get(), "010600|" + head + ":16368|" + head + ":16368|" + head + ":7264|");

  TestRuntime t2;
  Server v2([](int fd) { (void)vexa::testing::read_n(fd, 1); });
  auto refused = outbound_to(t2, v2.port(), 2);
  EXPECT_EQ(t2.run([&]() -> io::Task<std::string> {
    Metadata none;
    auto packets = co_await refused->listen_packet_context(none);
    co_return packets ? std::string("opened") : packets.error()->message();
  }()),
            "unsupport UDP version");
}

}  // namespace
}  // namespace vexa::outbound::snell
