// Clients compared on one server in one run: each client's curl downloads
// in rounds taken in turn, so that the machine's drift reaches them alike,
// with the CPU the client and the server spent on them; and v2ray started
// from an inbound and an outbound, the peer several of these runs meet.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "peer_processes.hpp"
#include "process_tree.hpp"
#include "relay_clients.hpp"
#include "tunnel_clients.hpp"
#include "verdicts.hpp"

namespace vexa::bench {

// One client's figures over the rounds.
struct DownloadLeg {
  std::optional<Proxy> client;
  std::vector<double> rates = {};
  double client_cpu = 0;
  double server_cpu = 0;
  // The client's context switches over its rounds.
  ContextSwitches client_switches = {};
  std::uint64_t moved = 0;

  double median() const { return median_of(rates); }
  double per_gib(double cpu) const { return moved > 0 ? cpu / (static_cast<double>(moved) / kRelayGiB) : -1; }
};

// `rounds` rounds, each `transfers` downloads of `url` (`bytes` long; curl
// given `options`) at once through every leg in turn; `server` (-1 for
// none) is the process whose CPU is charged to each.
inline void download_rounds_of(const std::string& curl, std::span<DownloadLeg> legs, pid_t server,
                               const std::string& url, const std::vector<std::string>& options, std::uint64_t bytes,
                               int transfers, int rounds, vexa::testing::TempDir& dir) {
  for (int round = 0; round < rounds; ++round) {
    for (DownloadLeg& leg : legs) {
      if (!leg.client) continue;
      const double c0 = tree_cpu_seconds(leg.client->pid);
      const ContextSwitches w0 = tree_context_switches(leg.client->pid);
      const double s0 = server > 0 ? tree_cpu_seconds(server) : 0;
      const double r = download_rate_of(curl, *leg.client, url, options, bytes, transfers, dir);
      if (r > 0) {
        leg.rates.push_back(r);
        leg.moved += bytes * static_cast<std::uint64_t>(transfers);
      }
      leg.client_cpu += tree_cpu_seconds(leg.client->pid) - c0;
      const ContextSwitches w1 = tree_context_switches(leg.client->pid);
      leg.client_switches.voluntary += w1.voluntary - w0.voluntary;
      leg.client_switches.involuntary += w1.involuntary - w0.involuntary;
      if (server > 0) leg.server_cpu += tree_cpu_seconds(server) - s0;
    }
  }
}

// As download_rounds_of, for nginx's /files/big.
inline void download_rounds(const std::string& curl, std::span<DownloadLeg> legs, pid_t server,
                            std::uint16_t nginx_port, std::uint64_t bytes, int transfers, int rounds,
                            vexa::testing::TempDir& dir) {
  download_rounds_of(curl, legs, server, "http://127.0.0.1:" + str(nginx_port) + "/files/big", {}, bytes, transfers,
                     rounds, dir);
}

// Prints the daemon's leg and `name`'s on one `row` and checks the daemon's
// rate against theirs (at least `rate_bound` times) and its client CPU per
// GiB (at most `cpu_bound` times theirs; 0: printed only).
inline void report_legs(Verdicts& verdicts, const std::string& row, const DownloadLeg& ours, const std::string& name,
                        const DownloadLeg& theirs, double rate_bound, double cpu_bound) {
  const double vc = ours.per_gib(ours.client_cpu);
  const double lc = theirs.per_gib(theirs.client_cpu);
  std::printf(
      "%s: vexa %.0f MB/s (CPU s/GiB: vexa %.2f, server %.2f), %s %.0f MB/s (CPU s/GiB: %s %.2f, server %.2f)\n",
      row.c_str(), ours.median() / 1e6, vc, ours.per_gib(ours.server_cpu), name.c_str(), theirs.median() / 1e6,
      name.c_str(), lc, theirs.per_gib(theirs.server_cpu));
  const double v = ours.median();
  const double l = theirs.median();
  verdicts.check("vexa / " + name + " client, " + row, v > 0 && l > 0 ? v / l : -1, rate_bound, true);
  if (cpu_bound > 0)
    verdicts.check("client CPU per GiB vexa / " + name + ", " + row, vc >= 0 && lc > 0 ? vc / lc : -1, cpu_bound,
                   false);
}

// v2ray with `inbound` and `outbound` (JSON objects) on `port`; with an
// `access_log` path, a line there for every connection taken or refused.
inline std::optional<pid_t> start_v2ray(Peers& peers, const std::string& name, std::uint16_t port,
                                        const std::string& inbound, const std::string& outbound,
                                        const std::string& access_log = {}) {
  const std::string config = peers.dir.file(name + ".json");
  const std::string log = access_log.empty() ? std::string() : R"(,"access":")" + access_log + R"(")";
  std::ofstream(config) << R"({"log":{"loglevel":"warning")" << log << R"(},"inbounds":[)" << inbound
                        << R"(],"outbounds":[)" << outbound << "]}";
  auto pid = peers.start({"v2ray", "-config", config}, port);
  if (!pid) std::printf("v2ray %s did not start\n", name.c_str());
  return pid;
}

}  // namespace vexa::bench
