// The streams through the controller's server over real loopback sockets,
// with Beast's WebSocket client and Debian's python3-websockets as clients.
// Each test runs in a process of its own, so the process-wide tracker and
// log hub start fresh.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <regex>
#include <thread>

#include "controller/connections_json.hpp"
#include "controller/connections_stream.hpp"
#include "controller/logs_hub.hpp"
#include "controller/stream_push.hpp"
#include "net/listener.hpp"
#include "controller/traffic_json.hpp"
#include "controller_fixture.hpp"
#include "log/log.hpp"
#include "statistic/tracker.hpp"
#include "support/process.hpp"

namespace vexa::controller {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class StreamSocketTest : public test::ControllerTest {
 protected:
  void SetUp() override { port_ = start(); }

  // The log hub's pump lives on this test's runtime: before the runtime
  // goes, let every log stream notice its vanished client and the pump let
  // go of the process log channel.
  void TearDown() override {
    for (int i = 0; i < 500 && log::log_channel().receiver_count() != 0; ++i) {
      // Silent records pass every level filter.
      log::emit_log_str(log::LogLevel::Silent, "[TEST] anyone still listening?");
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(log::log_channel().receiver_count(), 0u);
    test::ControllerTest::TearDown();
  }

  // A connected WebSocket client on `target`; returns the 101's accept value.
  std::string open(websocket::stream<tcp::socket>& ws, const std::string& target) {
    asio::connect(ws.next_layer(), std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), port_}});
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer s3cr3t"); }));
    websocket::response_type res;
    ws.handshake(res, "127.0.0.1", target);
    EXPECT_EQ(res[beast::http::field::sec_websocket_protocol], "");
    return std::string(res[beast::http::field::sec_websocket_accept]);
  }

  static std::optional<std::string> read_message(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) return std::nullopt;
    EXPECT_TRUE(ws.got_text());
    return beast::buffers_to_string(buf.data());
  }

  static void wait_for_subscribers(std::size_t n) {
    for (int i = 0; i < 500 && LogHub::global().subscriber_count() < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(LogHub::global().subscriber_count(), n);
  }

  statistic::TrackerManager& tracker() { return *statistic::TrackerManager::global(); }

  asio::io_context client_ctx_;
};

TEST_F(StreamSocketTest, ConnectionsPushAtOnceThenOnInterval) {
  websocket::stream<tcp::socket> ws(client_ctx_);
  open(ws, "/connections?interval=250");
  const auto t0 = std::chrono::steady_clock::now();
  // In a fresh process the document is {"downloadTotal":0,"uploadTotal":0,
  // "connections":null,"memory":0}; tests run together share the tracker.
  EXPECT_EQ(read_message(ws), connections_json(tracker()));
  tracker().add_upload(42);
  EXPECT_EQ(read_message(ws), connections_json(tracker()));
  EXPECT_EQ(read_message(ws).has_value(), true);
  // Two periods passed between the first and the third message.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 450ms);
}

// Answers read back to back from one connection: each head, and a body of
// its content-length unless it answered a HEAD.
std::vector<testing::Reply> split_replies(std::string raw, const std::vector<bool>& heads) {
  std::vector<testing::Reply> out;
  for (const bool head : heads) {
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) break;
    testing::Reply r = testing::parse_reply(raw.substr(0, end + 4));
    const std::size_t length = head ? 0 : std::stoul(r.header("content-length").value_or("0"));
    r.body = raw.substr(end + 4, length);
    raw.erase(0, std::min(raw.size(), end + 4 + length));
    out.push_back(std::move(r));
  }
  if (!raw.empty()) ADD_FAILURE() << raw.size() << " bytes after the last answer";
  return out;
}

// A document of many parts arrives byte for byte as one body: twice on one
// connection with a HEAD between (its length, no body), and as one frame.
TEST_F(StreamSocketTest, LargeConnectionsDocumentArrivesWhole) {
  test::IdleConnections idle(3000);
  const std::string want = connections_json(tracker());
  // Parts enough to reuse both buffers.
  ASSERT_GT(want.size(), 3 * kConnectionsPart);

  const std::string ask = "GET /connections HTTP/1.1\r\nhost: 127.0.0.1\r\n" + test::kAuth + "\r\n";
  const auto replies = split_replies(
      testing::exchange_raw(port_, ask + "\r\n" + "HEAD" + ask.substr(3) + "\r\n" + ask + "connection: close\r\n\r\n"),
      {false, true, false});
  ASSERT_EQ(replies.size(), 3u);
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("content-length"), std::to_string(want.size()));
  }
  EXPECT_EQ(replies[0].body, want);
  EXPECT_EQ(replies[1].body, "");
  EXPECT_EQ(replies[2].body, want);

  websocket::stream<tcp::socket> ws(client_ctx_);
  ws.read_message_max(64 << 20);
  open(ws, "/connections?interval=60000");
  EXPECT_EQ(read_message(ws), want);
}

// Clients that stop reading and leave in the middle of a document end
// their own answers only: the next client gets the whole document.
TEST_F(StreamSocketTest, ClientLeavingMidDocumentEndsOnlyItsAnswer) {
  test::IdleConnections idle(2500);
  const std::string want = connections_json(tracker());
  const std::string ask = "GET /connections HTTP/1.1\r\nhost: 127.0.0.1\r\n" + test::kAuth + "\r\n\r\n";
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A small window: the server is held mid-document when the client goes.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    char buf[1000];
    EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    if (i % 2) std::this_thread::sleep_for(50ms);
    ::close(fd);  // unread bytes: a reset
  }
  const auto r = get("/connections");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, want);
}

TEST_F(StreamSocketTest, LargestIntervalSendsTheFirstDocumentOnly) {
  websocket::stream<tcp::socket> ws(client_ctx_);
  open(ws, "/connections?interval=9223372036854775807");
  EXPECT_EQ(read_message(ws), connections_json(tracker()));
}

TEST_F(StreamSocketTest, UnusableIntervalGetsUpgradeThenBareClose) {
  for (const char* q : {"interval=0", "interval=-5", "interval=abc", "interval=+"}) {
    websocket::stream<tcp::socket> ws(client_ctx_);
    open(ws, std::string("/connections?") + q);
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    EXPECT_TRUE(ec) << q;
    EXPECT_NE(ec, websocket::error::closed) << q << ": no close frame is sent";
    EXPECT_EQ(buf.size(), 0u) << q;
  }
}

TEST_F(StreamSocketTest, MemoryFirstMessageIsZero) {
  websocket::stream<tcp::socket> ws(client_ctx_);
  const auto accept = open(ws, "/memory");
  EXPECT_EQ(accept.size(), 28u);
  EXPECT_EQ(read_message(ws), "{\"inuse\":0,\"oslimit\":0}\n");
  const auto second = read_message(ws);
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::regex_match(*second, std::regex(R"(\{"inuse":[1-9][0-9]*,"oslimit":0\}\n)"))) << *second;
  EXPECT_EQ(*second, "{\"inuse\":" + std::to_string(tracker().memory()) + ",\"oslimit\":0}\n");
}

TEST_F(StreamSocketTest, LogsOverWebSocketFilteredAndStructured) {
  websocket::stream<tcp::socket> ws(client_ctx_);
  open(ws, "/logs?level=warning&format=structured");
  wait_for_subscribers(1);
  log::emit_log_str(log::LogLevel::Info, "below the level");
  log::emit_log_str(log::LogLevel::Warning, "[GEO] disk <full>");
  const auto line = read_message(ws);
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_match(
      *line,
      std::regex(
          R"(\{"time":"[0-2][0-9]:[0-5][0-9]:[0-5][0-9]","level":"warn","message":"\[GEO\] disk \\u003cfull\\u003e","fields":\[\]\}\n)")))
      << *line;
}

TEST_F(StreamSocketTest, PlainLogsAreChunks) {
  tcp::socket s(client_ctx_);
  s.connect({asio::ip::make_address("127.0.0.1"), port_});
  asio::write(s,
              asio::buffer(std::string_view("GET /logs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cr3t\r\n\r\n")));
  asio::streambuf in;
  asio::read_until(s, in, "\r\n\r\n");
  wait_for_subscribers(1);  // subscribed while answering, before the body
  log::emit_log_str(log::LogLevel::Debug, "debug is below info");
  log::emit_log_str(log::LogLevel::Error, "hello");
  const std::string want = "{\"type\":\"error\",\"payload\":\"hello\"}\n";
  asio::read_until(s, in, want + "\r\n");
  const std::string all(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
  const auto reply = test::parse_reply(all);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.header("transfer-encoding"), "chunked");
  EXPECT_EQ(reply.header("content-length"), std::nullopt);
  EXPECT_EQ(reply.body, "23\r\n" + want + "\r\n");
}

// Plain /memory requests: the zero document, then the tick's own, as
// chunks (the tick's chunk is framed once for every such stream).
TEST_F(StreamSocketTest, PlainMemoryIsChunksStartingWithZero) {
  std::vector<std::unique_ptr<tcp::socket>> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<tcp::socket>(client_ctx_));
    clients.back()->connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(
        *clients.back(),
        asio::buffer(std::string_view("GET /memory HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cr3t\r\n\r\n")));
  }
  const std::string zero = "{\"inuse\":0,\"oslimit\":0}\n";
  for (auto& c : clients) {
    asio::streambuf in;
    const std::size_t n = asio::read_until(*c, in, zero + "\r\n");
    const std::string first(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
    in.consume(n);
    asio::read_until(*c, in, ",\"oslimit\":0}\n\r\n");
    const std::string next(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    const auto reply = test::parse_reply(first);
    EXPECT_EQ(reply.header("transfer-encoding"), "chunked");
    EXPECT_EQ(reply.body, "18\r\n" + zero + "\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(next, m, std::regex(R"(([0-9a-f]+)\r\n(\{"inuse":[1-9][0-9]*,"oslimit":0\}\n)\r\n)")))
        << next;
    EXPECT_EQ(std::stoul(m[1], nullptr, 16), m[2].length());
  }
}

// A log stream waits for records, not for its socket: the stop must end it
// without one, both the chunked form and the WebSocket form.
TEST_F(StreamSocketTest, StopEndsLogStreamsAtOnce) {
  tcp::socket plain(client_ctx_);
  plain.connect({asio::ip::make_address("127.0.0.1"), port_});
  asio::write(plain,
              asio::buffer(std::string_view("GET /logs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cr3t\r\n\r\n")));
  asio::streambuf head;
  const std::size_t head_size = asio::read_until(plain, head, "\r\n\r\n");
  websocket::stream<tcp::socket> ws(client_ctx_);
  open(ws, "/logs");
  wait_for_subscribers(2);

  const auto t0 = std::chrono::steady_clock::now();
  rt_.run([]() -> io::Task<> { co_await stop_controller(); }());
  for (int i = 0; i < 200 && LogHub::global().subscriber_count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(LogHub::global().subscriber_count(), 0u) << "a stream task still waits for a record";

  // Both connections end, and nothing more came after the head.
  beast::error_code ec;
  asio::read(plain, head, ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(head.size(), head_size) << "a record or a chunk arrived";
  EXPECT_EQ(read_message(ws), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(StreamSocketTest, BadLevelIsBodyInvalidEvenOnUpgrade) {
  websocket::stream<tcp::socket> ws(client_ctx_);
  asio::connect(ws.next_layer(), std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), port_}});
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer s3cr3t"); }));
  websocket::response_type res;
  beast::error_code ec;
  ws.handshake(res, "127.0.0.1", "/logs?level=Info", ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_EQ(res.body(), "{\"message\":\"Body invalid\"}\n");
}

TEST_F(StreamSocketTest, ManySubscribersShareOneChannelSubscription) {
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<websocket::stream<tcp::socket>>(client_ctx_));
    open(*clients.back(), "/logs");
  }
  wait_for_subscribers(8);
  EXPECT_EQ(log::log_channel().receiver_count(), 1u);
  log::emit_log_str(log::LogLevel::Info, "to all");
  for (auto& c : clients) EXPECT_EQ(read_message(*c), "{\"type\":\"info\",\"payload\":\"to all\"}\n");
  // The streams notice their clients on the next sends; then the pump lets
  // go of the channel (TearDown checks).
  clients.clear();
}

// A client that stops reading: once the socket buffers are full the send
// waits, and the stall limit ends it (30 s in the daemon, shorter here).
TEST_F(StreamSocketTest, StuckSendEndsTheStream) {
  auto listener = rt_.run([]() -> io::Task<net::SharedStreamListener> {
    auto ex = co_await asio::this_coro::executor;
    co_return net::DefaultTcpListenFactory(ex).listen_tcp(*base::SocketAddr::parse("127.0.0.1:0")).value();
  }());
  tcp::socket idle(client_ctx_);
  idle.connect({asio::ip::make_address("127.0.0.1"), listener->local_addr()->port});
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = rt_.run(
      [](net::SharedStreamListener l) -> io::Task<std::optional<base::BaseError>> {
        auto accepted = co_await l->accept();
        if (!accepted) co_return accepted.error();
        WsTextSink sink(*accepted->first, std::chrono::milliseconds(300));
        const std::string message(256 * 1024, 'x');
        for (int i = 0; i < 1000; ++i) {
          if (auto r = co_await sink.send(message); !r) co_return r.error();
        }
        co_return std::nullopt;
      }(listener),
      std::chrono::seconds(60));
  ASSERT_TRUE(outcome.has_value()) << "the send never stalled";
  EXPECT_EQ(outcome->kind(), base::BaseError::Kind::Timeout) << outcome->message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  (void)listener->close();
}

// A connections document to a client that reads nothing: its sends fill
// the socket and the write waits, until the stall limit ends it or until
// the connection is closed (as a stop closes it), whichever comes first.
TEST_F(StreamSocketTest, StalledDocumentEndsAtTheStallLimitOrAtAClose) {
  test::IdleConnections idle(3000);
  struct Case {
    const char* name;
    std::chrono::milliseconds stall;
    std::optional<std::chrono::milliseconds> close_after;
  };
  for (const Case& c : {Case{"stall limit", 300ms, std::nullopt}, Case{"closed", 60000ms, 300ms}}) {
    SCOPED_TRACE(c.name);
    auto listener = rt_.run([]() -> io::Task<net::SharedStreamListener> {
      auto ex = co_await asio::this_coro::executor;
      co_return net::DefaultTcpListenFactory(ex).listen_tcp(*base::SocketAddr::parse("127.0.0.1:0")).value();
    }());
    tcp::socket client(client_ctx_);
    client.open(tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(4096));
    client.connect({asio::ip::make_address("127.0.0.1"), listener->local_addr()->port});
    const auto started = std::chrono::steady_clock::now();
    const auto sent = rt_.run(
        [](net::SharedStreamListener l, std::shared_ptr<io::Runtime> rt, Case c) -> io::Task<std::optional<bool>> {
          auto accepted = co_await l->accept();
          if (!accepted) co_return std::nullopt;
          io::StreamConn& conn = *accepted->first;
          // Small buffers: the document cannot all sit in the kernel.
          const int small = 4096;
          if (io::KernelStream* k = conn.kernel_stream())
            ::setsockopt(k->native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
          if (c.close_after) {
            rt->spawn_on(co_await asio::this_coro::executor,
                         [](io::StreamConn& conn, io::Timer& timer, io::Duration after) -> io::Task<void> {
                           co_await timer.sleep(after);
                           (void)conn.close();
                         }(conn, *rt, *c.close_after));
          }
          auto measured = co_await measured_off_worker(rt, statistic::TrackerManager::global());
          if (!measured) co_return std::nullopt;
          const PartedBody body = parted_body(rt, std::move(*measured));
          WsTextSink sink(conn, c.stall);
          co_return static_cast<bool>(co_await sink.send_parted(body));
        }(listener, rt_.runtime_ptr(), c),
        std::chrono::seconds(60));
    ASSERT_TRUE(sent.has_value());
    EXPECT_FALSE(*sent) << "the whole document went to a client that read nothing";
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 10s);
    (void)listener->close();
  }
}

io::Task<bool> build_and_send(MessageSink& sink, const std::function<std::optional<std::string>()>& build) {
  auto message = build();
  if (!message) co_return false;
  auto sent = co_await sink.send(*message);
  co_return static_cast<bool>(sent);
}

// A client that stalls while the pusher's send is blocked: the ticks that
// fell due meanwhile are skipped, not sent back to back once it reads again,
// and no two builds start back to back. The messages are
// larger than the socket buffers, so the stall really blocks the send.
TEST_F(StreamSocketTest, TicksMissedDuringAStalledSendAreSkipped) {
  constexpr auto kPeriod = 100ms;
  constexpr int kMessages = 6;
  auto listener = rt_.run([]() -> io::Task<net::SharedStreamListener> {
    auto ex = co_await asio::this_coro::executor;
    co_return net::DefaultTcpListenFactory(ex).listen_tcp(*base::SocketAddr::parse("127.0.0.1:0")).value();
  }());
  tcp::socket client(client_ctx_);
  client.open(tcp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  client.connect({asio::ip::make_address("127.0.0.1"), listener->local_addr()->port});

  struct Builds {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> starts;
  };
  auto builds = std::make_shared<Builds>();
  std::function<std::optional<std::string>()> build = [builds]() -> std::optional<std::string> {
    std::lock_guard lock(builds->mutex);
    if (builds->starts.size() == kMessages) return std::nullopt;
    builds->starts.push_back(std::chrono::steady_clock::now());
    return std::string(8 << 20, 'x');
  };

  std::thread server([&] {
    rt_.run(
        [](net::SharedStreamListener l, io::Timer& timer,
           std::function<std::optional<std::string>()> build) -> io::Task<void> {
          auto accepted = co_await l->accept();
          if (!accepted) co_return;
          WsTextSink sink(*accepted->first);
          // The step runs only while this frame waits on it.
          PushStep step = [&sink, &build] { return build_and_send(sink, build); };
          co_await step_on_interval(timer, kPeriod, true, std::move(step));
        }(listener, rt_.runtime(), std::move(build)),
        std::chrono::seconds(60));
  });
  std::this_thread::sleep_for(1s);
  std::vector<char> buf(1 << 20);
  std::size_t received = 0;
  beast::error_code ec;
  while (!ec) received += client.read_some(asio::buffer(buf), ec);
  server.join();
  (void)listener->close();

  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_GT(received, std::size_t{kMessages} * (8 << 20));
  std::lock_guard lock(builds->mutex);
  ASSERT_EQ(builds->starts.size(), std::size_t{kMessages});
  // The first send waited for the reader; the next build is the first tick
  // after it, not the nine ticks it covered.
  EXPECT_GE(builds->starts[1] - builds->starts[0], 900ms);
  // Ticks stay on their grid, so a tick woken late by a busy machine can
  // sit closer to the next than a period; a catch-up would send them back
  // to back, a few milliseconds apart.
  for (std::size_t i = 1; i < builds->starts.size(); ++i) {
    EXPECT_GE(builds->starts[i] - builds->starts[i - 1], kPeriod / 4) << "builds " << i - 1 << " and " << i;
  }
}

// Frames on the wire are the same whether the payload was copied behind its
// head or written after it (from 64 KiB on), around each length-form edge.
TEST_F(StreamSocketTest, TextFramesOnTheWireAcrossSizes) {
  auto listener = rt_.run([]() -> io::Task<net::SharedStreamListener> {
    auto ex = co_await asio::this_coro::executor;
    co_return net::DefaultTcpListenFactory(ex).listen_tcp(*base::SocketAddr::parse("127.0.0.1:0")).value();
  }());
  const std::vector<std::size_t> sizes = {0, 125, 126, 65535, 65536, 65537, 1 << 20};
  std::vector<std::string> messages;
  std::string want;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    messages.emplace_back(sizes[i], static_cast<char>('a' + i));
    want += ws_text_frame(messages.back());
  }
  tcp::socket client(client_ctx_);
  client.connect({asio::ip::make_address("127.0.0.1"), listener->local_addr()->port});
  std::thread server([&] {
    rt_.run([](net::SharedStreamListener l, const std::vector<std::string>& all) -> io::Task<void> {
      auto accepted = co_await l->accept();
      if (!accepted) co_return;
      WsTextSink sink(*accepted->first);
      for (const auto& m : all) {
        if (!co_await sink.send(m)) co_return;
      }
    }(listener, messages));
  });
  std::string got;
  std::vector<char> buf(1 << 16);
  beast::error_code ec;
  while (!ec) got.append(buf.data(), client.read_some(asio::buffer(buf), ec));
  server.join();
  (void)listener->close();
  EXPECT_EQ(ec, asio::error::eof);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// The grid after a run: the following tick when the run ended in time, else
// the first tick not yet past.
TEST(StreamPush, NextTickSkipsWhatARunCovered) {
  using ms = std::chrono::milliseconds;
  struct Case {
    ms tick, step, now, want;
  } cases[] = {
      {ms(1000), ms(250), ms(1010), ms(1250)},  // in time
      {ms(1000), ms(250), ms(1250), ms(1250)},  // ended on the next tick: it fires
      {ms(1000), ms(250), ms(1251), ms(1500)},  // just past it: skipped
      {ms(1000), ms(250), ms(4500), ms(4500)},
      {ms(1000), ms(1000), ms(4500), ms(5000)},  // a send of 3.5 s costs three ticks
      {ms(0), ms(1), ms(7), ms(7)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_tick(c.tick, c.step, c.now), io::Duration(c.want))
        << c.tick.count() << " " << c.step.count() << " " << c.now.count();
  }
  // A century's step from a late start stays in range.
  const io::Duration century = std::chrono::hours(24 * 365 * 100);
  EXPECT_EQ(next_tick(century, century, century + std::chrono::hours(1)), 2 * century);
}

// The connections builder runs off the worker, and a stream cut during the
// build leaves the job its own state: it ends on its own, then lets go.
TEST_F(StreamSocketTest, PythonWebsocketsClientReadsTraffic) {
  if (!std::filesystem::exists("/usr/bin/python3") ||
      testing::run_command({"/usr/bin/python3", "-c", "import websockets"}).status != 0) {
    GTEST_SKIP() << "Debian's python3-websockets is not installed";
  }
  tracker().add_download(1000);
  const std::string script =
      "import asyncio, os, sys, websockets\n"
      "async def main():\n"
      "    ws = await websockets.connect(sys.argv[1], subprotocols=['chat'])\n"
      "    print(ws.subprotocol)\n"
      "    print((await ws.recv()), end='', flush=True)\n"
      "    os._exit(0)  # the server never answers a close frame\n"
      "asyncio.run(main())\n";
  const auto r = testing::run_command(
      {"/usr/bin/python3", "-c", script, "ws://127.0.0.1:" + std::to_string(port_) + "/traffic?token=s3cr3t"}, 60s);
  ASSERT_EQ(r.status, 0) << r.err;
  // No sub-protocol chosen, and the totals as the tracker holds them.
  EXPECT_EQ(r.out, "None\n" + traffic_json(tracker()));
}

}  // namespace
}  // namespace vexa::controller
