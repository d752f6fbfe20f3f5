// h2mux against a python3-h2 double in both roles: its server refuses (500)
// a stream unless our SETTINGS carry the 8 MiB window and 32 KiB frame, the
// head only `:method` CONNECT and `:authority`, and the first DATA the
// stream request; its client must get status 200 from our server.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <thread>

#include "build_paths.hpp"
#include "mux/h2mux/session.hpp"
#include "mux/singmux_stream.hpp"
#include "net/listener.hpp"
#include "rt/dialer.hpp"
#include "stream/stream_io.hpp"
#include "support/hex.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"

namespace vexa::mux::h2mux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vexa::testing::ChildProcess;
using vexa::testing::hex;
using vexa::testing::TempDir;

// The import is tried in a child process by the same interpreter that double_argv() names, so a
// yes here holds for the double as well. If the interpreter is missing, the && stops before a
// process is started.
bool have_python_h2() {
  return std::filesystem::exists("/usr/bin/python3") &&
         vexa::testing::run_command({"/usr/bin/python3", "-c", "import h2"}).status == 0;
}

// The port file always comes right after the script, with the role and its arguments behind it:
// {"client", "4000"} gives python3, the script, <dir>/port, client, 4000.
std::vector<std::string> double_argv(const TempDir& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "/usr/bin/python3", std::string(build_paths::source_dir) + "/tests/interop/h2mux_double.py", dir.file("port")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST(H2MuxPython, OurClientPassesTheirServersChecks) {
  if (!have_python_h2()) GTEST_SKIP() << "python3-h2 not available";
  TempDir dir;
  ChildProcess server(double_argv(dir, {"server"}), dir.file("out"), dir.file("err"));
  // The server picks its own port and reports it through this file. The wait is at most 500 × 20
  // ms = 10 s, and the server's error output is shown if the file never comes.
  for (int i = 0; i < 500 && !std::filesystem::exists(dir.file("port")); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(dir.file("port"))) << vexa::testing::read_file(dir.file("err"));
  const auto port = vexa::testing::read_file(dir.file("port"));
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    rt::RuntimeDialer dialer(t.runtime_ptr(), rt::RuntimeDialerOptions{});
    auto carrier = co_await dialer.dial_context("tcp", "127.0.0.1:" + port);
    // The coroutines pair EXPECT with a co_return, because the ASSERT macros use a plain `return`,
    // which a coroutine may not contain.
    EXPECT_TRUE(carrier);
    if (!carrier) co_return;
    auto client = co_await h2mux::client(std::move(*carrier));
    EXPECT_TRUE(client);
    if (!client) co_return;
    // Two streams at once on the one connection, each echoed on its own.
    auto a = co_await (*client)->open_stream(hex("01 7f000001 0050"), false, false);
    auto b = co_await (*client)->open_stream(hex("01 7f000001 0050"), false, false);
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    // The echo can't fit in one frame of 32 KiB: 3 × 32768 = 98304, so it takes at least four DATA
    // frames to bring back 100000 bytes.
    const base::Bytes big(100000, 0x61);
    EXPECT_TRUE(co_await stream::write_all(**a, big));
    EXPECT_TRUE(co_await stream::write_all(**b, hex("6869")));
    base::Bytes two(2);
    // The second stream is read first, while the long echo of the first is still unread. This
    // shows that waiting data on one stream does not hold up the other.
    auto got_b = co_await stream::read_full(**b, two);
    EXPECT_TRUE(got_b) << (got_b ? "" : got_b.error().message());
    EXPECT_EQ(two, hex("6869"));
    base::Bytes back(big.size());
    auto got_a = co_await stream::read_full(**a, back);
    EXPECT_TRUE(got_a) << (got_a ? "" : got_a.error().message());
    EXPECT_EQ(back, big);
    (*client)->close();
  }());
  server.stop();
}

TEST(H2MuxPython, TheirClientGetsStatus200FromOurServer) {
  if (!have_python_h2()) GTEST_SKIP() << "python3-h2 not available";
  TempDir dir;
  vexa::testing::TestRuntime t;
  auto ex = t.strand();
  // Port 0 lets the system choose. The acceptor listens from here on, so a client that connects
  // before accept() is awaited just waits in the queue. The port must be read before the acceptor
  // is moved away.
  asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  auto listener = net::KernelTcpListener::create(std::move(acceptor));
  ChildProcess client(double_argv(dir, {"client", std::to_string(port)}), dir.file("out"), dir.file("err"));
  t.run([&]() -> io::Task<> {
    auto accepted = co_await listener->accept();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;
    auto session = co_await h2mux::server(std::move(accepted->first));
    EXPECT_TRUE(session);
    if (!session) co_return;
    auto s = co_await (*session)->accept();
    EXPECT_TRUE(s);
    if (!s) co_return;
    // accept() leaves the stream request unread, so the test takes it off the stream itself. Its
    // nine bytes are two zero bytes and then the same seven-byte destination that the first test
    // opens.
    base::Bytes request(9), ping(4);
    EXPECT_TRUE(co_await stream::read_full(**s, request));
    EXPECT_EQ(request, hex("0000017f0000010050"));
    // The writer takes over the stream, so the request has to be read before this line, and
    // everything after goes through `answer`.
    SingMuxResponseWriter answer(std::move(*s));
    EXPECT_TRUE(co_await stream::read_full(answer, ping));
    EXPECT_EQ(co_await answer.write(ping), 4u);
    // Held until the double has read the answer and gone.
    auto none = co_await (*session)->accept();
    // The double opens one stream only, so this accept has to end without a second one.
    EXPECT_FALSE(none);
  }());
  // The double's verdict is its exit code, and both of its output files are printed when it is not
  // 0.
  EXPECT_EQ(client.wait(30s), 0) << vexa::testing::read_file(dir.file("out"))
                                 << vexa::testing::read_file(dir.file("err"));
}

}  // namespace
}  // namespace vexa::mux::h2mux
