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
//   bench-ss-setup [--seconds N]   (N seconds per window, default 2;
//                                   medians of three alternating windows)
//   bench-ss-setup --baseline PATH [--pairs K]
//                                  (this build's daemon against the one at
//                                   PATH only, DIRECT and aes-128-gcm to
//                                   bench-ss-server: K alternating pairs of
//                                   windows, default 5, each pair's ratios)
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// This build against `baseline` in alternating windows, the order swapped
// every pair: the rate and CPU ratios of each pair, then their medians.
void compare_builds(const std::string& what, const Proxy& ours, const Proxy& baseline, std::uint16_t nginx,
                    std::chrono::milliseconds window, int pairs, int floor) {
  std::vector<double> rate_ratios, cpu_ratios;
  for (int i = 0; i < pairs; ++i) {
    HeadRate a, b;
    if (i % 2 == 0) {
      a = head_rate(ours, nginx, window, floor);
      b = head_rate(baseline, nginx, window, floor);
    } else {
      b = head_rate(baseline, nginx, window, floor);
      a = head_rate(ours, nginx, window, floor);
    }
    if (a.per_second <= 0 || b.per_second <= 0) continue;
    rate_ratios.push_back(a.per_second / b.per_second);
    cpu_ratios.push_back(a.client_cpu_us / b.client_cpu_us);
    std::printf("  %s pair %d: this build %.0f/s (%.0f us CPU each), baseline %.0f/s (%.0f us): rate %.3f, CPU %.3f\n",
                what.c_str(), i + 1, a.per_second, a.client_cpu_us, b.per_second, b.client_cpu_us, rate_ratios.back(),
                cpu_ratios.back());
  }
  if (rate_ratios.empty()) return std::printf("  %s: not measured\n", what.c_str()), void();
  const auto [rmin, rmax] = std::minmax_element(rate_ratios.begin(), rate_ratios.end());
  const auto [cmin, cmax] = std::minmax_element(cpu_ratios.begin(), cpu_ratios.end());
  std::printf("%s, this build / baseline: rate %.3f (%.3f-%.3f), CPU per connection %.3f (%.3f-%.3f)\n", what.c_str(),
              median(rate_ratios), *rmin, *rmax, median(cpu_ratios), *cmin, *cmax);
}

HeadRate median_rate(std::vector<HeadRate> runs) {
  std::sort(runs.begin(), runs.end(), [](const HeadRate& a, const HeadRate& b) { return a.per_second < b.per_second; });
  return runs[runs.size() / 2];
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
  std::map<std::string, double> vexa_rates;  // method -> through bench-ss-server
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
  for (const auto& m : vexa::bench::ss_methods()) {
    for (const std::string server : {"bench-ss-server", "ss-server"}) {
      const auto vexa = ss.vexa_to(server, m);
      if (!vexa) continue;
      const auto local = ss.ss_local_to(server, m);
      // Alternating windows, medians of three: the machine's load drifts.
      std::vector<HeadRate> vs, ls;
      for (int run = 0; run < 3; ++run) {
        vs.push_back(head_rate(*vexa, nginx_port, window, floor));
        if (local) ls.push_back(head_rate(*local, nginx_port, window, floor));
      }
      const HeadRate v = median_rate(vs);
      const HeadRate l = local ? median_rate(ls) : HeadRate{};
      std::printf("%s via %s: vexa %.0f connections/s (%.0f us CPU each)", m.name.c_str(), server.c_str(), v.per_second,
                  v.client_cpu_us);
      if (local) std::printf(", ss-local %.0f (%.0f us CPU each)", l.per_second, l.client_cpu_us);
      std::printf("\n");
      if (server != "bench-ss-server") continue;
      vexa_rates[m.name] = v.per_second;
      if (m.classic.empty()) {
        verdicts.check("set-ups vexa / ss-local, " + m.name,
                       v.per_second > 0 && l.per_second > 0 ? v.per_second / l.per_second : -1, 1.5, true);
      } else {
        const double classic = vexa_rates.contains(m.classic) ? vexa_rates[m.classic] : -1;
        verdicts.check("set-ups " + m.name + " / " + m.classic,
                       v.per_second > 0 && classic > 0 ? v.per_second / classic : -1, 0.9, true);
      }
    }
  }

  peers.processes.clear();
  nginx.reset();
  if (!vexa::bench::check_port_range_usable()) std::printf("the loopback port range is exhausted\n");
  verdicts.print_worst();
  return 0;
}
