// The streams over real loopback sockets: a small in-test server reads a
// request head, lets the stream route answer it and runs the stream on the
// connection; Beast's WebSocket client and Debian's python3-websockets are
// the clients.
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
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "controller/stream_routes.hpp"
#include "net/listener.hpp"
#include "proto/stream_io.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"

namespace vexa::controller {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct ParsedHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

ParsedHead parse_head(std::string_view text) {
  ParsedHead h;
  auto line_end = text.find("\r\n");
  std::string_view line = text.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  h.method = std::string(line.substr(0, sp1));
  h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  text.remove_prefix(line_end + 2);
  while (!text.empty() && !text.starts_with("\r\n")) {
    line_end = text.find("\r\n");
    line = text.substr(0, line_end);
    const auto colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    h.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    text.remove_prefix(line_end + 2);
  }
  return h;
}

base::ConstByteSpan bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Serves each accepted connection the way the controller's server hands a
// stream route its connection.
class StreamServer {
 public:
  StreamServer(testing::TestRuntime& rt, StreamServices services) : rt_(rt), services_(std::move(services)) {
    listener_ = rt_.run([]() -> io::Task<net::SharedStreamListener> {
      auto ex = co_await asio::this_coro::executor;
      co_return net::DefaultTcpListenFactory(ex).listen_tcp(*base::SocketAddr::parse("127.0.0.1:0")).value();
    }());
    port_ = listener_->local_addr()->port;
    asio::co_spawn(rt_.strand(), accept_loop(), asio::detached);
  }
  ~StreamServer() { (void)listener_->close(); }
  std::uint16_t port() const { return port_; }

 private:
  io::Task<void> accept_loop() {
    for (;;) {
      auto accepted = co_await listener_->accept();
      if (!accepted) co_return;
      asio::co_spawn(rt_.strand(), serve(std::move(accepted->first)), asio::detached);
    }
  }

  io::Task<void> serve(io::StreamConnPtr conn) {
    std::string head;
    std::array<std::uint8_t, 4096> buf{};
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await conn->read(buf);
      if (!n || *n == 0) co_return;
      head.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    const ParsedHead parsed = parse_head(head);
    std::vector<HeaderField> fields;
    for (const auto& [n, v] : parsed.headers) fields.push_back({n, v});
    const std::string_view target = parsed.target;
    const auto q = target.find('?');
    const std::string_view path = target.substr(0, q);
    std::optional<std::string_view> query;
    if (q != std::string_view::npos) query = target.substr(q + 1);
    StreamRoute route = StreamRoute::Connections;
    if (path == "/traffic") route = StreamRoute::Traffic;
    if (path == "/memory") route = StreamRoute::Memory;
    if (path == "/logs") route = StreamRoute::Logs;

    StreamAnswer a = answer_stream(route, {parsed.method, 1, 1, fields}, query, services_);
    std::string out;
    switch (a.kind) {
      case StreamAnswer::Kind::Refused: out = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n"; break;
      case StreamAnswer::Kind::BodyInvalid:
      case StreamAnswer::Kind::Document:
        out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\ncontent-type: application/json\r\ncontent-length: " +
              std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
        break;
      case StreamAnswer::Kind::PlainStream: out = plain_stream_head(); break;
      case StreamAnswer::Kind::Upgrade: out = switch_answer_head_text(a.switch_answer); break;
    }
    if (!co_await proto::write_all(*conn, bytes(out))) co_return;
    if (a.run) co_await a.run(*conn);
  }

  testing::TestRuntime& rt_;
  StreamServices services_;
  net::SharedStreamListener listener_;
  std::uint16_t port_ = 0;
};

class StreamSocketTest : public ::testing::Test {
 protected:
  StreamSocketTest() : source_(log::Broadcast<log::LogRecord>::create(log::kLogChannelCapacity)), hub_(*source_) {
    services_.tracker = std::make_shared<statistic::TrackerManager>();
    services_.runtime = rt_.runtime_ptr();
    services_.logs = &hub_;
    services_.clock = std::make_shared<base::SystemWallClock>();
    server_ = std::make_unique<StreamServer>(rt_, services_);
  }

  // A connected WebSocket client on `target`; returns the 101's accept value.
  std::string open(websocket::stream<tcp::socket>& ws, const std::string& target) {
    asio::connect(ws.next_layer(), std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), server_->port()}});
    websocket::response_type res;
    ws.handshake(res, "127.0.0.1", target);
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

  void wait_for_subscribers(std::size_t n) {
    for (int i = 0; i < 500 && hub_.subscriber_count() < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(hub_.subscriber_count(), n);
  }

  testing::TestRuntime rt_;
  std::shared_ptr<log::Broadcast<log::LogRecord>> source_;
  LogHub hub_;
  StreamServices services_;
  std::unique_ptr<StreamServer> server_;
  asio::io_context client_ctx_;
};

TEST_F(StreamSocketTest, ConnectionsPushAtOnceThenOnInterval) {
  websocket::stream<tcp::socket> ws(client_ctx_);
  open(ws, "/connections?interval=250");
  const auto t0 = std::chrono::steady_clock::now();
  const std::string idle = "{\"downloadTotal\":0,\"uploadTotal\":0,\"connections\":null,\"memory\":0}\n";
  EXPECT_EQ(read_message(ws), idle);
  services_.tracker->add_upload(42);
  EXPECT_EQ(read_message(ws), "{\"downloadTotal\":0,\"uploadTotal\":42,\"connections\":null,\"memory\":0}\n");
  EXPECT_EQ(read_message(ws).has_value(), true);
  // Two periods passed between the first and the third message.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 450ms);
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
  EXPECT_EQ(*second, "{\"inuse\":" + std::to_string(services_.tracker->memory()) + ",\"oslimit\":0}\n");
}

TEST_F(StreamSocketTest, LogsOverWebSocketFilteredAndStructured) {
  websocket::stream<tcp::socket> ws(client_ctx_);
  open(ws, "/logs?level=warning&format=structured");
  wait_for_subscribers(1);
  source_->send({"below the level", log::LogLevel::Info});
  source_->send({"[GEO] disk <full>", log::LogLevel::Warning});
  const auto line = read_message(ws);
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_match(
      *line, std::regex(R"(\{"time":"[0-2][0-9]:[0-5][0-9]:[0-5][0-9]","level":"warn","message":"\[GEO\] disk \\u003cfull\\u003e","fields":\[\]\}\n)")))
      << *line;
}

TEST_F(StreamSocketTest, PlainLogsAreChunks) {
  tcp::socket s(client_ctx_);
  s.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  asio::write(s, asio::buffer(std::string_view("GET /logs HTTP/1.1\r\nHost: x\r\n\r\n")));
  asio::streambuf in;
  asio::read_until(s, in, "\r\n\r\n");
  wait_for_subscribers(1);  // subscribed while answering, before the body
  source_->send({"debug is below info", log::LogLevel::Debug});
  source_->send({"hello", log::LogLevel::Error});
  const std::string want = "{\"type\":\"error\",\"payload\":\"hello\"}\n";
  asio::read_until(s, in, want + "\r\n");
  const std::string all(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
  EXPECT_EQ(all, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n23\r\n" +
                     want + "\r\n");
}

TEST_F(StreamSocketTest, BadLevelIsBodyInvalidEvenOnUpgrade) {
  websocket::stream<tcp::socket> ws(client_ctx_);
  asio::connect(ws.next_layer(), std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), server_->port()}});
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
  EXPECT_EQ(source_->receiver_count(), 1u);
  source_->send({"to all", log::LogLevel::Info});
  for (auto& c : clients) EXPECT_EQ(read_message(*c), "{\"type\":\"info\",\"payload\":\"to all\"}\n");
  clients.clear();
  // The streams notice their clients on the next send; then the pump lets
  // go of the channel.
  for (int i = 0; i < 500 && source_->receiver_count() != 0; ++i) {
    source_->send({"anyone?", log::LogLevel::Info});
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(source_->receiver_count(), 0u);
}

TEST_F(StreamSocketTest, PythonWebsocketsClientReadsTraffic) {
  if (!std::filesystem::exists("/usr/bin/python3") ||
      testing::run_command({"/usr/bin/python3", "-c", "import websockets"}).status != 0) {
    GTEST_SKIP() << "Debian's python3-websockets is not installed";
  }
  services_.tracker->add_download(1000);
  const std::string script =
      "import asyncio, os, sys, websockets\n"
      "async def main():\n"
      "    ws = await websockets.connect(sys.argv[1], subprotocols=['chat'])\n"
      "    print(ws.subprotocol)\n"
      "    print((await ws.recv()), end='', flush=True)\n"
      "    os._exit(0)  # the server never answers a close frame\n"
      "asyncio.run(main())\n";
  const auto r = testing::run_command(
      {"/usr/bin/python3", "-c", script, "ws://127.0.0.1:" + std::to_string(server_->port()) + "/traffic"}, 60s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "None\n{\"up\":0,\"down\":0,\"upTotal\":0,\"downTotal\":1000}\n");
}

}  // namespace
}  // namespace vexa::controller
