// bench-ss-setup: new connections per second through the daemon's
// Shadowsocks outbound (a SOCKS5 client on its mixed port) against
// shadowsocks-libev's ss-local, both to bench-ss-server, in one run. Each
// connection is a SOCKS5 CONNECT to nginx, a HEAD answered through the
// whole chain (both clients reply to CONNECT before the server is
// reached), and a close; 8 client threads over 127.0.0.2-254. The two
// sides of a row run in short windows taken in turn, after one discarded
// window each; how and why in head_rate.hpp's paired_head_rates. Each row
// prints its pairs' spread, the TIME-WAIT on its own ports, and the
// machine's load and steal over it.
//
//   vexa / ss-local >= 1.5 per classic method; each 2022 method / its
//   classic twin >= 0.9; the same through ss-server printed
//
//   bench-ss-setup [--window-ms N] [--pairs K] [--trace]
//                                  (N ms per window, default 500; each
//                                   row's two sides in K pairs of
//                                   windows, default 12, the order
//                                   swapped every pair: the median of the
//                                   per-pair ratios and their spread;
//                                   --trace prints every pair)
//   bench-ss-setup --baseline PATH [--window-ms N] [--pairs K]
//                                  (this build's daemon against the one at
//                                   PATH only, DIRECT and aes-128-gcm to
//                                   bench-ss-server, each pair's ratios)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "loopback_sockets.hpp"
#include "peer_processes.hpp"
#include "process_tree.hpp"
#include "ss_peers.hpp"
#include "head_rate.hpp"
#include "tunnel_clients.hpp"
#include "verdicts.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using vexa::bench::HeadRate;
using vexa::bench::Proxy;

using vexa::bench::PairedHeadRates;

// A row's two sides against each other; `servers` are the ports of the
// servers behind them, whose TIME-WAIT (with nginx's) the row prints.
PairedHeadRates row(const Proxy& a, const Proxy& b, std::vector<std::uint16_t> servers, std::uint16_t nginx,
                    std::chrono::milliseconds window, int pairs, const std::string& trace) {
  servers.insert(servers.end(), {nginx, a.port, b.port});
  return vexa::bench::paired_head_rates(a, b, nginx, window, pairs, servers, trace);
}

// This build against a baseline: the pairs and their medians.
void print_builds(const std::string& what, const PairedHeadRates& p) {
  if (p.rates.empty()) return std::printf("  %s: not measured\n", what.c_str()), void();
  std::printf("%s, this build / baseline: rate %.3f (%.3f-%.3f), CPU per connection %.3f (%.3f-%.3f)\n", what.c_str(),
              p.rate(), p.rates.front(), p.rates.back(), p.cpu(), p.cpus.front(), p.cpus.back());
  vexa::bench::print_spread(p);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  long window_ms = 500;
  int pairs = 12;
  bool trace = false;
  std::string baseline;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--trace") == 0) trace = true;
    if (i + 1 >= argc) break;
    if (std::strcmp(argv[i], "--window-ms") == 0) window_ms = std::max(100L, std::atol(argv[++i]));
    else if (std::strcmp(argv[i], "--baseline") == 0) baseline = argv[++i];
    else if (std::strcmp(argv[i], "--pairs") == 0) pairs = std::max(1, std::atoi(argv[++i]));
  }
  const std::chrono::milliseconds window(window_ms);
  ::signal(SIGPIPE, SIG_IGN);
  vexa::bench::raise_fd_limit(200000);
  const bool have_libev = vexa::testing::find_program("ss-local") && vexa::testing::find_program("ss-server");
  if (!have_libev) std::printf("shadowsocks-libev is not installed: ss-local and ss-server left out\n");

  vexa::bench::Peers peers;
  auto nginx = vexa::testing::NginxPeer::start(vexa::testing::NginxOptions{.workers = 2});
  if (!nginx) {
    std::printf("nginx is not installed or did not start\nworst ratio: not measured\n");
    return 0;
  }
  nginx->publish("small", "hello\n");
  const std::uint16_t nginx_port = nginx->http_port();
  vexa::bench::SsPeers ss{peers, have_libev};
  ss.start_servers();

  vexa::bench::Verdicts verdicts;
  auto server_port = [&](const std::string& server, const std::string& method) {
    const auto s = ss.servers.find({server, method});
    return s == ss.servers.end() ? std::uint16_t{0} : s->second.port;
  };
  const Proxy direct{"direct", vexa::bench::Kind::Direct};
  const HeadRate straight = vexa::bench::head_window(direct, nginx_port, window);
  std::printf("straight to nginx: %.0f connections/s\n", straight.per_second);
  if (!baseline.empty()) {
    const auto ours = ss.start_vexa("vexa-direct", "", "MATCH,DIRECT");
    const auto theirs = ss.start_vexa("vexa-direct-baseline", "", "MATCH,DIRECT", baseline);
    if (ours && theirs)
      print_builds("DIRECT", row(*ours, *theirs, {}, nginx_port, window, pairs, "DIRECT this build / baseline"));
    const auto& aes = vexa::bench::ss_methods().front();
    const auto ss_ours = ss.vexa_to("bench-ss-server", aes);
    const auto ss_theirs = ss.vexa_to("bench-ss-server", aes, baseline);
    if (ss_ours && ss_theirs)
      print_builds(aes.name, row(*ss_ours, *ss_theirs, {server_port("bench-ss-server", aes.name)}, nginx_port, window,
                                 pairs, aes.name + " this build / baseline"));
    peers.processes.clear();
    return 0;
  }
  // The daemon's own cost of a connection, without the outbound's (after
  // a window of warming up).
  if (const auto plain = ss.start_vexa("vexa-direct", "", "MATCH,DIRECT")) {
    (void)vexa::bench::head_window(*plain, nginx_port, window);
    const HeadRate d = vexa::bench::head_window(*plain, nginx_port, window * 2);
    std::printf("vexa DIRECT: %.0f connections/s (%.0f us CPU each)\n", d.per_second, d.client_cpu_us);
  }
  std::map<std::string, Proxy> via_bench;  // method -> vexa in front of bench-ss-server
  for (const auto& m : vexa::bench::ss_methods()) {
    for (const std::string server : {"bench-ss-server", "ss-server"}) {
      const auto vexa = ss.vexa_to(server, m);
      if (!vexa) continue;
      const bool bench_server = server == "bench-ss-server";
      if (bench_server) via_bench.emplace(m.name, *vexa);
      if (const auto local = ss.ss_local_to(server, m)) {
        const PairedHeadRates p = row(*vexa, *local, {server_port(server, m.name)}, nginx_port, window, pairs,
                                      trace ? m.name + " vexa / ss-local" : "");
        std::printf("%s via %s: vexa %.0f connections/s (%.0f us CPU each), ss-local %.0f (%.0f us CPU each), "
                    "vexa / ss-local %.3f\n",
                    m.name.c_str(), server.c_str(), p.a.per_second, p.a.client_cpu_us, p.b.per_second,
                    p.b.client_cpu_us, p.rate());
        vexa::bench::print_spread(p);
        if (bench_server) verdicts.check("set-ups vexa / ss-local, " + m.name, p.rate(), 1.5, true);
        continue;
      }
      const auto classic = via_bench.find(m.classic);
      if (!bench_server || classic == via_bench.end()) continue;
      const PairedHeadRates p =
          row(*vexa, classic->second, {server_port(server, m.name), server_port(server, m.classic)}, nginx_port,
              window, pairs, trace ? m.name + " / " + m.classic : "");
      std::printf("%s / %s via %s: %.0f against %.0f connections/s (%.0f against %.0f us CPU each), %.3f\n",
                  m.name.c_str(), m.classic.c_str(), server.c_str(), p.a.per_second, p.b.per_second,
                  p.a.client_cpu_us, p.b.client_cpu_us, p.rate());
      vexa::bench::print_spread(p);
      verdicts.check("set-ups " + m.name + " / " + m.classic, p.rate(), 0.9, true);
    }
  }

  peers.processes.clear();
  nginx.reset();
  if (!vexa::bench::check_port_range_usable()) std::printf("the loopback port range is exhausted\n");
  verdicts.print_worst();
  return 0;
}
