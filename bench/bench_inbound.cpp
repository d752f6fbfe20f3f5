// bench-inbound: the daemon's HTTP and SOCKS5 listeners (rules MATCH,DIRECT)
// against going direct and against Debian's tinyproxy, microsocks and
// danted, all on loopback in one run:
//
//   throughput   bytes pushed through a tunnel to a sink, 1 and 64 streams
//   forward      one plain HTTP GET of 256 MiB through the HTTP proxy
//   connections  tunnel handshake, a 1 KiB GET and close, 64 at a time:
//                connections per second and the 99th percentile latency
//   idle memory  RSS growth per idle tunnel (all of a peer's processes)
//   idle RSS     the daemon on the example configuration
//
// Each figure is printed with its ratio and bound; the last line names the
// worst ratio. A peer that is not installed is left out with a line saying
// so. Clients come from spread loopback source addresses and reset their
// connections, so the run leaves no TIME-WAIT backlog on the client side;
// the bench checks at the end that the port range is still usable.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "build_paths.hpp"
#include "loopback_sockets.hpp"
#include "peer_processes.hpp"
#include "process_tree.hpp"
#include "tunnel_clients.hpp"
#include "verdicts.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::bench::connect_from;
using vexa::bench::listen_loopback;
using vexa::bench::no_linger;
using vexa::bench::read_exact;
using vexa::bench::read_head;
using vexa::bench::tree_cpu_seconds;
using vexa::bench::tree_rss_kib;
using vexa::bench::write_all;
using vexa::bench::Kind;
using vexa::bench::open_tunnel;
using vexa::bench::Peers;
using vexa::bench::Proxy;
using vexa::bench::str;
using vexa::bench::wait_for_text;

constexpr std::size_t kSmallBody = 1024;
constexpr std::uint64_t kBigBody = 256ull << 20;
constexpr int kReadsPerTurn = 4;
// The throughput writers never wait, so every socket on a stream's path
// would grow to the kernel's autotuned maximum (MiBs each way); 64 streams
// then put the whole host under TCP memory pressure, where the kernel prunes
// and drops on every socket and a run measures retransmission timeouts
// instead of a proxy. The bench's own ends are capped; a proxy's sockets
// stay as it sets them.
constexpr int kBenchSocketBuffer = 1 << 20;

// How often the host's TCP memory went under pressure so far: a run during
// which it did is not a measure of the proxies.
std::uint64_t tcp_memory_pressures() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "TCPMemoryPressures") return std::stoull(value);
  }
  return 0;
}

// What the origin's process shares with the bench: the bytes it swallowed,
// and how long each 1 KiB answer took it, from the accept to the last byte
// handed to the kernel, in buckets of 50 us (the last one open-ended).
struct OriginShared {
  static constexpr int kBuckets = 2001;
  static constexpr double kBucketMs = 0.05;
  std::atomic<std::uint64_t> sunk{0};
  std::atomic<std::uint32_t> served[kBuckets] = {};

  void record(Clock::duration took) {
    const auto bucket = std::chrono::duration<double, std::milli>(took).count() / kBucketMs;
    served[std::min<long>(static_cast<long>(bucket), kBuckets - 1)].fetch_add(1, std::memory_order_relaxed);
  }
  void reset() {
    for (auto& b : served) b.store(0, std::memory_order_relaxed);
  }
  // The upper edge of the bucket that holds the q-th quantile; -1 if none.
  double quantile_ms(double q) const {
    std::uint64_t total = 0;
    for (const auto& b : served) total += b.load(std::memory_order_relaxed);
    if (total == 0) return -1;
    const auto want = static_cast<std::uint64_t>(static_cast<double>(total) * q);
    std::uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += served[i].load(std::memory_order_relaxed);
      if (seen > want) return (i + 1) * kBucketMs;
    }
    return kBuckets * kBucketMs;
  }
};

// The far end of every tunnel: epoll threads that answer "GET /big" with
// 256 MiB, any other GET with 1 KiB (then close), and swallow anything else
// while counting it. Each thread accepts for itself from the one listening
// socket (the kernel wakes one of those waiting): a separate accepting
// thread would put a hop between threads, and a queue of its own, in front
// of every connection. The accepted sockets still go to the threads in
// turn: the thread that woke takes the whole queue, and 64 streams opened
// at once would otherwise land mostly on one thread, so that a throughput
// figure would tell how the streams happened to fall.
class Origin {
 public:
  Origin(unsigned threads, OriginShared* shared) : shared_(*shared), sunk_(shared->sunk) {
    listen_fd_ = listen_loopback(port_, 65535);
    // Taken over by every accepted socket.
    (void)::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &kBenchSocketBuffer, sizeof kBenchSocketBuffer);
    ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
    for (unsigned i = 0; i < threads; ++i) {
      epolls_.push_back(::epoll_create1(EPOLL_CLOEXEC));
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLEXCLUSIVE;
      ev.data.ptr = nullptr;
      ::epoll_ctl(epolls_[i], EPOLL_CTL_ADD, listen_fd_, &ev);
      workers_.emplace_back([this, i] { serve(epolls_[i]); });
    }
  }
  ~Origin() {
    stop_ = true;
    for (auto& w : workers_) w.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  struct Conn {
    int fd = -1;
    std::string head;
    bool sinking = false;
    std::string pending;      // response bytes not yet written
    std::uint64_t zeros = 0;  // body bytes still to write after `pending`
    // When the kernel took in the request's first bytes (CLOCK_REALTIME).
    std::optional<std::chrono::nanoseconds> arrived;
  };

  // Takes what the listening socket has queued, into the threads in turn.
  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      auto* c = new Conn{};
      c->fd = fd;
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.ptr = c;
      ::epoll_ctl(epolls_[next_.fetch_add(1, std::memory_order_relaxed) % epolls_.size()], EPOLL_CTL_ADD, fd, &ev);
    }
  }

  // A read that notes, on a request's first one, when its bytes arrived.
  static ssize_t receive(Conn* c, char* buf, std::size_t size) {
    if (c->sinking || !c->head.empty()) return ::recv(c->fd, buf, size, 0);
    iovec io{buf, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t r = ::recvmsg(c->fd, &m, 0);
    for (cmsghdr* h = CMSG_FIRSTHDR(&m); r > 0 && h; h = CMSG_NXTHDR(&m, h)) {
      if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec t{};
      std::memcpy(&t, CMSG_DATA(h), sizeof t);
      c->arrived = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    }
    return r;
  }

  // The answer is out: a 1 KiB one tells how long the origin took.
  void answered(const Conn* c) {
    if (c->sinking || c->head.find("/big ") != std::string::npos) return;
    if (!c->arrived) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    shared_.record(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(now.tv_sec) +
                                                               std::chrono::nanoseconds(now.tv_nsec) - *c->arrived));
  }

  void finish(int ep, Conn* c) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    delete c;
  }

  // Writes what it can; true when the whole answer is out.
  bool flush(Conn* c) {
    static const std::vector<char> zeros(256 * 1024, 0);
    while (!c->pending.empty()) {
      const ssize_t n = ::send(c->fd, c->pending.data(), c->pending.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      c->pending.erase(0, static_cast<std::size_t>(n));
    }
    while (c->zeros > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(c->zeros, zeros.size()));
      const ssize_t n = ::send(c->fd, zeros.data(), want, MSG_NOSIGNAL);
      if (n <= 0) return false;
      c->zeros -= static_cast<std::uint64_t>(n);
    }
    return true;
  }

  void serve(int ep) {
    epoll_event events[256];
    char buf[65536];
    while (!stop_) {
      const int n = ::epoll_wait(ep, events, 256, 100);
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Conn*>(events[i].data.ptr);
        if (!c) {
          accept_all();
          continue;
        }
        if (events[i].events & EPOLLOUT) {
          if (flush(c)) {
            answered(c);
            finish(ep, c);
          } else if (errno != EAGAIN) {
            finish(ep, c);
          }
          continue;
        }
        bool closed = false;
        // A few reads per connection and turn: the set is level-triggered,
        // so the rest comes at the next turn. Draining one busy stream to
        // EAGAIN would let it hold the thread while every other waits.
        for (int reads = 0; reads < kReadsPerTurn; ++reads) {
          const ssize_t r = receive(c, buf, sizeof buf);
          if (r == 0 || (r < 0 && errno != EAGAIN)) {
            closed = true;
            break;
          }
          if (r < 0) break;
          if (c->sinking) {
            sunk_.fetch_add(static_cast<std::uint64_t>(r), std::memory_order_relaxed);
            continue;
          }
          c->head.append(buf, static_cast<std::size_t>(r));
          if (!c->head.starts_with("GET ") && c->head.size() >= 4) {
            c->sinking = true;
            sunk_.fetch_add(c->head.size(), std::memory_order_relaxed);
            c->head.clear();
            continue;
          }
          if (c->head.find("\r\n\r\n") == std::string::npos) continue;
          const bool big = c->head.find("/big ") != std::string::npos;
          c->zeros = big ? kBigBody : kSmallBody;
          c->pending =
              "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c->zeros) + "\r\nConnection: close\r\n\r\n";
          if (flush(c)) {
            answered(c);
            closed = true;
          } else {
            epoll_event ev{};
            ev.events = EPOLLOUT;
            ev.data.ptr = c;
            ::epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
          }
          break;
        }
        if (closed) finish(ep, c);
      }
    }
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> epolls_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> next_{0};  // the thread the next accepted socket goes to
  OriginShared& shared_;
  std::atomic<std::uint64_t>& sunk_;
};

// The origin runs in a process of its own: with its sockets, the clients'
// would not fit under this machine's descriptor limit at 10k tunnels.
struct OriginProcess {
  pid_t pid = -1;
  std::uint16_t port_ = 0;
  OriginShared* shared = nullptr;  // shared with the child

  std::uint16_t port() const { return port_; }
  std::uint64_t sunk() const { return shared->sunk.load(std::memory_order_relaxed); }

  static OriginProcess start(unsigned threads) {
    OriginProcess o;
    void* shared = ::mmap(nullptr, sizeof(OriginShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    o.shared = new (shared) OriginShared();
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    o.pid = ::fork();
    if (o.pid == 0) {
      ::close(fds[0]);
      Origin origin(threads, o.shared);
      const std::uint16_t port = origin.port();
      (void)!::write(fds[1], &port, sizeof port);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    if (::read(fds[0], &o.port_, sizeof o.port_) != sizeof o.port_) std::exit(1);
    ::close(fds[0]);
    return o;
  }
  void stop() const {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// What one throughput window measured: the rate reaching the origin, and
// the CPU the proxy's processes spent per GB of it (none for going direct).
struct Rate {
  double bytes_per_second = -1;
  double cpu_seconds_per_gb = -1;
};

// Bytes per second reaching the origin over a fixed window, `streams`
// tunnels each written by its own thread.
Rate throughput(const Proxy& p, const OriginProcess& origin, int streams) {
  std::atomic<bool> stop{false};
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    const int fd = open_tunnel(p, origin.port(), 2 + i % 250);
    if (fd < 0) break;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBenchSocketBuffer, sizeof kBenchSocketBuffer);
    fds.push_back(fd);
  }
  if (static_cast<int>(fds.size()) != streams) {
    for (int fd : fds) ::close(fd);
    return {};
  }
  std::vector<std::thread> writers;
  for (int fd : fds)
    writers.emplace_back([fd, &stop] {
      static const std::vector<char> chunk(64 * 1024, 'x');
      while (!stop.load(std::memory_order_relaxed))
        if (!write_all(fd, chunk.data(), chunk.size())) return;
    });
  std::this_thread::sleep_for(300ms);
  const std::uint64_t before = origin.sunk();
  const double cpu_before = p.pid > 0 ? tree_cpu_seconds(p.pid) : 0;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(1500ms);
  const double bytes = static_cast<double>(origin.sunk() - before);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = p.pid > 0 ? tree_cpu_seconds(p.pid) - cpu_before : -1;
  stop = true;
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& w : writers) w.join();
  for (int fd : fds) {
    no_linger(fd);
    ::close(fd);
  }
  return {bytes / seconds, cpu >= 0 && bytes > 0 ? cpu / (bytes / 1e9) : -1};
}

double median_of_3(const std::function<double()>& f) {
  double v[3] = {f(), f(), f()};
  std::sort(v, v + 3);
  return v[1];
}

// The window with the median rate, with the CPU it cost.
Rate median_rate(std::vector<Rate> windows) {
  std::sort(windows.begin(), windows.end(),
            [](const Rate& a, const Rate& b) { return a.bytes_per_second < b.bytes_per_second; });
  return windows[windows.size() / 2];
}

// Seconds for one plain GET of 256 MiB through an HTTP proxy (or direct).
double forward_big(const Proxy& p, std::uint16_t origin) {
  const int fd = connect_from(2, p.kind == Kind::Direct ? origin : p.port);
  if (fd < 0) return -1;
  const std::string host = "127.0.0.1:" + std::to_string(origin);
  const std::string target = p.kind == Kind::Direct ? "/big" : "http://" + host + "/big";
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  const auto t0 = Clock::now();
  auto head = write_all(fd, req.data(), req.size()) ? read_head(fd) : std::nullopt;
  std::uint64_t got = 0;
  if (head && head->find(" 200") != std::string::npos) {
    std::vector<char> buf(256 * 1024);
    while (got < kBigBody) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  no_linger(fd);
  ::close(fd);
  return got >= kBigBody ? s : -1;
}

// Where one connection's time went, in ms: the TCP connect, the proxy's
// handshake up to its reply, the request up to the answer's first byte,
// and the rest of the answer up to the close.
struct Phases {
  static constexpr int kCount = 4;
  static constexpr const char* kNames[kCount] = {"connect", "reply", "first byte", "close"};
  double ms[kCount] = {};
  double total() const { return ms[0] + ms[1] + ms[2] + ms[3]; }
};

// A diagnostic under the figures: each phase's median and 99th percentile
// over all connections, and its mean over the slowest 1% (those at or past
// the p99 of the whole), which tells the phase that holds the tail.
void print_phases(std::vector<Phases> all) {
  if (all.empty()) return;
  std::sort(all.begin(), all.end(), [](const Phases& a, const Phases& b) { return a.total() < b.total(); });
  const std::size_t tail = all.size() * 99 / 100;
  std::printf("    %-10s %8s %8s %10s\n", "phase", "p50 ms", "p99 ms", "tail mean");
  for (int i = 0; i < Phases::kCount; ++i) {
    std::vector<double> v;
    v.reserve(all.size());
    for (const auto& s : all) v.push_back(s.ms[i]);
    double tail_sum = 0;
    for (std::size_t k = tail; k < all.size(); ++k) tail_sum += all[k].ms[i];
    std::sort(v.begin(), v.end());
    std::printf("    %-10s %8.2f %8.2f %10.2f\n", Phases::kNames[i], v[v.size() / 2], v[v.size() * 99 / 100],
                tail_sum / static_cast<double>(all.size() - tail));
  }
}

struct RateResult {
  double per_second = -1;
  double p99_ms = -1;
  std::vector<Phases> samples;
  double cpu_us_per_connection = -1;  // the proxy's processes'
};

// Handshake, a 1 KiB GET and close, from 64 client threads for `window`.
RateResult connection_rate(const Proxy& p, std::uint16_t origin, std::chrono::milliseconds window) {
  constexpr int kClients = 64;
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<Phases>> samples(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      int source = 2 + i;
      char buf[4096];
      auto ms = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
      };
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        source = source + kClients > 254 ? 2 + i : source + kClients;
        const int fd = vexa::bench::connect_to(p, origin, source);
        if (fd < 0) {
          failures.fetch_add(1);
          continue;
        }
        const auto connected = Clock::now();
        if (!vexa::bench::tunnel_handshake(p, fd, origin)) {
          ::close(fd);
          failures.fetch_add(1);
          continue;
        }
        const auto replied = Clock::now();
        static const char req[] = "GET / HTTP/1.1\r\nHost: o\r\n\r\n";
        std::size_t got = 0;
        auto first = replied;
        if (write_all(fd, req, sizeof req - 1)) {
          for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (got == 0) first = Clock::now();
            got += static_cast<std::size_t>(n);
          }
        }
        const auto closed = Clock::now();
        no_linger(fd);
        ::close(fd);
        if (got < kSmallBody) {
          failures.fetch_add(1);
          continue;
        }
        samples[i].push_back({{ms(t0, connected), ms(connected, replied), ms(replied, first), ms(first, closed)}});
      }
    });
  const auto t0 = Clock::now();
  const double cpu_before = p.pid > 0 ? tree_cpu_seconds(p.pid) : 0;
  std::this_thread::sleep_for(window);
  stop = true;
  for (auto& c : clients) c.join();
  const double cpu = p.pid > 0 ? tree_cpu_seconds(p.pid) - cpu_before : -1;
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<Phases> all;
  for (auto& l : samples) all.insert(all.end(), l.begin(), l.end());
  if (all.empty()) return {};
  std::vector<double> totals;
  totals.reserve(all.size());
  for (const auto& s : all) totals.push_back(s.total());
  std::sort(totals.begin(), totals.end());
  if (failures > 0) std::printf("    (%ld failed connections)\n", failures.load());
  const double made = static_cast<double>(totals.size());
  return {made / seconds, totals[totals.size() * 99 / 100], std::move(all), cpu >= 0 ? cpu * 1e6 / made : -1};
}

// 10k, or fewer when a proxy could not hold two descriptors per tunnel
// under this machine's limit (it cannot be raised in every container).
int idle_tunnel_count() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<int>(std::min<rlim_t>(10000, (lim.rlim_cur - 512) / 2));
}

// RSS growth per idle tunnel, in bytes, with `count` tunnels open.
double idle_bytes_per_tunnel(const Proxy& p, std::uint16_t origin, int count) {
  const long before = tree_rss_kib(p.pid);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = open_tunnel(p, origin, 2 + i % 250);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  const long after = tree_rss_kib(p.pid);
  const bool complete = static_cast<int>(fds.size()) == count;
  for (int fd : fds) {
    no_linger(fd);
    ::close(fd);
  }
  std::this_thread::sleep_for(500ms);
  if (!complete) return -1;
  return static_cast<double>(after - before) * 1024.0 / count;
}

long daemon_idle_rss_kib(const std::string& config) {
  vexa::testing::TempDir dir;
  const std::string err = dir.file("err");
  vexa::testing::ChildProcess d({vexa::build_paths::vexa_binary, "-f", config}, "", err);
  long rss = -1;
  if (wait_for_text(err, "vexa started", 20s)) {
    std::this_thread::sleep_for(1s);
    rss = vexa::bench::rss_kib(d.pid());
  }
  d.stop();
  return rss;
}

}  // namespace

// An argument names the one section to run: throughput, forward,
// connections or idle.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string only = argc > 1 ? argv[1] : "";
  auto wants = [&](const char* section) { return only.empty() || only == section; };
  ::signal(SIGPIPE, SIG_IGN);
  vexa::bench::raise_fd_limit(200000);

  const OriginProcess origin = OriginProcess::start(2);
  Peers peers;
  std::vector<Proxy> proxies{{"direct", Kind::Direct}};

  // One daemon per listener kind, so that each one's memory figure is its
  // own and not what the other left behind.
  for (const auto& [name, kind, type] :
       {std::tuple{"vexa-http", Kind::HttpConnect, "http"}, std::tuple{"vexa-socks5", Kind::Socks5, "socks"}}) {
    const std::uint16_t port = vexa::testing::free_tcp_port();
    const std::string config = peers.dir.file(std::string(name) + ".yaml");
    std::ofstream(config) << "allow-lan: false\nipv6: false\ngeo-auto-update: false\ndns:\n  enable: false\n"
                             "listeners:\n  - {name: l, type: "
                          << type << ", listen: 127.0.0.1, port: " << port
                          << (kind == Kind::Socks5 ? ", udp: false" : "") << "}\nrules:\n  - MATCH,DIRECT\n";
    auto pid = peers.start({vexa::build_paths::vexa_binary, "-f", config}, port);
    if (!pid) {
      std::printf("%s did not start\n", name);
      return 1;
    }
    proxies.push_back({name, kind, port, *pid});
  }
  {
    const std::uint16_t port = vexa::testing::free_tcp_port();
    const std::string conf = peers.dir.file("tinyproxy.conf");
    std::ofstream(conf) << vexa::bench::tinyproxy_config(port);
    if (auto pid = peers.start({"tinyproxy", "-d", "-c", conf}, port))
      proxies.push_back({"tinyproxy", Kind::HttpConnect, port, *pid});
    else std::printf("tinyproxy: not installed or did not start; left out\n");
  }
  {
    const std::uint16_t port = vexa::testing::free_tcp_port();
    if (auto pid = peers.start({"microsocks", "-i", "127.0.0.1", "-p", str(port)}, port))
      proxies.push_back({"microsocks", Kind::Socks5, port, *pid});
    else std::printf("microsocks: not installed or did not start; left out\n");
  }
  {
    const std::uint16_t port = vexa::testing::free_tcp_port();
    const std::string conf = peers.dir.file("danted.conf");
    std::ofstream(conf) << vexa::bench::danted_config(port);
    if (auto pid = peers.start({"danted", "-f", conf}, port)) proxies.push_back({"danted", Kind::Socks5, port, *pid});
    else std::printf("danted: not installed or did not start; left out\n");
  }
  auto find = [&](const std::string& name) -> const Proxy* {
    for (const auto& p : proxies)
      if (p.name == name) return &p;
    return nullptr;
  };

  vexa::bench::Verdicts verdicts;
  auto rel = [](double a, double b) { return a > 0 && b > 0 ? a / b : -1.0; };
  const std::vector<std::pair<std::string, std::string>> rivals{
      {"vexa-http", "tinyproxy"}, {"vexa-socks5", "microsocks"}, {"vexa-socks5", "danted"}};

  const std::uint64_t pressures_before = tcp_memory_pressures();
  for (int streams : {1, 64}) {
    if (!wants("throughput")) break;
    std::printf("throughput, %d stream(s), MB/s of the median window (proxy CPU s/GB), slowest-fastest window:\n",
                streams);
    // Rounds that each visit every proxy, so that the host's slower and
    // faster minutes fall on all of them alike. A single stream's rate,
    // going direct too, moves by up to two and a half times between windows
    // with where the scheduler puts its threads and how often each reader
    // has to be woken (each window has fresh connections, and threads
    // pinned to fixed CPUs still spread twofold): its median needs many more
    // windows than 64 streams', which stay within a few percent.
    const int rounds = streams == 1 ? 15 : 3;
    std::map<std::string, std::vector<Rate>> windows;
    for (int round = 0; round < rounds; ++round)
      for (const auto& p : proxies) windows[p.name].push_back(throughput(p, origin, streams));
    std::map<std::string, double> mbps;
    for (const auto& p : proxies) {
      const auto [slowest, fastest] =
          std::minmax_element(windows[p.name].begin(), windows[p.name].end(),
                              [](const Rate& a, const Rate& b) { return a.bytes_per_second < b.bytes_per_second; });
      const std::string spread = str(static_cast<unsigned>(slowest->bytes_per_second / 1e6)) + "-" +
                                 str(static_cast<unsigned>(fastest->bytes_per_second / 1e6));
      const Rate r = median_rate(windows[p.name]);
      mbps[p.name] = r.bytes_per_second / 1e6;
      if (r.cpu_seconds_per_gb >= 0)
        std::printf("  %-12s %8.0f  (%.2f)  windows %s\n", p.name.c_str(), mbps[p.name], r.cpu_seconds_per_gb,
                    spread.c_str());
      else std::printf("  %-12s %8.0f          windows %s\n", p.name.c_str(), mbps[p.name], spread.c_str());
    }
    for (const char* v : {"vexa-http", "vexa-socks5"})
      verdicts.check(std::string(v) + " / direct, " + str(streams) + " stream(s)", rel(mbps[v], mbps["direct"]), 0.85,
                     true);
    for (const auto& [v, peer] : rivals)
      if (find(peer))
        verdicts.check(v + " / " + peer + ", " + str(streams) + " stream(s)", rel(mbps[v], mbps[peer]), 1.2, true);
  }
  if (wants("throughput"))
    std::printf("tcp_memory_pressures: %llu\n",
                static_cast<unsigned long long>(tcp_memory_pressures() - pressures_before));

  if (wants("forward")) {
    std::printf("plain forward of 256 MiB, seconds:\n");
    std::map<std::string, double> secs;
    for (const char* name : {"direct", "vexa-http", "tinyproxy"})
      if (const Proxy* p = find(name)) {
        secs[name] = median_of_3([&] { return forward_big(*p, origin.port()); });
        std::printf("  %-12s %8.3f\n", name, secs[name]);
      }
    if (find("tinyproxy"))
      verdicts.check("forward vexa speed / tinyproxy", rel(secs["tinyproxy"], secs["vexa-http"]), 1.0, true);
  }

  if (wants("connections")) {
    // An origin of its own, with twice the threads: in this closed loop a
    // proxy that sets up connections twice as fast sends the origin twice
    // the requests, and two threads then queue them (a millisecond at the
    // median, several at the 99th percentile, where a peer's rate sees a
    // fifth of that). That wait would be counted in the faster proxy's own
    // latency. With four its answers take about as long at either rate, as
    // the line under each proxy shows.
    const OriginProcess conn_origin = OriginProcess::start(4);
    std::printf("new connections (64 at a time), per second and p99 ms:\n");
    std::map<std::string, RateResult> rates;
    for (const auto& p : proxies) {
      if (p.name == "direct") continue;
      // danted binds an ephemeral port for every upstream connection: keep
      // its run short so the machine's port range recovers.
      conn_origin.shared->reset();
      rates[p.name] = connection_rate(p, conn_origin.port(), p.name == "danted" ? 1000ms : 3000ms);
      std::printf("  %-12s %8.0f/s  p99 %.2f ms  proxy CPU %.0f us per connection\n", p.name.c_str(),
                  rates[p.name].per_second, rates[p.name].p99_ms, rates[p.name].cpu_us_per_connection);
      print_phases(std::exchange(rates[p.name].samples, {}));
      std::printf("    origin, request in to answer out: p50 %.2f ms, p99 %.2f ms\n",
                  conn_origin.shared->quantile_ms(0.5), conn_origin.shared->quantile_ms(0.99));
      std::this_thread::sleep_for(1s);
    }
    for (const auto& [v, peer] : rivals)
      if (find(peer)) {
        verdicts.check("conns/s " + v + " / " + peer, rel(rates[v].per_second, rates[peer].per_second), 1.2, true);
        verdicts.check("p99 " + peer + " / " + v, rel(rates[peer].p99_ms, rates[v].p99_ms), 1.2, true);
      }
    conn_origin.stop();
  }

  if (wants("idle")) {
    std::printf("idle memory per tunnel, bytes:\n");
    std::map<std::string, double> per;
    for (const auto& p : proxies) {
      if (p.name == "direct") continue;
      // danted holds about 300 KiB per connection in forked workers: 1k of
      // them tells its figure without using gigabytes.
      const int count = p.name == "danted" ? 1000 : idle_tunnel_count();
      per[p.name] = idle_bytes_per_tunnel(p, origin.port(), count);
      std::printf("  %-12s %8.0f  (%d tunnels)\n", p.name.c_str(), per[p.name], count);
    }
    for (const auto& [v, peer] : rivals)
      if (find(peer)) verdicts.check("idle bytes/tunnel " + v + " / " + peer, rel(per[v], per[peer]), 0.5, false);
  }

  if (wants("idle")) {
    const long idle = daemon_idle_rss_kib(vexa::build_paths::example_config);
    std::printf("example configuration: RSS %.2f MiB one second after the banner\n", static_cast<double>(idle) / 1024);
    verdicts.check("idle RSS MiB (example configuration)", idle > 0 ? static_cast<double>(idle) / 1024 : -1, 8.0,
                   false);
  }

  peers.processes.clear();
  origin.stop();
  if (!vexa::bench::check_port_range_usable()) std::printf("the loopback port range is exhausted\n");
  verdicts.print_worst();
  return 0;
}
