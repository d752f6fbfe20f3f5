// What the download benchmarks keep of each client over their rounds, and
// how they end: the rates, the CPU of the client and of the far side, and
// the peers stopped before the verdicts are named.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "loopback_sockets.hpp"
#include "peer_processes.hpp"
#include "process_tree.hpp"
#include "relay_clients.hpp"
#include "tunnel_clients.hpp"
#include "verdicts.hpp"
#include "support/nginx_peer.hpp"

namespace vexa::bench {

// One client's figures over the rounds.
struct Leg {
  std::optional<Proxy> client;
  std::vector<double> rates = {};
  double client_cpu = 0;
  double server_cpu = 0;  // the far side: the server, or the proxies
  std::uint64_t moved = 0;

  double median() const {
    std::vector<double> v = rates;
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v[v.size() / 2];
  }
  double per_gib(double cpu) const { return moved > 0 ? cpu / (static_cast<double>(moved) / kRelayGiB) : -1; }
};

// Three rounds of `transfers` downloads at once through each leg's client
// in turn, so that the machine's drift reaches them alike; `far_cpu` gives
// the CPU seconds of the far side so far.
template <typename FarCpu>
void download_rounds(std::span<Leg> legs, const std::string& curl, std::uint16_t nginx, std::uint64_t bytes,
                     int transfers, vexa::testing::TempDir& dir, FarCpu&& far_cpu) {
  for (int round = 0; round < 3; ++round) {
    for (Leg& leg : legs) {
      if (!leg.client) continue;
      const double c0 = leg.client->pid > 0 ? tree_cpu_seconds(leg.client->pid) : 0;
      const double s0 = far_cpu();
      const double r = download_rate(curl, *leg.client, nginx, "/files/big", bytes, transfers, dir);
      if (r > 0) {
        leg.rates.push_back(r);
        leg.moved += bytes * static_cast<std::uint64_t>(transfers);
      }
      if (leg.client->pid > 0) leg.client_cpu += tree_cpu_seconds(leg.client->pid) - c0;
      leg.server_cpu += far_cpu() - s0;
    }
  }
}

// Stops the peers and nginx, says whether the port range is still usable,
// and names the worst verdict.
inline int finish_download_bench(Peers& peers, std::unique_ptr<vexa::testing::NginxPeer>& nginx,
                                 const Verdicts& verdicts) {
  peers.processes.clear();
  nginx.reset();
  if (!check_port_range_usable()) std::printf("the loopback port range is exhausted\n");
  verdicts.print_worst();
  return 0;
}

}  // namespace vexa::bench
