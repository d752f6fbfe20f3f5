// A download through the mixed port of an applied configuration while the
// controller watches it: the WebSocket /traffic totals equal /connections',
// /connections lists the download, and DELETE /connections/{id} cuts it.
// The far end is an in-test server that sends in two halves, so the counters
// stand still while the test compares them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <regex>
#include <thread>

#include "config/raw_config.hpp"
#include "controller/connections_json.hpp"
#include "controller_fixture.hpp"
#include "hub/apply_config.hpp"
#include "statistic/tracker.hpp"
#include "support/json_scan.hpp"
#include "support/nginx_peer.hpp"

namespace vexa::controller {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::number_after;

// A whole number of the 64 KiB blocks written below (64 of them), so the far end sends exactly
// this much before it pauses.
constexpr std::size_t kHalf = 4 * 1024 * 1024;

class StreamPullTest : public test::ControllerTest {};

TEST_F(StreamPullTest, TotalsDuringAPullMatchAndDeleteCutsIt) {
  // The far end: half the bytes, a pause until the test has looked, the rest.
  asio::io_context far_ctx;
  // Port 0 lets the system choose. The socket listens before the thread starts, so a connection
  // can't come too early.
  tcp::acceptor far(far_ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t far_port = far.local_endpoint().port();
  std::promise<void> looked;
  std::thread far_thread([&] {
    tcp::socket s = far.accept();
    const std::string block(64 * 1024, 'x');
    for (std::size_t sent = 0; sent < kHalf; sent += block.size()) asio::write(s, asio::buffer(block));
    // The counters stand still from here until the promise is set; the limit keeps the thread from
    // waiting forever if it never is.
    looked.get_future().wait_for(60s);
    beast::error_code ec;
    // Takes an error code, unlike the first half: the deleted connection makes these writes fail,
    // and an exception leaving the thread would end the process.
    for (std::size_t sent = 0; sent < kHalf && !ec; sent += block.size()) asio::write(s, asio::buffer(block), ec);
  });

  const std::uint16_t mixed = testing::free_tcp_port();
  auto raw = config::unmarshal_raw_config("mixed-port: " + std::to_string(mixed) + "\nrules:\n  - MATCH,DIRECT\n");
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  const auto svc = services();
  // The coroutine uses captures that live in the lambda object, not in its own frame. Running it
  // to its result within this one statement keeps that object alive long enough.
  const auto applied =
      rt_.run([&]() -> io::Task<base::Result<>> { co_return co_await hub::apply_config(*raw, svc); }());
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  ASSERT_TRUE(testing::wait_for_tcp_port(mixed, 10s));
  port_ = start();

  // SOCKS5 through the mixed port to the far end, and the first half.
  asio::io_context ctx;
  tcp::socket client(ctx);
  client.connect({asio::ip::make_address("127.0.0.1"), mixed});
  // SOCKS version 5, one method offered, and that is 0, no authentication. The two-byte answer
  // must be read before the request is sent.
  const std::uint8_t greeting[] = {5, 1, 0};
  asio::write(client, asio::buffer(greeting));
  std::array<std::uint8_t, 2> method{};
  asio::read(client, asio::buffer(method));
  // Version 5, command 1 (connect), a reserved zero, address type 1 (IPv4), the address, then the
  // port with its high byte first: port 8080 would be 31, 144.
  const std::uint8_t connect[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(far_port >> 8), static_cast<std::uint8_t>(far_port)};
  asio::write(client, asio::buffer(connect));
  // A reply with an IPv4 address is 4 + 4 + 2 = 10 bytes. Reading exactly that many leaves the
  // stream at the first byte of the download; the second byte is the result, 0 for success.
  std::array<std::uint8_t, 10> reply{};
  asio::read(client, asio::buffer(reply));
  ASSERT_EQ(reply[1], 0);
  std::vector<char> half(kHalf);
  // Returns only when the whole first half has arrived, so nothing more is on its way when the
  // totals are compared.
  asio::read(client, asio::buffer(half));

  websocket::stream<tcp::socket> ws(ctx);
  asio::connect(ws.next_layer(), std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), port_}});
  ws.handshake("127.0.0.1", "/traffic?token=s3cr3t");
  beast::flat_buffer buf;
  ws.read(buf);
  const std::string traffic = beast::buffers_to_string(buf.data());
  // Taken after the WebSocket message, at another moment; the two can be equal only because the
  // far end is paused.
  const auto conns = get("/connections");
  ASSERT_EQ(conns.status, 200);
  EXPECT_EQ(number_after(traffic, "downTotal"), number_after(conns.body, "downloadTotal")) << traffic << conns.body;
  EXPECT_EQ(number_after(traffic, "upTotal"), number_after(conns.body, "uploadTotal")) << traffic << conns.body;
  EXPECT_GE(number_after(conns.body, "downloadTotal"), static_cast<std::int64_t>(kHalf));
  EXPECT_NE(conns.body.find("\"destinationPort\":\"" + std::to_string(far_port) + "\""), std::string::npos);
  EXPECT_NE(conns.body.find("\"type\":\"Socks5\""), std::string::npos);

  std::smatch id;
  // The match keeps iterators into conns.body, so that string must stay as it is until the last
  // use of id. The first id in the body is taken, which relies on the pull being listed first.
  ASSERT_TRUE(std::regex_search(conns.body, id, std::regex("\"id\":\"([0-9a-f-]{36})\"")));
  EXPECT_EQ(test::request(port_, "DELETE", "/connections/" + id[1].str(), {test::kAuth}).status, 204);
  // Set only after the DELETE was answered; any earlier and the second half could race the cut.
  looked.set_value();
  // The cut connection ends well before the second half is through.
  beast::error_code ec;
  std::size_t after = 0;
  // Reads until the connection ends, by a close or a reset alike. Without the cut the far end
  // would send everything and then close, making the count exactly kHalf.
  for (;;) {
    const std::size_t n = client.read_some(asio::buffer(half), ec);
    if (ec) break;
    after += n;
  }
  EXPECT_LT(after, kHalf);
  EXPECT_EQ(get("/connections").body.find("\"id\":\"" + id[1].str()), std::string::npos);
  client.close();
  // The thread uses the acceptor and the promise by reference, so it has to end before they go out
  // of scope.
  far_thread.join();
  statistic::TrackerManager::global()->close_all();
}

TEST_F(StreamPullTest, HandshakesThroughTheServer) {
  port_ = start();
  // Three headers in one string, to be passed as a single entry. The key is the sample from RFC
  // 6455, and the accept value checked at the end belongs to it.
  const std::string ws = "upgrade: websocket\r\nconnection: Upgrade\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::string> headers;
    int status;
  };
  // A bad token in the query gives 401 even beside a valid header. The row spelling "WebSocket"
  // gets the plain document with 200, not a 400 for its short key. Deleting an id that doesn't
  // exist is no error.
  const std::vector<Case> cases = {
      {"POST", "/traffic", {test::kAuth, ws, "sec-websocket-version: 13"}, 400},
      {"POST", "/logs", {test::kAuth}, 405},
      {"GET", "/traffic", {test::kAuth, ws, "sec-websocket-version: 8"}, 400},
      {"GET", "/memory", {test::kAuth, "upgrade: websocket", "connection: upgrade", "sec-websocket-version: 13"}, 400},
      {"GET", "/logs?token=bad", {test::kAuth, ws, "sec-websocket-version: 13"}, 401},
      {"GET",
       "/connections",
       {test::kAuth, "upgrade: WebSocket", "connection: upgrade", "sec-websocket-key: k", "sec-websocket-version: 13"},
       200},
      {"DELETE", "/connections", {test::kAuth}, 204},
      {"DELETE", "/connections/no-such-id", {test::kAuth}, 204},
  };
  for (const auto& c : cases) {
    const auto r = test::request(port_, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // Only these two statuses must come with an empty body; for the others just the status is
    // compared.
    if (c.status == 400 || c.status == 204) {
      EXPECT_EQ(r.body, "") << c.method << " " << c.target;
    }
  }
  // Idle: null, not [], beside the totals (zero in a fresh process).
  const auto idle = get("/connections").body;
  // The table has already deleted all connections, so the list must be null. The pattern below
  // lets the totals be any number but wants memory still at 0.
  EXPECT_EQ(idle, connections_json(*statistic::TrackerManager::global()));
  EXPECT_TRUE(std::regex_match(
      idle, std::regex(R"(\{"downloadTotal":\d+,"uploadTotal":\d+,"connections":null,"memory":0\}\n)")))
      << idle;

  // The accepted handshake's head: 101, the two tokens, the accept value and
  // no sub-protocol.
  const auto up =
      test::parse_reply(test::exchange_raw(port_,
                                           "GET /traffic HTTP/1.1\r\nhost: x\r\n" + test::kAuth + "\r\n" + ws +
                                               "\r\nsec-websocket-version: 13\r\nsec-websocket-protocol: chat\r\n\r\n",
                                           1));
  EXPECT_EQ(up.status, 101);
  EXPECT_EQ(up.header("connection"), "upgrade");
  EXPECT_EQ(up.header("upgrade"), "websocket");
  // The Base64 form of the SHA-1 of the key followed by the protocol's fixed GUID. The client also
  // offered "chat"; the next check wants that header absent, not empty.
  EXPECT_EQ(up.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(up.header("sec-websocket-protocol"), std::nullopt);
}

}  // namespace
}  // namespace vexa::controller
