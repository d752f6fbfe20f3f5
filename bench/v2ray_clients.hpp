// What the benchmarks that race the daemon against v2ray's own clients
// share: v2ray started on a config of one inbound and one outbound, and the
// figures of each client over rounds of curl downloads taken in turn, so
// that the machine's drift reaches every client alike.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "peer_processes.hpp"
#include "process_tree.hpp"
#include "relay_clients.hpp"
#include "tunnel_clients.hpp"

namespace vexa::bench {

// The user id of every VMess and VLESS server of the benchmarks.
inline constexpr const char* kBenchUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Whether v2ray is there; the lines of a run left out when not.
inline bool v2ray_installed() {
  if (vexa::testing::find_program("v2ray")) return true;
  std::printf("v2ray is not installed\nworst ratio: not measured\n");
  return false;
}

// v2ray with `inbound` and `outbound` (JSON objects) on `port`; a line
// saying so when it did not start.
inline std::optional<pid_t> start_v2ray(Peers& peers, const std::string& name, std::uint16_t port,
                                        const std::string& inbound, const std::string& outbound) {
  const std::string config = peers.dir.file(name + ".json");
  std::ofstream(config) << R"({"log":{"loglevel":"warning"},"inbounds":[)" << inbound << R"(],"outbounds":[)"
                        << outbound << "]}";
  auto pid = peers.start({"v2ray", "-config", config}, port);
  if (!pid) std::printf("v2ray %s did not start\n", name.c_str());
  return pid;
}

// v2ray as a SOCKS5 client on a port of its own, `outbound` behind it.
inline std::optional<Proxy> start_v2ray_client(Peers& peers, const std::string& name, const std::string& outbound) {
  const std::uint16_t port = vexa::testing::free_tcp_port();
  const auto pid = start_v2ray(peers, name, port,
                               R"({"listen":"127.0.0.1","port":)" + str(port) +
                                   R"(,"protocol":"socks","settings":{"auth":"noauth","udp":false}})",
                               outbound);
  return pid ? std::optional(Proxy{name, Kind::Socks5, port, *pid}) : std::nullopt;
}

// One client's figures over the rounds.
struct ClientLeg {
  std::optional<Proxy> client;
  std::vector<double> rates = {};
  double client_cpu = 0;
  double server_cpu = 0;
  std::uint64_t moved = 0;

  double median() const {
    std::vector<double> v = rates;
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v[v.size() / 2];
  }
  double per_gib(double cpu) const {
    return moved > 0 ? cpu / (static_cast<double>(moved) / (1024.0 * 1024 * 1024)) : -1;
  }
  double client_per_gib() const { return per_gib(client_cpu); }
};

// `a` / `b`, or -1 (not measured) when either is missing.
inline double leg_ratio(double a, double b) { return a >= 0 && b > 0 ? a / b : -1; }

// Three rounds of `transfers` curls at once downloading `url` (`bytes`
// long; curl given `options`) through every leg in turn; `server` (-1 for
// none) is the process whose CPU is counted beside each client's.
inline void race_legs(const std::string& curl, std::span<ClientLeg> legs, pid_t server, const std::string& url,
                      const std::vector<std::string>& options, std::uint64_t bytes, int transfers,
                      vexa::testing::TempDir& dir) {
  for (int round = 0; round < 3; ++round) {
    for (ClientLeg& leg : legs) {
      if (!leg.client) continue;
      const double c0 = tree_cpu_seconds(leg.client->pid);
      const double s0 = server > 0 ? tree_cpu_seconds(server) : 0;
      const double r = download_rate_of(curl, *leg.client, url, options, bytes, transfers, dir);
      if (r > 0) {
        leg.rates.push_back(r);
        leg.moved += bytes * static_cast<std::uint64_t>(transfers);
      }
      leg.client_cpu += tree_cpu_seconds(leg.client->pid) - c0;
      if (server > 0) leg.server_cpu += tree_cpu_seconds(server) - s0;
    }
  }
}

}  // namespace vexa::bench
