// bench-carriers' memory rows for HTTP/2, both ends in this process on
// loopback, read as the process's RSS:
//
//   h2idle   1,000 idle HTTP/2 connections: the server ends first, above
//            the same number of plain TCP pairs, then the client ends,
//            with the pool of read buffers filled before;
//   gunidle  1,000 idle gun streams dialled through the pool on one
//            connection (the client's stream connection and the server's
//            stream each), per stream;
//   gunpool  10,000 gun dial/close cycles through the pool after 1,000 to
//            warm it and the read-buffer pool filled: the heap in use and
//            the RSS, before and after, once the lingers after close are
//            over and malloc has given back the pages it holds free (the
//            read-buffer pool's largest class printed at both points). The
//            connection's driver takes its turn after each cycle, as it
//            would between the daemon's dials: a loop that never yields
//            puts all 10,000 streams on the wire in one round, and the
//            server's HTTP/2 library takes the resets that follow for a
//            flood and ends the connection, so the figures would be those
//            of a pool that lost its connection. The row checks that the
//            first connection served every cycle. A stream that lingers
//            after its close (until the server has ended it, or for the
//            whole linger) holds its books meanwhile; what is still held at
//            the loop's end is printed apart (the heap then, and the RSS
//            after the lingers, untrimmed).
//
// In the gun rows both ends count, so each figure is an upper bound for
// the client side.
#include "carriers_idle.hpp"

#include <malloc.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "base/buffer.hpp"
#include "row_names.hpp"
#include "tcp_pair.hpp"
#include "h2/connection.hpp"
#include "h2/gun/pool.hpp"
#include "h2/request_stream.hpp"
#include "rt/dialer.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace vexa;
using namespace std::chrono_literals;
using io::Task;
using Tcp = asio::ip::tcp;
constexpr int kIdle = 1000;
constexpr int kCycles = 10000;

// Blocks malloc maps apart (large ones: a burst's lists) count too.
long heap_in_use() {
  const auto m = ::mallinfo2();
  return static_cast<long>(m.uordblks + m.hblkhd);
}

// Pages malloc holds free go back to the system: what is left is what the
// process keeps.
void trim_heap() { ::malloc_trim(0); }

long read_rss() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// The first reading in the process pages in what the reading itself runs
// on (the stream library's parsing, 64 KiB here) after its figure is
// taken, and a row would count those pages as its own: that reading is
// thrown away.
long rss_bytes() {
  static const bool warm = (read_rss(), true);
  (void)warm;
  return read_rss();
}

Task<> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Every connection's reads take buffers of the pool's largest class; a
// thousand handshakes at once leave the pool holding many of them, which it
// keeps once per process however many connections follow. Filled to its
// depth before a row, it is charged to no connection.
void fill_read_pool() {
  std::vector<base::Bytes> fill;
  fill.reserve(base::buf::kClassDepth);
  for (std::size_t i = 0; i < base::buf::kClassDepth; ++i) fill.push_back(base::buf::acquire(base::buf::kMaxClassSize));
  for (auto& b : fill) base::buf::release(std::move(b));
}

const h2::Settings kWindows{
    .stream_window = 8 << 20, .connection_window = 8 << 20, .max_frame_size = h2::kCarrierFrameSize};

Task<> h2_idle() {
  auto ex = co_await asio::this_coro::executor;
  Tcp::acceptor acceptor(ex, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<bench::ConnPair> tcp;
  std::vector<io::StreamConnPtr> client_sockets;
  std::vector<h2::ConnectionPtr> conns;
  tcp.reserve(kIdle);
  client_sockets.reserve(kIdle);
  conns.reserve(2 * kIdle);
  const long before_pool = rss_bytes();
  fill_read_pool();
  const long before = rss_bytes();
  for (int i = 0; i < kIdle; ++i) tcp.push_back(co_await bench::tcp_pair(acceptor));
  const long after_tcp = rss_bytes();
  // The server ends first (each writes its SETTINGS without waiting for
  // the client), then the client ends, so that each side shows apart.
  for (int i = 0; i < kIdle; ++i) {
    auto p = co_await bench::tcp_pair(acceptor);
    auto server = co_await h2::Connection::handshake(h2::Role::Server, std::move(p.server), kWindows);
    if (!server) co_return;
    conns.push_back(std::move(*server));
    client_sockets.push_back(std::move(p.client));
  }
  co_await pause(200ms);
  const long after_servers = rss_bytes();
  const long heap_servers = heap_in_use();
  for (auto& socket : client_sockets) {
    auto client = co_await h2::Connection::handshake(h2::Role::Client, std::move(socket), kWindows);
    if (!client) co_return;
    conns.push_back(std::move(*client));
  }
  // The SETTINGS exchanges settle.
  co_await pause(500ms);
  const long after_clients = rss_bytes();
  const long heap_clients = heap_in_use();
  const double per_tcp = static_cast<double>(after_tcp - before) / kIdle;
  const double per_server = static_cast<double>(after_servers - after_tcp) / kIdle - per_tcp;
  const double per_client = static_cast<double>(after_clients - after_servers) / kIdle;
  // malloc's count beside the RSS: a block allocated and never written
  // takes no page.
  std::printf(
      "%-8s %8.0f B RSS per idle h2 client end (its server's SETTINGS taken; heap %.0f B), server end %6.0f B above "
      "its TCP pair\n",
      "h2idle", per_client, static_cast<double>(heap_clients - heap_servers) / kIdle, per_server);
  std::printf("%-8s %8.0f KiB RSS the buffer pool keeps once per process, filled before the row\n", "h2idle",
              static_cast<double>(before - before_pool) / 1024);
}

// A counting h2c server: every stream answered and held until it ends.
class Server {
 public:
  explicit Server(asio::any_io_executor ex) : acceptor_(ex, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  Task<> run() {
    for (;;) {
      auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(acceptor_.get_executor(), serve(net::RuntimeTcpConn::create(std::move(sock), false)),
                     asio::detached);
    }
  }
  void close() { acceptor_.close(); }

 private:
  static Task<> serve(io::StreamConnPtr sock) {
    auto conn = co_await h2::Connection::handshake(h2::Role::Server, std::move(sock), kWindows);
    if (!conn) co_return;
    std::shared_ptr<h2::Connection> shared(std::move(*conn));
    for (;;) {
      auto s = co_await shared->accept();
      if (!s) co_return;
      (void)(*s)->respond({{":status", "200"}}, false);
      asio::co_spawn(co_await asio::this_coro::executor, hold(shared, std::move(*s)), asio::detached);
    }
  }
  // Until the client ends or resets the stream.
  static Task<> hold(std::shared_ptr<h2::Connection>, h2::StreamPtr s) {
    std::uint8_t buf[256];
    for (;;) {
      auto n = co_await s->read_body(buf);
      if (!n || *n == 0) co_return;
    }
  }
  Tcp::acceptor acceptor_;
};

h2::gun::DialSettings dial_settings(std::uint16_t port) {
  h2::gun::DialSettings s;
  s.dialer = std::make_shared<rt::RuntimeDialer>(nullptr, rt::RuntimeDialerOptions{});
  s.server = "127.0.0.1:" + std::to_string(port);
  s.host = "bench";
  return s;
}

Task<> gun_rows(bool idle, bool pool_cycles) {
  Server server(co_await asio::this_coro::executor);
  asio::co_spawn(co_await asio::this_coro::executor, server.run(), asio::detached);
  h2::gun::Pool pool(dial_settings(server.port()), {});
  if (idle) {
    // The connection is opened first, so that its own cost stays out.
    auto first = co_await pool.dial();
    if (!first) co_return;
    co_await pause(200ms);
    std::vector<io::StreamConnPtr> held;
    held.reserve(kIdle);
    const long before = rss_bytes();
    for (int i = 0; i < kIdle; ++i) {
      auto s = co_await pool.dial();
      if (!s) co_return;
      held.push_back(std::move(*s));
    }
    co_await pause(500ms);
    const long after = rss_bytes();
    std::printf("%-8s %8.0f B per idle gun stream on one connection (both ends)\n", "gunidle",
                static_cast<double>(after - before) / kIdle);
    for (auto& s : held) (void)s->close();
    (void)(*first)->close();
    co_await pause(500ms);
  }
  if (pool_cycles) {
    // Where the last round of dials and closes ended: its time and the
    // heap then, every stream of it still lingering.
    double loop_seconds = 0;
    long loop_heap = 0;
    const auto cycle = [&](int n) -> Task<bool> {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i) {
        auto s = co_await pool.dial();
        if (!s) {
          std::fprintf(stderr, "gunpool: dial failed: %s\n", s.error().message().c_str());
          co_return false;
        }
        (void)(*s)->close();
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      loop_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      loop_heap = heap_in_use();
      // The lingers after close run out, and the server's ends go.
      co_await pause(1s);
      co_return true;
    };
    if (!co_await cycle(kIdle)) co_return;
    fill_read_pool();
    trim_heap();
    const long heap = heap_in_use();
    const long rss = rss_bytes();
    const std::size_t pooled = base::buf::class_depth(base::buf::kClassCount - 1);
    const auto first = pool.pick();
    if (!co_await cycle(kCycles)) co_return;
    if (!first || first != pool.pick()) {
      std::printf("%-8s the pooled connection did not serve every cycle: no figures\n", "gunpool");
      co_return;
    }
    const long kept = rss_bytes();
    trim_heap();
    std::printf(
        "%-8s heap %+8.1f KiB, rss %+8.1f KiB over %d dial/close cycles (%zu connections pooled; 64 KiB read buffers "
        "pooled %zu -> %zu)\n",
        "gunpool", static_cast<double>(heap_in_use() - heap) / 1024, static_cast<double>(rss_bytes() - rss) / 1024,
        kCycles, pool.size(), pooled, base::buf::class_depth(base::buf::kClassCount - 1));
    std::printf("%-8s the %d dials and closes took %.3f s (a linger is %lld ms): heap %+.1f KiB (%.0f B a cycle) at "
                "their end; rss %+.1f KiB after the lingers while malloc kept the pages it freed\n",
                "gunpool", kCycles, loop_seconds, static_cast<long long>(h2::kCloseLinger.count()),
                static_cast<double>(loop_heap - heap) / 1024, static_cast<double>(loop_heap - heap) / kCycles,
                static_cast<double>(kept - rss) / 1024);
  }
  server.close();
}

}  // namespace

namespace vexa::bench {

void run_h2_memory(std::string_view only) {
  const bool h2idle = row_wanted(only, "h2idle");
  const bool gunidle = row_wanted(only, "gunidle");
  const bool gunpool = row_wanted(only, "gunpool");
  if (!h2idle && !gunidle && !gunpool) return;
  testing::TestRuntime rt(1);
  if (h2idle) rt.run(h2_idle(), std::chrono::minutes(10));
  if (gunidle || gunpool) rt.run(gun_rows(gunidle, gunpool), std::chrono::minutes(10));
}

}  // namespace vexa::bench
