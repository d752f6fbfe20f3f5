// bench-ss-relay: the daemon's Shadowsocks outbound (a SOCKS client on its
// mixed port) against Debian's shadowsocks-libev ss-local, both to one
// server, all on loopback in one run:
//
//   through ss-server   curl downloading from nginx via vexa and via
//                       ss-local, to ss-server (one thread, so it caps
//                       both): ratio >= 1.1, ss-server's CPU printed
//   through bench-ss-server (multi-threaded, on the product's ciphers):
//                       vexa / ss-local >= 3 on aes-128-gcm, >= 1.5 on
//                       chacha20-ietf-poly1305; vexa / curl straight to
//                       nginx >= 0.5; the 2022 method of the same cipher
//                       / the classic one >= 0.95
//   obfs                the classic entries behind simple-obfs
//                       (obfs-server, http and tls) / without >= 0.85
//   idle memory         RSS growth per idle tunnel, 1000 tunnels, through
//                       vexa's outbound above vexa DIRECT <= 6 KiB, and
//                       <= 0.8 x ss-local's growth; classic and 2022,
//                       quiet from the start and after a first byte
//
//   builds              with --baseline PATH only: this build's daemon
//                       against the daemon at PATH through bench-ss-server,
//                       every method, in K rounds over the methods of one
//                       pair of single downloads each, each 2022 method
//                       beside its classic twin and every other round the
//                       mirror of the one before (the side and the method
//                       that go first swapping): the rate and CPU-s/GiB of
//                       each side, the vexa / straight figures of each
//                       build, and its 2022 / classic as the median of the
//                       rounds' own ratios with their spread
//
//   bench-ss-relay [throughput|obfs|idle] [--mib N] [--pairs K]
//   bench-ss-relay builds --baseline PATH [--pairs K] [--mib N]
//
// N MiB per transfer (default 256; 1024 for the GiB). Each throughput
// row and each method of builds runs its two sides in K alternated pairs
// (default 7, the side that goes first swapping), the verdict the median
// of the per-pair ratios with their spread; obfs takes medians of three
// rounds.
// A missing peer is left out with a line saying so.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.hpp"
#include "loopback_sockets.hpp"
#include "peer_processes.hpp"
#include "process_tree.hpp"
#include "relay_clients.hpp"
#include "ss_peers.hpp"
#include "tunnel_clients.hpp"
#include "verdicts.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::bench::Kind;
using vexa::bench::no_linger;
using vexa::bench::open_tunnel;
using vexa::bench::Peers;
using vexa::bench::Proxy;
using vexa::bench::PairedRelay;
using vexa::bench::relay_paired;
using vexa::bench::RelayRate;
using vexa::bench::str;

using vexa::bench::kRelayGiB;

// One download through `e`: its rate and the CPU seconds per GiB of
// `e`'s process tree.
struct TimedRun {
  double rate = -1;
  double cpu_per_gib = -1;
};

TimedRun timed_download(const std::string& curl, const Proxy& e, std::uint16_t nginx, std::uint64_t bytes,
                        vexa::testing::TempDir& dir) {
  const double c0 = e.pid > 0 ? vexa::bench::tree_cpu_seconds(e.pid) : 0;
  const double r = vexa::bench::download_rate(curl, e, nginx, "/files/big", bytes, 1, dir);
  if (r <= 0) return {};
  const double gib = static_cast<double>(bytes) / kRelayGiB;
  return {r, e.pid > 0 ? (vexa::bench::tree_cpu_seconds(e.pid) - c0) / gib : -1};
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // --baseline and --pairs are this bench's own; the rest is RelayArgs'.
  std::string baseline;
  int pairs = 7;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--baseline") == 0 && i + 1 < argc) baseline = argv[++i];
    else if (std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) pairs = std::max(1, std::atoi(argv[++i]));
    else rest.push_back(argv[i]);
  }
  const auto args = vexa::bench::RelayArgs::parse(static_cast<int>(rest.size()), rest.data());
  const std::uint64_t bytes = args.bytes();
  auto wants = [&](const char* section) { return args.wants(section); };
  const auto curl = vexa::bench::relay_bench_start();
  if (!curl) return 0;
  const bool have_libev = vexa::bench::libev_installed();

  Peers peers;
  auto nginx = vexa::bench::nginx_with_big_file(bytes);
  if (!nginx) return 0;
  const std::uint16_t nginx_port = nginx->http_port();

  vexa::bench::SsPeers ss(peers, have_libev);
  ss.start_servers();
  auto start_vexa = [&](const std::string& name, const std::string& proxies, const std::string& rule) {
    return ss.start_vexa(name, proxies, rule);
  };
  auto vexa_to = [&](const std::string& server, const vexa::bench::SsMethod& m) { return ss.vexa_to(server, m); };
  auto ss_local_to = [&](const std::string& server, const vexa::bench::SsMethod& m) {
    return ss.ss_local_to(server, m);
  };
  const auto& servers = ss.servers;

  vexa::bench::Verdicts verdicts;

  if (wants("throughput")) {
    vexa::bench::warm_nginx(*curl, nginx_port);
    const Proxy direct{"direct", Kind::Direct};
    std::printf("%llu MiB per transfer, %d pairs a row\n", static_cast<unsigned long long>(args.mib), pairs);
    // One side against the other in alternated pairs (a swing of the
    // machine's load lands on both runs of a pair), with `server`'s CPU
    // per GiB over both sides (-1 for none).
    auto paired = [&](const Proxy& a, const Proxy& b, pid_t server) {
      const double s0 = server > 0 ? vexa::bench::tree_cpu_seconds(server) : 0;
      PairedRelay p = relay_paired(*curl, a, b, nginx_port, bytes, peers.dir, pairs);
      const double s = server > 0 && p.gib > 0 ? (vexa::bench::tree_cpu_seconds(server) - s0) / p.gib : -1;
      return std::pair(p, s);
    };
    std::map<std::string, Proxy> via_bench;  // method -> vexa in front of bench-ss-server
    for (const auto& m : vexa::bench::ss_methods()) {
      for (const std::string server : {"ss-server", "bench-ss-server"}) {
        const auto s = servers.find({server, m.name});
        if (s == servers.end()) continue;
        const auto vexa = vexa_to(server, m);
        if (!vexa) continue;
        const bool bench_server = server == "bench-ss-server";
        if (bench_server) via_bench.emplace(m.name, *vexa);
        // Against ss-local (classic methods only), through either server.
        if (const auto local = ss_local_to(server, m)) {
          const auto [p, server_cpu] = paired(*vexa, *local, s->second.pid);
          std::printf("%s via %s: vexa %.0f MB/s, ss-local %.0f MB/s (CPU s/GiB: vexa %.2f, ss-local %.2f, server %.2f), "
                      "vexa / ss-local %.3f [%.3f..%.3f]\n",
                      m.name.c_str(), server.c_str(), p.a.rate / 1e6, p.b.rate / 1e6, p.a.client_cpu_per_gib,
                      p.b.client_cpu_per_gib, server_cpu, p.ratio(), p.low(), p.high());
          verdicts.check("vexa / ss-local via " + server + ", " + m.name, p.ratio(),
                         !bench_server ? 1.1 : m.name == "aes-128-gcm" ? 3.0 : 1.5, true);
        }
        if (!bench_server) continue;
        {
          const auto [p, server_cpu] = paired(*vexa, direct, s->second.pid);
          std::printf("%s via %s: vexa %.0f MB/s (CPU s/GiB: vexa %.2f, server %.2f), curl straight to nginx %.0f MB/s, "
                      "vexa / straight %.3f [%.3f..%.3f]\n",
                      m.name.c_str(), server.c_str(), p.a.rate / 1e6, p.a.client_cpu_per_gib,
                      server_cpu * 2, p.b.rate / 1e6, p.ratio(), p.low(), p.high());
          verdicts.check("vexa via bench-ss-server / straight, " + m.name, p.ratio(), 0.5, true);
        }
        const auto classic = via_bench.find(m.classic);
        if (m.classic.empty() || classic == via_bench.end()) continue;
        // The 2022 method against its classic twin, both to bench-ss-server
        // (each method has a server of its own: their CPU together).
        const pid_t twin_server = servers.at({server, m.classic}).pid;
        const double t0 = vexa::bench::tree_cpu_seconds(twin_server);
        const auto [p, server_cpu] = paired(*vexa, classic->second, s->second.pid);
        const double twin_cpu = (vexa::bench::tree_cpu_seconds(twin_server) - t0) / (p.gib / 2);
        std::printf("%s / %s via %s: %.0f against %.0f MB/s (CPU s/GiB: vexa %.2f against %.2f, servers %.2f against %.2f), "
                    "%.3f [%.3f..%.3f]\n",
                    m.name.c_str(), m.classic.c_str(), server.c_str(), p.a.rate / 1e6, p.b.rate / 1e6,
                    p.a.client_cpu_per_gib, p.b.client_cpu_per_gib,
                    server_cpu * 2, twin_cpu, p.ratio(), p.low(), p.high());
        verdicts.check(m.name + " / " + m.classic + " via bench-ss-server", p.ratio(), 0.95, true);
      }
    }
  }

  if (args.only == "builds") {
    if (baseline.empty()) std::printf("builds: no --baseline PATH given\n");
    vexa::bench::warm_nginx(*curl, nginx_port);
    const Proxy direct{"direct", Kind::Direct};
    // Per method: this build's and the baseline's runs, by round (a
    // failed pair leaves its round out).
    struct Side {
      std::map<int, double> rates, cpus, straight;  // straight: the run of curl to nginx right after the pair
    };
    std::map<std::string, std::pair<Side, Side>> sides;
    std::vector<double> straight;
    // Every method's daemons first, then the pairs in rounds over all the
    // methods: each method meets every minute of the machine's load alike.
    // A 2022 method runs right beside its classic twin, and every other
    // round runs the legs mirrored, so that neither of the two is always
    // the one that follows the other, and their ratio is taken within each
    // round.
    struct Leg {
      std::string method;
      Proxy ours, theirs;
    };
    std::vector<Leg> legs;
    std::vector<const vexa::bench::SsMethod*> order;
    for (const auto& m : vexa::bench::ss_methods()) {
      if (!m.classic.empty()) continue;
      order.push_back(&m);
      for (const auto& twin : vexa::bench::ss_methods())
        if (twin.classic == m.name) order.push_back(&twin);
    }
    for (const auto* m : order) {
      if (baseline.empty()) break;
      const auto ours = vexa_to("bench-ss-server", *m);
      const auto theirs = ss.vexa_to("bench-ss-server", *m, baseline);
      if (ours && theirs) legs.push_back({m->name, *ours, *theirs});
    }
    for (int i = 0; i < pairs; ++i) {
      const bool mirrored = i % 2 == 1;
      for (std::size_t k = 0; k < legs.size(); ++k) {
        const Leg& leg = legs[mirrored ? legs.size() - 1 - k : k];
        TimedRun a, b;
        if (!mirrored) {
          a = timed_download(*curl, leg.ours, nginx_port, bytes, peers.dir);
          b = timed_download(*curl, leg.theirs, nginx_port, bytes, peers.dir);
        } else {
          b = timed_download(*curl, leg.theirs, nginx_port, bytes, peers.dir);
          a = timed_download(*curl, leg.ours, nginx_port, bytes, peers.dir);
        }
        const double plain = timed_download(*curl, direct, nginx_port, bytes, peers.dir).rate;
        straight.push_back(plain);
        if (a.rate <= 0 || b.rate <= 0) continue;
        auto& [o, t] = sides[leg.method];
        o.rates[i] = a.rate;
        o.cpus[i] = a.cpu_per_gib;
        t.rates[i] = b.rate;
        t.cpus[i] = b.cpu_per_gib;
        o.straight[i] = t.straight[i] = plain;
        std::printf("  %s pair %d: this build %.0f MB/s (%.2f CPU-s/GiB), baseline %.0f MB/s (%.2f)\n",
                    leg.method.c_str(), i + 1, a.rate / 1e6, a.cpu_per_gib, b.rate / 1e6, b.cpu_per_gib);
      }
    }
    auto values = [](const std::map<int, double>& by_round) {
      std::vector<double> v;
      for (const auto& [round, x] : by_round) v.push_back(x);
      return v;
    };
    // The rounds' own `num` / `den` ratios, where both ran.
    auto round_ratios = [](const std::map<int, double>& num, const std::map<int, double>& den) {
      std::vector<double> v;
      for (const auto& [round, x] : num)
        if (const auto d = den.find(round); d != den.end() && d->second > 0) v.push_back(x / d->second);
      std::sort(v.begin(), v.end());
      return v;
    };
    const double s = median_of(straight);
    std::printf("curl straight to nginx: %.0f MB/s (median of %zu runs between the pairs)\n", s / 1e6,
                straight.size());
    for (const auto* m : order) {
      if (!sides.contains(m->name)) continue;
      const auto& [o, t] = sides[m->name];
      std::printf("%s via bench-ss-server: this build %.0f MB/s, %.2f CPU-s/GiB; baseline %.0f MB/s, %.2f; "
                  "/ straight %.3f and %.3f\n",
                  m->name.c_str(), median_of(values(o.rates)) / 1e6, median_of(values(o.cpus)),
                  median_of(values(t.rates)) / 1e6, median_of(values(t.cpus)), median_of(values(o.rates)) / s,
                  median_of(values(t.rates)) / s);
      const auto ours_straight = round_ratios(o.rates, o.straight);
      const auto theirs_straight = round_ratios(t.rates, t.straight);
      if (!ours_straight.empty() && !theirs_straight.empty())
        std::printf("  / the straight run after each pair: this build %.3f [%.3f..%.3f], baseline %.3f [%.3f..%.3f]\n",
                    median_of(ours_straight), ours_straight.front(), ours_straight.back(), median_of(theirs_straight),
                    theirs_straight.front(), theirs_straight.back());
      if (m->classic.empty() || !sides.contains(m->classic)) continue;
      const auto& [oc, tc] = sides[m->classic];
      const auto ours = round_ratios(o.rates, oc.rates);
      const auto theirs = round_ratios(t.rates, tc.rates);
      if (ours.empty() || theirs.empty()) continue;
      std::printf("%s / %s by round: this build %.3f [%.3f..%.3f], baseline %.3f [%.3f..%.3f]; "
                  "CPU-s/GiB %.3f and %.3f\n",
                  m->name.c_str(), m->classic.c_str(), median_of(ours), ours.front(), ours.back(), median_of(theirs),
                  theirs.front(), theirs.back(), median_of(round_ratios(o.cpus, oc.cpus)),
                  median_of(round_ratios(t.cpus, tc.cpus)));
    }
  }

  if (wants("obfs")) {
    // The classic entries behind simple-obfs (obfs-server in front of
    // bench-ss-server; its CPU printed, one thread that may cap the run)
    // against the same entry without it, in rounds of the three so that
    // the machine's drift reaches all of them alike.
    const bool have_obfs = vexa::testing::find_program("obfs-server").has_value();
    if (!have_obfs) std::printf("simple-obfs is not installed: the obfs rows left out\n");
    for (const auto& m : vexa::bench::ss_methods()) {
      const auto s = servers.find({"bench-ss-server", m.name});
      if (!have_obfs || !m.classic.empty() || s == servers.end()) continue;
      struct Leg {
        std::string mode;
        std::optional<Proxy> vexa;
        pid_t server = -1;
        std::vector<double> rates = {};
        double vexa_cpu = 0, server_cpu = 0;
      };
      std::vector<Leg> legs;
      legs.push_back({"none", vexa_to("bench-ss-server", m), s->second.pid});
      for (const std::string mode : {"http", "tls"}) {
        const std::uint16_t port = vexa::testing::free_tcp_port();
        const auto obfs = peers.start({"obfs-server", "-s", "127.0.0.1", "-p", str(port), "--obfs", mode, "-r",
                                       "127.0.0.1:" + str(s->second.port)},
                                      port);
        if (!obfs) {
          std::printf("obfs-server --obfs %s did not start\n", mode.c_str());
          continue;
        }
        legs.push_back({mode,
                        start_vexa("vexa-" + m.name + "-obfs-" + mode,
                                   "proxies:\n  - {name: up, type: ss, server: 127.0.0.1, port: " + str(port) +
                                       ", cipher: " + m.name + ", password: '" + m.password +
                                       "', plugin: obfs, plugin-opts: {mode: " + mode + ", host: www.example.com}}\n",
                                   "MATCH,up"),
                        *obfs});
      }
      for (int round = 0; round < 3; ++round) {
        for (auto& leg : legs) {
          if (!leg.vexa) continue;
          const double v0 = vexa::bench::tree_cpu_seconds(leg.vexa->pid);
          const double s0 = vexa::bench::tree_cpu_seconds(leg.server);
          const double r = vexa::bench::download_rate(*curl, *leg.vexa, nginx_port, "/files/big", bytes, 1, peers.dir);
          if (r > 0) leg.rates.push_back(r);
          leg.vexa_cpu += vexa::bench::tree_cpu_seconds(leg.vexa->pid) - v0;
          leg.server_cpu += vexa::bench::tree_cpu_seconds(leg.server) - s0;
        }
      }
      auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? -1.0 : v[v.size() / 2];
      };
      const double without = median(legs.front().rates);
      for (const auto& leg : legs) {
        const double gib = static_cast<double>(leg.rates.size() * bytes) / kRelayGiB;
        const double rate = median(leg.rates);
        std::printf("%s obfs %s via bench-ss-server: vexa %.0f MB/s (CPU s/GiB: vexa %.2f, %s %.2f)\n", m.name.c_str(),
                    leg.mode.c_str(), rate / 1e6, gib > 0 ? leg.vexa_cpu / gib : -1,
                    leg.mode == "none" ? "bench-ss-server" : "obfs-server", gib > 0 ? leg.server_cpu / gib : -1);
        if (leg.mode == "none") continue;
        verdicts.check("obfs " + leg.mode + " / without via bench-ss-server, " + m.name,
                       rate > 0 && without > 0 ? rate / without : -1, 0.85, true);
      }
    }
  }

  if (wants("idle")) {
    const auto origins = vexa::bench::Origins::start();
    constexpr int kTunnels = 1000;
    // Quiet from the start, and quiet after one byte from the client (the
    // destination and the first chunk have gone out, the ciphers are made);
    // fresh daemons for each, so that neither reuses what the other freed.
    for (const bool first_byte : {false, true}) {
      const char* row = first_byte ? ", after a first byte" : "";
      const auto direct = start_vexa(first_byte ? "vexa-direct-written" : "vexa-direct", "", "MATCH,DIRECT");
      // A tunnel that carried a byte has had its worker take the buffers it
      // keeps for every later one (the relay's thread cache): a few such
      // tunnels first, not counted.
      auto idle = [&](const std::optional<Proxy>& p) {
        if (!p) return -1.0;
        if (first_byte) (void)vexa::bench::idle_bytes_per_tunnel(*p, p->pid, origins.hold, 200, true);
        return vexa::bench::idle_bytes_per_tunnel(*p, p->pid, origins.hold, kTunnels, first_byte);
      };
      const double base = idle(direct);
      std::printf("idle tunnels through vexa DIRECT%s: %.0f bytes of RSS each\n", row, base);
      double classic_local = -1;  // ss-local has no 2022 methods: theirs is compared with the classic one
      for (const auto& m : vexa::bench::ss_methods()) {
        if (m.name != "aes-128-gcm" && m.name != "2022-blake3-aes-128-gcm") continue;
        const double v = idle(vexa_to("bench-ss-server", m));
        const double l = idle(ss_local_to("bench-ss-server", m));
        std::printf("idle tunnels%s, %s: vexa %.0f bytes each, ss-local %.0f\n", row, m.name.c_str(), v, l);
        const double above = v >= 0 && base >= 0 ? v - base : -1;
        verdicts.check("idle KiB per tunnel above DIRECT" + std::string(row) + ", " + m.name,
                       above < 0 ? -1 : above / 1024, 6, false);
        if (m.classic.empty()) classic_local = l;
        const double over = v >= 0 && classic_local > 0 && base >= 0 ? v / classic_local : -1;
        verdicts.check("idle per tunnel vexa / ss-local" + std::string(row) + ", " + m.name, over, 0.8, false);
      }
    }
    origins.stop();
  }

  peers.processes.clear();
  nginx.reset();
  if (!vexa::bench::check_port_range_usable()) std::printf("the loopback port range is exhausted\n");
  verdicts.print_worst();
  return 0;
}
