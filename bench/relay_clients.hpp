// The clients and origins of the relay benchmarks: curl downloads through
// a proxy, tunnel set-up loops, idle tunnels, and the origins they reach.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.hpp"
#include "daemon_memory.hpp"
#include "loopback_sockets.hpp"
#include "machine_share.hpp"
#include "peer_processes.hpp"
#include "process_tree.hpp"
#include "tunnel_clients.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"

namespace vexa::bench {

// Two origins in a process of their own: one that holds every connection
// it accepts (idle tunnels), one that closes each at once (set-ups).
struct Origins {
  pid_t pid = -1;
  std::uint16_t hold = 0;
  std::uint16_t close = 0;

  static Origins start() {
    Origins o;
    const int hold_fd = listen_loopback(o.hold, 65535);
    const int close_fd = listen_loopback(o.close, 65535);
    o.pid = ::fork();
    if (o.pid == 0) {
      std::thread([close_fd] {
        for (;;) {
          const int fd = ::accept4(close_fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) {
            no_linger(fd);
            ::close(fd);
          }
        }
      }).detach();
      std::vector<int> held;
      for (;;) {
        const int fd = ::accept4(hold_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) held.push_back(fd);
      }
    }
    ::close(hold_fd);
    ::close(close_fd);
    return o;
  }
  void stop() const {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// curl's proxy option for an endpoint: CONNECT for an HTTP proxy (as the
// daemon's outbound does), remote names for SOCKS5, none straight.
inline std::vector<std::string> curl_proxy_args(const Proxy& e) {
  if (!e.curl_proxy.empty()) return e.curl_proxy;
  if (e.kind == Kind::Direct) return {};
  if (e.kind == Kind::HttpConnect) return {"-p", "-x", "http://127.0.0.1:" + str(e.port)};
  return {"-x", "socks5h://127.0.0.1:" + str(e.port)};
}

// Bytes per second of `transfers` curls at once, each downloading `path`
// of `bytes` from nginx through `e`; -1 when one fails or falls short.
// nginx (two workers) serving /files/big of `bytes` zero bytes, for the
// download benchmarks; none (with a line saying so) when it cannot.
inline std::unique_ptr<vexa::testing::NginxPeer> nginx_with_big_file(std::uint64_t bytes) {
  auto nginx = vexa::testing::NginxPeer::start(vexa::testing::NginxOptions{.workers = 2});
  if (!nginx) {
    std::printf("nginx is not installed or did not start\nworst ratio: not measured\n");
    return nullptr;
  }
  if (::truncate(nginx->publish("big", "").c_str(), static_cast<off_t>(bytes)) != 0) {
    std::printf("the download file could not be sized\nworst ratio: not measured\n");
    return nullptr;
  }
  return nginx;
}

// As download_rate, for any `url`, curl given `options` before it (-k for
// an origin of a throwaway certificate, say).
inline double download_rate_of(const std::string& curl, const Proxy& e, const std::string& url,
                               const std::vector<std::string>& options, std::uint64_t bytes, int transfers,
                               vexa::testing::TempDir& dir) {
  std::vector<std::unique_ptr<vexa::testing::ChildProcess>> clients;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < transfers; ++i) {
    std::vector<std::string> argv{curl, "-sS", "-o", "/dev/null", "-w", "%{size_download}"};
    for (auto& a : curl_proxy_args(e)) argv.push_back(a);
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    clients.push_back(std::make_unique<vexa::testing::ChildProcess>(argv, dir.file("curl" + str(i) + ".out"),
                                                                    dir.file("curl" + str(i) + ".err")));
  }
  bool ok = true;
  for (int i = 0; i < transfers; ++i) {
    const auto status = clients[i]->wait(std::chrono::seconds(120));
    std::ifstream in(dir.file("curl" + str(i) + ".out"));
    std::uint64_t got = 0;
    in >> got;
    if (status && *status == 0 && got == bytes) continue;
    // Say why: a figure left out without a reason cannot be mended.
    std::ifstream err(dir.file("curl" + str(i) + ".err"));
    const std::string why((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    std::printf("    (curl %d through %s: exit %d, %llu of %llu bytes: %s)\n", i, e.name.c_str(), status ? *status : -1,
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(bytes), why.c_str());
    ok = false;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return ok ? static_cast<double>(bytes) * transfers / s : -1;
}

// Bytes per second downloading nginx's `path`, as download_rate_of.
inline double download_rate(const std::string& curl, const Proxy& e, std::uint16_t nginx, const std::string& path,
                            std::uint64_t bytes, int transfers, vexa::testing::TempDir& dir) {
  return download_rate_of(curl, e, "http://127.0.0.1:" + str(nginx) + path, {}, bytes, transfers, dir);
}

struct SetupRate {
  double per_second = -1;
  double daemon_cpu_us = -1;  // CPU microseconds of the daemon per set-up
};

// Tunnel set-ups (handshake, then a reset) from 16 client threads for
// `window`; `daemon` is the process whose CPU is counted (-1 for none).
inline SetupRate setup_rate(const Proxy& e, std::uint16_t target, std::chrono::milliseconds window, pid_t daemon) {
  constexpr int kClients = 16;
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failures{0};
  std::vector<std::thread> clients;
  const double cpu0 = daemon > 0 ? tree_cpu_seconds(daemon) : 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      int source = 2 + i;
      while (!stop.load(std::memory_order_relaxed)) {
        source = source + kClients > 254 ? 2 + i : source + kClients;
        const int fd = open_tunnel(e, target, source);
        if (fd < 0) {
          failures.fetch_add(1);
          continue;
        }
        no_linger(fd);
        ::close(fd);
        done.fetch_add(1);
      }
    });
  std::this_thread::sleep_for(window);
  stop = true;
  for (auto& c : clients) c.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failures > 0) std::printf("    (%ld failed set-ups)\n", failures.load());
  if (done == 0) return {};
  SetupRate r{static_cast<double>(done) / seconds};
  if (daemon > 0) r.daemon_cpu_us = (tree_cpu_seconds(daemon) - cpu0) * 1e6 / static_cast<double>(done);
  return r;
}

// Tunnels through `e` to `target`, each first used by `use(fd)` (false
// when that failed), held open by the caller. Up to `replace_failed`
// tunnels whose use failed are closed and opened again (a server that
// refuses some of a burst, as v2ray's replay filter does), with a line
// counting them. Fewer than `count` when a tunnel could not be opened or
// too many failed.
template <class Use>
std::vector<int> open_used_tunnels(const Proxy& e, std::uint16_t target, int count, Use use, int replace_failed = 0) {
  std::vector<int> fds;
  int replaced = 0;
  for (int i = 0; static_cast<int>(fds.size()) < count; ++i) {
    const int fd = open_tunnel(e, target, 2 + i % 250);
    if (fd < 0) break;
    fds.push_back(fd);
    if (use(fd)) continue;
    if (replaced == replace_failed) break;
    ++replaced;
    fds.pop_back();
    no_linger(fd);
    ::close(fd);
  }
  if (replaced > 0)
    std::printf("    (%s: %d tunnels failed their use and were opened again)\n", e.name.c_str(), replaced);
  return fds;
}

inline void close_tunnels(std::vector<int>& fds) {
  for (int fd : fds) {
    no_linger(fd);
    ::close(fd);
  }
  fds.clear();
}

// RSS growth of `daemon` per idle tunnel through `e` to `target`, each
// tunnel first used by `use(fd)` (open_used_tunnels). A line gives the
// heap each tunnel added too (daemon_memory.hpp).
template <class Use>
double idle_bytes_per_used_tunnel(const Proxy& e, pid_t daemon, std::uint16_t target, int count, Use use,
                                  int replace_failed = 0) {
  const MemoryMark before = memory_mark(daemon);
  std::vector<int> fds = open_used_tunnels(e, target, count, use, replace_failed);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const MemoryMark after = memory_mark(daemon);
  const std::size_t opened = fds.size();
  close_tunnels(fds);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (static_cast<int>(opened) != count) {
    std::printf("    (%zu of %d tunnels opened)\n", opened, count);
    return -1;
  }
  const MemoryGrowth each = MemoryGrowth::between(before, after, count);
  std::printf("    (%s: %d idle tunnels, %.0f bytes of heap each)\n", e.name.c_str(), count, each.heap);
  return each.rss;
}

// RSS growth of `daemon` per idle tunnel through `e` to the holding origin.
// With `first_byte`, each client sends one byte once its tunnel is open
// (a tunnel that has carried something, then gone quiet).
inline double idle_bytes_per_tunnel(const Proxy& e, pid_t daemon, std::uint16_t target, int count,
                                    bool first_byte = false) {
  return idle_bytes_per_used_tunnel(
      e, daemon, target, count, [first_byte](int fd) { return !first_byte || ::send(fd, "x", 1, MSG_NOSIGNAL) == 1; });
}

// The command line of the download benchmarks: a section to run alone
// (none: all), --mib N per transfer (default 256) and --seconds S per
// timed window (default 2) for those that have windows.
struct RelayArgs {
  std::string only;
  std::uint64_t mib = 256;
  int seconds = 2;
  // Another daemon binary (--baseline), for the benchmarks that set it
  // beside this build in the same rounds.
  std::string baseline;

  static RelayArgs parse(int argc, char** argv, std::uint64_t default_mib = 256) {
    RelayArgs a;
    a.mib = default_mib;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
        a.mib = std::max<std::uint64_t>(1, std::strtoull(argv[++i], nullptr, 10));
      } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
        a.seconds = std::max(1, std::atoi(argv[++i]));
      } else if (std::strcmp(argv[i], "--baseline") == 0 && i + 1 < argc) {
        a.baseline = argv[++i];
      } else {
        a.only = argv[i];
      }
    }
    return a;
  }
  bool wants(const char* section) const { return only.empty() || only == section; }
  std::uint64_t bytes() const { return mib << 20; }
};

// What every download benchmark does first: line-buffered output, SIGPIPE
// ignored, room for many sockets; curl's path, or none with a line saying
// so.
inline std::optional<std::string> relay_bench_start() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  raise_fd_limit(200000);
  auto curl = vexa::testing::find_program("curl");
  if (!curl) std::printf("curl is not installed\nworst ratio: not measured\n");
  return curl;
}

// curl once straight from nginx, so that the big file is in the page cache
// before anything is timed.
inline void warm_nginx(const std::string& curl, std::uint16_t nginx) {
  vexa::testing::run_command(
      {curl, "-s", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string(nginx) + "/files/big"},
      std::chrono::seconds(120));
}

constexpr double kRelayGiB = 1024.0 * 1024 * 1024;

// The median rate of three runs through `e`, and the CPU seconds per GiB
// of `server` over them (-1 for none).
struct RelayRate {
  double rate = -1;
  double server_cpu_per_gib = -1;
  double client_cpu_per_gib = -1;
};

inline RelayRate relay_median(const std::string& curl, const Proxy& e, pid_t server, std::uint16_t nginx,
                              std::uint64_t bytes, vexa::testing::TempDir& dir) {
  std::vector<double> rates;
  const double cpu0 = server > 0 ? vexa::bench::tree_cpu_seconds(server) : 0;
  const double client0 = e.pid > 0 ? vexa::bench::tree_cpu_seconds(e.pid) : 0;
  for (int run = 0; run < 3; ++run) {
    const double r = vexa::bench::download_rate(curl, e, nginx, "/files/big", bytes, 1, dir);
    if (r < 0) return {};
    rates.push_back(r);
  }
  std::sort(rates.begin(), rates.end());
  RelayRate out{rates[1]};
  const double gib = 3.0 * static_cast<double>(bytes) / kRelayGiB;
  if (server > 0) out.server_cpu_per_gib = (vexa::bench::tree_cpu_seconds(server) - cpu0) / gib;
  if (e.pid > 0) out.client_cpu_per_gib = (vexa::bench::tree_cpu_seconds(e.pid) - client0) / gib;
  return out;
}

// Two proxies downloading in turn, pair after pair, the one that goes
// first swapping: each side's median rate and CPU per GiB, and the
// per-pair ratios of `a` to `b`, so that a swing of the machine's load
// lands on both runs of a pair. Nothing when a run fails.
struct PairedRelay {
  RelayRate a, b;
  double gib = 0;  // of both sides together, for a server's CPU per GiB
  // This process's CPU per GiB of both sides: the in-process servers'.
  double here_cpu_per_gib = -1;
  std::vector<double> ratios;  // sorted
  // The machine meanwhile: the load average at the end, the share of CPU
  // time the host stole (machine_share.hpp).
  double load = -1;
  double steal = -1;
  double ratio() const { return ratios.empty() ? -1 : ratios[ratios.size() / 2]; }
  double low() const { return ratios.empty() ? -1 : ratios.front(); }
  double high() const { return ratios.empty() ? -1 : ratios.back(); }
};

inline PairedRelay relay_paired(const std::string& curl, const Proxy& a, const Proxy& b, std::uint16_t nginx,
                                std::uint64_t bytes, vexa::testing::TempDir& dir, int pairs = 7) {
  const double a0 = a.pid > 0 ? vexa::bench::tree_cpu_seconds(a.pid) : 0;
  const double b0 = b.pid > 0 ? vexa::bench::tree_cpu_seconds(b.pid) : 0;
  const double here0 = vexa::bench::process_cpu_seconds();
  const MachineTimes machine0 = MachineTimes::now();
  std::vector<double> as, bs;
  PairedRelay out;
  for (int pair = 0; pair < pairs; ++pair) {
    double ra = -1, rb = -1;
    if (pair % 2 == 0) {
      ra = download_rate(curl, a, nginx, "/files/big", bytes, 1, dir);
      rb = download_rate(curl, b, nginx, "/files/big", bytes, 1, dir);
    } else {
      rb = download_rate(curl, b, nginx, "/files/big", bytes, 1, dir);
      ra = download_rate(curl, a, nginx, "/files/big", bytes, 1, dir);
    }
    if (ra < 0 || rb < 0) return {};
    as.push_back(ra);
    bs.push_back(rb);
    out.ratios.push_back(ra / rb);
  }
  for (auto* v : {&as, &bs, &out.ratios}) std::sort(v->begin(), v->end());
  const double side = pairs * static_cast<double>(bytes) / kRelayGiB;
  out.gib = 2 * side;
  out.here_cpu_per_gib = (vexa::bench::process_cpu_seconds() - here0) / out.gib;
  out.steal = steal_share(machine0, MachineTimes::now());
  out.load = load_average();
  out.a = {as[as.size() / 2], -1, a.pid > 0 ? (vexa::bench::tree_cpu_seconds(a.pid) - a0) / side : -1};
  out.b = {bs[bs.size() / 2], -1, b.pid > 0 ? (vexa::bench::tree_cpu_seconds(b.pid) - b0) / side : -1};
  return out;
}

}  // namespace vexa::bench
