// bench-outbound-relay: the daemon's HTTP CONNECT and SOCKS5 outbounds in
// front of Debian's tinyproxy and danted, against clients that talk to the
// same peer straight, all on loopback in one run:
//
//   throughput   curl downloading 1 GiB from nginx through vexa -> peer, and
//                through the peer alone: ratio >= 0.90, with one transfer
//                and with eight at once (eight eighths of the GiB)
//   CPU          the daemon's CPU seconds per GiB <= the peer's, both
//                measured over the transfers through vexa
//   idle memory  RSS growth of the daemon per idle tunnel, 1000 tunnels
//                through vexa -> danted: <= 16 KiB
//   setups       tunnel set-ups per second (handshake and close) through
//                vexa -> tinyproxy against CONNECT straight to tinyproxy,
//                with the daemon's CPU per set-up: reported
//
// One daemon per peer (rules MATCH to that peer), a SOCKS listener each.
// A missing peer is left out with a line saying so. An argument names the
// one section to run: throughput, idle or setups.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.hpp"
#include "loopback_sockets.hpp"
#include "verdicts.hpp"
#include "peer_processes.hpp"
#include "process_tree.hpp"
#include "tunnel_clients.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::bench::no_linger;
using vexa::bench::Kind;
using vexa::bench::open_tunnel;
using vexa::bench::Peers;
using vexa::bench::Proxy;
using vexa::bench::str;

constexpr std::uint64_t kGiB = 1ull << 30;

// Two origins in a process of their own: one that holds every connection
// it accepts (idle tunnels), one that closes each at once (set-ups).
struct Origins {
  pid_t pid = -1;
  std::uint16_t hold = 0;
  std::uint16_t close = 0;

  static Origins start() {
    Origins o;
    const int hold_fd = vexa::bench::listen_loopback(o.hold, 65535);
    const int close_fd = vexa::bench::listen_loopback(o.close, 65535);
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
// daemon's outbound does), remote names for SOCKS5.
std::vector<std::string> curl_proxy_args(const Proxy& e) {
  if (e.kind == Kind::HttpConnect) return {"-p", "-x", "http://127.0.0.1:" + str(e.port)};
  return {"-x", "socks5h://127.0.0.1:" + str(e.port)};
}

// Bytes per second of `transfers` curls at once, each downloading `path`
// of `bytes` from nginx through `e`; -1 when one fails or falls short.
double download_rate(const std::string& curl, const Proxy& e, std::uint16_t nginx, const std::string& path,
                     std::uint64_t bytes, int transfers, vexa::testing::TempDir& dir) {
  std::vector<std::unique_ptr<vexa::testing::ChildProcess>> clients;
  const auto t0 = Clock::now();
  for (int i = 0; i < transfers; ++i) {
    std::vector<std::string> argv{curl, "-sS", "-o", "/dev/null", "-w", "%{size_download}"};
    for (auto& a : curl_proxy_args(e)) argv.push_back(a);
    argv.push_back("http://127.0.0.1:" + str(nginx) + path);
    clients.push_back(std::make_unique<vexa::testing::ChildProcess>(argv, dir.file("curl" + str(i) + ".out"),
                                                                    dir.file("curl" + str(i) + ".err")));
  }
  bool ok = true;
  for (int i = 0; i < transfers; ++i) {
    const auto status = clients[i]->wait(120s);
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
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return ok ? static_cast<double>(bytes) * transfers / s : -1;
}

struct SetupRate {
  double per_second = -1;
  double daemon_cpu_us = -1;  // CPU microseconds of the daemon per set-up
};

// Tunnel set-ups (handshake, then a reset) from 16 client threads for
// `window`; `daemon` is the process whose CPU is counted (-1 for none).
SetupRate setup_rate(const Proxy& e, std::uint16_t target, std::chrono::milliseconds window, pid_t daemon) {
  constexpr int kClients = 16;
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failures{0};
  std::vector<std::thread> clients;
  const double cpu0 = daemon > 0 ? vexa::bench::tree_cpu_seconds(daemon) : 0;
  const auto t0 = Clock::now();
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
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failures > 0) std::printf("    (%ld failed set-ups)\n", failures.load());
  if (done == 0) return {};
  SetupRate r{static_cast<double>(done) / seconds};
  if (daemon > 0) r.daemon_cpu_us = (vexa::bench::tree_cpu_seconds(daemon) - cpu0) * 1e6 / static_cast<double>(done);
  return r;
}

// RSS growth of `daemon` per idle tunnel through `e` to the holding origin.
double idle_bytes_per_tunnel(const Proxy& e, pid_t daemon, std::uint16_t target, int count) {
  const long before = vexa::bench::rss_kib(daemon);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = open_tunnel(e, target, 2 + i % 250);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  const long after = vexa::bench::rss_kib(daemon);
  const bool complete = static_cast<int>(fds.size()) == count;
  for (int fd : fds) {
    no_linger(fd);
    ::close(fd);
  }
  std::this_thread::sleep_for(500ms);
  if (!complete) {
    std::printf("    (%zu of %d tunnels opened)\n", fds.size(), count);
    return -1;
  }
  return static_cast<double>(after - before) * 1024.0 / count;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string only = argc > 1 ? argv[1] : "";
  auto wants = [&](const char* section) { return only.empty() || only == section; };
  ::signal(SIGPIPE, SIG_IGN);
  vexa::bench::raise_fd_limit(200000);
  const auto curl = vexa::testing::find_program("curl");
  if (!curl) {
    std::printf("curl is not installed\nworst ratio: not measured\n");
    return 0;
  }

  const Origins origins = Origins::start();
  Peers peers;
  // nginx serves a sparse GiB and its eighth. Its workers run as another
  // user, so the files go where the peer makes them readable to it: files
  // in a private folder are answered 403, and every transfer falls short.
  auto nginx = vexa::testing::NginxPeer::start(vexa::testing::NginxOptions{.workers = 2});
  if (!nginx) {
    std::printf("nginx is not installed or did not start\nworst ratio: not measured\n");
    origins.stop();
    return 0;
  }
  const std::uint16_t nginx_port = nginx->http_port();
  for (const auto& [name, size] : {std::pair{"big", kGiB}, std::pair{"eighth", kGiB / 8}}) {
    const std::string file = nginx->publish(name, "");
    if (::truncate(file.c_str(), static_cast<off_t>(size)) != 0) return 1;
  }

  std::vector<std::pair<Proxy, Proxy>> pairs;  // (the peer, vexa in front of it)
  auto start_daemon = [&](const std::string& name, const std::string& proxy_line) -> std::optional<Proxy> {
    const std::uint16_t port = vexa::testing::free_tcp_port();
    const std::string config = peers.dir.file(name + ".yaml");
    std::ofstream(config) << "allow-lan: false\nipv6: false\ngeo-auto-update: false\ndns:\n  enable: false\n"
                             "listeners:\n  - {name: l, type: socks, listen: 127.0.0.1, port: "
                          << port << ", udp: false}\nproxies:\n  - " << proxy_line << "\nrules:\n  - MATCH,up\n";
    auto pid = peers.start({vexa::build_paths::vexa_binary, "-f", config}, port);
    if (!pid) return std::nullopt;
    return Proxy{name, Kind::Socks5, port, *pid};
  };
  {
    const std::uint16_t port = vexa::testing::free_tcp_port();
    const std::string conf = peers.dir.file("tinyproxy.conf");
    std::ofstream(conf) << vexa::bench::tinyproxy_config(port);
    if (auto pid = peers.start({"tinyproxy", "-d", "-c", conf}, port)) {
      auto daemon =
          start_daemon("vexa-tinyproxy", "{name: up, type: http, server: 127.0.0.1, port: " + str(port) + "}");
      if (!daemon) return 1;
      pairs.push_back({Proxy{"tinyproxy", Kind::HttpConnect, port, *pid}, *daemon});
    } else {
      std::printf("tinyproxy: not installed or did not start; left out\n");
    }
  }
  {
    const std::uint16_t port = vexa::testing::free_tcp_port();
    const std::string conf = peers.dir.file("danted.conf");
    std::ofstream(conf) << vexa::bench::danted_config(port);
    if (auto pid = peers.start({"danted", "-f", conf}, port)) {
      auto daemon = start_daemon("vexa-danted", "{name: up, type: socks5, server: 127.0.0.1, port: " + str(port) + "}");
      if (!daemon) return 1;
      pairs.push_back({Proxy{"danted", Kind::Socks5, port, *pid}, *daemon});
    } else {
      std::printf("danted: not installed or did not start; left out\n");
    }
  }

  vexa::bench::Verdicts verdicts;

  if (wants("throughput")) {
    // Warm the page cache with both files.
    vexa::testing::run_command({*curl, "-s", "-o", "/dev/null", "http://127.0.0.1:" + str(nginx_port) + "/files/big"},
                               60s);
    for (const auto& [peer, daemon] : pairs) {
      for (int transfers : {1, 8}) {
        const std::string path = transfers == 1 ? "/files/big" : "/files/eighth";
        const std::uint64_t each = transfers == 1 ? kGiB : kGiB / 8;
        std::vector<double> straight, via;
        double daemon_cpu = 0, peer_cpu = 0, via_bytes = 0;
        // Alternating runs, medians of three: the machine's load drifts.
        for (int run = 0; run < 3; ++run) {
          straight.push_back(download_rate(*curl, peer, nginx_port, path, each, transfers, peers.dir));
          const double d0 = vexa::bench::tree_cpu_seconds(daemon.pid);
          const double p0 = vexa::bench::tree_cpu_seconds(peer.pid);
          via.push_back(download_rate(*curl, daemon, nginx_port, path, each, transfers, peers.dir));
          daemon_cpu += vexa::bench::tree_cpu_seconds(daemon.pid) - d0;
          peer_cpu += vexa::bench::tree_cpu_seconds(peer.pid) - p0;
          via_bytes += static_cast<double>(each) * transfers;
        }
        std::sort(straight.begin(), straight.end());
        std::sort(via.begin(), via.end());
        const double s = straight[1], v = via[1];
        std::printf("%s, %d transfer(s): straight %.0f MB/s, through vexa %.0f MB/s; CPU s/GiB vexa %.3f, %s %.3f\n",
                    peer.name.c_str(), transfers, s / 1e6, v / 1e6, daemon_cpu / (via_bytes / kGiB), peer.name.c_str(),
                    peer_cpu / (via_bytes / kGiB));
        verdicts.check("vexa->" + peer.name + " / " + peer.name + ", " + str(transfers) + " transfer(s)",
                       s > 0 && v > 0 ? v / s : -1, 0.90, true);
        verdicts.check("CPU per GiB vexa / " + peer.name + ", " + str(transfers) + " transfer(s)",
                       peer_cpu > 0 ? daemon_cpu / peer_cpu : -1, 1.0, false);
      }
    }
  }

  if (wants("idle")) {
    for (const auto& [peer, daemon] : pairs) {
      if (peer.name != "danted") continue;
      const double per = idle_bytes_per_tunnel(daemon, daemon.pid, origins.hold, 1000);
      std::printf("idle tunnels through vexa -> danted: %.0f bytes of daemon RSS each (1000 tunnels)\n", per);
      verdicts.check("idle KiB per tunnel vexa -> danted", per < 0 ? -1 : per / 1024, 16, false);
    }
  }

  if (wants("setups")) {
    for (const auto& [peer, daemon] : pairs) {
      if (peer.name != "tinyproxy") continue;
      const SetupRate straight = setup_rate(peer, origins.close, 2000ms, -1);
      std::this_thread::sleep_for(1s);
      const SetupRate via = setup_rate(daemon, origins.close, 2000ms, daemon.pid);
      std::printf(
          "tunnel set-ups/s: CONNECT to tinyproxy %.0f, through vexa -> tinyproxy %.0f (ratio %.2f); "
          "daemon CPU %.1f us per set-up\n",
          straight.per_second, via.per_second, straight.per_second > 0 ? via.per_second / straight.per_second : -1,
          via.daemon_cpu_us);
    }
  }

  peers.processes.clear();
  nginx.reset();
  origins.stop();
  if (!vexa::bench::check_port_range_usable()) std::printf("the loopback port range is exhausted\n");
  verdicts.print_worst();
  return 0;
}
