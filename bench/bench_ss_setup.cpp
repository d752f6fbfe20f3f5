// bench-ss-setup: new connections per second through the daemon's
// Shadowsocks outbound (a SOCKS5 client on its mixed port) against
// shadowsocks-libev's ss-local, both to bench-ss-server, in one run. Each
// connection is a SOCKS5 CONNECT to nginx, a HEAD answered through the
// whole chain (both clients reply to CONNECT before the server is
// reached), and a close; 8 client threads over 127.0.0.2-254, the
// TIME-WAIT backlog of the previous window drained first.
//
//   vexa / ss-local >= 1.5 per classic method; each 2022 method / its
//   classic twin >= 0.9; the same through ss-server printed
//
//   bench-ss-setup [--seconds N] [--pairs K]
//                                  (N seconds per window, default 2; each
//                                   row's two sides in K alternating pairs
//                                   of windows, default 5, the order
//                                   swapped every pair: the median of the
//                                   per-pair ratios and their spread)
//   bench-ss-setup --baseline PATH [--pairs K]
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
using vexa::bench::head_rate;
using vexa::bench::HeadRate;
using vexa::bench::Proxy;

// Two proxies in alternating windows, the order swapped every pair: each
// pair's rate and CPU ratios of `a` to `b` (sorted), and each side's
// median window.
struct PairedRates {
  HeadRate a, b;
  std::vector<double> rates, cpus;
  double rate() const { return rates.empty() ? -1 : rates[rates.size() / 2]; }
  double cpu() const { return cpus.empty() ? -1 : cpus[cpus.size() / 2]; }
};

HeadRate median_rate(std::vector<HeadRate> runs) {
  if (runs.empty()) return {};
  std::sort(runs.begin(), runs.end(), [](const HeadRate& a, const HeadRate& b) { return a.per_second < b.per_second; });
  return runs[runs.size() / 2];
}

// `trace` names the pairs for a line each (none when empty).
PairedRates paired_rates(const Proxy& a, const Proxy& b, std::uint16_t nginx, std::chrono::milliseconds window,
                         int pairs, int floor, const std::string& trace = "") {
  PairedRates out;
  std::vector<HeadRate> as, bs;
  for (int i = 0; i < pairs; ++i) {
    HeadRate ra, rb;
    if (i % 2 == 0) {
      ra = head_rate(a, nginx, window, floor);
      rb = head_rate(b, nginx, window, floor);
    } else {
      rb = head_rate(b, nginx, window, floor);
      ra = head_rate(a, nginx, window, floor);
    }
    if (ra.per_second <= 0 || rb.per_second <= 0) continue;
    as.push_back(ra);
    bs.push_back(rb);
    out.rates.push_back(ra.per_second / rb.per_second);
    out.cpus.push_back(ra.client_cpu_us / rb.client_cpu_us);
    if (!trace.empty())
      std::printf("  %s pair %d: %.0f/s (%.0f us CPU each) against %.0f/s (%.0f us): rate %.3f, CPU %.3f\n",
                  trace.c_str(), i + 1, ra.per_second, ra.client_cpu_us, rb.per_second, rb.client_cpu_us,
                  out.rates.back(), out.cpus.back());
  }
  std::sort(out.rates.begin(), out.rates.end());
  std::sort(out.cpus.begin(), out.cpus.end());
  out.a = median_rate(as);
  out.b = median_rate(bs);
  return out;
}

// This build against `baseline`: the pairs and their medians.
void compare_builds(const std::string& what, const Proxy& ours, const Proxy& baseline, std::uint16_t nginx,
                    std::chrono::milliseconds window, int pairs, int floor) {
  const PairedRates p = paired_rates(ours, baseline, nginx, window, pairs, floor, what + " this build / baseline");
  if (p.rates.empty()) return std::printf("  %s: not measured\n", what.c_str()), void();
  std::printf("%s, this build / baseline: rate %.3f (%.3f-%.3f), CPU per connection %.3f (%.3f-%.3f)\n", what.c_str(),
              p.rate(), p.rates.front(), p.rates.back(), p.cpu(), p.cpus.front(), p.cpus.back());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  long seconds = 2;
  int pairs = 5;
  std::string baseline;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1L, std::atol(argv[++i]));
    else if (std::strcmp(argv[i], "--baseline") == 0) baseline = argv[++i];
    else if (std::strcmp(argv[i], "--pairs") == 0) pairs = std::max(1, std::atoi(argv[++i]));
  }
  const std::chrono::milliseconds window(seconds * 1000);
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
  const int floor = vexa::bench::time_wait_count();
  const Proxy direct{"direct", vexa::bench::Kind::Direct};
  const HeadRate straight = head_rate(direct, nginx_port, window, floor);
  std::printf("straight to nginx: %.0f connections/s\n", straight.per_second);
  if (!baseline.empty()) {
    const auto ours = ss.start_vexa("vexa-direct", "", "MATCH,DIRECT");
    const auto theirs = ss.start_vexa("vexa-direct-baseline", "", "MATCH,DIRECT", baseline);
    if (ours && theirs) compare_builds("DIRECT", *ours, *theirs, nginx_port, window, pairs, floor);
    const auto& aes = vexa::bench::ss_methods().front();
    const auto ss_ours = ss.vexa_to("bench-ss-server", aes);
    const auto ss_theirs = ss.vexa_to("bench-ss-server", aes, baseline);
    if (ss_ours && ss_theirs) compare_builds(aes.name, *ss_ours, *ss_theirs, nginx_port, window, pairs, floor);
    peers.processes.clear();
    return 0;
  }
  // The daemon's own cost of a connection, without the outbound's.
  if (const auto plain = ss.start_vexa("vexa-direct", "", "MATCH,DIRECT")) {
    const HeadRate d = head_rate(*plain, nginx_port, window, floor);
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
        const PairedRates p = paired_rates(*vexa, *local, nginx_port, window, pairs, floor);
        std::printf("%s via %s: vexa %.0f connections/s (%.0f us CPU each), ss-local %.0f (%.0f us CPU each), "
                    "vexa / ss-local %.3f [%.3f..%.3f], CPU %.3f\n",
                    m.name.c_str(), server.c_str(), p.a.per_second, p.a.client_cpu_us, p.b.per_second,
                    p.b.client_cpu_us, p.rate(), p.rates.empty() ? -1 : p.rates.front(),
                    p.rates.empty() ? -1 : p.rates.back(), p.cpu());
        if (bench_server) verdicts.check("set-ups vexa / ss-local, " + m.name, p.rate(), 1.5, true);
        continue;
      }
      const auto classic = via_bench.find(m.classic);
      if (!bench_server || classic == via_bench.end()) continue;
      const PairedRates p = paired_rates(*vexa, classic->second, nginx_port, window, pairs, floor);
      std::printf("%s / %s via %s: %.0f against %.0f connections/s (%.0f against %.0f us CPU each), "
                  "%.3f [%.3f..%.3f]\n",
                  m.name.c_str(), m.classic.c_str(), server.c_str(), p.a.per_second, p.b.per_second,
                  p.a.client_cpu_us, p.b.client_cpu_us, p.rate(), p.rates.empty() ? -1 : p.rates.front(),
                  p.rates.empty() ? -1 : p.rates.back());
      verdicts.check("set-ups " + m.name + " / " + m.classic, p.rate(), 0.9, true);
    }
  }

  peers.processes.clear();
  nginx.reset();
  if (!vexa::bench::check_port_range_usable()) std::printf("the loopback port range is exhausted\n");
  verdicts.print_worst();
  return 0;
}
