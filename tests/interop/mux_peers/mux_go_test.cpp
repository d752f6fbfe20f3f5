// Our smux and yamux sessions against the Go libraries' (the muxpeer
// program, built here from Debian's packages) in both roles: a hundred
// concurrent echoes of 1 MiB, yamux pings, and the yamux open that waits in
// vain for a server that never accepts.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "build_paths.hpp"
#include "mux/smux/session.hpp"
#include "mux/yamux/session.hpp"
#include "net/listener.hpp"
#include "rt/dialer.hpp"
#include "stream/stream_io.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"

namespace vexa::mux {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using vexa::testing::ChildProcess;
using vexa::testing::TempDir;

// This folder serves both as the GOPATH of the build and as the place where the two libraries are
// looked for.
constexpr const char* kGoPath = "/usr/share/gocode";

// The built peer, or empty when Go or the libraries are missing.
std::string build_peer(const TempDir& dir) {
  // An empty result stands for three cases: no Go, a library missing, or a failed build. The
  // caller skips on all of them.
  auto go = vexa::testing::find_program("go");
  if (!go) return {};
  for (const char* lib : {"/src/github.com/xtaci/smux", "/src/github.com/hashicorp/yamux"}) {
    if (!std::filesystem::exists(std::string(kGoPath) + lib)) return {};
  }
  const std::string bin = dir.file("muxpeer");
  // With modules off, Go takes imports from GOPATH, and with the proxy off it downloads nothing.
  // The cache and HOME lie in the test's folder, so nothing is written to the user's own, but each
  // build starts cold, hence the two minutes.
  auto built = vexa::testing::run_command(
      {"/usr/bin/env", "GO111MODULE=off", std::string("GOPATH=") + kGoPath, "GOPROXY=off",
       "GOFLAGS=", "GOCACHE=" + dir.file("gocache"), "HOME=" + dir.path(), *go, "build", "-o", bin,
       std::string(build_paths::source_dir) + "/tests/interop/go/muxpeer/main.go"},
      std::chrono::seconds(120));
  // Missing tools only skip the test, but a build that fails is recorded as a failure first, and
  // the skip that follows does not undo that.
  EXPECT_EQ(built.status, 0) << built.err;
  return built.status == 0 ? bin : std::string();
}

// The port a serving peer printed.
std::optional<std::uint16_t> port_of(const std::string& out_file) {
  // The file is opened afresh on each try, as the peer may not have written to it yet. A line
  // `PORT 4000` gives 4000, and after 200 × 25 ms = 5 s the answer is none.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(out_file);
    std::string word;
    int port = 0;
    if (in >> word >> port && word == "PORT") return static_cast<std::uint16_t>(port);
    std::this_thread::sleep_for(milliseconds(25));
  }
  return std::nullopt;
}

using OpenFn = std::function<io::Task<base::Result<io::StreamConnPtr>>()>;

// n streams at once, each echoing `size` random bytes; how many came back whole.
io::Task<int> echoes(OpenFn open, int n, std::size_t size) {
  // The tasks refer to this frame's `open`, `size` and counters, so the coroutine must not return
  // until `done` reaches n.
  auto ex = co_await asio::this_coro::executor;
  std::atomic<int> good{0}, done{0};
  for (int i = 0; i < n; ++i) {
    // co_spawn gets the lambda itself, not a coroutine already called, so it keeps the closure for
    // as long as the task runs. `i` is copied because the loop moves on before the task uses it.
    asio::co_spawn(
        ex,
        [&, i]() -> io::Task<> {
          auto s = co_await open();
          if (s) {
            base::Bytes data(size);
            // Seeding with the stream's number gives each stream its own repeatable bytes, so data
            // delivered to the wrong stream shows up as a mismatch.
            std::mt19937 gen(static_cast<unsigned>(i));
            for (auto& b : data) b = static_cast<std::uint8_t>(gen());
            std::shared_ptr<io::StreamConn> shared(std::move(*s));
            // Writing runs beside reading. If all of a large body were written first, the unread
            // echo could fill the flow-control windows, and both sides would wait for each other.
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [](std::shared_ptr<io::StreamConn> s, const base::Bytes& data) -> io::Task<> {
                  (void)co_await stream::write_all(*s, data);
                }(shared, data),
                asio::detached);
            base::Bytes back(size);
            const auto read = co_await stream::read_full(*shared, back);
            if (read && back == data) ++good;
            (void)shared->close();
          }
          // This is counted on failure too. A stream that could not be opened lowers the result,
          // but without its count here the loop below would never end.
          ++done;
        },
        asio::detached);
  }
  while (done < n) co_await vexa::testing::pause(milliseconds(20));
  co_return good.load();
}

// A failed dial is recorded here and gives null, so callers need only check the pointer and leave.
io::Task<io::StreamConnPtr> dial(vexa::testing::TestRuntime& t, std::uint16_t port) {
  rt::RuntimeDialer dialer(t.runtime_ptr(), rt::RuntimeDialerOptions{});
  auto conn = co_await dialer.dial_context("tcp", "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(conn);
  if (!conn) co_return nullptr;
  co_return std::move(*conn);
}

// The built peer in a folder of the test's own (the test is skipped
// without Go or the libraries), and the server it runs.
class GoPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = build_peer(dir_);
    if (peer_.empty()) GTEST_SKIP() << "no Go or no smux/yamux libraries";
  }
  // `server_` is null when the test was skipped or when the peer ran as a client.
  void TearDown() override {
    if (server_) server_->stop();
  }
  // Starts `muxpeer <args>` as a server: its port, or none.
  std::optional<std::uint16_t> serve(std::vector<std::string> args) {
    // The program goes in front of its arguments, so {"smux", "server"} becomes {peer, "smux",
    // "server"}. The output file is where port_of() then finds the port.
    args.insert(args.begin(), peer_);
    server_ = std::make_unique<ChildProcess>(std::move(args), dir_.file("out"), dir_.file("err"));
    return port_of(dir_.file("out"));
  }

  // The folder is declared first and so is removed last, after the server process that writes its
  // output there is gone.
  TempDir dir_;
  std::string peer_;
  std::unique_ptr<ChildProcess> server_;
  vexa::testing::TestRuntime t_;
};

// The parameter names the protocol. The two aliases let tests for a single protocol use the plain
// fixture under suite names of their own.
class MuxGo : public GoPeer, public ::testing::WithParamInterface<std::string> {};
using MuxGoSmux = GoPeer;
using MuxGoYamux = GoPeer;

TEST_P(MuxGo, OurClientAgainstTheirServer) {
  const std::string proto = GetParam();
  auto port = serve({proto, "server"});
  ASSERT_TRUE(port);
  auto& t = t_;
  t.run(
      [&]() -> io::Task<> {
        auto carrier = co_await dial(t, *port);
        if (!carrier) co_return;
        auto ex = co_await asio::this_coro::executor;
        if (proto == "smux") {
          auto s = smux::SmuxSession::client(std::move(carrier), ex, t.runtime_ptr());
          // A hundred streams of 1 << 20 = 1048576 bytes put 100 MiB on the one connection in each
          // direction. The lambda holds its own copy of the session pointer.
          EXPECT_EQ(co_await echoes([s] { return s->open_plain(); }, 100, 1 << 20), 100);
          s->close();
        } else {
          auto s = yamux::YamuxSession::client(std::move(carrier), ex, t.runtime_ptr());
          EXPECT_EQ(co_await echoes([s] { return s->open_plain(); }, 100, 1 << 20), 100);
          EXPECT_GT(s->rtt().count(), 0) << "our ping was answered";
          s->close();
        }
      }(),
      std::chrono::seconds(120));
}

TEST_P(MuxGo, TheirClientAgainstOurServer) {
  const std::string proto = GetParam();
  auto& t = t_;
  auto& dir = dir_;
  const std::string& peer = peer_;
  auto ex = t.strand();
  // The socket listens before the client is started, so the client can connect at once, and the
  // port is read while the acceptor is still here.
  asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  auto listener = net::KernelTcpListener::create(std::move(acceptor));
  ChildProcess client({peer, proto, "client", std::to_string(port), "100", std::to_string(1 << 20)}, dir.file("out"),
                      dir.file("err"));
  // Declared outside the coroutine, the session lives on after run() returns, until the client's
  // exit and output have been checked.
  std::shared_ptr<MuxServerSession> session;
  t.run(
      [&]() -> io::Task<> {
        auto accepted = co_await listener->accept();
        EXPECT_TRUE(accepted);
        if (!accepted) co_return;
        auto ex = co_await asio::this_coro::executor;
        if (proto == "smux") {
          session = smux::SmuxSession::server(std::move(accepted->first), ex, t.runtime_ptr());
        } else {
          session = yamux::YamuxSession::server(std::move(accepted->first), ex, t.runtime_ptr());
        }
        for (;;) {
          // The loop, and with it run(), ends when accept() gives no more streams.
          auto s = co_await session->accept();
          if (!s) break;
          // This lambda is called on the spot and its closure is gone after the statement, so the
          // stream goes in as a parameter, which the coroutine frame keeps. A capture would
          // dangle.
          asio::co_spawn(
              ex,
              [](io::StreamConnPtr s) -> io::Task<> {
                // A body of 1 MiB takes at least 1048576 / 32768 = 32 rounds through this buffer.
                base::Bytes buf(32768);
                for (;;) {
                  auto n = co_await s->read(buf);
                  // An error and a read of zero bytes both end the echo, and the stream is
                  // released with the frame.
                  if (!n || *n == 0) break;
                  // Only the n bytes just read are sent back, as the rest of the buffer may hold
                  // older data.
                  auto ok = co_await stream::write_all(*s, base::ConstByteSpan(buf).first(*n));
                  if (!ok) break;
                }
              }(std::move(*s)),
              asio::detached);
        }
      }(),
      std::chrono::seconds(120));
  EXPECT_EQ(client.wait(std::chrono::seconds(60)), 0);
  std::ifstream out(dir.file("out"));
  std::string word;
  // If the client printed nothing, the word stays empty and the check fails.
  out >> word;
  EXPECT_EQ(word, "ok");
}

// Each MuxGo test runs twice, as instance 0 with smux and as instance 1 with yamux.
INSTANTIATE_TEST_SUITE_P(Protocols, MuxGo, ::testing::Values("smux", "yamux"));

TEST_F(MuxGoYamux, TheOpenAfter256UnansweredOnesTimesOut) {
  auto port = serve({"yamux", "server", "noaccept"});
  ASSERT_TRUE(port);
  auto& t = t_;
  t.run(
      [&]() -> io::Task<> {
        auto carrier = co_await dial(t, *port);
        if (!carrier) co_return;
        auto s = yamux::YamuxSession::client(std::move(carrier), co_await asio::this_coro::executor, t.runtime_ptr());
        // The streams are kept here so that all 256 are still open when the next open is tried.
        std::vector<io::StreamConnPtr> held;
        for (int i = 0; i < 256; ++i) {
          // The peer accepts nothing, yet each of these opens must succeed, so opening does not
          // wait for the other side up to this number.
          auto opened = co_await s->open_plain();
          EXPECT_TRUE(opened);
          if (!opened) co_return;
          held.push_back(std::move(*opened));
        }
        const auto before = std::chrono::steady_clock::now();
        auto late = co_await s->open_plain();
        // Both outcomes are turned into text, so an open that wrongly succeeds fails with the word
        // `opened`, and no error is read from a result that has none.
        EXPECT_EQ(late ? std::string("opened") : late.error().message(), "i/o timeout");
        // The lower bound shows that the open really waited and was not turned down at once.
        EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));
        s->close();
      }(),
      std::chrono::seconds(60));
}

TEST_F(MuxGoSmux, AnIdleSessionOutlivesThePeersIdleLimit) {
  auto port = serve({"smux", "server", "idle3"});
  ASSERT_TRUE(port);
  auto& t = t_;
  t.run(
      [&]() -> io::Task<> {
        auto carrier = co_await dial(t, *port);
        if (!carrier) co_return;
        smux::SmuxConfig config;
        // At one keepalive a second, about five fall within the pause of 5000 ms. The interval is
        // set before the session is made, since client() takes the configuration.
        config.keepalive = std::chrono::seconds(1);
        auto s =
            smux::SmuxSession::client(std::move(carrier), co_await asio::this_coro::executor, t.runtime_ptr(), config);
        // Silent but for our NOPs for longer than the peer waits.
        co_await vexa::testing::pause(milliseconds(5000));
        // A small echo of 1000 bytes is enough: on a session the peer had closed, no stream could
        // bring its bytes back and the count would be 0.
        EXPECT_EQ(co_await echoes([s] { return s->open_plain(); }, 1, 1000), 1);
        s->close();
      }(),
      std::chrono::seconds(60));
}

}  // namespace
}  // namespace vexa::mux
