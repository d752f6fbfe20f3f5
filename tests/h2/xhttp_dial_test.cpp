// The XHTTP dial against loopback HTTP/2 servers. Opening streams on a
// server whose answers the cases choose: the statuses each mode takes or
// refuses, an unknown mode, and the upload answer of stream-up that is
// watched, not awaited. The reuse pool on a server that counts the
// connections it is given and sees them end: which connection each lease
// takes, when a new one is dialled, when one is retired, on a clock the test
// moves.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <mutex>

#include "h2/xhttp/dial.hpp"
#include "net/tcp_conn.hpp"
#include "support/co_assert.hpp"
#include "support/counting_rand.hpp"
#include "support/accept_loop.hpp"
#include "support/test_runtime.hpp"

namespace vexa::h2::xhttp {
namespace {

namespace asio = boost::asio;
using io::Task;
using Tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The status the server gives a request, by its method and path.
using Answer = std::function<int(const std::string& method, const std::string& path)>;

class XhttpDialTest : public ::testing::Test {
 protected:
  // A connected client and server; the server answers every request with
  // `answer` and a two-byte body, keeping the streams for the test.
  Task<H2Conn> connect(Answer answer) {
    Tcp::socket dialled(t_.context());
    dialled.connect(acceptor_.local_endpoint());
    auto server = co_await Connection::handshake(Role::Server, net::RuntimeTcpConn::create(acceptor_.accept(), false));
    server_ = std::shared_ptr<Connection>(std::move(*server));
    asio::co_spawn(t_.strand(), serve(server_, std::move(answer)), asio::detached);
    auto client = co_await connect_h2(net::RuntimeTcpConn::create(std::move(dialled), false));
    if (!client) throw std::runtime_error(client.error().message());
    co_return std::move(*client);
  }

  static Task<> serve(std::shared_ptr<Connection> conn, Answer answer) {
    std::vector<StreamPtr> streams;
    for (;;) {
      auto s = co_await conn->accept();
      if (!s) co_return;
      const Head& head = (*s)->request_head();
      const int status = answer(*head.find(":method"), *head.find(":path"));
      (void)(*s)->respond({{":status", std::to_string(status)}}, false);
      if (status != 200) {
        const base::Bytes no = {'n', 'o'};
        (void)(*s)->send_data(no, true);
      }
      streams.push_back(std::move(*s));
    }
  }

  testing::TestRuntime t_;
  Tcp::acceptor acceptor_{t_.context(), Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::shared_ptr<Connection> server_;
};

Side side(std::string mode) { return {.mode = std::move(mode), .host = "h.test", .path = "p", .x_padding_bytes = "0"}; }

TEST_F(XhttpDialTest, EachModeTakesTheStatusesOfItsRequests) {
  struct Case {
    const char* mode;
    const char* method;  // of the request answered `status`; the others get 200
    int status;
    std::string refusal;  // empty: the open passes
  };
  const std::vector<Case> cases = {
      {"stream-one", "POST", 204, ""},
      {"stream-one", "POST", 404, "xhttp stream-one bad status: 404"},
      {"stream-up", "GET", 204, "xhttp stream-up download bad status: 204"},
      {"stream-up", "GET", 500, "xhttp stream-up download bad status: 500"},
      {"packet-up", "GET", 204, "xhttp packet-up download bad status: 204"},
      {"packet-up", "POST", 204, ""},  // no upload during the open
      {"auto", "GET", 200, "xhttp mode auto is not implemented"},
      {"", "GET", 200, "xhttp mode  is not implemented"},
      {"Stream-One", "GET", 200, "xhttp mode Stream-One is not implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.method + " " + std::to_string(c.status));
    t_.run([&]() -> Task<> {
      const H2Conn h2 = co_await connect(
          [&](const std::string& method, const std::string&) { return method == c.method ? c.status : 200; });
      const Side s = side(c.mode);
      const Leg leg{h2, nullptr};
      auto opened = co_await open_stream(s, leg, s, leg, std::make_shared<testing::CountingRand>());
      if (c.refusal.empty()) {
        CO_ASSERT_TRUE(opened);
      } else {
        CO_ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), c.refusal);
      }
    }());
  }
}

// A refused upload does not fail the stream-up dial: its answer is drained
// and the upload reset, so the writes stop there.
TEST_F(XhttpDialTest, StreamUpRefusedUploadIsResetAfterItsAnswer) {
  t_.run([&]() -> Task<> {
    const H2Conn h2 = co_await connect(
        [](const std::string& method, const std::string& path) { return method == "POST" ? 403 : 200; });
    const Side s = side("stream-up");
    const Leg leg{h2, nullptr};
    auto opened = co_await open_stream(s, leg, s, leg, std::make_shared<testing::CountingRand>());
    CO_ASSERT_TRUE(opened);
    const base::Bytes some(100, 0x42);
    Result<std::size_t> w = some.size();
    for (int i = 0; i < 200 && w; ++i) {
      w = co_await (*opened)->write(some);
      co_await testing::pause(10ms);
    }
    EXPECT_FALSE(w) << "the upload is reset after its refusal";
    EXPECT_TRUE(h2.sender->usable()) << "only the stream ends";
  }());
}

class XhttpReuseTest : public ::testing::Test {
 protected:
  // The held connections end, and go, while the runtime is still there:
  // one that outlived it would let go of its socket after the reactor.
  ~XhttpReuseTest() override {
    std::vector<std::shared_ptr<Connection>> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (auto& c : held) c->close();
    // Polled: hold() already waits on each connection's end.
    t_.run([&]() -> Task<> {
      const auto all_ended = [&] { return std::ranges::all_of(held, [](const auto& c) { return c->ended(); }); };
      for (int i = 0; i < 1000 && !all_ended(); ++i) co_await testing::pause(10ms);
    }());
  }

  Task<> hold(Tcp::socket sock) {
    ++accepted_;
    auto conn = co_await Connection::handshake(Role::Server, net::RuntimeTcpConn::create(std::move(sock), false));
    if (!conn) co_return;
    std::shared_ptr<Connection> shared(std::move(*conn));
    {
      std::lock_guard lock(mutex_);
      held_.push_back(shared);
    }
    co_await shared->finished();
    ++ended_;
  }

  std::shared_ptr<ReuseManager> pool(options::XhttpReuseSettingsDto settings) {
    const Tcp::endpoint at = server_.endpoint();
    auto made = ReuseManager::create(
        settings,
        [this, at]() -> Task<Result<H2Conn>> {
          ++dials_;
          Tcp::socket sock(t_.context());
          co_await sock.async_connect(at, asio::use_awaitable);
          co_return co_await connect_h2(net::RuntimeTcpConn::create(std::move(sock), false));
        },
        std::make_shared<testing::CountingRand>(), [this] { return now_.load(); });
    EXPECT_TRUE(made) << made.error().message();
    return *made;
  }

  // Waits (a bounded while) until the server has seen `n` connections end.
  Task<bool> ended(int n) {
    for (int i = 0; i < 500 && ended_.load() < n; ++i) co_await testing::pause(10ms);
    co_return ended_.load() == n;
  }

  // Before the runtime, so that they outlive the tasks that touch them.
  std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> held_;
  std::atomic<int> accepted_{0}, ended_{0}, dials_{0};
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{} + 1h};
  testing::TestRuntime t_;
  testing::AcceptLoop server_{t_, [this](Tcp::socket sock) { return hold(std::move(sock)); }};
};

// Leases held at once, then how many connections they took, by settings.
TEST_F(XhttpReuseTest, HeldLeasesSpreadOverConnectionsByTheirLimits) {
  struct Case {
    const char* name;
    options::XhttpReuseSettingsDto settings;
    int leases;
    int connections;
    std::string refusal;  // of the last lease, when it fails
  };
  const std::vector<Case> cases = {
      {"no limits share one", {}, 3, 1, ""},
      {"one stream each", {.max_concurrency = "1"}, 3, 3, ""},
      {"full pool", {.max_connections = "2", .max_concurrency = "1"}, 3, 2, "manager: no available connection"},
      {"first and two reuses", {.c_max_reuse_times = "2"}, 4, 2, ""},
      {"blank is no limit", {.max_connections = " ", .max_concurrency = "\t"}, 3, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = dials_.load();
    t_.run([&]() -> Task<> {
      auto p = pool(c.settings);
      std::vector<LeasePtr> held;
      for (int i = 0; i < c.leases; ++i) {
        auto lease = co_await p->acquire();
        if (i + 1 == c.leases && !c.refusal.empty()) {
          CO_ASSERT_FALSE(lease);
          EXPECT_EQ(lease.error().message(), c.refusal);
          break;
        }
        CO_ASSERT_TRUE(lease);
        held.push_back(std::move(*lease));
      }
      EXPECT_EQ(dials_.load() - before, c.connections);
      EXPECT_EQ(p->size(), static_cast<std::size_t>(c.connections));
    }());
  }
}

// One stream per connection: each lease's release retires its connection,
// and the next acquisition dials anew.
TEST_F(XhttpReuseTest, OneRequestPerConnectionRetiresEachOnRelease) {
  t_.run([&]() -> Task<> {
    auto p = pool({.h_max_request_times = "1"});
    for (int i = 0; i < 3; ++i) {
      auto lease = co_await p->acquire();
      CO_ASSERT_TRUE(lease);
      EXPECT_EQ((*lease)->id(), static_cast<std::uint64_t>(i));
    }
    EXPECT_EQ(dials_.load(), 3);
    EXPECT_TRUE(co_await ended(3)) << "every released connection is closed";
    auto next = co_await p->acquire();
    CO_ASSERT_TRUE(next);
    EXPECT_EQ(p->size(), 1u) << "the retired entries are pruned";
  }());
}

// The fewest streams in flight wins, the older on a tie.
TEST_F(XhttpReuseTest, PicksTheConnectionWithFewestStreamsThenTheOlder) {
  t_.run([&]() -> Task<> {
    auto p = pool({.max_concurrency = "4"});
    std::vector<LeasePtr> a;
    for (int i = 0; i < 4; ++i) a.push_back(*co_await p->acquire());
    auto b = co_await p->acquire();
    CO_ASSERT_TRUE(b);
    EXPECT_EQ((*b)->id(), 1u);
    a.pop_back();  // 3 on the first, 1 on the second
    auto second = co_await p->acquire();
    CO_ASSERT_TRUE(second);
    EXPECT_EQ((*second)->id(), 1u);
    a.pop_back();
    a.pop_back();
    second->reset();  // 1 and 1
    auto older = co_await p->acquire();
    CO_ASSERT_TRUE(older);
    EXPECT_EQ((*older)->id(), 0u);
    EXPECT_EQ(dials_.load(), 2);
  }());
}

// An expired connection takes streams while it has some, and is retired
// once idle.
TEST_F(XhttpReuseTest, AnExpiredConnectionServesUntilIdle) {
  t_.run([&]() -> Task<> {
    auto p = pool({.h_max_reusable_secs = "30"});
    auto first = co_await p->acquire();
    CO_ASSERT_TRUE(first);
    now_ = now_.load() + 31s;
    auto again = co_await p->acquire();
    CO_ASSERT_TRUE(again);
    EXPECT_EQ((*again)->id(), 0u) << "still in use, so still picked";
    first->reset();
    again->reset();
    EXPECT_TRUE(co_await ended(1));
    auto fresh = co_await p->acquire();
    CO_ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)->id(), 1u);
  }());
}

// Acquisitions at once count the dials still running against the limit;
// a lease whose entry was removed gives back nothing.
TEST_F(XhttpReuseTest, DialsInFlightCountAgainstTheLimitAndRemovedLeasesReleaseNothing) {
  t_.run([&]() -> Task<> {
    using namespace asio::experimental::awaitable_operators;
    auto p = pool({.max_connections = "1", .max_concurrency = "1"});
    auto [x, y] = co_await (p->acquire() && p->acquire());
    EXPECT_NE(x.has_value(), y.has_value());
    EXPECT_EQ(dials_.load(), 1);
    const auto& refused = x ? y : x;
    if (!refused) {
      EXPECT_EQ(refused.error().message(), "manager: no available connection");
    }
    LeasePtr lease = x ? *x : *y;
    p->remove(lease->id());
    EXPECT_EQ(p->size(), 0u);
    lease.reset();
    auto next = co_await p->acquire();
    CO_ASSERT_TRUE(next);
    EXPECT_EQ((*next)->id(), 1u);
  }());
}

TEST(XhttpReuseSettings, RefusedRangesNameTheirPart) {
  const std::vector<std::pair<options::XhttpReuseSettingsDto, std::string>> cases = {
      {{.max_concurrency = "5-3"}, "xhttp reuse-settings: xhttp reuse manager config: Bounds"},
      {{.max_connections = "abc"}, "xhttp reuse-settings: xhttp reuse manager config: Parse"},
      {{.h_max_request_times = "abc"}, "xhttp reuse-settings: xhttp reuse entry config: Parse"},
      {{.h_max_reusable_secs = "60-30"}, "xhttp reuse-settings: xhttp reuse entry config: Bounds"},
  };
  for (const auto& [settings, text] : cases) {
    auto made = ReuseManager::create(
        settings, []() -> Task<Result<H2Conn>> { co_return base::fail(base::message("unused")); },
        std::make_shared<testing::CountingRand>(), [] { return std::chrono::steady_clock::now(); });
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), text);
  }
}

TEST(XhttpReuseSettings, EntryLimitsDrawWithinTheirRanges) {
  testing::CountingRand rand(7);
  auto blank = options::resolve_xhttp_reuse_entry({.h_max_request_times = "  "}, rand);
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, options::XhttpReuseEntryLimits{});
  for (int i = 0; i < 40; ++i) {
    auto drawn = options::resolve_xhttp_reuse_entry({.h_max_reusable_secs = "30-60"}, rand);
    ASSERT_TRUE(drawn);
    EXPECT_GE(drawn->h_max_reusable_secs, 30);
    EXPECT_LE(drawn->h_max_reusable_secs, 60);
  }
}

}  // namespace
}  // namespace vexa::h2::xhttp
