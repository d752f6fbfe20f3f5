// The http_simple/http_post connection: its first flight and the later
// bytes on the wire, and the server's answer cut at every offset, read
// back through it.
#include "outbound/ssr/obfs_http.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "outbound/ssr/scripted_conn.hpp"
#include "rt/dialer.hpp"
#include "support/counting_rand.hpp"
#include "support/loopback_server.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::ssr {
namespace {

using namespace test;
using testing::CountingRand;
using testing::TestRuntime;

proto::ssr::ObfsBase server_base() { return {.host = "h", .port = 8080, .key = {}, .iv_size = 16, .param = {}}; }

io::StreamConnPtr http_layer(std::string_view name, io::StreamConnPtr inner, std::uint8_t seed = 0) {
  CountingRand unused;
  auto made = new_obfs(name, server_base(), unused);
  EXPECT_TRUE(made.has_value());
  return std::move(*made->obfs).stream_conn(std::move(inner), std::make_shared<CountingRand>(seed), nullptr);
}

// The request http_request makes for `first` under the same seeded draws.
std::string expected_request(bool post, std::string_view first, std::uint8_t seed) {
  CountingRand rng(seed);
  const auto draw = [&](std::size_t n) { return static_cast<std::size_t>(rng.intn(static_cast<std::int64_t>(n))); };
  const base::Bytes req = proto::ssr::http_request(server_base(), post, span_of(first), draw);
  return {req.begin(), req.end()};
}

TEST(SsrHttpObfsConn, RequestOnceThenTheBytesThemselves) {
  TestRuntime t;
  const std::string first(300, 'a');
  for (const bool post : {false, true}) {
    for (const std::size_t limit : {std::size_t{0}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(post ? "post" : "simple") + " limit " + std::to_string(limit));
      auto script = std::make_shared<Script>();
      script->write_limit = limit;
      auto conn = http_layer(post ? "http_post" : "http_simple", std::make_unique<ScriptedConn>(script), 9);
      t.run([&]() -> io::Task<void> {
        auto a = co_await conn->write(span_of(first));
        EXPECT_EQ(a.value_or(0), first.size());
        auto b = co_await conn->write(span_of("later"));
        EXPECT_EQ(b.value_or(0), 5u);
        base::Buffer buf = base::Buffer::with_size(4);
        buf.extend(4);
        std::memcpy(buf.data().data(), "tail", 4);
        EXPECT_TRUE((co_await conn->write_buffer(std::move(buf))).has_value());
      }());
      const std::string expected = expected_request(post, first, 9) + "later" + "tail";
      EXPECT_EQ(script->take_written(), expected);
      EXPECT_TRUE(expected.starts_with(post ? "POST /%61%61" : "GET /%61%61"));
    }
  }
}

TEST(SsrHttpObfsConn, EmptyFirstWriteStillSendsTheRequest) {
  TestRuntime t;
  auto script = std::make_shared<Script>();
  auto conn = http_layer("http_simple", std::make_unique<ScriptedConn>(script), 3);
  const auto n = t.run(conn->write({}));
  EXPECT_EQ(n.value_or(99), 0u);
  EXPECT_EQ(script->take_written(), expected_request(false, "", 3));
}

TEST(SsrHttpObfsConn, WriteRefusedByTheSocketIsClosed) {
  TestRuntime t;
  auto script = std::make_shared<Script>();
  script->refuse_writes = true;
  auto conn = http_layer("http_simple", std::make_unique<ScriptedConn>(script));
  for (int i = 0; i < 2; ++i) {
    const auto n = t.run(conn->write(span_of("x")));
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message(), "use of closed network connection");
  }
}

TEST(SsrHttpObfsConn, AnswerCutAtEveryOffsetGivesThePayload) {
  TestRuntime t;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\npayload bytes\r\n\r\n!";
  const std::string payload = answer.substr(answer.find("\r\n\r\n") + 4);
  for (std::size_t cut = 1; cut < answer.size(); ++cut) {
    for (const std::size_t room : {std::size_t{3}, std::size_t{4096}}) {
      SCOPED_TRACE("cut " + std::to_string(cut) + " room " + std::to_string(room));
      auto script = std::make_shared<Script>();
      script->segments = {answer.substr(0, cut), answer.substr(cut)};
      auto conn = http_layer("http_post", std::make_unique<ScriptedConn>(script));
      const auto [got, error] = t.run(read_to_end(*conn, room));
      EXPECT_EQ(got, payload);
      EXPECT_EQ(error, "");
    }
  }
}

TEST(SsrHttpObfsConn, HeadThatNeverEndsIsEof) {
  TestRuntime t;
  struct Case {
    std::string name;
    std::vector<std::string> segments;
    bool eof_as_error;
  };
  const Case cases[] = {
      {"stream ends inside the head", {"HTTP/1.1 200 OK\r\n", "A: b\r\n"}, false},
      {"socket ends inside the head", {"HTTP/1.1 200 OK\r\n\r"}, true},
      {"nothing at all", {}, false},
      {"head over 32 KiB", {std::string(20000, 'x'), std::string(20000, 'y') + "\r\n\r\nlate"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>();
    script->segments.assign(c.segments.begin(), c.segments.end());
    script->eof_as_error = c.eof_as_error;
    auto conn = http_layer("http_simple", std::make_unique<ScriptedConn>(script));
    const auto [got, error] = t.run(read_to_end(*conn, 1024));
    EXPECT_EQ(got, "");
    EXPECT_EQ(error, "EOF");
  }
}

TEST(SsrHttpObfsConn, PayloadBehindTheHeadServedBeforeTheSocketIsReadAgain) {
  TestRuntime t;
  auto script = std::make_shared<Script>();
  script->segments = {"HTTP/1.1 200 OK\r\n\r\n0123456789", "next"};
  auto conn = http_layer("http_simple", std::make_unique<ScriptedConn>(script));
  std::vector<std::size_t> reads_after;
  std::string got;
  t.run([&]() -> io::Task<void> {
    std::uint8_t buf[4];
    for (int i = 0; i < 4; ++i) {
      auto n = co_await conn->read(buf);
      EXPECT_TRUE(n.has_value());
      if (!n) co_return;
      got.append(reinterpret_cast<const char*>(buf), *n);
      reads_after.push_back(script->reads);
    }
  }());
  EXPECT_EQ(got, "0123456789next");
  EXPECT_EQ(reads_after, (std::vector<std::size_t>{1, 1, 1, 2}));
}

// Over a real socket the server's head comes in two segments with a pause
// between them: the first read has only the status line.
TEST(SsrHttpObfsConn, HeadSplitAcrossSegmentsOnLoopback) {
  TestRuntime t;
  testing::Server server([](int fd) {
    const std::string head = testing::read_n(fd, 5);  // "GET /" of the request
    if (head != "GET /") return;
    testing::write_all(fd, "HTTP/1.1 200 OK\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    testing::write_all(fd, "Server: x\r\n\r\npong");
  });
  const std::string got = t.run([&]() -> io::Task<std::string> {
    rt::RuntimeDialer dialer(nullptr, rt::RuntimeDialerOptions{});
    auto tcp = co_await dialer.dial_context("tcp", "127.0.0.1:" + std::to_string(server.port()));
    if (!tcp) co_return "dial failed";
    auto conn = http_layer("http_simple", std::move(*tcp));
    auto sent = co_await conn->write(span_of("ping"));
    if (!sent) co_return sent.error().message();
    std::uint8_t buf[16];
    auto n = co_await conn->read(buf);
    if (!n) co_return n.error().message();
    co_return std::string(reinterpret_cast<const char*>(buf), *n);
  }());
  EXPECT_EQ(got, "pong");
}

}  // namespace
}  // namespace vexa::outbound::ssr
