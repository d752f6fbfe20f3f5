// bench-carriers' memory rows for HTTP/2 on loopback, read as the
// process's RSS, each row in a run of this program of its own:
//
//   h2idle   1,000 idle HTTP/2 connections, both ends in this process: the
//            server ends first, above the same number of plain TCP pairs,
//            then the client ends, with the pool of read buffers filled
//            before;
//   gunidle  1,000 idle gun streams dialled through the pool on one
//            connection, per stream: our (client) end, the stream
//            connection and what it keeps below, in this process; the
//            bench's server in a process of its own, its end printed apart
//            (its coroutines and a copy of each request head are the
//            bench's, not ours);
//   gunpool  10,000 gun dial/close cycles through the pool after 1,000 to
//            warm it and the read-buffer pool filled, the server in this
//            process: the heap in use and the RSS, before and after, once
//            the lingers after close are over and malloc has given back the
//            pages it holds free (the read-buffer pool's largest class
//            printed at both points). The connection's driver takes its
//            turn after each cycle, as it would between the daemon's dials:
//            a loop that never yields puts all 10,000 streams on the wire
//            in one round, and the server's HTTP/2 library takes the resets
//            that follow for a flood and ends the connection, so the figures
//            would be those of a pool that lost its connection. Sharing the
//            client's thread, the server answers each cycle in the turn
//            that follows; a server elsewhere lets the loop run ahead of
//            its answers, so that many closed streams wait for them at once
//            and the row reads that peak, not the pool. Both ends count,
//            so the figure is an upper bound for the pool's side. The row
//            checks that the first connection served every cycle. A stream
//            that lingers after its close (until the server has ended it,
//            or for the whole linger) holds its books meanwhile; what is
//            still held at the loop's end is printed apart (the heap then,
//            and the RSS after the lingers, untrimmed).
#include "carriers_idle.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include <optional>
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
  Server(asio::any_io_executor ex, int listener) : acceptor_(ex, Tcp::v4(), listener) {}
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

// A listening loopback socket on a port of the system's choice, and the
// port; -1 on failure.
int listen_loopback(std::uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1024) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("gun server");
    if (listener >= 0) ::close(listener);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return listener;
}

struct Reading {
  long rss = 0;
  long heap = 0;
};

// The server in a process of its own: the gun rows read our (client) end
// alone, and the server's end is read apart, in its own process. Started
// before the rows' runtime, while this process runs no other thread.
class ServerProcess {
 public:
  ServerProcess() {
    std::uint16_t port = 0;
    const int listener = listen_loopback(port);
    int down[2], up[2];
    if (listener < 0) return;
    if (::pipe(down) != 0 || ::pipe(up) != 0) {
      ::close(listener);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      child_main(listener, down[0], up[1]);
    }
    ::close(listener);
    ::close(down[0]);
    ::close(up[1]);
    commands_ = down[1];
    replies_ = up[0];
    if (pid_ > 0) port_ = port;
  }
  ~ServerProcess() {
    if (commands_ >= 0) ::close(commands_);
    if (replies_ >= 0) ::close(replies_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Zero when the server could not start.
  std::uint16_t port() const { return port_; }
  // The server process's RSS and heap now.
  Reading reading() const {
    Reading r;
    const char ask = 'r';
    if (::write(commands_, &ask, 1) != 1 || ::read(replies_, &r, sizeof r) != static_cast<ssize_t>(sizeof r))
      return {};
    return r;
  }

 private:
  // Serves until the command pipe closes, answering each command with a
  // reading taken on this thread while the server's runs on.
  [[noreturn]] static void child_main(int listener, int commands, int replies) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    testing::TestRuntime rt(1);
    const asio::any_io_executor ex = rt.strand();
    Server server(ex, listener);
    asio::co_spawn(ex, server.run(), asio::detached);
    for (char ask = 0; ::read(commands, &ask, 1) == 1;) {
      const Reading r{rss_bytes(), heap_in_use()};
      if (::write(replies, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) break;
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int commands_ = -1;
  int replies_ = -1;
  std::uint16_t port_ = 0;
};

h2::gun::DialSettings dial_settings(std::uint16_t port) {
  h2::gun::DialSettings s;
  s.dialer = std::make_shared<rt::RuntimeDialer>(nullptr, rt::RuntimeDialerOptions{});
  s.server = "127.0.0.1:" + std::to_string(port);
  s.host = "bench";
  return s;
}

Task<> gun_idle(const ServerProcess& server) {
  h2::gun::Pool pool(dial_settings(server.port()), {});
  // The connection is opened first, so that its own cost stays out.
  auto first = co_await pool.dial();
  if (!first) co_return;
  co_await pause(200ms);
  std::vector<io::StreamConnPtr> held;
  held.reserve(kIdle);
  trim_heap();
  const long before = rss_bytes();
  const long heap_before = heap_in_use();
  const Reading server_before = server.reading();
  for (int i = 0; i < kIdle; ++i) {
    auto s = co_await pool.dial();
    if (!s) co_return;
    held.push_back(std::move(*s));
  }
  co_await pause(500ms);
  const long after = rss_bytes();
  const long heap_after = heap_in_use();
  const Reading server_after = server.reading();
  const auto per = [](long from, long to) { return static_cast<double>(to - from) / kIdle; };
  std::printf(
      "%-8s %8.0f B RSS per idle gun stream on one connection, our end (heap %.0f B); the bench server's end %.0f B "
      "(heap %.0f B), in its own process\n",
      "gunidle", per(before, after), per(heap_before, heap_after), per(server_before.rss, server_after.rss),
      per(server_before.heap, server_after.heap));
  for (auto& s : held) (void)s->close();
  (void)(*first)->close();
  co_await pause(500ms);
}

Task<> gun_pool() {
  std::uint16_t port = 0;
  const int listener = listen_loopback(port);
  if (listener < 0) co_return;
  Server server(co_await asio::this_coro::executor, listener);
  asio::co_spawn(co_await asio::this_coro::executor, server.run(), asio::detached);
  h2::gun::Pool pool(dial_settings(port), {});
  const struct Closing {
    Server& server;
    ~Closing() { server.close(); }
  } closing{server};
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

}  // namespace

namespace vexa::bench {

// Each row runs alone, in a fresh run of this program. Pages that an
// earlier row freed (h2idle's connections, the throughput rows' buffers)
// would otherwise take in a later row's growth with no new page, and the
// row would read low by however much it found free: gunidle read 1.4 KB a
// stream after h2idle in one process, 4.2 KB alone, for the same heap.
void run_h2_memory(std::string_view only) {
  for (const char* row : {"h2idle", "gunidle", "gunpool"}) {
    if (!row_wanted(only, row)) continue;
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/proc/self/exe", "bench-carriers", "0", row, kMemoryRowAlone, static_cast<char*>(nullptr));
      std::perror("bench-carriers: exec");
      ::_exit(1);
    }
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
}

void run_h2_memory_row(std::string_view row) {
  // The server's process is forked first, while this one runs no thread.
  std::optional<ServerProcess> server;
  if (row == "gunidle") server.emplace();
  testing::TestRuntime rt(1);
  if (row == "h2idle") rt.run(h2_idle(), std::chrono::minutes(10));
  if (server && server->port() != 0) rt.run(gun_idle(*server), std::chrono::minutes(10));
  if (row == "gunpool") rt.run(gun_pool(), std::chrono::minutes(10));
}

}  // namespace vexa::bench
