// bench-ss-plugin: the daemon's `ss` entry with the v2ray-plugin over
// WebSocket (`mux`) against Debian's ss-local with ss-v2ray-plugin, both to
// the same server, all on loopback in one run:
//
//   throughput   curl downloading from nginx via vexa and via ss-local, in
//                pairs (the one going first swapping), to ss-v2ray-plugin's
//                server fronting bench-ss-server: vexa / ss-local >= 1.5;
//                the same pairs to ss-server behind its own ss-v2ray-plugin
//                are printed beside it
//   idle memory  RSS growth per idle tunnel, 1000 tunnels: vexa <= 16 KiB;
//                ss-local's printed beside it
//
// ss-server runs on one thread, so on its road the server holds both clients
// to its own rate; bench-ss-server spreads over the cores and leaves the
// plugin's server as the one shared part. Each run prints the CPU of every
// part, per GiB, in cores busy over the transfer and its busiest thread's
// time on and waiting for a CPU, and names as the limit the part with a
// thread busy over 85 % of the transfer.
//
//   bench-ss-plugin [--mib N] [--pairs P] [--baseline VEXA]
//
// N MiB per transfer (default 1024), P pairs per road (default 3). With
// --baseline, another daemon binary's entry joins each pair (the order
// rotating over the three clients), this build's rate over the baseline's
// is printed, and the baseline's idle row beside this build's. A missing peer
// ends the run with a line saying so.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "loopback_sockets.hpp"
#include "peer_processes.hpp"
#include "process_tree.hpp"
#include "relay_clients.hpp"
#include "ss_peers.hpp"
#include "verdicts.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"

namespace {

using vexa::bench::Kind;
using vexa::bench::Proxy;
using vexa::bench::str;

constexpr const char* kMethod = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "bench-password";
constexpr const char* kPluginOpts = "path=/ws;host=example.test";
constexpr int kTunnels = 1000;

// A process whose CPU a run reports: a client, or a part of the server.
struct Part {
  std::string name;
  pid_t pid;
};

// The server side one pair of clients meets.
struct Road {
  std::string name;
  std::vector<Part> server;
  std::optional<Proxy> vexa;
  std::optional<Proxy> local;
  std::optional<Proxy> baseline;
};

struct Figures {
  std::vector<double> vexa, local, ratios, baseline, over_baseline;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::uint64_t mib = 1024;
  int pairs = 3;
  std::string baseline;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) mib = std::strtoull(argv[++i], nullptr, 10);
    else if (std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) pairs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--baseline") == 0 && i + 1 < argc) baseline = argv[++i];
  }
  if (mib == 0) mib = 1;
  if (pairs < 1) pairs = 1;
  const std::uint64_t bytes = mib << 20;
  const double gib = static_cast<double>(bytes) / (1u << 30);
  ::signal(SIGPIPE, SIG_IGN);
  vexa::bench::raise_fd_limit(200000);
  const auto curl = vexa::testing::find_program("curl");
  for (const char* program : {"curl", "ss-server", "ss-local", "ss-v2ray-plugin"}) {
    if (!vexa::testing::find_program(program)) {
      std::printf("%s is not installed\nworst ratio: not measured\n", program);
      return 0;
    }
  }

  vexa::bench::Peers peers;
  auto nginx = vexa::bench::nginx_with_big_file(bytes);
  if (!nginx) return 0;
  const std::uint16_t nginx_port = nginx->http_port();
  vexa::bench::SsPeers ss{peers};

  // Both clients of a road to the plugin server on `port`, and the
  // baseline's daemon when there is one.
  auto clients_to = [&](Road& road, std::uint16_t port, const std::string& tag) {
    const std::string entry = "proxies:\n  - {name: up, type: ss, server: 127.0.0.1, port: " + str(port) +
                              ", cipher: " + kMethod + ", password: '" + kPassword +
                              "', plugin: v2ray-plugin, plugin-opts: {mode: websocket, path: /ws, "
                              "host: example.test, mux: true}}\n";
    road.vexa = ss.start_vexa("vexa-v2ray-plugin-" + tag, entry, "MATCH,up");
    const std::uint16_t local_port = vexa::testing::free_tcp_port();
    if (auto pid = peers.start({"ss-local", "-s", "127.0.0.1", "-p", str(port), "-b", "127.0.0.1", "-l",
                                str(local_port), "-k", kPassword, "-m", kMethod, "--plugin", "ss-v2ray-plugin",
                                "--plugin-opts", kPluginOpts},
                               local_port))
      road.local = Proxy{"ss-local", Kind::Socks5, local_port, *pid};
    if (!baseline.empty()) {
      road.baseline = ss.start_vexa("vexa-v2ray-plugin-" + tag + "-baseline", entry, "MATCH,up", baseline);
      if (!road.baseline) return false;
      road.baseline->name = "baseline";
    }
    return road.vexa && road.local;
  };

  std::vector<Road> roads;
  {
    // The plugin's server alone, fronting bench-ss-server.
    Road road{"plugin server + bench-ss-server", {}, {}, {}, {}};
    const std::uint16_t bench_port = vexa::testing::free_tcp_port();
    const std::uint16_t plugin_port = vexa::testing::free_tcp_port();
    const auto bench_pid =
        peers.start({vexa::build_paths::bench_ss_server, kMethod, kPassword, str(bench_port)}, bench_port);
    // In server mode it listens on localAddr:localPort and forwards to
    // remoteAddr:remotePort.
    const auto plugin_pid = bench_pid ? peers.start({"ss-v2ray-plugin", "-server", "-localAddr", "127.0.0.1",
                                                     "-localPort", str(plugin_port), "-remoteAddr", "127.0.0.1",
                                                     "-remotePort", str(bench_port), "-path", "/ws", "-host",
                                                     "example.test", "-loglevel", "none"},
                                                    plugin_port)
                                      : std::nullopt;
    if (!plugin_pid) {
      std::printf("bench-ss-server behind ss-v2ray-plugin did not start\nworst ratio: not measured\n");
      return 0;
    }
    road.server = {{"plugin server", *plugin_pid}, {"bench-ss-server", *bench_pid}};
    if (!clients_to(road, plugin_port, "bench")) {
      std::printf("a client did not start\nworst ratio: not measured\n");
      return 0;
    }
    roads.push_back(std::move(road));
  }
  {
    // ss-server with its plugin as a child: one process tree.
    Road road{"ss-server + its plugin", {}, {}, {}, {}};
    const std::uint16_t port = vexa::testing::free_tcp_port();
    if (const auto pid =
            peers.start({"ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", kPassword, "-m", kMethod, "--plugin",
                         "ss-v2ray-plugin", "--plugin-opts", std::string("server;") + kPluginOpts},
                        port);
        pid && clients_to(road, port, "ss-server")) {
      road.server = {{"ss-server tree", *pid}};
      roads.push_back(std::move(road));
    } else {
      std::printf("ss-server with ss-v2ray-plugin left out: it or a client did not start\n");
    }
  }

  // One transfer through `p`: its rate, and every part's CPU printed: per
  // GiB, in cores busy, and its busiest thread's share of the transfer's
  // time on a CPU and waiting for one (near 100 % together: that thread
  // is the part's limit).
  auto run = [&](const Road& road, const Proxy& p) {
    std::vector<Part> parts{{p.name, p.pid}};
    parts.insert(parts.end(), road.server.begin(), road.server.end());
    std::vector<double> cpu0;
    std::vector<std::map<std::string, vexa::bench::ThreadTimes>> threads0;
    for (const auto& part : parts) {
      cpu0.push_back(vexa::bench::tree_cpu_seconds(part.pid));
      threads0.push_back(vexa::bench::tree_thread_times(part.pid));
    }
    const auto t0 = std::chrono::steady_clock::now();
    const double rate = vexa::bench::download_rate(*curl, p, nginx_port, "/files/big", bytes, 1, peers.dir);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("    %-9s %5.0f MB/s; CPU s/GiB, cores busy, busiest thread run + wait %%:", p.name.c_str(), rate / 1e6);
    std::string limit = "no one thread";
    double limit_share = 0.85;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const double used = vexa::bench::tree_cpu_seconds(parts[i].pid) - cpu0[i];
      vexa::bench::ThreadTimes busiest;
      for (const auto& [dir, t] : vexa::bench::tree_thread_times(parts[i].pid)) {
        const auto before = threads0[i].find(dir);
        const vexa::bench::ThreadTimes d = before == threads0[i].end()
                                               ? t
                                               : vexa::bench::ThreadTimes{t.run - before->second.run,
                                                                          t.wait - before->second.wait};
        if (d.run > busiest.run) busiest = d;
      }
      const std::string name = i == 0 ? "client" : parts[i].name;
      std::printf("  %s %.2f %.2f %.0f+%.0f", name.c_str(), used / gib, used / wall, 100 * busiest.run / wall,
                  100 * busiest.wait / wall);
      if ((busiest.run + busiest.wait) / wall > limit_share) {
        limit_share = (busiest.run + busiest.wait) / wall;
        limit = name;
      }
    }
    std::printf("; limit: %s\n", limit.c_str());
    return rate;
  };

  vexa::bench::Verdicts verdicts;
  std::printf("curl via the v2ray-plugin, %llu MiB, %d pairs per road:\n", static_cast<unsigned long long>(mib), pairs);
  for (std::size_t r = 0; r < roads.size(); ++r) {
    const Road& road = roads[r];
    std::printf("  to %s:\n", road.name.c_str());
    Figures f;
    for (int i = 0; i < pairs; ++i) {
      double v = 0, l = 0, b = 0;
      if (road.baseline) {
        // Each client first once in three pairs.
        std::array<std::pair<const Proxy*, double*>, 3> order{
            {{&*road.vexa, &v}, {&*road.local, &l}, {&*road.baseline, &b}}};
        std::rotate(order.begin(), order.begin() + i % 3, order.end());
        for (auto& [p, rate] : order) *rate = run(road, *p);
        f.baseline.push_back(b);
        f.over_baseline.push_back(v > 0 && b > 0 ? v / b : -1);
      } else if (i % 2 == 0) {
        v = run(road, *road.vexa);
        l = run(road, *road.local);
      } else {
        l = run(road, *road.local);
        v = run(road, *road.vexa);
      }
      f.vexa.push_back(v);
      f.local.push_back(l);
      f.ratios.push_back(v > 0 && l > 0 ? v / l : -1);
    }
    if (road.baseline)
      std::printf("  this build / the baseline %.3f [%.3f..%.3f] (%.0f against %.0f MB/s, medians)\n",
                  vexa::bench::median_of(f.over_baseline),
                  *std::min_element(f.over_baseline.begin(), f.over_baseline.end()),
                  *std::max_element(f.over_baseline.begin(), f.over_baseline.end()),
                  vexa::bench::median_of(f.vexa) / 1e6, vexa::bench::median_of(f.baseline) / 1e6);
    const double ratio = vexa::bench::median_of(f.ratios);
    std::printf("  vexa %.0f MB/s, ss-local %.0f MB/s (medians), ratio %.3f [%.3f..%.3f]\n",
                vexa::bench::median_of(f.vexa) / 1e6, vexa::bench::median_of(f.local) / 1e6, ratio,
                *std::min_element(f.ratios.begin(), f.ratios.end()),
                *std::max_element(f.ratios.begin(), f.ratios.end()));
    // The bound is for the road whose server leaves the clients apart; the
    // ss-server road is printed for comparison.
    if (r == 0) verdicts.check("vexa / ss-local, v2ray-plugin mux", ratio, 1.5, true);
  }

  // Idle tunnels hold no server CPU: the ss-server road when it is there,
  // as this row has always been taken.
  const Road& road = roads.back();
  const auto origins = vexa::bench::Origins::start();
  const double vi = vexa::bench::idle_bytes_per_tunnel(*road.vexa, road.vexa->pid, origins.hold, kTunnels);
  const double li = vexa::bench::idle_bytes_per_tunnel(*road.local, road.local->pid, origins.hold, kTunnels);
  std::printf("idle tunnels via the v2ray-plugin: vexa %.0f bytes of RSS each, ss-local %.0f (its own process)\n", vi,
              li);
  if (road.baseline) {
    const double bi =
        vexa::bench::idle_bytes_per_tunnel(*road.baseline, road.baseline->pid, origins.hold, kTunnels);
    std::printf("idle tunnels via the v2ray-plugin: the baseline %.0f bytes of RSS each\n", bi);
  }
  verdicts.check("idle KiB per tunnel, v2ray-plugin mux", vi < 0 ? -1 : vi / 1024, 16, false);
  origins.stop();

  peers.processes.clear();
  nginx.reset();
  verdicts.print_worst();
  return 0;
}
