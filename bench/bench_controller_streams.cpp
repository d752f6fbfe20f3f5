// The controller's live streams under 100 WebSocket subscribers on each of
// /traffic, /memory and /logs:
//  - CPU per message against a bare write(2) of the same frame on the same
//    sockets (target: at most 2x);
//  - RSS per subscriber (target: at most 16 KiB);
//  - emit_log with 100 log subscribers against one (target: at most 2x).
// The subscribers' sockets are loopback pairs whose far ends are only
// drained; the streams run on a two-worker runtime as in the daemon.
//
// CPU is the sending side's: the process's CPU time less the drain
// thread's (the subscribers' reads are no part of either side's cost). The
// periodic streams send 200 messages a second, so one window holds few of
// them: the figure is the median of several windows, each beside a bare
// window that sends as many frames at the same pace per socket.
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "controller/stream_push.hpp"
#include "controller/stream_routes.hpp"
#include "loopback_sockets.hpp"
#include "net/tcp_conn.hpp"
#include "support/test_runtime.hpp"

namespace {

using namespace vexa;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using controller::HeaderField;

constexpr int kSubscribers = 100;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

long rss_bytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, rss = 0;
  in >> pages >> rss;
  return rss * ::sysconf(_SC_PAGESIZE);
}

struct Pair {
  int server = -1;
  int client = -1;
};

Pair loopback_pair(int listen_fd, std::uint16_t port) {
  Pair p;
  p.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
  p.server = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  return p;
}

// Reads and throws away whatever reaches the clients' ends, and counts it;
// waits in epoll, so an idle drain costs nothing.
class Drain {
 public:
  explicit Drain(std::vector<int> fds) : fds_(std::move(fds)), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    for (int fd : fds_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Drain() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
    ::close(epoll_);
  }
  std::uint64_t bytes() const { return bytes_.load(); }
  // CPU time of the drain's own thread so far.
  double cpu_seconds() {
    clockid_t id{};
    timespec t{};
    if (::pthread_getcpuclockid(thread_.native_handle(), &id) != 0 || ::clock_gettime(id, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }

 private:
  void run() {
    std::vector<char> buf(64 * 1024);
    std::array<epoll_event, 64> events{};
    while (!stop_) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < n; ++i) {
        const ssize_t got = ::recv(events[i].data.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got > 0) bytes_ += static_cast<std::uint64_t>(got);
      }
    }
  }
  std::vector<int> fds_;
  int epoll_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
};

// CPU of writing `frame` to every socket of `servers`, `rounds` times with
// `pause` between rounds, drained as the streams' clients are.
double bare_send_cpu(int listen_fd, std::uint16_t port, std::size_t sockets, const std::string& frame, int rounds,
                     std::chrono::microseconds pause) {
  std::vector<Pair> bare;
  std::vector<int> clients;
  for (std::size_t i = 0; i < sockets; ++i) {
    bare.push_back(loopback_pair(listen_fd, port));
    clients.push_back(bare.back().client);
  }
  auto drain = std::make_unique<Drain>(clients);
  const double c0 = cpu_seconds() - drain->cpu_seconds();
  for (int r = 0; r < rounds; ++r) {
    for (auto& p : bare) (void)!::send(p.server, frame.data(), frame.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(pause);
  }
  std::this_thread::sleep_for(300ms);
  const double cpu = cpu_seconds() - drain->cpu_seconds() - c0;
  drain.reset();
  for (auto& p : bare) ::close(p.server);
  return cpu;
}

const std::vector<HeaderField> kUpgrade = {{"Upgrade", "websocket"},
                                           {"Connection", "Upgrade"},
                                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                           {"Sec-WebSocket-Version", "13"}};

// Starts one WebSocket stream of `route` on the server end of a pair.
void start_stream(testing::TestRuntime& rt, const controller::StreamServices& services, controller::StreamRoute route,
                  std::optional<std::string_view> query, int server_fd) {
  auto answer = controller::answer_stream(route, {"GET", 1, 1, kUpgrade}, query, services);
  auto ex = rt.strand();
  asio::post(ex, [ex, server_fd, run = std::move(answer.run)]() mutable {
    asio::ip::tcp::socket s(ex, asio::ip::tcp::v4(), server_fd);
    s.non_blocking(true);
    io::StreamConnPtr conn = net::RuntimeTcpConn::create(std::move(s), false);
    asio::co_spawn(
        ex,
        [](io::StreamConnPtr c, controller::StreamTask task) -> io::Task<void> { co_await task(*c); }(std::move(conn),
                                                                                                      std::move(run)),
        asio::detached);
  });
}

}  // namespace

int main() {
  testing::TestRuntime rt(2);
  auto services = controller::StreamServices::process(rt.runtime_ptr());
  log::set_log_level(log::LogLevel::Silent);  // the bench's own lines stay off stderr
  std::uint16_t port = 0;
  const int listen_fd = bench::listen_loopback(port);

  // emit_log with one subscriber, before the crowd arrives.
  auto emit_cost = [](int rounds) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) log::emit_log_str(log::LogLevel::Info, "[BENCH] a log line of ordinary length");
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / rounds;
  };
  std::vector<int> clients;
  {
    Pair one = loopback_pair(listen_fd, port);
    clients.push_back(one.client);
    start_stream(rt, services, controller::StreamRoute::Logs, std::nullopt, one.server);
  }
  Drain* drain_one = new Drain({clients.back()});
  while (services.logs->subscriber_count() < 1) std::this_thread::sleep_for(5ms);
  emit_cost(2000);
  const double emit_one = emit_cost(20000);
  std::this_thread::sleep_for(200ms);
  delete drain_one;  // closes that client: its stream ends on the next send
  clients.clear();
  log::emit_log_str(log::LogLevel::Info, "[BENCH] wake the lone stream");
  std::this_thread::sleep_for(200ms);

  // The crowd: 100 subscribers on each route.
  const long rss_before = rss_bytes();
  std::vector<int> server_fds;
  for (auto route :
       {controller::StreamRoute::Traffic, controller::StreamRoute::Memory, controller::StreamRoute::Logs}) {
    for (int i = 0; i < kSubscribers; ++i) {
      Pair p = loopback_pair(listen_fd, port);
      clients.push_back(p.client);
      start_stream(rt, services, route, std::nullopt, p.server);
    }
  }
  while (services.logs->subscriber_count() < kSubscribers) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(300ms);
  const long rss_after = rss_bytes();

  auto drain = std::make_unique<Drain>(clients);

  // Periodic streams: 200 subscribers at one message a second, over
  // several windows.
  constexpr int kWindows = 5;
  constexpr auto kWindow = 4s;
  const double window_messages = 2.0 * kSubscribers * std::chrono::duration<double>(kWindow).count();
  std::vector<double> periodic_per_msg;
  std::uint64_t periodic_bytes = 0;
  for (int w = 0; w < kWindows; ++w) {
    const std::uint64_t b0 = drain->bytes();
    const double c0 = cpu_seconds() - drain->cpu_seconds();
    std::this_thread::sleep_for(kWindow);
    periodic_per_msg.push_back((cpu_seconds() - drain->cpu_seconds() - c0) / window_messages);
    periodic_bytes += drain->bytes() - b0;
  }
  const double periodic_messages = window_messages * kWindows;

  // Log streams: lines at a steady pace, each to 100 subscribers.
  const int kLines = 2000;
  const double emit_many = emit_cost(20000);
  std::this_thread::sleep_for(500ms);
  const double c1 = cpu_seconds() - drain->cpu_seconds();
  const std::uint64_t b1 = drain->bytes();
  for (int i = 0; i < kLines; ++i) {
    log::emit_log_str(log::LogLevel::Info, "[BENCH] a log line of ordinary length");
    std::this_thread::sleep_for(500us);
  }
  std::this_thread::sleep_for(300ms);
  const double log_cpu = cpu_seconds() - drain->cpu_seconds() - c1;
  const std::uint64_t log_bytes = drain->bytes() - b1;
  drain.reset();  // closes the clients; the streams end on their next send

  // The bare send: the same frames written straight to as many fresh
  // sockets, as many times, at the same pace.
  const std::string log_frame =
      controller::ws_text_frame("{\"type\":\"info\",\"payload\":\"[BENCH] a log line of ordinary length\"}\n");
  const double bare_cpu = bare_send_cpu(listen_fd, port, kSubscribers, log_frame, kLines, 500us);
  const std::string graph_frame = controller::ws_text_frame("{\"up\":0,\"down\":0,\"upTotal\":0,\"downTotal\":0}\n");
  // The periodic streams' clients are closed: let the streams notice before
  // the bare windows run beside them.
  std::this_thread::sleep_for(1500ms);
  const int rounds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kWindow).count());
  std::vector<double> bare_periodic_per_msg;
  for (int w = 0; w < kWindows; ++w)
    bare_periodic_per_msg.push_back(bare_send_cpu(listen_fd, port, 2 * kSubscribers, graph_frame, rounds, 1s) /
                                    window_messages);

  const double log_messages = static_cast<double>(kLines) * kSubscribers;
  const double per_log_msg = log_cpu / log_messages * 1e9;
  const double per_bare = bare_cpu / log_messages * 1e9;
  std::printf("subscribers: %d each on /traffic, /memory, /logs\n", kSubscribers);
  std::printf("RSS per subscriber: %.0f B (target <= 16384)\n",
              static_cast<double>(rss_after - rss_before) / (3 * kSubscribers));
  const double periodic = median(periodic_per_msg), bare_periodic = median(bare_periodic_per_msg);
  std::printf("periodic streams: %.0f messages in %d windows, %llu bytes, CPU %.0f ns per message (median)\n",
              periodic_messages, kWindows, static_cast<unsigned long long>(periodic_bytes), periodic * 1e9);
  std::printf("log streams: %.0f messages, %llu bytes, CPU %.0f ns per message\n", log_messages,
              static_cast<unsigned long long>(log_bytes), per_log_msg);
  std::printf("bare send of the frame: CPU %.0f ns per message\n", per_bare);
  std::printf("CPU per log message / bare send: %.2fx (target <= 2)\n", per_log_msg / per_bare);
  std::printf("bare send of a graph frame at one a second: CPU %.0f ns per message (median)\n", bare_periodic * 1e9);
  std::printf("CPU per periodic message / bare send: %.2fx (target <= 2)\n", periodic / bare_periodic);
  std::printf("emit_log: %.0f ns with 1 subscriber, %.0f ns with %d: %.2fx (target <= 2)\n", emit_one, emit_many,
              kSubscribers, emit_many / emit_one);
  ::close(listen_fd);
  return 0;
}
