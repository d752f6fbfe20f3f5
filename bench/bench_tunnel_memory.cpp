// Memory of idle relayed connections: 10k clients hold connections through
// the tunnel (MATCH,DIRECT, one worker) to an echo server, then the same
// through nginx's stream proxy (one worker). Clients and echo live in a
// child process so that only the proxy's memory is measured. Also: the heap
// taken by one tracker record with its table entry, and the time of a
// tracker snapshot with 10k connections.
//
// An idle relay direction holds no buffer until its source is readable, so
// the figure per connection is sockets, tasks and the tracker, not 64 KiB.
//
// Output: "<metric>: <value>" lines.
#include <malloc.h>
#include <sys/wait.h>

#include <algorithm>

#include "statistic/tracker.hpp"
#include "support/inert_stream_conn.hpp"
#include "tunnel_bench_util.hpp"

namespace vexa::bench {
namespace {

constexpr int kConnections = 10000;

// The proxy holds two descriptors per connection: fewer connections when
// the descriptor limit (which may not be raised here) cannot take 10k.
int connection_count() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const auto fit = (static_cast<long long>(lim.rlim_max) - 500) / 2;
  return static_cast<int>(std::min<long long>(kConnections, fit));
}

void write_word(int fd, std::uint32_t v) { (void)!::write(fd, &v, sizeof v); }
std::uint32_t read_word(int fd) {
  std::uint32_t v = 0;
  if (::read(fd, &v, sizeof v) != sizeof v) return 0;
  return v;
}

// The child: an idle echo server, and on each request from the parent
// kConnections clients to the port it names, held until the next request
// (port 0 ends the child).
[[noreturn]] void child_main(int from_parent, int to_parent, int count) {
  raise_fd_limit(200000);
  EchoServer echo(0);
  write_word(to_parent, echo.port());
  std::vector<int> clients;
  for (;;) {
    const auto port = static_cast<std::uint16_t>(read_word(from_parent));
    for (int fd : clients) {
      no_linger(fd);
      ::close(fd);
    }
    clients.clear();
    if (port == 0) ::_exit(0);
    for (int i = 0; i < count; ++i) {
      const int fd = connect_from(2 + i % 250, port);
      if (fd >= 0) clients.push_back(fd);
    }
    write_word(to_parent, static_cast<std::uint32_t>(clients.size()));
  }
}

pid_t nginx_worker(pid_t master) {
  std::ifstream in("/proc/" + std::to_string(master) + "/task/" + std::to_string(master) + "/children");
  pid_t worker = 0;
  in >> worker;
  return worker;
}

template <class F>
bool wait_until(F cond, std::chrono::seconds limit) {
  const auto until = SteadyClock::now() + limit;
  while (SteadyClock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// A stream that does nothing: the tracker's inner connection when only the
// tracker's own memory is measured.
class NullConn final : public testing::InertStreamConn {
 public:
  io::Task<base::Result<std::size_t>> read(io::ByteSpan) override { co_return 0; }
  io::Task<base::Result<>> read_buffer(io::Buffer&) override { co_return base::fail(base::BaseError::eof()); }
  io::Task<base::Result<std::size_t>> write(io::ConstByteSpan in) override { co_return in.size(); }
};

class FixedChains final : public outbound::Connection {
 public:
  std::vector<std::string> chains() const override { return {"DIRECT"}; }
  std::vector<std::string> provider_chains() const override { return {""}; }
  void append_to_chains(const outbound::OutboundAdapter&) override {}
  std::string remote_destination() const override { return "127.0.0.1"; }
};

// Heap bytes per tracker record plus its table entry, over kConnections.
double tracker_entry_bytes() {
  statistic::TrackerManager manager;
  auto shared = std::shared_ptr<statistic::TrackerManager>(&manager, [](auto*) {});
  const FixedChains chains;
  const base::SystemWallClock clock;
  constant::Metadata md;
  md.source_ip = base::IpAddr::v4(127, 0, 0, 2);
  md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
  md.source_port = 40000;
  md.destination_port = 443;
  md.inbound_name = "test-inbound";
  std::vector<std::shared_ptr<statistic::TcpTracker>> keep;
  const auto before = ::mallinfo2().uordblks;
  for (int i = 0; i < kConnections; ++i) {
    auto info = statistic::make_tracker_info(md, chains, rules::RuleType::Match, "", clock);
    auto t = std::make_shared<statistic::TcpTracker>(std::make_unique<NullConn>(), info, shared, true);
    manager.join(t);
    keep.push_back(std::move(t));
  }
  const auto after = ::mallinfo2().uordblks;
  // Not the tracker's: the stand-in connection and this loop's vector.
  const double overhead = sizeof(NullConn) + 16 + sizeof(void*) * 2;
  const double per = (static_cast<double>(after) - static_cast<double>(before)) / kConnections - overhead;
  for (auto& t : keep) (void)t->close();
  return per;
}

// Asks the child for its clients to `port` and returns how many it holds.
std::uint32_t hold_clients(int down, int up, std::uint16_t port) {
  write_word(down, port);
  return read_word(up);
}

int run() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  raise_fd_limit(200000);
  const int count = connection_count();
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) child_main(down[0], up[1], count);
  const auto echo_port = static_cast<std::uint16_t>(read_word(up[0]));

  // nginx first, while the machine has no TIME-WAIT of ours.
  double nginx_per = 0;
  {
    std::uint16_t nginx_port = 0;
    auto nginx = nginx_stream_to(echo_port, nginx_port);
    if (nginx) {
      std::this_thread::sleep_for(200ms);
      const pid_t worker = nginx_worker(nginx->pid());
      const long nb = rss_kib(worker);
      const auto held = hold_clients(down[1], up[0], nginx_port);
      std::this_thread::sleep_for(1s);
      nginx_per = static_cast<double>(rss_kib(worker) - nb) / std::max<double>(1, static_cast<double>(held));
      std::printf("nginx_idle_connections: %u\nnginx_rss_kib_per_connection: %.2f\n", held, nginx_per);
      hold_clients(down[1], up[0], 0xFFFF);  // releases nginx's clients (port 65535 refuses at once)
    } else {
      std::printf("# nginx did not start\n");
    }
  }

  TunnelUnderTest tunnel;
  const auto port = tunnel.add_inbound(echo_port);
  std::this_thread::sleep_for(200ms);
  const long before = rss_kib(::getpid());
  const auto heap_before = ::mallinfo2().uordblks;
  const auto held = hold_clients(down[1], up[0], port);
  auto& manager = *statistic::TrackerManager::global();
  wait_until([&] { return manager.snapshot().connections.size() >= held; }, 60s);
  std::this_thread::sleep_for(1s);
  const long after = rss_kib(::getpid());
  const auto heap_after = ::mallinfo2().uordblks;
  const auto tracked = manager.snapshot().connections.size();
  std::vector<double> snap_ms;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = SteadyClock::now();
    auto s = manager.snapshot();
    snap_ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
  }
  std::sort(snap_ms.begin(), snap_ms.end());
  const double tunnel_per = static_cast<double>(after - before) / std::max<double>(1, static_cast<double>(held));
  std::printf("tunnel_idle_connections: %u\ntunnel_tracked: %zu\n", held, tracked);
  std::printf("tunnel_rss_kib_per_connection: %.2f\n", tunnel_per);
  std::printf("tunnel_heap_bytes_per_connection: %.0f\n",
              static_cast<double>(heap_after - heap_before) / std::max<double>(1, static_cast<double>(held)));
  std::printf("tracker_snapshot_ms: %.3f\n", snap_ms[snap_ms.size() / 2]);

  write_word(down[1], 0);
  ::waitpid(child, nullptr, 0);
  // After the relayed connections have been torn down: their frees would
  // blur the heap count.
  wait_until([&] { return manager.snapshot().connections.empty(); }, 30s);
  std::this_thread::sleep_for(1s);
  std::printf("tracker_record_plus_entry_bytes: %.0f\n", tracker_entry_bytes());
  const bool usable = check_port_range_usable();
  if (nginx_per > 0) std::printf("tunnel_vs_nginx_rss_per_connection: %.3f\n", tunnel_per / nginx_per);
  return usable ? 0 : 1;
}

}  // namespace
}  // namespace vexa::bench

int main() { return vexa::bench::run(); }
