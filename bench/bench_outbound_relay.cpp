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
#include "relay_clients.hpp"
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
using vexa::bench::download_rate;
using vexa::bench::idle_bytes_per_tunnel;
using vexa::bench::Origins;
using vexa::bench::setup_rate;
using vexa::bench::SetupRate;

constexpr std::uint64_t kGiB = 1ull << 30;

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
