// The WebSocket carrier against plain TCP between two ends in this process
// on loopback, measured in the same run:
//
//   throughput: 1 GiB client to server, then 1 GiB server to client, in
//               64 KiB pooled buffers as the relay hands them on (each a
//               frame on the carrier), both ends on one thread (ends on
//               two threads swing with the scheduler far more than the
//               carriers differ, and pay cross-thread wake-ups); TCP and
//               WebSocket runs in pairs, the median pair ratio, with the
//               CPU both ends spent per GiB;
//   handshakes: connect, upgrade (client handshake and server upgrade),
//               close, one after the other; against connect, accept, close;
//               with the CPU and allocations of each;
//   idle:       1,000 open pairs, the RSS above the same number of plain
//               TCP pairs, per pair.
//
// Each line prints the carrier's figure, the TCP figure and their ratio.
// Then the HTTP/2 carriers (h2's raw stream and gun each way, XHTTP's
// uploads) against TCP.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

#include "carrier_ends.hpp"
#include "counting_malloc.hpp"
#include "cpu_time.hpp"
#include "carriers_h2.hpp"
#include "carriers_idle.hpp"
#include "carriers_nginx.hpp"
#include "row_names.hpp"
#include "loopback_sockets.hpp"
#include "paired_cpu.hpp"
#include "paired_runs.hpp"
#include "tcp_pair.hpp"
#include "net/tcp_conn.hpp"
#include "stream/stream_io.hpp"
#include "stream/websocket/client.hpp"
#include "stream/websocket/upgrader.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace ws = vexa::stream::websocket;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Tcp = asio::ip::tcp;
using vexa::io::StreamConnPtr;
using vexa::io::Task;

// The volume each way; a first argument gives it in MiB instead.
std::uint64_t g_volume = 1ull << 30;
constexpr std::size_t kWrite = 64 * 1024;
constexpr int kHandshakes = 2000;
constexpr int kIdle = 1000;

using Pair = vexa::bench::ConnPair;
using vexa::bench::tcp_pair;

Task<Pair> ws_pair(Tcp::acceptor& acceptor, const ws::ServerWsUpgrader& upgrader) {
  Pair raw = co_await tcp_pair(acceptor);
  ws::HandshakeSettings settings;
  settings.host = "bench";
  settings.path = "/ws";
  auto [client, server] = co_await (ws::client_handshake(std::move(raw.client), std::move(settings)) &&
                                    upgrader.upgrade(std::move(raw.server), 10s));
  if (!client || !server) {
    std::fprintf(stderr, "handshake failed\n");
    std::exit(1);
  }
  co_return Pair{std::move(*client), std::move(*server)};
}

Task<void> send(vexa::io::StreamConn& out) { co_await vexa::bench::send_buffers(out, g_volume, kWrite); }

Task<void> receive(vexa::io::StreamConn& in) { co_await vexa::bench::receive_buffers(in, g_volume, kWrite); }

// MB/s of one direction.
Task<double> throughput(vexa::io::StreamConn& from, vexa::io::StreamConn& to) {
  const auto start = std::chrono::steady_clock::now();
  co_await (send(from) && receive(to));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  co_return static_cast<double>(g_volume) / 1e6 / took.count();
}

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void line(const char* what, double carrier, double tcp, const char* unit) {
  std::printf("%-28s websocket %10.1f %s   tcp %10.1f %s   ratio %.2f\n", what, carrier, unit, tcp, unit,
              tcp > 0 ? carrier / tcp : 0.0);
}

// Pairs of TCP and carrier runs for every paired figure.
constexpr int kPairs = 5;
constexpr int kHandshakePairs = 3;

void paired_line(const char* what, const vexa::bench::PairedFigures& f, const char* unit) {
  std::printf("%-28s websocket %10.1f %s   tcp %10.1f %s   ratio %.2f   spread %.2f-%.2f over %zu pairs\n", what,
              f.ours_median(), unit, f.theirs_median(), unit, f.ratio(), f.low(), f.high(), f.ratios.size());
}

// One direction over both pairs: WebSocket and TCP in turn, with the CPU
// both ends spent per GiB.
Task<vexa::bench::PairedFigures> paired_throughput(Pair& tcp, Pair& wsp, bool up, vexa::bench::CpuPerGib& cpu) {
  const auto over = [up](Pair& p) {
    return [&p, up]() -> Task<double> {
      vexa::io::StreamConn& from = up ? *p.client : *p.server;
      vexa::io::StreamConn& to = up ? *p.server : *p.client;
      co_return co_await throughput(from, to);
    };
  };
  auto ws_run = over(wsp);
  auto tcp_run = over(tcp);
  const double gib = static_cast<double>(g_volume) / (1 << 30);
  co_return co_await vexa::bench::paired(kPairs, vexa::bench::cpu_counted(ws_run, cpu.ours, gib),
                                         vexa::bench::cpu_counted(tcp_run, cpu.theirs, gib));
}

Task<void> run() {
  auto ex = co_await asio::this_coro::executor;
  Tcp::acceptor acceptor(ex, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const ws::ServerWsUpgrader upgrader("/ws");
  {
    Pair tcp = co_await tcp_pair(acceptor);
    Pair wsp = co_await ws_pair(acceptor, upgrader);
    for (int way = 0; way < 2; ++way) {
      const bool up = way == 0;
      const char* what = up ? "client to server" : "server to client";
      vexa::bench::CpuPerGib cpu;
      paired_line(what, co_await paired_throughput(tcp, wsp, up, cpu), "MB/s");
      vexa::bench::print_cpu_per_gib(what, cpu, "tcp");
    }
  }
  {
    // Each run adds its CPU (both ends) and allocations per handshake.
    struct Cost {
      std::vector<double> cpu_us, allocs;
    };
    Cost ws_cost, tcp_cost;
    auto rate = [&](bool upgrade) -> Task<double> {
      Cost& cost = upgrade ? ws_cost : tcp_cost;
      const double cpu_before = vexa::bench::process_cpu_seconds();
      const std::uint64_t allocs_before = vexa::bench::g_allocs.load();
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kHandshakes; ++i) {
        // Not a conditional around the awaits: GCC 12 destroys its
        // temporaries twice.
        Pair p;
        if (upgrade) {
          p = co_await ws_pair(acceptor, upgrader);
        } else {
          p = co_await tcp_pair(acceptor);
        }
        (void)p.client->close();
        (void)p.server->close();
      }
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      cost.cpu_us.push_back((vexa::bench::process_cpu_seconds() - cpu_before) * 1e6 / kHandshakes);
      cost.allocs.push_back(static_cast<double>(vexa::bench::g_allocs.load() - allocs_before) / kHandshakes);
      co_return kHandshakes / took.count();
    };
    const auto ws_rate = [&] { return rate(true); };
    const auto tcp_rate = [&] { return rate(false); };
    // Fewer pairs than the bulk rows: every handshake leaves a port in
    // TIME-WAIT.
    paired_line("handshakes", co_await vexa::bench::paired(kHandshakePairs, ws_rate, tcp_rate), "/s  ");
    std::printf("%-28s websocket %6.1f us, %6.1f allocations   tcp %6.1f us, %6.1f allocations\n",
                "handshake cost", vexa::bench::median_of(ws_cost.cpu_us), vexa::bench::median_of(ws_cost.allocs),
                vexa::bench::median_of(tcp_cost.cpu_us), vexa::bench::median_of(tcp_cost.allocs));
  }
  {
    std::vector<Pair> held;
    held.reserve(2 * kIdle);
    const long before = rss_kib();
    for (int i = 0; i < kIdle; ++i) held.push_back(co_await tcp_pair(acceptor));
    const long after_tcp = rss_kib();
    for (int i = 0; i < kIdle; ++i) held.push_back(co_await ws_pair(acceptor, upgrader));
    const long after_ws = rss_kib();
    const double per_tcp = static_cast<double>(after_tcp - before) * 1024 / kIdle;
    const double per_ws = static_cast<double>(after_ws - after_tcp) * 1024 / kIdle;
    line("idle pair memory", per_ws, per_tcp, "B   ");
    std::printf("%-28s %.0f B above a TCP pair\n", "websocket idle overhead", per_ws - per_tcp);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_volume = std::strtoull(argv[1], nullptr, 10) << 20;
  // Two descriptors a pair, 2,000 pairs held at once.
  vexa::bench::raise_fd_limit(16384);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 3 && std::string_view(argv[3]) == vexa::bench::kMemoryRowAlone) {
    vexa::bench::run_h2_memory_row(argv[2]);
    return 0;
  }
  // A second argument names the rows to run
  // ("ws,h2,gun,h2down,gundown,gunopen,xhttp1,xhttpP,h2idle,gunidle,gunpool,wsnginx,gunnginx").
  const std::string_view only = argc > 2 ? argv[2] : "";
  if (vexa::bench::row_wanted(only, "ws")) {
    vexa::testing::TestRuntime t(2);
    t.run(run(), std::chrono::minutes(30));
  }
  std::printf("\nHTTP/2 carriers, one way\n");
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  vexa::bench::run_h2_carriers(mib, only);
  std::printf("\nHTTP/2 memory\n");
  vexa::bench::run_h2_memory(only);
  std::printf("\nThrough nginx\n");
  vexa::bench::run_nginx_carriers(mib, only);
  return 0;
}
