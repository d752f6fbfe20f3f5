// bench-anytls: the daemon's AnyTLS outbound (a SOCKS client on its mixed
// port) against its Trojan outbound, both to bench-anytls-server (the
// product's TLS server engine, several workers) before nginx, all on
// loopback in one run:
//
//   relay   curl downloading through each, 1 and 8 transfers at once:
//           AnyTLS / Trojan >= 0.9 (the CPU seconds per GiB of the daemon
//           and of the server printed)
//   setup   connections per second (8 threads, each a SOCKS5 CONNECT, a
//           HEAD answered through the chain and a close): AnyTLS on a
//           warm session pool / Trojan (a TLS handshake each) >= 3, the
//           median of the per-pair ratios of windows taken in turn, with
//           their spread; both legs warmed alike first (the pool fills,
//           the Trojan client keeps what it resumes with). The rate
//           straight to nginx and the daemon's DIRECT rate are printed for
//           scale, each window's CPU per connection of daemon and server
//           too
//   idle    RSS growth of the daemon per idle tunnel, 1000 tunnels that
//           have carried one keep-alive HEAD each: AnyTLS <= 4 KiB above a
//           `tls: true` socks5 tunnel to the same server, <= 24 KiB in all
//           (Trojan printed)
//   udp     memory per idle UDP session, 1000 sessions through a
//           `tunnels` udp forward over the AnyTLS entry (the server echoes
//           each datagram), one datagram each way, then quiet: <= 8 KiB
//           above the idle `tls: true` socks5 tunnel (each session rides
//           a TLS connection of its own); DIRECT printed
//
// The idle rows print the heap each tunnel or session added too
// (daemon_memory.hpp: also for the router build under its emulator).
//
//   bench-anytls [relay|setup|idle|udp] [--mib N] [--seconds S] [--pairs K]
//                [--baseline PATH]
//
// N MiB per transfer (default 1024); the relay rows are medians of three
// rounds, each round running both entries in turn so that the machine's
// drift reaches them alike. S seconds per set-up window (default 2), K
// pairs of windows (default 5; see head_rate.hpp's paired_head_rates).
// PATH: another daemon binary whose AnyTLS leg (same server) is paired
// with this build's in the set-up section. A missing peer is left out with
// a line saying so.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.hpp"
#include "daemon_memory.hpp"
#include "download_legs.hpp"
#include "head_rate.hpp"
#include "loopback_sockets.hpp"
#include "peer_processes.hpp"
#include "proxy_bench_run.hpp"
#include "process_tree.hpp"
#include "relay_clients.hpp"
#include "ss_peers.hpp"
#include "tunnel_clients.hpp"
#include "udp_sessions.hpp"
#include "verdicts.hpp"
#include "support/process.hpp"
#include "support/tls_certs.hpp"

namespace {

using vexa::bench::Kind;
using vexa::bench::Peers;
using vexa::bench::Proxy;
using vexa::bench::str;

constexpr const char* kPassword = "bench-password";

double ratio(double a, double b) { return a > 0 && b > 0 ? a / b : -1; }

// One daemon entry and the server behind it.
struct Leg {
  std::string name;
  std::optional<Proxy> server;
  std::optional<Proxy> daemon;
};

// Opens `count` tunnels through `p` to nginx, each carrying one keep-alive
// HEAD; the descriptors, or none when one failed.
std::optional<std::vector<int>> open_used_tunnels(const Proxy& p, std::uint16_t nginx, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = vexa::bench::open_tunnel(p, nginx, 2 + i % 250);
    if (fd >= 0) fds.push_back(fd);
    if (fd < 0 || !vexa::bench::head_exchange(fd, true)) {
      std::printf("    (tunnel %d of %d through %s failed)\n", i + 1, count, p.name.c_str());
      for (int f : fds) ::close(f);
      return std::nullopt;
    }
  }
  return fds;
}

void close_all(const std::vector<int>& fds) {
  for (int fd : fds) {
    vexa::bench::no_linger(fd);
    ::close(fd);
  }
}

// RSS growth of the daemon per idle tunnel that has carried a HEAD. A
// first batch, opened and dropped, sets up what the daemon keeps for all
// later tunnels (TLS caches, worker buffers, a pool's idle sessions).
double idle_bytes_after_head(const Proxy& p, std::uint16_t nginx, int count) {
  if (const auto warm = open_used_tunnels(p, nginx, 50)) close_all(*warm);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto before = vexa::bench::memory_mark(p.pid);
  const auto fds = open_used_tunnels(p, nginx, count);
  if (!fds) return -1;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto after = vexa::bench::memory_mark(p.pid);
  close_all(*fds);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto each = vexa::bench::MemoryGrowth::between(before, after, count);
  std::printf("    (%s: %d idle tunnels, %.0f bytes of heap each)\n", p.name.c_str(), count, each.heap);
  return each.rss;
}

// The set-up section's own options, taken out of the arguments before the
// common ones are read.
struct Pairing {
  int pairs = 5;
  std::string baseline;  // another daemon binary, its AnyTLS leg paired with this build's

  static Pairing take(int& argc, char** argv) {
    Pairing p;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) {
        p.pairs = std::max(1, std::atoi(argv[++i]));
      } else if (std::strcmp(argv[i], "--baseline") == 0 && i + 1 < argc) {
        p.baseline = argv[++i];
      } else {
        argv[kept++] = argv[i];
      }
    }
    argc = kept;
    return p;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Pairing pairing = Pairing::take(argc, argv);
  vexa::bench::ProxyBenchRun run;
  if (!run.start(argc, argv, {.certs = true})) return 0;
  const auto& args = run.args;
  const std::uint64_t bytes = args.bytes();
  const auto& curl = run.curl;
  const auto& certs = run.certs;
  Peers& peers = run.peers;
  const std::uint16_t nginx_port = run.nginx_port;
  auto& daemons = run.daemons;
  auto& verdicts = run.verdicts;

  // The entry `up` to the server of `leg` (YAML lines), or none.
  auto entry_to = [&](const std::string& mode, const Leg& leg, bool udp) -> std::optional<std::string> {
    if (!leg.server) return std::nullopt;
    const std::string common =
        ", server: 127.0.0.1, port: " + str(leg.server->port) + ", skip-cert-verify: true" + (udp ? ", udp: true" : "");
    const std::string entry = mode == "socks5"
                                  ? "{name: up, type: socks5, tls: true" + common + "}"
                                  : "{name: up, type: " + mode + ", password: '" + kPassword + "'" + common + "}";
    return "proxies:\n  - " + entry + "\n";
  };
  // The server of `mode` and the entry `up` to it (YAML lines), or none.
  auto start_server = [&](const std::string& mode, Leg& leg, bool udp) -> std::optional<std::string> {
    const std::uint16_t port = vexa::testing::free_tcp_port();
    if (auto pid = peers.start(
            {vexa::build_paths::bench_anytls_server, mode, kPassword, str(port), certs->cert(), certs->key()}, port)) {
      leg.server = Proxy{"bench-anytls-server " + mode, Kind::Direct, port, *pid};
    } else {
      std::printf("bench-anytls-server %s did not start\n", mode.c_str());
      return std::nullopt;
    }
    return entry_to(mode, leg, udp);
  };
  auto start_leg = [&](const std::string& mode) {
    Leg leg{mode, std::nullopt, std::nullopt};
    if (const auto proxies = start_server(mode, leg, false))
      leg.daemon = daemons.start_vexa("vexa-" + mode, *proxies, "MATCH,up");
    return leg;
  };
  Leg anytls = start_leg("anytls");
  Leg trojan = start_leg("trojan");

  if (args.wants("relay")) {
    vexa::bench::warm_nginx(*curl, nginx_port);
    for (const int transfers : {1, 8}) {
      vexa::bench::DownloadLeg legs[] = {{anytls.daemon}, {trojan.daemon}};
      const Leg* ends[] = {&anytls, &trojan};
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 2; ++i) {
          const int which = round % 2 == 0 ? i : 1 - i;
          if (!ends[which]->server) continue;
          vexa::bench::download_rounds(*curl, std::span(&legs[which], 1), ends[which]->server->pid, nginx_port, bytes,
                                       transfers, 1, peers.dir);
        }
      }
      for (int i = 0; i < 2; ++i)
        std::printf("%s, %d transfer(s): %.0f MB/s (CPU s/GiB: vexa %.2f, server %.2f)\n", ends[i]->name.c_str(),
                    transfers, legs[i].median() / 1e6, legs[i].per_gib(legs[i].client_cpu),
                    legs[i].per_gib(legs[i].server_cpu));
      verdicts.check("AnyTLS / Trojan, " + str(static_cast<unsigned>(transfers)) + " transfer(s)",
                     ratio(legs[0].median(), legs[1].median()), 0.9, true);
    }
  }

  if (args.wants("setup") && anytls.daemon && trojan.daemon) {
    const std::chrono::milliseconds window(args.seconds * 1000);
    // What the harness itself reaches (the clients and nginx, no proxy) and
    // the daemon's own cost with no outbound protocol at all, for scale.
    const Proxy straight{"straight", Kind::Direct};
    const auto bare = vexa::bench::head_window(straight, nginx_port, window);
    std::printf("  straight to nginx: %.0f connections/s\n", bare.per_second);
    if (const auto direct = daemons.start_vexa("vexa-direct", "", "MATCH,DIRECT")) {
      const auto cs0 = vexa::bench::tree_context_switches(direct->pid);
      const auto r = vexa::bench::head_window(*direct, nginx_port, window);
      const auto cs = vexa::bench::tree_context_switches(direct->pid);
      const double n = std::max(1.0, r.per_second * static_cast<double>(args.seconds));
      std::printf("  DIRECT: %.0f connections/s (%.0f us of daemon CPU each; switches %.2f + %.2f)\n", r.per_second,
                  r.client_cpu_us, (cs.voluntary - cs0.voluntary) / n, (cs.involuntary - cs0.involuntary) / n);
    }
    std::optional<Proxy> old_anytls;
    if (const auto proxies = entry_to("anytls", anytls, false); proxies && !pairing.baseline.empty())
      old_anytls = daemons.start_vexa("vexa-anytls-baseline", *proxies, "MATCH,up", pairing.baseline);
    // In pairs of windows as bench-ss-setup's rows (head_rate.hpp); the
    // discarded first window of each side fills the pool and gives the
    // Trojan client the session state it resumes with.
    std::vector<std::uint16_t> ports{nginx_port, anytls.daemon->port, trojan.daemon->port};
    for (const Leg* leg : {&anytls, &trojan})
      if (leg->server) ports.push_back(leg->server->port);
    if (old_anytls) ports.push_back(old_anytls->port);
    const auto p = vexa::bench::paired_head_rates(*anytls.daemon, *trojan.daemon, nginx_port, window, pairing.pairs,
                                                  ports, "anytls / trojan");
    std::printf("set-ups: anytls %.0f/s (%.0f us of daemon CPU each), trojan %.0f/s (%.0f us)\n", p.a.per_second,
                p.a.client_cpu_us, p.b.per_second, p.b.client_cpu_us);
    vexa::bench::print_spread(p);
    // Where a connection's CPU goes on each leg: one more window each, the
    // daemon, its server and nginx, and the threads' switches.
    for (const Leg* leg : {&anytls, &trojan}) {
      if (!leg->server) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const pid_t nginx_pid = run.nginx ? run.nginx->pid() : -1;
      const double server0 = vexa::bench::tree_cpu_seconds(leg->server->pid);
      const double nginx0 = nginx_pid > 0 ? vexa::bench::tree_cpu_seconds(nginx_pid) : 0;
      const auto daemon_cs0 = vexa::bench::tree_context_switches(leg->daemon->pid);
      const auto server_cs0 = vexa::bench::tree_context_switches(leg->server->pid);
      const auto r = vexa::bench::head_window(*leg->daemon, nginx_port, window);
      const double n = r.per_second * static_cast<double>(args.seconds);
      if (n <= 0) continue;
      const auto daemon_cs = vexa::bench::tree_context_switches(leg->daemon->pid);
      const auto server_cs = vexa::bench::tree_context_switches(leg->server->pid);
      std::printf("  %s, a connection: CPU us daemon %.0f, server %.0f, nginx %.0f; switches daemon %.2f + %.2f, "
                  "server %.2f + %.2f (voluntary + not)\n",
                  leg->name.c_str(), r.client_cpu_us, (vexa::bench::tree_cpu_seconds(leg->server->pid) - server0) * 1e6 / n,
                  nginx_pid > 0 ? (vexa::bench::tree_cpu_seconds(nginx_pid) - nginx0) * 1e6 / n : -1.0,
                  (daemon_cs.voluntary - daemon_cs0.voluntary) / n, (daemon_cs.involuntary - daemon_cs0.involuntary) / n,
                  (server_cs.voluntary - server_cs0.voluntary) / n, (server_cs.involuntary - server_cs0.involuntary) / n);
    }
    verdicts.check("set-ups AnyTLS (warm pool) / Trojan", p.rate(), 3.0, true);
    // This build's AnyTLS leg against the baseline daemon's, same server.
    if (old_anytls) {
      const auto o = vexa::bench::paired_head_rates(*anytls.daemon, *old_anytls, nginx_port, window, pairing.pairs,
                                                    ports, "anytls / baseline anytls");
      std::printf("set-ups anytls, this build / baseline: %.3f\n", o.rate());
      vexa::bench::print_spread(o);
    }
  }

  if (args.wants("idle")) {
    constexpr int kTunnels = 1000;
    Leg socks = start_leg("socks5");
    auto idle = [&](const Leg& leg) {
      return leg.daemon ? idle_bytes_after_head(*leg.daemon, nginx_port, kTunnels) : -1.0;
    };
    const double base = idle(socks);
    const double a = idle(anytls);
    const double t = idle(trojan);
    std::printf("idle tunnels after one HEAD, bytes of daemon RSS each: socks5 tls %.0f, anytls %.0f, trojan %.0f\n",
                base, a, t);
    verdicts.check("idle KiB per AnyTLS tunnel above socks5 tls", a >= 0 && base >= 0 ? (a - base) / 1024 : -1, 4,
                   false);
    verdicts.check("idle KiB per AnyTLS tunnel", a >= 0 ? a / 1024 : -1, 24, false);
  }

  if (args.wants("udp")) {
    constexpr int kSessions = 1000;
    // Each UDP session rides an AnyTLS session of its own (a stream at a
    // time per session): the baseline is an idle `tls: true` socks5 tunnel
    // to the same server, a TLS connection and the tunnel around it.
    Leg socks = start_leg("socks5");
    const double base = socks.daemon ? idle_bytes_after_head(*socks.daemon, nginx_port, kSessions) : -1;
    vexa::bench::UdpEcho echo;
    vexa::bench::UdpForwarders forwarders{peers, echo.port()};
    const auto direct = vexa::bench::print_idle_udp_sessions(forwarders.vexa("vexa-direct-udp", ""), kSessions);
    Leg udp{"anytls udp", std::nullopt, std::nullopt};
    const auto proxies = start_server("anytls", udp, true);
    const auto a = proxies
                       ? vexa::bench::print_idle_udp_sessions(forwarders.vexa("vexa-anytls-udp", *proxies), kSessions)
                       : vexa::bench::MemoryGrowth{};
    vexa::bench::check_udp_sessions(verdicts, "AnyTLS", a, direct, "socks5 tls tunnel", base, 8);
  }

  return run.finish();
}
