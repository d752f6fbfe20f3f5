// User-space cost of one relayed TCP connection: one client at a time
// connects through the tunnel (MATCH,DIRECT, one worker) to an echo server,
// sends 64 bytes, reads the echo and resets. Heap allocations are counted
// by a global operator new over the measured connections (the client and
// echo threads allocate nothing per connection), so the figure is the
// tunnel's own. Asio takes its frames and handlers from aligned_alloc, not
// operator new: callgrind's call count of memalign gives those.
//
// Instructions per connection: run it under `valgrind --tool=callgrind
// --separate-threads=yes` with two connection counts (e.g. 100 and 1100);
// the difference of the engine worker thread's totals divided by the
// difference of the counts leaves start-up and warm-up out.
//
//   bench-tunnel-conn-cost [connections]   (default 2000, after 200 warm-up)
//
// Output: "<metric>: <value>" lines.
#include "counting_new.hpp"
#include "tunnel_bench_util.hpp"

namespace vexa::bench {
namespace {

constexpr std::size_t kEcho = 64;
constexpr int kWarmup = 200;

// One connection through `port`; false when it did not echo.
bool one_exchange(std::uint16_t port, int source) {
  const int fd = connect_from(source, port);
  if (fd < 0) return false;
  char payload[kEcho] = {};
  ::send(fd, payload, sizeof payload, MSG_NOSIGNAL);
  std::size_t got = 0;
  char buf[kEcho];
  while (got < kEcho) {
    const auto r = ::recv(fd, buf, kEcho - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  no_linger(fd);
  ::close(fd);
  return got == kEcho;
}

int run(int connections) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  EchoServer echo(kEcho);
  TunnelUnderTest tunnel;
  const auto port = tunnel.add_inbound(echo.port());
  int failed = 0;
  for (int i = 0; i < kWarmup; ++i) failed += one_exchange(port, 2 + i % 250) ? 0 : 1;
  // The worker may still be closing the last connection: let it finish
  // before counting starts, so each figure covers whole connections.
  std::this_thread::sleep_for(200ms);
  const auto before = g_allocations.load();
  const auto start = SteadyClock::now();
  for (int i = 0; i < connections; ++i) failed += one_exchange(port, 2 + i % 250) ? 0 : 1;
  std::this_thread::sleep_for(200ms);
  const auto allocations = g_allocations.load() - before;
  const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count() - 0.2;
  std::printf("connections: %d\nfailed: %d\n", connections, failed);
  std::printf("heap_allocations_per_conn: %.1f\n", static_cast<double>(allocations) / connections);
  std::printf("sequential_conn_us: %.1f\n", secs * 1e6 / connections);
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace vexa::bench

int main(int argc, char** argv) { return vexa::bench::run(argc > 1 ? std::atoi(argv[1]) : 2000); }
