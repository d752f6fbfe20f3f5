// The AnyTLS session pool over in-memory carriers: which session a stream
// gets (newest idle first, one stream per session), what a new session
// sends, how many wait idle, and the texts of a failed open.
#include "outbound/anytls/client.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "anytls_server_end.hpp"
#include "support/hex.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::anytls {
namespace {

namespace asio = boost::asio;
using base::Bytes;
using testing::Server;
using vexa::testing::hex;

// Hands out in-memory carriers and keeps their server ends, in dial order.
class PairDialer final : public SessionDialer {
 public:
  std::vector<Server> servers;
  bool fail = false;

  io::Task<base::Result<io::StreamConnPtr>> dial() override {
    if (fail) co_return base::fail(base::BaseError::message("dial refused"));
    auto [ours, theirs] = io::DuplexConn::pair();
    servers.push_back(Server{std::move(theirs), {}});
    co_return io::StreamConnPtr(std::move(ours));
  }
};

struct Pool {
  std::shared_ptr<PairDialer> dialer = std::make_shared<PairDialer>();
  std::shared_ptr<AnyTlsClient> client;
};

Pool make_pool(vexa::testing::TestRuntime& t) {
  Pool p;
  p.client = std::make_shared<AnyTlsClient>(p.dialer, t.runtime_ptr(), std::make_shared<rt::SystemRand>(),
                                            proto::anytls::PaddingHolder::make_default());
  return p;
}

const Bytes kDest = hex("03 03 612e62 01bb");

// The next non-Waste frames on a server end, as (command, stream id).
io::Task<std::vector<std::pair<int, std::uint32_t>>> frames(Server& s, std::size_t n) {
  std::vector<std::pair<int, std::uint32_t>> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto f = co_await s.frame();
    if (!f) break;
    out.emplace_back(f->header.command, f->header.stream_id);
  }
  co_return out;
}

using Frames = std::vector<std::pair<int, std::uint32_t>>;

// Waits until `done` holds, for at most ten seconds (hooks run on the
// session's tasks, after the frames that cause them).
template <class F>
io::Task<bool> eventually(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) co_await vexa::testing::pause(std::chrono::milliseconds(10));
  co_return done();
}

TEST(AnyTlsClient, SequentialStreamsShareOneSession) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto p = make_pool(t);
    auto a = co_await p.client->open_stream("s:1", kDest);
    EXPECT_TRUE(a);
    if (!a) co_return;
    {
      const auto got = co_await frames(p.dialer->servers[0], 3);
      const Frames want{{4, 0}, {1, 1}, {2, 1}};
      EXPECT_EQ(got, want);
    }
    (void)(*a)->close();
    {
      const auto got = co_await frames(p.dialer->servers[0], 1);
      const Frames want{{3, 1}};
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(p.client->idle_count(), 1u);
    auto b = co_await p.client->open_stream("s:1", kDest);
    EXPECT_TRUE(b);
    // No new carrier and no second Settings: the same session's stream 2.
    EXPECT_EQ(p.dialer->servers.size(), 1u);
    {
      const auto got = co_await frames(p.dialer->servers[0], 2);
      const Frames want{{1, 2}, {2, 2}};
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(p.client->idle_count(), 0u);
    p.client->close();
  }());
}

TEST(AnyTlsClient, NewestIdleSessionFirstAndAtMostSixteen) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto p = make_pool(t);
    std::vector<io::StreamConnPtr> open;
    for (int i = 0; i < 18; ++i) {
      auto s = co_await p.client->open_stream("s:1", kDest);
      EXPECT_TRUE(s);
      if (!s) co_return;
      open.push_back(std::move(*s));
    }
    EXPECT_EQ(p.dialer->servers.size(), 18u);
    EXPECT_EQ(p.client->session_count(), 18u);
    open.clear();  // released streams end with Fin and their sessions go idle
    EXPECT_TRUE(co_await eventually([&] { return p.client->session_count() == AnyTlsClient::kMaxIdle; }));
    EXPECT_EQ(p.client->idle_count(), AnyTlsClient::kMaxIdle);
    EXPECT_EQ(p.client->session_count(), AnyTlsClient::kMaxIdle);
    // The two oldest carriers were closed.
    for (std::size_t i : {0u, 1u}) {
      {
        const auto got = co_await frames(p.dialer->servers[i], 5);
        const Frames want{{4, 0}, {1, 1}, {2, 1}, {3, 1}};
        EXPECT_EQ(got, want) << i;
      }
    }
    auto s = co_await p.client->open_stream("s:1", kDest);
    EXPECT_TRUE(s);
    {
      const auto got = co_await frames(p.dialer->servers[17], 5);
      const Frames want{{4, 0}, {1, 1}, {2, 1}, {3, 1}, {1, 2}};
      EXPECT_EQ(got, want);
    }
    p.client->close();
  }());
}

TEST(AnyTlsClient, ServerClosedSessionLeavesThePool) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto p = make_pool(t);
    auto a = co_await p.client->open_stream("s:1", kDest);
    EXPECT_TRUE(a);
    if (!a) co_return;
    a->reset();
    EXPECT_TRUE(co_await eventually([&] { return p.client->idle_count() == 1; }));
    (void)p.dialer->servers[0].conn->close();
    EXPECT_TRUE(co_await eventually([&] { return p.client->session_count() == 0; }));
    EXPECT_EQ(p.client->idle_count(), 0u);
    EXPECT_EQ(p.client->session_count(), 0u);
    auto b = co_await p.client->open_stream("s:1", kDest);
    EXPECT_TRUE(b);
    EXPECT_EQ(p.dialer->servers.size(), 2u);
    p.client->close();
  }());
}

TEST(AnyTlsClient, FailedOpenTexts) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto p = make_pool(t);
    p.dialer->fail = true;
    auto refused = co_await p.client->open_stream("127.0.0.1:7", kDest);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().message(), "127.0.0.1:7 connect error: dial refused");
    }
    p.dialer->fail = false;
    auto busy = co_await p.client->open_stream("127.0.0.1:7", kDest);
    EXPECT_TRUE(busy);
    p.client->close();
    // A busy stream ends with the pool; a closed pool dials nothing.
    std::array<std::uint8_t, 4> buf{};
    if (busy) {
      EXPECT_FALSE(co_await (*busy)->read(buf));
    }
    auto closed = co_await p.client->open_stream("127.0.0.1:7", kDest);
    EXPECT_FALSE(closed);
    if (!closed) {
      EXPECT_EQ(closed.error().message(), "127.0.0.1:7 connect error: use of closed network connection");
    }
    EXPECT_EQ(p.dialer->servers.size(), 1u);
  }());
}

}  // namespace
}  // namespace vexa::outbound::anytls
