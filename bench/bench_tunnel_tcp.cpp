// Connection rate and bulk throughput of the tunnel's TCP road (inbound ->
// MATCH,DIRECT -> destination) against plain loopback, nginx's stream proxy
// and the bare relay loop, all measured in the same run. The tunnel runs on
// one worker thread and nginx with one worker process.
//
//   rate:  64 client threads, each connecting (from source addresses spread
//          over 127.0.0.0/8), sending 64 bytes, reading the echo and
//          resetting; the echo server resets after echoing, so no leg
//          leaves TIME-WAIT behind. Setup time is connect to first echo.
//   bulk:  one connection, 1 GiB each way at once.
//
// Output: "<metric>: <value>" lines, ratios last. `bench-tunnel-tcp rate`
// runs the connection-rate phase only (tunnel and nginx), for profiling it.
#include <algorithm>
#include <mutex>

#include "net/tcp_conn.hpp"
#include "relay/relay.hpp"
#include "tunnel_bench_util.hpp"

namespace vexa::bench {
namespace {

constexpr int kClients = 64;
constexpr std::size_t kEcho = 64;
constexpr auto kWarmup = 300ms;
constexpr auto kWindow = 2s;
constexpr std::uint64_t kBulk = 1ull << 30;

struct Rate {
  double per_second = 0;
  double p99_ms = 0;
};

Rate measure_rate(std::uint16_t port, char first_byte = 'x') {
  std::atomic<bool> counting{false}, stop{false};
  std::mutex mutex;
  std::vector<double> setups;
  std::atomic<std::uint64_t> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      std::string payload(kEcho, 'p');
      payload[0] = first_byte;
      char buf[kEcho];
      std::vector<double> mine;
      int source = 2 + c;
      while (!stop.load(std::memory_order_relaxed)) {
        source = source >= 250 ? 2 + c % 8 : source + kClients;
        const auto t0 = SteadyClock::now();
        const int fd = connect_from(source, port);
        if (fd < 0) {
          failed.fetch_add(1);
          continue;
        }
        ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
        std::size_t got = 0;
        while (got < kEcho) {
          const auto r = ::recv(fd, buf, kEcho - got, 0);
          if (r <= 0) break;
          got += static_cast<std::size_t>(r);
        }
        const auto t1 = SteadyClock::now();
        no_linger(fd);
        ::close(fd);
        if (got != kEcho) {
          failed.fetch_add(1);
          continue;
        }
        if (counting.load(std::memory_order_relaxed)) {
          done.fetch_add(1, std::memory_order_relaxed);
          mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
      }
      std::lock_guard lock(mutex);
      setups.insert(setups.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(kWarmup);
  counting = true;
  const auto start = SteadyClock::now();
  std::this_thread::sleep_for(kWindow);
  counting = false;
  const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  stop = true;
  for (auto& th : threads) th.join();
  Rate r;
  r.per_second = static_cast<double>(done.load()) / secs;
  if (!setups.empty()) {
    std::sort(setups.begin(), setups.end());
    r.p99_ms = setups[std::min(setups.size() - 1, setups.size() * 99 / 100)];
  }
  if (failed.load() > 0) std::printf("# %llu connections failed\n", static_cast<unsigned long long>(failed.load()));
  return r;
}

// Writes and reads kBulk bytes on fd at once; returns when both are done.
void blast(int fd) {
  std::thread writer([fd] {
    std::vector<char> buf(256 * 1024, 'b');
    std::uint64_t sent = 0;
    while (sent < kBulk) {
      const auto r = ::send(fd, buf.data(), std::min<std::uint64_t>(buf.size(), kBulk - sent), MSG_NOSIGNAL);
      if (r <= 0) return;
      sent += static_cast<std::uint64_t>(r);
    }
  });
  std::vector<char> buf(256 * 1024);
  std::uint64_t got = 0;
  while (got < kBulk) {
    const auto r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got += static_cast<std::uint64_t>(r);
  }
  writer.join();
}

// A server that blasts with every client it accepts.
class BlastServer {
 public:
  BlastServer() {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        blast(c);
        ::close(c);
      }
    });
  }
  ~BlastServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// MB/s each way through `port` to the blast server.
double measure_bulk(std::uint16_t port) {
  const int fd = connect_from(2, port);
  if (fd < 0) return 0;
  const auto start = SteadyClock::now();
  blast(fd);
  const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  ::close(fd);
  return static_cast<double>(kBulk) / 1e6 / secs;
}

// The bare relay loop behind the same test inbound: dial and relay_streams,
// nothing else.
class BareRelay final : public tunnel::TunnelHandler {
 public:
  BareRelay(io::RuntimePtr runtime, std::uint16_t to)
      : runtime_(runtime), dialer_(std::make_shared<rt::RuntimeDialer>(runtime, rt::RuntimeDialerOptions{})), to_(to) {}
  void handle_tcp(io::StreamConnPtr conn, const constant::Metadata&) override {
    (void)runtime_->spawn(serve(std::move(conn), dialer_, to_));
  }
  void handle_udp(std::shared_ptr<tunnel::InboundPacket>, const constant::Metadata&) override {}
  std::shared_ptr<tunnel::UdpNatTable> session_table() override { return nullptr; }

 private:
  static io::Task<> serve(io::StreamConnPtr a, rt::DialerPtr dialer, std::uint16_t to) {
    auto b = co_await dialer->dial_context("tcp", "127.0.0.1:" + std::to_string(to));
    if (!b) co_return;
    (void)co_await relay::relay_streams(*a, **b);
  }
  io::RuntimePtr runtime_;
  rt::DialerPtr dialer_;
  std::uint16_t to_;
};

// `rate` runs only the connection-rate phases of the tunnel and nginx,
// `sniff` only the tunnel's with sniffing off and on: for profiling one
// phase alone.
int run(std::string_view only) {
  const bool rate_only = only == "rate";
  const bool sniff_only = only == "sniff";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  raise_fd_limit(200000);
  EchoServer echo(kEcho);
  BlastServer blaster;
  TunnelUnderTest tunnel;
  const auto tunnel_port = tunnel.add_inbound(echo.port());
  const auto sniffing_port = tunnel.add_inbound(echo.port(), echo.port());
  const auto tunnel_bulk_port = tunnel.add_inbound(blaster.port());
  std::uint16_t nginx_port = 0, nginx_bulk_port = 0;
  auto nginx = nginx_stream_to(echo.port(), nginx_port);
  auto nginx_bulk = nginx_stream_to(blaster.port(), nginx_bulk_port);
  testing::TestRuntime bare_rt(1);
  auto bare = std::make_shared<BareRelay>(bare_rt.runtime_ptr(), blaster.port());
  testing::TestInbound bare_inbound(bare_rt.runtime(), bare_rt.strand(), bare, {});

  const auto raw = rate_only || sniff_only ? Rate{} : measure_rate(echo.port());
  const auto through = measure_rate(tunnel_port);
  const auto sniffed = rate_only ? Rate{} : measure_rate(sniffing_port);
  if (sniff_only) {
    std::printf("tunnel_conn_per_s: %.0f\ntunnel_tls_sniffing_conn_per_s: %.0f\n", through.per_second,
                sniffed.per_second);
    std::printf("sniffing_on_vs_off_conn_rate: %.3f\n",
                through.per_second > 0 ? sniffed.per_second / through.per_second : 0.0);
    return check_port_range_usable() ? 0 : 1;
  }
  const auto ngx = nginx ? measure_rate(nginx_port) : Rate{};
  if (rate_only) {
    std::printf("tunnel_conn_per_s: %.0f\ntunnel_setup_p99_ms: %.3f\n", through.per_second, through.p99_ms);
    std::printf("nginx_stream_conn_per_s: %.0f\nnginx_stream_setup_p99_ms: %.3f\n", ngx.per_second, ngx.p99_ms);
    std::printf("tunnel_vs_nginx_conn_rate: %.3f\n", ngx.per_second > 0 ? through.per_second / ngx.per_second : 0.0);
    std::printf("tunnel_vs_nginx_setup_p99: %.3f\n", ngx.p99_ms > 0 ? through.p99_ms / ngx.p99_ms : 0.0);
    return check_port_range_usable() ? 0 : 1;
  }
  std::printf("raw_conn_per_s: %.0f\nraw_setup_p99_ms: %.3f\n", raw.per_second, raw.p99_ms);
  std::printf("tunnel_conn_per_s: %.0f\ntunnel_setup_p99_ms: %.3f\n", through.per_second, through.p99_ms);
  std::printf("tunnel_tls_sniffing_conn_per_s: %.0f\n", sniffed.per_second);
  std::printf("nginx_stream_conn_per_s: %.0f\nnginx_stream_setup_p99_ms: %.3f\n", ngx.per_second, ngx.p99_ms);

  const double raw_bulk = measure_bulk(blaster.port());
  const double tunnel_bulk = measure_bulk(tunnel_bulk_port);
  const double bare_bulk = measure_bulk(bare_inbound.tcp_port());
  const double nginx_bulk_mb = nginx_bulk ? measure_bulk(nginx_bulk_port) : 0;
  std::printf("raw_bulk_mb_per_s: %.0f\ntunnel_bulk_mb_per_s: %.0f\n", raw_bulk, tunnel_bulk);
  std::printf("bare_relay_bulk_mb_per_s: %.0f\nnginx_stream_bulk_mb_per_s: %.0f\n", bare_bulk, nginx_bulk_mb);

  const bool usable = check_port_range_usable();
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("tunnel_vs_nginx_conn_rate: %.3f\n", ratio(through.per_second, ngx.per_second));
  std::printf("tunnel_vs_nginx_setup_p99: %.3f\n", ratio(through.p99_ms, ngx.p99_ms));
  std::printf("sniffing_on_vs_off_conn_rate: %.3f\n", ratio(sniffed.per_second, through.per_second));
  std::printf("tunnel_vs_bare_relay_bulk: %.3f\n", ratio(tunnel_bulk, bare_bulk));
  std::printf("tunnel_vs_nginx_bulk: %.3f\n", ratio(tunnel_bulk, nginx_bulk_mb));
  std::printf("tunnel_vs_raw_bulk: %.3f\n", ratio(tunnel_bulk, raw_bulk));
  return usable ? 0 : 1;
}

}  // namespace
}  // namespace vexa::bench

int main(int argc, char** argv) { return vexa::bench::run(argc > 1 ? argv[1] : ""); }
