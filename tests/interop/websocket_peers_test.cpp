// The WebSocket carrier against python3-websockets on loopback, both ways:
// its client (which refuses masked server frames and checks the accept
// value) through our upgrader to an echo, and our client (masking, with
// early data in the request) to its server, which refuses unmasked frames
// and records the request's path and early-data header.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "base/base64.hpp"
#include "net/tcp_conn.hpp"
#include "stream/stream_io.hpp"
#include "stream/websocket/client.hpp"
#include "stream/websocket/upgrader.hpp"
#include "support/bytes.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"

namespace vexa::stream::websocket {
namespace {

using namespace std::chrono_literals;
using Tcp = boost::asio::ip::tcp;

// Debian's interpreter, which has the package; none when it lacks it.
std::optional<std::string> python_with_websockets() {
  // The probe is an actual import: python exits with a nonzero status when the package is missing,
  // and so both tests skip instead of failing.
  const std::string python = "/usr/bin/python3";
  testing::TempDir dir;
  testing::ChildProcess probe({python, "-c", "import websockets"}, dir.file("out"), dir.file("err"));
  if (probe.wait(10s) != 0) return std::nullopt;
  return python;
}

// The sizes sit on the edges of the frame length encodings: 1 and 125 fit the 7-bit field, 126 and
// 65535 take the 16-bit form, 65536 and 300000 the 64-bit one. The receive loop joins messages
// until n bytes are there, because the echo may return one message in several pieces. "ok" is
// printed only after every size has matched.
constexpr const char* kClientScript = R"py(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], compression=None, close_timeout=1, max_size=None) as ws:
        for n in (1, 125, 126, 65535, 65536, 300000):
            data = bytes((i * 7 + n) % 251 for i in range(n))
            await ws.send(data)
            got = b""
            while len(got) < n:
                got += await ws.recv()
            assert got == data, n
        print("ok", flush=True)
asyncio.run(main())
)py";

TEST(WebSocketPeers, PythonClientThroughOurUpgrader) {
  const auto python = python_with_websockets();
  if (!python) GTEST_SKIP() << "python3-websockets is not installed";
  testing::TestRuntime t;
  // Port 0 lets the kernel choose. The acceptor listens before the client starts, so an early
  // connect waits in the backlog instead of being refused.
  Tcp::acceptor acceptor(t.context(), Tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  testing::TempDir dir;
  testing::write_file(dir.file("client.py"), kClientScript);
  testing::ChildProcess client(
      {*python, dir.file("client.py"), "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws"},
      dir.file("out"), dir.file("err"));
  // This accept blocks the thread outside the runtime, so the client process has to be running by
  // now.
  io::StreamConnPtr accepted = net::RuntimeTcpConn::create(acceptor.accept(), false);
  auto upgrader = ServerWsUpgraderFactory().build("/ws");
  const std::string outcome = t.run(
      [&]() -> io::Task<std::string> {
        auto conn = co_await upgrader->upgrade(std::move(accepted), 10s);
        if (!conn) co_return conn.error().message();
        // The echo works on bytes, not messages: with 16384 bytes per read, the 300000-byte
        // message goes back in at least 19 writes.
        std::vector<std::uint8_t> buf(16384);
        for (;;) {
          auto n = co_await (*conn)->read(buf);
          if (!n) co_return n.error().message();
          // Zero bytes mean the client closed its side in order; this is the one path that yields
          // "end", every other exit returns an error's text.
          if (*n == 0) co_return "end";
          if (auto w = co_await write_all(**conn, base::ConstByteSpan(buf).first(*n)); !w)
            co_return w.error().message();
        }
      }(),
      60s);
  // The output is read only after this wait, to give the script time to finish and write it.
  client.wait(30s);
  EXPECT_EQ(outcome, "end");
  EXPECT_EQ(testing::read_file(dir.file("out")), "ok\n") << testing::read_file(dir.file("err"));
}

// The handler records path and header before it echoes anything, so once an echo has arrived the
// record is complete.
constexpr const char* kServerScript = R"py(
import asyncio, sys, websockets
async def handler(ws, path):
    with open(sys.argv[2], "w") as f:
        f.write(path + "\n" + ws.request_headers.get("Sec-WebSocket-Protocol", "(none)") + "\n")
    async for message in ws:
        await ws.send(message)
async def main():
    async with websockets.serve(handler, "127.0.0.1", int(sys.argv[1]), compression=None, max_size=None):
        await asyncio.Future()
asyncio.run(main())
)py";

TEST(WebSocketPeers, OurClientWithEarlyDataToPythonServer) {
  const auto python = python_with_websockets();
  if (!python) GTEST_SKIP() << "python3-websockets is not installed";
  testing::TempDir dir;
  testing::write_file(dir.file("server.py"), kServerScript);
  const std::uint16_t port = testing::free_tcp_port();
  testing::ChildProcess server({*python, dir.file("server.py"), std::to_string(port), dir.file("seen")},
                               dir.file("out"), dir.file("err"), std::string(), true);
  // The connect below throws if refused, so the server must be listening first.
  ASSERT_TRUE(testing::wait_for_tcp_port(port, 10s)) << testing::read_file(dir.file("err"));
  testing::TestRuntime t;
  Tcp::socket socket(t.context());
  socket.connect(Tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  io::StreamConnPtr raw = net::RuntimeTcpConn::create(std::move(socket), false);
  const std::string early = testing::patterned(100, 3);
  const std::string later = testing::patterned(70000, 5);
  const std::string echoed = t.run([&]() -> io::Task<std::string> {
    WsDialOptions o;
    o.host = "example.test";
    // The 100 early bytes fit within the 2048 given by ed, and the server is expected to see the
    // path without this query.
    o.path = "/ws?ed=2048";
    auto conn = co_await dial(std::move(raw), std::move(o));
    if (!conn) co_return conn.error().message();
    // The request can't leave before this first write, since its header carries these bytes.
    if (auto n = co_await (*conn)->write(base::text_bytes(early)); !n) co_return n.error().message();
    if (auto n = co_await (*conn)->write(base::text_bytes(later)); !n) co_return n.error().message();
    std::string back(later.size(), '\0');
    // Filling exactly 70000 bytes also exposes a stray echo of the early data: it would come first
    // and shift everything after it.
    auto r = co_await read_full(**conn, base::ByteSpan(reinterpret_cast<std::uint8_t*>(back.data()), back.size()));
    co_return r ? back : r.error().message();
  }());
  server.stop();
  // The early bytes rode in the header, not as a message: only the later
  // write came back.
  EXPECT_TRUE(echoed == later) << echoed.substr(0, 80) << "\n" << testing::read_file(dir.file("err"));
  // 100 bytes encode to 134 characters. Padding is left out because "=" is not allowed in a
  // subprotocol token.
  EXPECT_EQ(testing::read_file(dir.file("seen")), "/ws\n" + base::base64url_unpadded(base::text_bytes(early)) + "\n");
}

}  // namespace
}  // namespace vexa::stream::websocket
