// bench-vmess: the daemon's VMess outbound (a SOCKS client on its mixed
// port) against Debian's v2ray as the VMess client, both to one v2ray VMess
// server (alterId 0, freedom out), all on loopback in one run:
//
//   throughput   curl downloading from nginx via vexa and via v2ray's
//                client, aes-128-gcm and chacha20-poly1305, 1 and 8
//                transfers at once: vexa / v2ray >= 1.25, and the client's
//                CPU seconds per GiB vexa / v2ray <= 0.4 (the server's
//                printed: it caps any client)
//
//   setups       8 client threads, each connection a CONNECT, a HEAD
//                answered by nginx through the server and a close, a round
//                trip given up after 2 s: vexa / v2ray's client >= 5; the
//                stalls printed beside the server's "replayed request"
//                lines of the same windows
//
//   idle         RSS per idle tunnel after one HEAD, 1000 tunnels:
//                vexa <= 16 KiB (v2ray's client printed)
//
//   udp          memory per idle UDP session, 1000 sessions through a
//                `tunnels` udp forward over the VMess entry (plain UDP, a
//                connection each) to a loopback echo, one datagram each
//                way, then quiet: <= 8 KiB above DIRECT's session
//
//   bench-vmess [throughput|setups|idle|udp] [--mib N] [--seconds S] [--baseline VEXA]
//
// N MiB per transfer (default 256; 1024 for the GiB), S seconds per set-up
// window (default 2); with --baseline, another daemon binary (an older
// build) takes its turn in every throughput round, its figures printed
// beside this build's and v2ray's (not checked); the median of three
// rounds, each round running both clients in turn so that the machine's
// drift reaches them alike. Beside each row: every client's context
// switches per GiB, and how many of its threads carried a round's
// transfers. A missing peer is left out with a line saying so.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "download_legs.hpp"
#include "head_rate.hpp"
#include "idle_heads.hpp"
#include "udp_sessions.hpp"
#include "peer_processes.hpp"
#include "process_tree.hpp"
#include "proxy_bench_run.hpp"
#include "relay_clients.hpp"
#include "ss_peers.hpp"
#include "v2ray_clients.hpp"
#include "support/process.hpp"

namespace {

using vexa::bench::Kind;
using vexa::bench::Peers;
using vexa::bench::Proxy;
using vexa::bench::str;

constexpr const char* kUuid = vexa::bench::kBenchUuid;

using vexa::bench::DownloadLeg;
using vexa::bench::start_v2ray;

// The daemon's entry `up` and v2ray's outbound, to the server on `port`.
std::string vexa_entry(std::uint16_t port, const std::string& cipher) {
  return "proxies:\n  - {name: up, type: vmess, server: 127.0.0.1, port: " + str(port) + ", uuid: " + kUuid +
         ", alterId: 0, cipher: " + cipher + "}\n";
}

std::string v2ray_outbound(std::uint16_t port, const std::string& cipher) {
  return R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" + str(port) +
         R"(,"users":[{"id":")" + kUuid + R"(","alterId":0,"security":")" + cipher + R"("}]}]}})";
}

// The baseline daemon's figures on `row` beside this build's and v2ray's
// client's, taken in the same rounds: printed, never checked.
void print_baseline(const std::string& row, const DownloadLeg& ours, const DownloadLeg& old, const DownloadLeg& theirs) {
  const double vc = ours.per_gib(ours.client_cpu), oc = old.per_gib(old.client_cpu);
  const double lc = theirs.per_gib(theirs.client_cpu);
  std::printf("%s: baseline %.0f MB/s (CPU s/GiB %.2f, / v2ray %.3f); this build / the baseline: rate %.3f, CPU %.3f\n",
              row.c_str(), old.median() / 1e6, oc, lc > 0 && oc >= 0 ? oc / lc : -1,
              old.median() > 0 ? ours.median() / old.median() : -1, oc > 0 && vc >= 0 ? vc / oc : -1);
}

// Each client's context switches per GiB on `row`, waits and preemptions.
void print_switches(const std::string& row, std::span<const DownloadLeg> legs) {
  std::printf("%s: context switches per GiB (voluntary / involuntary):", row.c_str());
  for (const DownloadLeg& leg : legs) {
    if (!leg.client) continue;
    std::printf(" %s %.0f / %.0f", leg.client->name.c_str(), leg.per_gib(leg.client_switches.voluntary),
                leg.per_gib(leg.client_switches.involuntary));
  }
  std::printf("\n");
}

// How a client's threads shared the CPU of one round: those that took at
// least a tenth of it, and the largest share.
struct Spread {
  double busy = 0;
  double largest = 0;
};

// Each leg's thread times now (none for a leg without a client).
std::vector<std::map<std::string, vexa::bench::ThreadTimes>> thread_times_of(std::span<const DownloadLeg> legs) {
  std::vector<std::map<std::string, vexa::bench::ThreadTimes>> times;
  for (const DownloadLeg& leg : legs)
    times.push_back(leg.client ? vexa::bench::tree_thread_times(leg.client->pid)
                               : std::map<std::string, vexa::bench::ThreadTimes>{});
  return times;
}

Spread spread_between(const std::map<std::string, vexa::bench::ThreadTimes>& before,
                      const std::map<std::string, vexa::bench::ThreadTimes>& after) {
  std::vector<double> runs;
  double total = 0;
  for (const auto& [dir, t] : after) {
    const auto was = before.find(dir);
    const double run = t.run - (was == before.end() ? 0 : was->second.run);
    runs.push_back(run);
    total += run;
  }
  Spread s;
  if (total <= 0) return s;
  for (const double run : runs) {
    s.busy += run >= total / 10;
    s.largest = std::max(s.largest, run / total);
  }
  return s;
}

// Each client's threads that carried a round's transfers (a tenth of its
// CPU or more), and the busiest one's share, averaged over the rounds: 8
// transfers over the daemon's workers land where the kernel's hash of each
// connection puts them, some workers carrying two or three.
void print_spread(const std::string& row, std::span<const DownloadLeg> legs, std::span<const Spread> spread,
                  int rounds) {
  std::printf("%s: threads carrying a round (>= 10 %% of its CPU) / the busiest one's share:", row.c_str());
  for (std::size_t i = 0; i < legs.size(); ++i) {
    if (!legs[i].client) continue;
    std::printf(" %s %.1f / %.0f %%", legs[i].client->name.c_str(), spread[i].busy / rounds,
                100 * spread[i].largest / rounds);
  }
  std::printf("\n");
}

// Lines of `path` holding `text`.
long lines_with(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  long n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  vexa::bench::ProxyBenchRun run;
  if (!run.start(argc, argv, {.default_mib = 256, .programs = {"v2ray"}})) return 0;
  const auto& args = run.args;
  const std::uint64_t bytes = args.bytes();
  const auto& curl = run.curl;
  Peers& peers = run.peers;
  const std::uint16_t nginx_port = run.nginx_port;
  auto& daemons = run.daemons;

  const std::uint16_t server_port = vexa::testing::free_tcp_port();
  // Every connection the server took or refused, a replayed request among
  // the refused.
  const std::string access_log = peers.dir.file("server-access.log");
  const auto server =
      start_v2ray(peers, "server", server_port,
                  R"({"listen":"127.0.0.1","port":)" + str(server_port) +
                      R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + kUuid + R"(","alterId":0}]}})",
                  R"({"protocol":"freedom"})", access_log);
  if (!server) {
    std::printf("worst ratio: not measured\n");
    return 0;
  }

  auto& verdicts = run.verdicts;
  if (args.wants("throughput")) {
    (void)vexa::testing::run_command(
        {*curl, "-s", "-o", "/dev/null", "http://127.0.0.1:" + str(nginx_port) + "/files/big"},
        std::chrono::seconds(120));
    for (const std::string cipher : {"aes-128-gcm", "chacha20-poly1305"}) {
      const DownloadLeg ours{daemons.start_vexa("vexa-" + cipher, vexa_entry(server_port, cipher), "MATCH,up")};
      const std::uint16_t client_port = vexa::testing::free_tcp_port();
      const auto v2ray_pid = start_v2ray(peers, "client-" + cipher, client_port,
                                         R"({"listen":"127.0.0.1","port":)" + str(client_port) +
                                             R"(,"protocol":"socks","settings":{"auth":"noauth","udp":false}})",
                                         v2ray_outbound(server_port, cipher));
      DownloadLeg theirs;
      if (v2ray_pid) theirs.client = Proxy{"v2ray", Kind::Socks5, client_port, *v2ray_pid};
      // The baseline daemon, when given, takes its turn in every round too.
      DownloadLeg old;
      if (!args.baseline.empty())
        old.client = daemons.start_vexa("vexa-" + cipher + "-baseline", vexa_entry(server_port, cipher), "MATCH,up",
                                        args.baseline);
      for (const int transfers : {1, 8}) {
        const std::string row = cipher + ", " + str(static_cast<unsigned>(transfers)) + " transfer(s)";
        DownloadLeg legs[] = {{ours.client}, {theirs.client}, {old.client}};
        // Round by round, so that each client's threads are read around its
        // own turns; the rounds go as one call of three would take them.
        constexpr int kRounds = 3;
        Spread spread[std::size(legs)] = {};
        for (int round = 0; round < kRounds; ++round) {
          const auto before = thread_times_of(legs);
          vexa::bench::download_rounds(*curl, legs, *server, nginx_port, bytes, transfers, 1, peers.dir);
          const auto after = thread_times_of(legs);
          for (std::size_t i = 0; i < std::size(legs); ++i) {
            const Spread s = spread_between(before[i], after[i]);
            spread[i].busy += s.busy;
            spread[i].largest += s.largest;
          }
        }
        vexa::bench::report_legs(verdicts, row, legs[0], "v2ray", legs[1], 1.25, 0.4);
        if (legs[2].client) print_baseline(row, legs[0], legs[2], legs[1]);
        print_switches(row, legs);
        print_spread(row, legs, spread, kRounds);
      }
    }
  }
  if (args.wants("setups")) {
    // A handshake the server's replay filter refuses is held, not closed:
    // a round trip is given up after 2 s and counted a stall, beside the
    // server's lines for the same window (a stall without one is ours).
    constexpr std::chrono::seconds kCap(2);
    const int floor = vexa::bench::time_wait_count();
    const std::chrono::milliseconds window(args.seconds * 1000);
    const std::optional<Proxy> clients[] = {
        daemons.start_vexa("vexa-setups", vexa_entry(server_port, "aes-128-gcm"), "MATCH,up"),
        vexa::bench::start_v2ray_client(peers, "v2ray-setups", v2ray_outbound(server_port, "aes-128-gcm"))};
    std::vector<double> rates[2];
    long stalls[2] = {}, replays[2] = {};
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 2; ++i) {
        const int which = round % 2 == 0 ? i : 1 - i;
        if (!clients[which]) continue;
        const long replays_before = lines_with(access_log, "replayed request");
        const double server_cpu = vexa::bench::tree_cpu_seconds(*server);
        const auto r = vexa::bench::head_rate(*clients[which], nginx_port, window, floor, kCap);
        const double server_seconds = vexa::bench::tree_cpu_seconds(*server) - server_cpu;
        // The server writes its log behind the connections.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long replayed = lines_with(access_log, "replayed request") - replays_before;
        rates[which].push_back(r.per_second);
        stalls[which] += r.stalls;
        replays[which] += replayed;
        std::printf(
            "  %s round %d: %.0f connections/s (%.0f us of client CPU each; server CPU %.2f s), %ld stalled, %ld "
            "replayed\n",
            clients[which]->name.c_str(), round + 1, r.per_second, r.client_cpu_us, server_seconds, r.stalls, replayed);
      }
    }
    const double ours = vexa::bench::median_of(rates[0]), theirs = vexa::bench::median_of(rates[1]);
    std::printf(
        "set-ups through the VMess server: vexa %.0f/s (%ld stalls, %ld 'replayed request'), v2ray %.0f/s (%ld "
        "stalls, %ld 'replayed request')\n",
        ours, stalls[0], replays[0], theirs, stalls[1], replays[1]);
    verdicts.check("set-ups/s vexa / v2ray client", vexa::bench::leg_ratio(ours, theirs), 5.0, true);
  }
  if (args.wants("idle")) {
    // Fresh clients, so that none reuses what the downloads freed. The
    // server's replay filter stalls some of a burst of handshakes from
    // either client: those tunnels (a few dozen at most, each a timeout)
    // are opened again.
    constexpr int kReplaced = 50;
    auto head = [](int fd) { return vexa::bench::head_exchange(fd, true); };
    const double ours =
        vexa::bench::print_idle_rss(daemons.start_vexa("vexa-idle", vexa_entry(server_port, "aes-128-gcm"), "MATCH,up"),
                                    nginx_port, head, kReplaced);
    (void)vexa::bench::print_idle_rss(
        vexa::bench::start_v2ray_client(peers, "v2ray-idle", v2ray_outbound(server_port, "aes-128-gcm")), nginx_port,
        head, kReplaced);
    verdicts.check("idle KiB per VMess tcp tunnel after one HEAD", ours < 0 ? -1 : ours / 1024, 16, false);
  }
  if (args.wants("udp")) {
    // A session over VMess tcp is a connection of its own to the server;
    // the baseline is DIRECT's session (the tunnel's own part). Sessions
    // the replay filter stalls are replaced, as above.
    constexpr int kSessions = 1000;
    constexpr int kReplaced = 50;
    vexa::bench::UdpEcho echo;
    vexa::bench::UdpForwarders forwarders{peers, echo.port()};
    const auto direct = vexa::bench::print_idle_udp_sessions(forwarders.vexa("vexa-direct-udp", ""), kSessions);
    const auto ours = vexa::bench::print_idle_udp_sessions(
        forwarders.vexa("vexa-vmess-udp",
                        "proxies:\n  - {name: up, type: vmess, server: 127.0.0.1, port: " + str(server_port) +
                            ", uuid: " + kUuid + ", alterId: 0, cipher: aes-128-gcm, udp: true}\n"),
        kSessions, kReplaced);
    vexa::bench::check_udp_sessions(verdicts, "VMess tcp", ours, direct, "DIRECT UDP session", direct.rss, 8);
  }

  return run.finish();
}
