// bench-tun-system: the daemon as a router's system-stack TUN, in network
// namespaces of its own (client vx-c -> router vx-r -> server vx-s, pid in
// the names, removed on every exit). Each figure is a ratio to the same
// traffic routed by vx-r's kernel with the daemon stopped, in the same run:
//
//   goodput, iperf3 vx-c -> vx-s, 1 and 8 streams, gso: true     >= 0.7
//     (gso: false and the daemon's CPU seconds per GB printed)
//   flows/s: connect, 1 KiB GET, close; 64 in flight              >= 0.4
//     p99 setup (connect to the first byte of the answer)          <= 2x the kernel's
//   UDP replies/s, 64-byte echo, 1 and 16 flows                    >= 0.4
//   RSS per idle flow at 1000 flows, KiB                           <= 10
//     (the same flows through a `tunnels` forward printed beside it)
//   an idle TUN's anonymous RSS above the same daemon without one   <= 1.5 MiB
//     (the staging and read batch count only as far as traffic has
//     touched them: the figure after a burst is printed beside it)
//
//   bench-tun-system [--seconds N] [--rounds R] [--vexa VEXA] [--against VEXA]
//     N seconds per window (default 3); R rounds of kernel and daemon in
//     turn (default 3), medians. --vexa: the daemon binary (default this
//     build's); --against: another one (an older build) measured in every
//     round too, for before/after ratios taken under the same load.
//
// The load runs inside the namespaces as this program again, with a role
// as its first argument (--udp-echo, --udp-client, --flows, --hold-server,
// --hold); needs root, iperf3 and nginx.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.hpp"
#include "loopback_sockets.hpp"
#include "peer_processes.hpp"
#include "proc_status.hpp"
#include "process_tree.hpp"
#include "verdicts.hpp"
#include "support/process.hpp"
#include "support/router_namespaces.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::bench::str;
using vexa::testing::ChildProcess;
using vexa::testing::RouterNamespaces;

constexpr const char* kServer = "10.231.0.2";
constexpr std::uint16_t kUdpEchoPort = 7007;
constexpr std::uint16_t kHoldPort = 7100;
constexpr std::uint16_t kForwardPort = 7101;
constexpr int kIdleFlows = 1000;

sockaddr_in address_of(const char* ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// ---- Roles run inside the namespaces ----

// Every datagram back to its sender, from four threads on one socket.
int udp_echo(const char* ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto sa = address_of(ip, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return 1;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([fd] {
      char buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  for (auto& t : threads) t.join();
  return 0;
}

// `flows` connected sockets, four 64-byte datagrams in flight on each (a
// lost one is sent again after 200 ms of silence); prints the replies.
int udp_client(const char* ip, std::uint16_t port, int flows, double seconds) {
  std::atomic<long> replies{0};
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int f = 0; f < flows; ++f)
    threads.emplace_back([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const auto sa = address_of(ip, port);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
      timeval tv{0, 200000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char payload[64] = {};
      const auto fill = [&] {
        for (int i = 0; i < 4; ++i) ::send(fd, payload, sizeof payload, 0);
      };
      fill();
      long mine = 0;
      while (Clock::now() < until) {
        if (::recv(fd, payload, sizeof payload, 0) == static_cast<ssize_t>(sizeof payload)) {
          ++mine;
          ::send(fd, payload, sizeof payload, 0);
        } else {
          fill();
        }
      }
      replies += mine;
      ::close(fd);
    });
  for (auto& t : threads) t.join();
  std::printf("%ld\n", replies.load());
  return 0;
}

// `inflight` threads each connecting, asking for /1k and reading to the
// end; prints the flows done and the p99 connect and first-byte times in
// microseconds.
int flows_client(const char* ip, std::uint16_t port, int inflight, double seconds) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::vector<double>> connects(static_cast<std::size_t>(inflight));
  std::vector<std::vector<double>> firsts(static_cast<std::size_t>(inflight));
  std::atomic<long> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < inflight; ++t)
    threads.emplace_back([&, t] {
      const std::string request = "GET /1k HTTP/1.1\r\nHost: vx-s\r\nConnection: close\r\n\r\n";
      const auto sa = address_of(ip, port);
      char buf[4096];
      while (Clock::now() < until) {
        const auto start = Clock::now();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
          ::close(fd);
          ++failed;
          continue;
        }
        const double connected = seconds_since(start);
        std::size_t got = 0;
        double first = -1;
        if (vexa::bench::write_all(fd, request.data(), request.size())) {
          for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
            if (first < 0) first = seconds_since(start);
            got += static_cast<std::size_t>(n);
          }
        }
        ::close(fd);
        if (got < 1024) {
          ++failed;
          continue;
        }
        connects[static_cast<std::size_t>(t)].push_back(connected * 1e6);
        firsts[static_cast<std::size_t>(t)].push_back(first * 1e6);
      }
    });
  for (auto& th : threads) th.join();
  std::vector<double> all_connects, all_firsts;
  for (std::size_t i = 0; i < connects.size(); ++i) {
    all_connects.insert(all_connects.end(), connects[i].begin(), connects[i].end());
    all_firsts.insert(all_firsts.end(), firsts[i].begin(), firsts[i].end());
  }
  std::printf("%zu %.0f %.0f %ld\n", all_connects.size(), percentile(all_connects, 0.99), percentile(all_firsts, 0.99),
              failed.load());
  return 0;
}

// Accepts and holds every connection, answering its first byte.
int hold_server(const char* ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const auto sa = address_of(ip, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) return 1;
  std::vector<int> held;
  for (;;) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    char b;
    if (::recv(c, &b, 1, 0) == 1) ::send(c, &b, 1, MSG_NOSIGNAL);
    held.push_back(c);
  }
}

// Opens `count` connections, each passing one byte there and back, prints
// how many did, and holds them until killed.
int hold_client(const char* ip, std::uint16_t port, int count) {
  std::vector<int> fds;
  const auto sa = address_of(ip, port);
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::send(fd, "x", 1, 0) != 1) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  int answered = 0;
  for (const int fd : fds) {
    char b;
    answered += ::recv(fd, &b, 1, 0) == 1;
  }
  std::printf("held %d\n", answered);
  std::fflush(stdout);
  for (;;) ::pause();
}

std::optional<int> run_role(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  const auto arg = [&](int i) { return i < argc ? argv[i] : "0"; };
  if (role == "--udp-echo") return udp_echo(arg(2), static_cast<std::uint16_t>(std::atoi(arg(3))));
  if (role == "--udp-client")
    return udp_client(arg(2), static_cast<std::uint16_t>(std::atoi(arg(3))), std::atoi(arg(4)), std::atof(arg(5)));
  if (role == "--flows")
    return flows_client(arg(2), static_cast<std::uint16_t>(std::atoi(arg(3))), std::atoi(arg(4)), std::atof(arg(5)));
  if (role == "--hold-server") return hold_server(arg(2), static_cast<std::uint16_t>(std::atoi(arg(3))));
  if (role == "--hold") return hold_client(arg(2), static_cast<std::uint16_t>(std::atoi(arg(3))), std::atoi(arg(4)));
  return std::nullopt;
}

// ---- The driver ----

// A number after `key` in iperf3's JSON report, past `section`; -1 when
// missing.
double iperf_field(const std::string& json, const char* section, const char* key) {
  const auto at = json.find(section);
  const auto k = at == std::string::npos ? at : json.find(key, at);
  return k == std::string::npos ? -1 : std::atof(json.c_str() + k + std::strlen(key));
}

struct Goodput {
  double bits_per_second = -1;
  double bytes = -1;
};

class Bench {
 public:
  Bench(RouterNamespaces& net, std::string self, std::string iperf, double seconds)
      : net_(net), self_(std::move(self)), iperf_(std::move(iperf)), seconds_(seconds) {}

  Goodput goodput(int streams) const {
    const auto r = net_.exec("c",
                             {iperf_, "-c", kServer, "-t", str(static_cast<unsigned>(seconds_)), "-P", str(streams),
                              "-J", "--connect-timeout", "10000"},
                             std::chrono::seconds(static_cast<long>(seconds_) + 60));
    if (r.status != 0) std::printf("iperf3 -P %d failed: %s\n", streams, r.err.c_str());
    return {iperf_field(r.out, "\"sum_received\"", "\"bits_per_second\":"),
            iperf_field(r.out, "\"sum_received\"", "\"bytes\":")};
  }

  struct Flows {
    double per_second = -1;
    double p99_connect_us = -1;
    double p99_first_us = -1;
  };
  Flows flows() const {
    const auto start = Clock::now();
    const auto r = net_.exec("c", {self_, "--flows", kServer, "80", "64", std::to_string(seconds_)},
                             std::chrono::seconds(static_cast<long>(seconds_) + 60));
    const double took = seconds_since(start);
    long done = 0, failed = 0;
    double connect = -1, first = -1;
    if (std::sscanf(r.out.c_str(), "%ld %lf %lf %ld", &done, &connect, &first, &failed) != 4) return {};
    if (failed > 0) std::printf("  (%ld flows failed)\n", failed);
    return {static_cast<double>(done) / std::min(took, seconds_), connect, first};
  }

  double udp_replies(int flows) const {
    const auto r =
        net_.exec("c", {self_, "--udp-client", kServer, str(kUdpEchoPort), str(flows), std::to_string(seconds_)},
                  std::chrono::seconds(static_cast<long>(seconds_) + 60));
    return r.status == 0 ? std::atof(r.out.c_str()) / seconds_ : -1;
  }

  RouterNamespaces& net() const { return net_; }
  const std::string& self() const { return self_; }

 private:
  RouterNamespaces& net_;
  std::string self_;
  std::string iperf_;
  double seconds_;
};

// One round's figures of one side (kernel or daemon).
struct Round {
  Goodput one, eight;
  Bench::Flows flows;
  double udp1 = -1, udp16 = -1;
  // The daemon's CPU seconds per GB of the two goodput windows.
  double cpu_per_gb = -1;
};

// `cpu`: the daemon's CPU seconds so far, when one runs.
Round measure(const Bench& b, const std::function<double()>& cpu = {}) {
  Round r;
  const double cpu0 = cpu ? cpu() : 0;
  r.one = b.goodput(1);
  r.eight = b.goodput(8);
  if (cpu && r.one.bytes + r.eight.bytes > 0) r.cpu_per_gb = (cpu() - cpu0) * 1e9 / (r.one.bytes + r.eight.bytes);
  r.flows = b.flows();
  r.udp1 = b.udp_replies(1);
  r.udp16 = b.udp_replies(16);
  return r;
}

// The daemon in vx-r, started from a configuration text.
class Daemon {
 public:
  Daemon(const RouterNamespaces& net, const vexa::testing::TempDir& dir, const std::string& name,
         const std::string& config, const std::string& binary)
      : log_(dir.file(name + ".err")) {
    vexa::testing::write_file(dir.file(name + ".yaml"), config);
    process_ = std::make_unique<ChildProcess>(net.inside("r", {binary, "-f", dir.file(name + ".yaml")}),
                                              dir.file(name + ".out"), log_);
    const bool tun = config.find("tun:") != std::string::npos;
    ready_ = vexa::bench::wait_for_text(log_, tun ? "[TUN] Tun adapter listening" : "RESTful API listening", 30s) &&
             vexa::bench::wait_for_text(log_, "RESTful API listening", 30s);
    if (!ready_) std::printf("daemon %s did not start:\n%s\n", name.c_str(), vexa::testing::read_file(log_).c_str());
  }
  ~Daemon() { process_->stop(); }
  bool ready() const { return ready_; }
  pid_t pid() const { return process_->pid(); }
  double cpu() const { return vexa::bench::cpu_seconds(pid()); }
  long rss_kib() const { return vexa::bench::status_kib(pid(), "VmRSS:"); }
  long anon_kib() const { return vexa::bench::status_kib(pid(), "RssAnon:"); }

 private:
  std::string log_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

// The controller's port tells daemons running side by side apart.
std::string config(const std::string& extra, std::uint16_t controller = 9090) {
  return "external-controller: 127.0.0.1:" + str(controller) + "\nrules: ['MATCH,DIRECT']\n" + extra;
}

std::string tun_config(const std::string& device, bool gso) {
  return config("tun: {enable: true, stack: system, device: " + device + ", gso: " + (gso ? "true" : "false") + "}\n",
                9091);
}

// KiB of the daemon's RSS per flow for `kIdleFlows` idle connections from
// the client to `ip`:`port`.
double kib_per_idle_flow(const Bench& b, const Daemon& d, const char* ip, std::uint16_t port,
                         const vexa::testing::TempDir& dir) {
  std::this_thread::sleep_for(1s);
  const long before = d.rss_kib();
  const std::string out = dir.file("hold-" + str(port) + "-" + str(static_cast<unsigned>(d.pid())) + ".out");
  ChildProcess client(b.net().inside("c", {b.self(), "--hold", ip, str(port), str(kIdleFlows)}), out);
  const std::string expected = "held " + str(kIdleFlows);
  if (!vexa::bench::wait_for_text(out, "held ", 120s)) return -1;
  if (!vexa::bench::wait_for_text(out, expected, 1s))
    std::printf("  only %s of %d idle flows held\n", vexa::testing::read_file(out).c_str(), kIdleFlows);
  std::this_thread::sleep_for(2s);
  return static_cast<double>(d.rss_kib() - before) / kIdleFlows;
}

// Every namespace goes on SIGINT, SIGTERM and SIGHUP too: a thread waits
// for them (blocked everywhere else) and removes the namespaces and what
// runs inside them before the process ends.
void remove_on_signal(RouterNamespaces& net) {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, &net] {
    int sig = 0;
    ::sigwait(&set, &sig);
    std::printf("signal %d: removing the namespaces\n", sig);
    net.remove();
    std::_Exit(128 + sig);
  }).detach();
}

int drive(double seconds, int rounds, const std::string& vexa, const std::string& against) {
  RouterNamespaces net;
  remove_on_signal(net);
  if (auto why = net.build()) {
    std::printf("bench-tun-system skipped: %s\n", why->c_str());
    return 0;
  }
  const auto iperf = vexa::testing::find_program("iperf3");
  const auto nginx = vexa::testing::find_program("nginx");
  if (!iperf || !nginx) {
    std::printf("bench-tun-system skipped: needs iperf3 and nginx\n");
    return 0;
  }
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;

  vexa::testing::TempDir dir;
  vexa::testing::write_file(dir.file("nginx.conf"), vexa::testing::server_nginx_config(dir.path(), 2));
  vexa::testing::write_file(dir.file("1k"), std::string(1024, 'k'));
  ChildProcess web(net.inside("s", {*nginx, "-p", dir.path(), "-c", dir.file("nginx.conf"), "-g", "daemon off;"}), "",
                   dir.file("nginx.out"), "", true);
  ChildProcess iperf_server(net.inside("s", {*iperf, "-s", "-B", kServer}), "", dir.file("iperf.err"));
  ChildProcess echo(net.inside("s", {self, "--udp-echo", kServer, str(kUdpEchoPort)}));
  ChildProcess holder(net.inside("s", {self, "--hold-server", kServer, str(kHoldPort)}));
  std::this_thread::sleep_for(1s);

  const Bench bench(net, self, *iperf, seconds);
  const std::string device = "vxt" + str(static_cast<unsigned>(::getpid() % 100000));
  std::vector<Round> kernel, tun, other;
  for (int r = 0; r < rounds; ++r) {
    kernel.push_back(measure(bench));
    if (!against.empty()) {
      Daemon d(net, dir, "against-gso-" + str(r), tun_config(device, true), against);
      if (!d.ready()) return 1;
      other.push_back(measure(bench, [&] { return d.cpu(); }));
    }
    Daemon d(net, dir, "tun-gso-" + str(r), tun_config(device, true), vexa);
    if (!d.ready()) return 1;
    tun.push_back(measure(bench, [&] { return d.cpu(); }));
  }
  const auto med = [](const std::vector<Round>& rs, const std::function<double(const Round&)>& f) {
    std::vector<double> v;
    for (const auto& r : rs) v.push_back(f(r));
    return median(v);
  };
  const auto ratio = [](double v, double base) { return v > 0 && base > 0 ? v / base : -1; };

  std::vector<double> plain1, plain8, plain_cpu;
  for (int r = 0; r < rounds; ++r) {
    Daemon d(net, dir, "tun-plain-" + str(r), tun_config(device, false), vexa);
    if (!d.ready()) return 1;
    const double cpu0 = d.cpu();
    const auto one = bench.goodput(1);
    const auto eight = bench.goodput(8);
    plain1.push_back(one.bits_per_second);
    plain8.push_back(eight.bits_per_second);
    plain_cpu.push_back((d.cpu() - cpu0) * 1e9 / std::max(1.0, one.bytes + eight.bytes));
  }

  // Memory: the same daemon with and without a TUN, idle, then 1000 idle
  // flows through the TUN and through a plain forward.
  // The idle TUN's own memory is its anonymous pages: the rest of its RSS
  // is the program's code the TUN runs, which depends on the build.
  double idle_anon = -1, idle_rss = -1, used_anon = -1, per_flow_tun = -1, per_flow_forward = -1;
  {
    Daemon plain(
        net, dir, "no-tun",
        config("tunnels: ['tcp,10.233.0.1:" + str(kForwardPort) + "," + kServer + ":" + str(kHoldPort) + "']\n"), vexa);
    if (!plain.ready()) return 1;
    std::this_thread::sleep_for(2s);
    const long without_rss = plain.rss_kib();
    const long without_anon = plain.anon_kib();
    per_flow_forward = kib_per_idle_flow(bench, plain, "10.233.0.1", kForwardPort, dir);
    Daemon d(net, dir, "tun-idle", tun_config(device, true), vexa);
    if (!d.ready()) return 1;
    std::this_thread::sleep_for(2s);
    idle_anon = static_cast<double>(d.anon_kib() - without_anon) / 1024;
    idle_rss = static_cast<double>(d.rss_kib() - without_rss) / 1024;
    (void)bench.goodput(8);
    (void)bench.udp_replies(16);
    std::this_thread::sleep_for(2s);
    used_anon = static_cast<double>(d.anon_kib() - without_anon) / 1024;
    per_flow_tun = kib_per_idle_flow(bench, d, kServer, kHoldPort, dir);
  }

  const double k1 = med(kernel, [](const Round& r) { return r.one.bits_per_second; });
  const double k8 = med(kernel, [](const Round& r) { return r.eight.bits_per_second; });
  const double t1 = med(tun, [](const Round& r) { return r.one.bits_per_second; });
  const double t8 = med(tun, [](const Round& r) { return r.eight.bits_per_second; });
  const double kf = med(kernel, [](const Round& r) { return r.flows.per_second; });
  const double tf = med(tun, [](const Round& r) { return r.flows.per_second; });
  const double kc = med(kernel, [](const Round& r) { return r.flows.p99_connect_us; });
  const double tc = med(tun, [](const Round& r) { return r.flows.p99_connect_us; });
  const double kp = med(kernel, [](const Round& r) { return r.flows.p99_first_us; });
  const double tp = med(tun, [](const Round& r) { return r.flows.p99_first_us; });
  const double ku1 = med(kernel, [](const Round& r) { return r.udp1; });
  const double tu1 = med(tun, [](const Round& r) { return r.udp1; });
  const double ku16 = med(kernel, [](const Round& r) { return r.udp16; });
  const double tu16 = med(tun, [](const Round& r) { return r.udp16; });
  std::printf("medians of %d rounds, %.0f s windows (kernel | TUN, gso):\n", rounds, seconds);
  std::printf("  goodput, 1 stream: %.2f | %.2f Gbit/s (without gso %.2f)\n", k1 / 1e9, t1 / 1e9, median(plain1) / 1e9);
  std::printf("  goodput, 8 streams: %.2f | %.2f Gbit/s (without gso %.2f)\n", k8 / 1e9, t8 / 1e9,
              median(plain8) / 1e9);
  std::printf("  daemon CPU seconds per GB of goodput: %.2f with gso, %.2f without\n",
              med(tun, [](const Round& r) { return r.cpu_per_gb; }), median(plain_cpu));
  std::printf("  flows/s: %.0f | %.0f; p99 connect %.0f | %.0f us; p99 first byte %.0f | %.0f us\n", kf, tf, kc, tc, kp,
              tp);
  std::printf("  UDP replies/s, 1 flow: %.0f | %.0f; 16 flows: %.0f | %.0f\n", ku1, tu1, ku16, tu16);
  std::printf(
      "  idle TUN above the daemon without one: %.2f MiB anonymous (%.2f MiB RSS) at start, %.2f MiB anonymous "
      "after traffic\n",
      idle_anon, idle_rss, used_anon);
  std::printf("  RSS per idle flow: %.2f KiB through the TUN, %.2f KiB through a tunnels forward\n", per_flow_tun,
              per_flow_forward);
  if (!other.empty()) {
    const auto of = [&](const std::function<double(const Round&)>& f) { return ratio(med(other, f), med(kernel, f)); };
    std::printf("  %s, as ratios to the kernel: goodput %.2f (1 stream) %.2f (8); flows/s %.2f; p99 first byte %.2f;\n",
                against.c_str(), of([](const Round& r) { return r.one.bits_per_second; }),
                of([](const Round& r) { return r.eight.bits_per_second; }),
                of([](const Round& r) { return r.flows.per_second; }),
                of([](const Round& r) { return r.flows.p99_first_us; }));
    std::printf("    UDP replies/s %.2f (1 flow) %.2f (16); daemon CPU seconds per GB %.2f\n",
                of([](const Round& r) { return r.udp1; }), of([](const Round& r) { return r.udp16; }),
                med(other, [](const Round& r) { return r.cpu_per_gb; }));
  }

  vexa::bench::Verdicts verdicts;
  verdicts.check("goodput TUN / kernel, 1 stream", ratio(t1, k1), 0.7, true);
  verdicts.check("goodput TUN / kernel, 8 streams", ratio(t8, k8), 0.7, true);
  verdicts.check("flows/s TUN / kernel", ratio(tf, kf), 0.4, true);
  verdicts.check("p99 setup TUN / kernel", ratio(tp, kp), 2, false);
  verdicts.check("UDP replies/s TUN / kernel, 1 flow", ratio(tu1, ku1), 0.4, true);
  verdicts.check("UDP replies/s TUN / kernel, 16 flows", ratio(tu16, ku16), 0.4, true);
  verdicts.check("KiB RSS per idle flow through the TUN", per_flow_tun, 10, false);
  verdicts.check("MiB anonymous RSS of an idle TUN", idle_anon, 1.5, false);
  verdicts.print_worst();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  vexa::bench::raise_fd_limit(65536);
  if (const auto status = run_role(argc, argv)) return *status;
  double seconds = 3;
  int rounds = 3;
  std::string vexa = vexa::build_paths::vexa_binary;
  std::string against;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1.0, std::atof(argv[++i]));
    else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--against") == 0) against = argv[++i];
    else if (std::strcmp(argv[i], "--vexa") == 0) vexa = argv[++i];
  }
  // Caught, so that the namespaces' destructor runs on this way out too.
  try {
    return drive(seconds, rounds, vexa, against);
  } catch (const std::exception& e) {
    std::printf("bench-tun-system: %s\n", e.what());
    return 1;
  }
}
