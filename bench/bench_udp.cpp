// bench-udp: datagrams per second through the tunnel's UDP path (inbound ->
// MATCH,DIRECT -> loopback echo) with 1 and 1000 client sessions, beside the
// same load sent straight to the echo and through nginx's stream UDP proxy;
// resident memory per session at 1000 sessions; the drops at the 64-job
// shard and 128-job sender bounds; and the session table's get_or_create.
//
// One engine worker thread and one nginx worker, in the same run. Results
// are printed as "<metric>: <value>" lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dns/enhancer.hpp"
#include "group/proxy.hpp"
#include "net/listener.hpp"
#include "outbound/builtin.hpp"
#include "rt/dialer.hpp"
#include "rt/native_runtime.hpp"
#include "rules/match.hpp"
#include "statistic/tracker.hpp"
#include "support/nginx_peer.hpp"
#include "tunnel/dns_resolver.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/engine_slots.hpp"
#include "tunnel/matcher.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/udp.hpp"

namespace {

using namespace vexa;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Opens a datagram socket bound to 127.0.0.1. sin_port stays zero from the value initialisation,
// so the kernel picks a free port at bind, and getsockname reads it back for *port in host order.
// The caller owns the descriptor.
int loopback_udp(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // 8 << 20 is 8388608 bytes. Large buffers on both sides let a burst queue in the socket instead
  // of being dropped; the kernel may cap the request at its own limit.
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// A loopback echo on its own thread, shared by every mode of the run.
class Echo {
 public:
  Echo() {
    fd_ = loopback_udp(&port_);
    // The receive wakes at least every 100 ms, because stop_ is read only between receives.
    // Without the timeout an idle echo would block for good and the join in the destructor would
    // never return.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A timed-out receive returns -1 and goes straight back to the stop_ test. Only non-empty
        // datagrams are echoed, with the length just received and to the address that sent them.
        if (n > 0) ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  // The flag comes first, then the join, then the close: the thread uses fd_ until it has left its
  // loop, so closing earlier could hand it a descriptor number already reused elsewhere.
  ~Echo() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// `sessions` client sockets to `port`, each keeping `window` datagrams in
// flight; replies per second over `duration`.
double packets_per_second(std::uint16_t port, int sessions, int window, std::chrono::milliseconds duration) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  const char payload[64] = "bench-udp";
  for (int i = 0; i < sessions; ++i) {
    std::uint16_t p = 0;
    const int fd = loopback_udp(&p);
    fds.push_back(fd);
    // The event carries the index into fds, not the descriptor. Sockets are pushed in loop order,
    // so entry i is the socket of session i when the event comes back.
    epoll_event ev{EPOLLIN, {.u32 = static_cast<std::uint32_t>(i)}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    // This fills the window once. Afterwards each reply triggers exactly one new datagram, so the
    // number in flight stays at `window` until something is lost: 1 session with 32 gives 32 in
    // flight, 1000 sessions with 1 give 1000.
    for (int w = 0; w < window; ++w)
      ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::uint64_t replies = 0;
  std::vector<int> quiet_since(sessions, 0);
  // The clock starts after all sockets are open and primed, so setup is not timed. Replies already
  // waiting in the sockets by then still count.
  const auto start = SteadyClock::now();
  auto last_progress = start;
  epoll_event events[256];
  char buf[2048];
  while (SteadyClock::now() - start < duration) {
    // The 100 ms limit lets the loop notice the end of `duration`, or a stall, even when no reply
    // arrives.
    const int n = ::epoll_wait(ep, events, 256, 100);
    const auto now = SteadyClock::now();
    if (n <= 0) {
      // Lost datagrams would stall a window: refill every session.
      if (now - last_progress > 200ms) {
        // One datagram per session goes out, whatever the window. This needs more than 200 ms with
        // no event on any socket; a single session still getting replies keeps moving
        // last_progress and holds it off.
        for (int fd : fds) ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        last_progress = now;
      }
      continue;
    }
    last_progress = now;
    for (int i = 0; i < n; ++i) {
      const int fd = fds[events[i].data.u32];
      // Reads until the socket is empty, so one wakeup can serve several replies. MSG_DONTWAIT is
      // what ends the loop, since the sockets themselves are blocking.
      while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        ++replies;
        ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
  }
  // Divides by measured time, not `duration`, because the last wait or batch can run past the
  // deadline.
  const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  for (int fd : fds) ::close(fd);
  ::close(ep);
  return static_cast<double>(replies) / secs;
}

// The in-bench inbound: one UDP socket whose datagrams go to the engine
// with a fixed destination; replies leave through the same socket.
class Packet final : public tunnel::InboundPacket {
 public:
  // The packet shares ownership of the socket with the receive loop, so a late reply still has a
  // socket object to go through. It owns the payload buffer and keeps the client's address.
  Packet(net::SharedNetPacketConn socket, base::Bytes payload, base::SocketAddr source)
      : socket_(std::move(socket)), payload_(std::move(payload)), source_(source) {}
  // Returns the buffer even if the packet is destroyed without an explicit release.
  ~Packet() override { release(); }
  // Replies go to the client that sent the datagram; the address argument is ignored, since this
  // inbound has one fixed destination.
  base::Result<> write_back(base::ConstByteSpan payload, const base::SocketAddr&) override {
    auto r = socket_->try_write_to(payload, source_);
    if (!r) return base::fail(r.error());
    return {};
  }
  base::ConstByteSpan data() const override { return payload_; }
  void release() override {
    // The empty test makes release repeatable: the first call hands the buffer back and clears
    // payload_, so a later call, such as the one from the destructor, does nothing.
    if (!payload_.empty()) base::buf::release(std::move(payload_));
    payload_ = {};
  }
  base::SocketAddr source_addr() const override { return source_; }

 private:
  net::SharedNetPacketConn socket_;
  base::Bytes payload_;
  base::SocketAddr source_;
};

// Handler and socket are taken by value so that the coroutine frame keeps both alive across each
// co_await. The loop ends at the first failed read.
io::Task<> receive_loop(std::shared_ptr<tunnel::TunnelHandler> handler, net::SharedNetPacketConn socket,
                        std::uint16_t echo_port) {
  // 65536 bytes exceed the largest UDP payload over IPv4, 65507, so no datagram is cut short.
  base::Bytes buf(65536);
  for (;;) {
    auto r = co_await socket->read_from(buf);
    if (!r) co_return;
    auto [n, source] = *r;
    constant::Metadata md;
    md.network = constant::NetworkKind::Udp;
    md.type = constant::InboundType::Tunnel;
    md.source_ip = source.ip;
    md.source_port = source.port;
    md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
    md.destination_port = echo_port;
    // The payload needs its own buffer because the packet can outlive this iteration, while buf is
    // overwritten by the next read.
    base::Bytes payload = base::buf::acquire(n);
    std::copy_n(buf.begin(), n, payload.begin());
    handler->handle_udp(std::make_shared<Packet>(socket, std::move(payload), source), md);
  }
}

// Members are destroyed in reverse order, so the engine, socket and runtime go before the pool and
// the io_context they were built on. The worker is joined in the destructor body, before any
// member goes.
struct Tunnel {
  boost::asio::io_context ioc{1};
  // Keeps ioc.run() from returning whenever no handler is pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  boost::asio::thread_pool blocking{1};
  std::shared_ptr<rt::NativeRuntime> runtime = std::make_shared<rt::NativeRuntime>(ioc, blocking);
  std::thread worker;
  tunnel::EnginePtr engine;
  net::SharedNetPacketConn socket;
  std::uint16_t port = 0;

  explicit Tunnel(std::uint16_t echo_port) {
    auto dialer = std::make_shared<rt::RuntimeDialer>(runtime, rt::RuntimeDialerOptions{});
    auto clock = std::make_shared<base::SystemWallClock>();
    tunnel::ProxyMap proxies;
    auto direct = outbound::builtin_direct(dialer, runtime);
    // The map key must match the name given to the MatchRule below, which sends every flow to this
    // proxy.
    proxies["DIRECT"] = std::make_shared<group::ProxyWrapper>(direct, clock, runtime, false);
    tunnel::update_proxies(std::move(proxies), {}, {"DIRECT"});
    tunnel::set_tunnel_status(tunnel::TunnelStatus::Running);
    auto rand = std::make_shared<rt::SystemRand>();
    auto hosts = std::make_shared<const tunnel::HostsLookup>(rand);
    rules::RuleList rules;
    rules.push_back(std::make_unique<rules::MatchRule>("DIRECT"));
    auto matcher = std::make_shared<tunnel::Matcher>(
        tunnel::MatcherOptions{std::move(rules), nullptr, nullptr, hosts, tunnel::TunnelMode::Rule});
    engine = tunnel::Engine::create(tunnel::EngineOptions{matcher, std::make_shared<dns::NoopDnsEnhancer>(), hosts,
                                                          runtime, rand, clock, nullptr, nullptr, nullptr, nullptr});
    // Port 0 asks for any free port; the number is read back into `port` for the clients.
    socket = *net::DefaultUdpListenFactory(runtime->new_strand())
                  .listen_udp(base::SocketAddr{base::IpAddr::v4(127, 0, 0, 1), 0});
    port = socket->local_addr()->port;
    // Spawned before the worker exists, so it makes no progress until ioc.run() starts. Starting
    // the thread last keeps the whole setup single-threaded.
    runtime->spawn(receive_loop(engine, socket, echo_port));
    worker = std::thread([this] { ioc.run(); });
  }
  ~Tunnel() {
    (void)socket->close();
    statistic::TrackerManager::global()->close_all();
    // The io_context is still running here, which gives coroutines woken by the closes time to
    // finish. After ioc.stop() no further handler would run.
    std::this_thread::sleep_for(200ms);
    // The work guard is still held, so only stop() makes run() return and lets the join complete.
    ioc.stop();
    worker.join();
  }
};

// nginx's stream module proxying UDP to the echo, one worker.
std::unique_ptr<testing::NginxPeer> nginx_udp_to(std::uint16_t to, std::uint16_t& listen_port) {
  ::close(loopback_udp(&listen_port));
  // listen_port was found by binding a temporary socket and closing it again, which frees the
  // number for nginx to bind.
  testing::NginxOptions options;
  options.stream_block = "  server { listen 127.0.0.1:" + std::to_string(listen_port) +
                         " udp; proxy_pass 127.0.0.1:" + std::to_string(to) + "; proxy_timeout 60s; }";
  auto peer = testing::NginxPeer::start(options);
  // Gives nginx time to bind: UDP has no connection step that would show the clients whether the
  // port is ready.
  std::this_thread::sleep_for(300ms);
  return peer;
}

std::size_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  f >> size >> resident;
  // The first two fields of statm are total and resident size in pages, hence the factor: 2500
  // pages of 4096 bytes are 10240000 bytes. If the file can't be read the result is 0.
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void print(const char* metric, double value) { std::printf("%s: %.3f\n", metric, value); }

// Opens `n` sessions through the tunnel (one datagram and its reply each).
std::vector<int> open_sessions(std::uint16_t port, int n) {
  std::vector<int> fds;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The same buffer is sent and received into. The echo returns the same five bytes, so each later
  // send still carries "hello".
  char buf[64] = "hello";
  for (int i = 0; i < n; ++i) {
    std::uint16_t p = 0;
    const int fd = loopback_udp(&p);
    // A lost reply costs two seconds instead of blocking for good. Waiting for each reply also
    // means sessions are opened one at a time, not in a burst.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::sendto(fd, buf, 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    (void)::recv(fd, buf, sizeof buf, 0);
    // The sockets stay open so that each keeps its own source port; the caller closes them.
    fds.push_back(fd);
  }
  return fds;
}

// Runs the same two loads straight to the echo, through the tunnel and through nginx. The proxies
// live in separate scopes, so the tunnel is torn down before nginx starts and the two never
// compete for the processor. Printing waits until all runs are done, apart from the session count
// and heap figure.
void bench_throughput_and_memory() {
  Echo echo;
  const auto run = 3s;
  const double raw1 = packets_per_second(echo.port(), 1, 32, run);
  const double raw1000 = packets_per_second(echo.port(), 1000, 1, run);
  double tun1, tun1000, per_session;
  {
    Tunnel tun(echo.port());
    (void)packets_per_second(tun.port, 1, 1, 200ms);  // warm-up
    tun1 = packets_per_second(tun.port, 1, 32, run);
    tun1000 = packets_per_second(tun.port, 1000, 1, run);
    // Memory: a fresh set of 1000 sessions on top of a warmed-up process.
    std::this_thread::sleep_for(200ms);
    const std::size_t before = rss_bytes();
    const std::size_t heap_before = mallinfo2().uordblks;
    // Sessions of the earlier runs may still be in the table, so only the difference is charged to
    // the new set.
    const std::size_t sessions_before = tun.engine->session_table()->count();
    auto fds = open_sessions(tun.port, 1000);
    std::this_thread::sleep_for(500ms);
    const std::size_t after = rss_bytes();
    const std::size_t heap_after = mallinfo2().uordblks;
    const std::size_t added = tun.engine->session_table()->count() - sessions_before;
    // Divides by the sessions really added, not by 1000. Growth of 20480000 bytes over 1000
    // sessions gives 20480, printed as 20 KiB further down; with none added the result is 0.
    per_session = added ? static_cast<double>(after - before) / static_cast<double>(added) : 0;
    print("udp_sessions_opened", static_cast<double>(added));
    if (added)
      print("heap_bytes_per_session_at_1000",
            static_cast<double>(heap_after - heap_before) / static_cast<double>(added));
    for (int fd : fds) ::close(fd);
  }
  // Both stay 0 when nginx doesn't start, and the nginx ratios are then left out.
  double ng1 = 0, ng1000 = 0;
  {
    std::uint16_t port = 0;
    if (auto nginx = nginx_udp_to(echo.port(), port)) {
      (void)packets_per_second(port, 1, 1, 200ms);
      ng1 = packets_per_second(port, 1, 32, run);
      ng1000 = packets_per_second(port, 1000, 1, run);
    }
  }
  print("raw_pps_1_session", raw1);
  print("raw_pps_1000_sessions", raw1000);
  print("nginx_pps_1_session", ng1);
  print("nginx_pps_1000_sessions", ng1000);
  print("tunnel_pps_1_session", tun1);
  print("tunnel_pps_1000_sessions", tun1000);
  print("tunnel_vs_raw_1_session", tun1 / raw1);
  print("tunnel_vs_raw_1000_sessions", tun1000 / raw1000);
  if (ng1 > 0) print("tunnel_vs_nginx_1_session", tun1 / ng1);
  if (ng1000 > 0) print("tunnel_vs_nginx_1000_sessions", tun1000 / ng1000);
  print("rss_bytes_per_session_at_1000", per_session);
  print("rss_kib_per_session_at_1000", per_session / 1024.0);
}

// A datagram that counts its releases; a release while the runtime is held
// is a drop at a bound.
struct CountingPacket final : tunnel::InboundPacket {
  explicit CountingPacket(std::atomic<int>& released) : released_(released) {}
  base::Result<> write_back(base::ConstByteSpan, const base::SocketAddr&) override { return {}; }
  base::ConstByteSpan data() const override { return {payload_, sizeof payload_}; }
  // Counts every call, and there is no destructor that releases: a packet destroyed without a call
  // to release leaves the count unchanged.
  void release() override { ++released_; }
  base::SocketAddr source_addr() const override { return {base::IpAddr::v4(127, 0, 0, 1), 40000}; }
  std::atomic<int>& released_;
  std::uint8_t payload_[8] = {};
};

// Fills two queues that nothing drains and counts the packets handed back. The io_context is never
// run and the plain sender is never started, so a release seen here can't come from normal
// processing.
void bench_bounds() {
  boost::asio::io_context ioc{1};
  boost::asio::thread_pool blocking{1};
  auto runtime = std::make_shared<rt::NativeRuntime>(ioc, blocking);
  auto rand = std::make_shared<rt::SystemRand>();
  auto hosts = std::make_shared<const tunnel::HostsLookup>(rand);
  auto dns = std::make_shared<tunnel::DnsEnhancerSlot>(std::make_shared<dns::NoopDnsEnhancer>());
  tunnel::UdpContext::Options o;
  rules::RuleList rules;
  rules.push_back(std::make_unique<rules::MatchRule>("DIRECT"));
  o.matcher = std::make_shared<tunnel::RuleMatcherSlot>(std::make_shared<tunnel::Matcher>(
      tunnel::MatcherOptions{std::move(rules), nullptr, nullptr, hosts, tunnel::TunnelMode::Rule}));
  o.dns = dns;
  o.hosts = hosts;
  o.tracker = std::make_shared<tunnel::TrackerHook>(statistic::TrackerManager::global(),
                                                    std::make_shared<base::SystemWallClock>());
  o.runtime = runtime;
  o.rand = rand;
  constant::Metadata md;
  md.network = constant::NetworkKind::Udp;
  md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
  md.destination_port = 9;
  {
    // Nothing runs the io_context here, so no worker takes a job.
    auto ctx = std::make_shared<tunnel::UdpContext>(o);
    std::atomic<int> released{0};
    // All 100 packets share one source and destination, so they load the same path. A bound of 64
    // would leave 36 of them without room.
    for (int i = 0; i < 100; ++i) ctx->handle_udp(std::make_shared<CountingPacket>(released), md);
    print("shard_queue_drops_of_100", released.load());
  }
  {
    auto sender = tunnel::make_plain_sender(
        std::make_shared<const tunnel::SenderServices>(tunnel::SenderServices{dns, hosts, nullptr}));
    std::atomic<int> released{0};
    // A bound of 128 would give 72 drops out of 200.
    for (int i = 0; i < 200; ++i)
      sender->send(std::make_shared<tunnel::UdpJob>(std::make_shared<CountingPacket>(released), md, "k"));
    // Read before close(), so that anything the sender releases while shutting down is not counted
    // as a drop.
    print("sender_queue_drops_of_200", released.load());
    sender->close();
  }
}

// A stand-in sender: get_or_create only stores and hands it out.
struct NullSender final : tunnel::PacketSender {
  void send(tunnel::UdpJobPtr) override {}
  void start(boost::asio::any_io_executor, tunnel::SharedOutboundPacketConn, tunnel::WriteBackProxyPtr) override {}
  void close() override {}
  io::Task<base::Result<>> sniff_metadata(constant::Metadata&) override { co_return base::Result<>{}; }
  void record_mapping(const constant::Metadata&, const constant::Metadata&) override {}
  base::IpAddr lookup_mapping(const base::IpAddr& ip) override { return ip; }
};

void bench_get_or_create() {
  tunnel::UdpNatTable table;
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i)
    keys.push_back("127.0.0." + std::to_string(1 + i % 250) + ":" + std::to_string(40000 + i));
  auto factory = [] { return std::make_shared<NullSender>(); };
  // Inserts every key up front, so the timed calls look up existing entries and don't measure
  // creation.
  for (const auto& k : keys) (void)table.get_or_create(k, false, factory);
  for (int threads : {1, 8}) {
    constexpr int kOps = 400000;
    std::vector<std::thread> pool;
    // Threads spin on this flag, so thread creation stays out of the timing and all of them
    // contend from the start.
    std::atomic<bool> go{false};
    // One slot per thread, written only by its owner and read after the join, so no lock is
    // needed.
    std::vector<double> ns(threads);
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        const auto start = SteadyClock::now();
        // The offset of 97 keeps threads on different keys: thread 0 begins at key 0, thread 7 at
        // key 679. Each thread visits every key 400 times.
        for (int i = 0; i < kOps; ++i) (void)table.get_or_create(keys[(i + t * 97) % keys.size()], false, factory);
        ns[t] = std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count() / kOps;
      });
    }
    go = true;
    for (auto& th : pool) th.join();
    double sum = 0;
    for (double v : ns) sum += v;
    // This is the mean time of one call as a thread sees it, not the table's throughput: 100 ns
    // with 8 threads means about 8 calls finish every 100 ns.
    print(threads == 1 ? "get_or_create_ns_1_thread" : "get_or_create_ns_8_threads", sum / threads);
  }
}

}  // namespace

// The phases build their own tables, runtimes and sockets. Results are only printed; no measured
// value changes the exit status.
int main() {
  ::signal(SIGPIPE, SIG_IGN);
  bench_get_or_create();
  bench_bounds();
  bench_throughput_and_memory();
  return 0;
}
