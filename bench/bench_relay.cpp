// Throughput of the relay loop against plain loopback TCP, measured in the
// same run:
//
//   direct:  sender -> sink
//   relay:   sender -> relay listener -> relay_streams -> sink
//   buffers: as relay, with the sink-side socket hidden from the relay (as a
//            protocol wrapper would) so that it copies through pooled
//            buffers (one connection only)
//
// Senders and sinks are plain sockets served by a fixed number of epoll
// threads (half the cores each); the relay runs on the runtime's workers,
// one per core, as the daemon does: the accept loop is a task, and each
// accepted client is served by a task of its own on the next worker. Each
// figure is the median of a few rounds of a fixed window of bytes received by
// the sinks, after a short warm-up.
//
// The last line is the single-connection ratio of relay to direct.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "loopback_sockets.hpp"
#include "net/listener.hpp"
#include "net/tcp_conn.hpp"
#include "relay/relay.hpp"
#include "rt/native_runtime.hpp"
#include "rt/worker_contexts.hpp"

namespace {

namespace asio = boost::asio;
using vexa::bench::listen_loopback;
using Tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kIoSize = 256 * 1024;
constexpr auto kWarmup = 150ms;
constexpr auto kWindow = 500ms;
constexpr int kRounds = 3;

std::atomic<std::uint64_t> g_received{0};

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The load generators: a fixed number of threads, each serving its share of
// the connections through an edge-triggered epoll set, so that the number of
// busy threads (and with it the CPU share left to the relay) does not grow
// with the number of connections.
unsigned generator_threads() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

// Accepts forever; every connection is read to its end, counting into
// g_received.
class Sink {
 public:
  Sink() : fd_(listen_loopback(port_)) {
    for (unsigned i = 0; i < generator_threads(); ++i) {
      const int ep = ::epoll_create1(EPOLL_CLOEXEC);
      epolls_.push_back(ep);
      std::thread([ep] {
        ::pthread_setname_np(::pthread_self(), "sink");
        std::vector<char> buf(kIoSize);
        epoll_event events[64];
        for (;;) {
          const int n = ::epoll_wait(ep, events, 64, -1);
          for (int i = 0; i < n; ++i) {
            const int conn = events[i].data.fd;
            for (;;) {
              const ssize_t got = ::recv(conn, buf.data(), buf.size(), MSG_DONTWAIT);
              if (got > 0) {
                g_received.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
                continue;
              }
              if (got < 0 && errno == EAGAIN) break;
              ::close(conn);  // the end of the stream, or an error
              break;
            }
          }
        }
      }).detach();
    }
    std::thread([this] {
      for (std::size_t next = 0;; ++next) {
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) return;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.fd = conn;
        ::epoll_ctl(epolls_[next % epolls_.size()], EPOLL_CTL_ADD, conn, &ev);
      }
    }).detach();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int fd_;
  std::vector<int> epolls_;
};

// Hides the kernel socket so that the relay copies through buffers.
class NoSplice final : public vexa::io::StreamConn {
 public:
  explicit NoSplice(vexa::io::StreamConnPtr inner) : inner_(std::move(inner)) {}
  using Task = vexa::io::Task<vexa::base::Result<>>;
  vexa::io::Task<vexa::base::Result<std::size_t>> read(vexa::base::ByteSpan out) override { return inner_->read(out); }
  Task read_buffer(vexa::base::Buffer& buf) override { return inner_->read_buffer(buf); }
  vexa::io::Task<vexa::base::Result<std::size_t>> write(vexa::base::ConstByteSpan in) override {
    return inner_->write(in);
  }
  Task write_buffer(vexa::base::Buffer buf) override { return inner_->write_buffer(std::move(buf)); }
  vexa::base::Result<> close() override { return inner_->close(); }
  std::optional<vexa::base::SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::optional<vexa::base::SocketAddr> remote_addr() const override { return inner_->remote_addr(); }
  vexa::base::Result<> set_deadline(vexa::io::OptDuration d) override { return inner_->set_deadline(d); }
  vexa::base::Result<> set_read_deadline(vexa::io::OptDuration d) override { return inner_->set_read_deadline(d); }
  vexa::base::Result<> set_write_deadline(vexa::io::OptDuration d) override { return inner_->set_write_deadline(d); }
  vexa::io::CloseWrite* as_close_write() override { return inner_->as_close_write(); }
  Task wait_readable() override { return inner_->wait_readable(); }

 private:
  vexa::io::StreamConnPtr inner_;
};

// The relay listener: each accepted client is joined to a new connection to
// the sink, in a task of its own.
class RelayServer {
 public:
  RelayServer(vexa::rt::NativeRuntime& runtime, std::uint16_t sink_port) : runtime_(runtime), sink_port_(sink_port) {
    auto listener = vexa::net::DefaultTcpListenFactory(runtime.new_strand())
                        .listen_tcp(*vexa::base::SocketAddr::parse("127.0.0.1:0"));
    if (!listener) {
      std::fprintf(stderr, "relay listener: %s\n", listener.error().message().c_str());
      std::exit(1);
    }
    listener_ = std::move(*listener);
    runtime_.spawn(accept_loop());
  }
  std::uint16_t port() const { return listener_->local_addr()->port; }
  void set_hide_kernel(bool hide) { hide_kernel_ = hide; }
  int active() const { return active_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto accepted = co_await listener_->accept();
      if (!accepted) co_return;
      active_.fetch_add(1);
      runtime_.spawn(serve(std::move(accepted->first), hide_kernel_.load()));
    }
  }

  asio::awaitable<void> serve(vexa::io::StreamConnPtr a, bool hide_kernel) {
    Tcp::socket upstream(co_await asio::this_coro::executor);
    co_await upstream.async_connect(Tcp::endpoint(asio::ip::address_v4::loopback(), sink_port_), asio::use_awaitable);
    vexa::io::StreamConnPtr b = vexa::net::RuntimeTcpConn::create(std::move(upstream), true);
    if (hide_kernel) b = std::make_unique<NoSplice>(std::move(b));
    (void)co_await vexa::relay::relay_streams(*a, *b);
    active_.fetch_sub(1);
  }

  vexa::rt::NativeRuntime& runtime_;
  vexa::net::SharedStreamListener listener_;
  std::uint16_t sink_port_;
  std::atomic<bool> hide_kernel_{false};
  std::atomic<int> active_{0};
};

// Writes to its share of the connections whenever they take more, until
// told to stop.
void send_until_stopped(std::vector<int> fds, const std::atomic<bool>& stop) {
  ::pthread_setname_np(::pthread_self(), "sender");
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int fd : fds) {
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLET;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  std::vector<char> buf(kIoSize, 'x');
  epoll_event events[64];
  while (!stop.load(std::memory_order_relaxed)) {
    const int n = ::epoll_wait(ep, events, 64, 20);
    for (int i = 0; i < n && !stop.load(std::memory_order_relaxed); ++i) {
      while (::send(events[i].data.fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
      }
    }
  }
  ::close(ep);
}

// Bytes per second received by the sink while `connections` connections to
// `port` are written as fast as they take it.
double measure(std::uint16_t port, int connections) {
  std::vector<std::vector<int>> shares(std::min<unsigned>(generator_threads(), connections));
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    fds.push_back(connect_loopback(port));
    shares[i % shares.size()].push_back(fds.back());
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (auto& share : shares) senders.emplace_back(send_until_stopped, std::move(share), std::cref(stop));
  std::this_thread::sleep_for(kWarmup);
  const std::uint64_t before = g_received.load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kWindow);
  const std::uint64_t after = g_received.load();
  const auto t1 = std::chrono::steady_clock::now();
  stop.store(true);
  for (auto& t : senders) t.join();
  for (int fd : fds) {
    ::shutdown(fd, SHUT_WR);
    char drain[256];
    while (::recv(fd, drain, sizeof drain, 0) > 0) {
    }
    ::close(fd);
  }
  return static_cast<double>(after - before) / std::chrono::duration<double>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void wait_idle(const RelayServer& relay) {
  for (int i = 0; i < 500 && relay.active() != 0; ++i) std::this_thread::sleep_for(10ms);
}

}  // namespace

// An optional argument replaces the ladder with one connection count (for
// profiling one configuration); the last line then gives its ratio.
int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  vexa::rt::WorkerContexts contexts(workers);
  asio::thread_pool blocking(1);
  vexa::rt::NativeRuntime runtime(contexts, blocking);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < workers; ++i) {
    pool.emplace_back([&contexts, i] {
      ::pthread_setname_np(::pthread_self(), "relay-worker");
      contexts.run(i);
    });
  }

  Sink sink;
  RelayServer relay(runtime, sink.port());
  auto through_relay = [&](int connections, bool buffers) {
    relay.set_hide_kernel(buffers);
    const double r = measure(relay.port(), connections);
    wait_idle(relay);
    return r;
  };

  std::printf("loopback TCP, %u relay workers, MB/s (median of %d rounds of %lld ms)\n", workers, kRounds,
              static_cast<long long>(kWindow.count()));
  std::printf("%11s %12s %12s %8s\n", "connections", "direct", "relay", "ratio");
  double first_ratio = 0;
  double buffers_ratio = -1;
  std::vector<double> buffers;
  std::vector<int> ladder = {1, 4, 16, 64};
  if (argc > 1) ladder = {std::max(1, std::atoi(argv[1]))};
  for (int connections : ladder) {
    std::vector<double> direct, relayed;
    for (int round = 0; round < kRounds; ++round) {
      direct.push_back(measure(sink.port(), connections));
      relayed.push_back(through_relay(connections, false));
      if (connections == 1) buffers.push_back(through_relay(connections, true));
    }
    const double d = median(direct);
    const double r = median(relayed);
    std::printf("%11d %12.0f %12.0f %8.3f\n", connections, d / 1e6, r / 1e6, r / d);
    std::fflush(stdout);
    if (connections == ladder.front()) first_ratio = r / d;
    if (connections == 1) buffers_ratio = median(buffers) / d;
  }
  if (buffers_ratio >= 0) std::printf("ratio buffers/direct (1 connection): %.3f\n", buffers_ratio);
  std::printf("ratio relay/direct: %.3f\n", first_ratio);
  std::fflush(stdout);
  // The sink's and the relay's threads are left running; nothing is flushed
  // at exit, so leave without tearing them down.
  std::_Exit(0);
}
