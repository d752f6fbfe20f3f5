// bench-snell: the daemon's Snell outbound (a SOCKS client on its mixed
// port) against the in-test Snell server, beside its Shadowsocks outbound
// against the in-test Shadowsocks server (both servers threads in this
// process, on one chunk carrier), all on loopback in one run:
//
//   bulk       nginx downloads: Snell v2 / ss aes-128-gcm >= 0.95
//   requests   connections per second, each a HEAD to nginx: v2, whose
//              streams are pooled and reused, / v1 (a dial, a salt and
//              two Argon2id per request) >= 2
//   idle       RSS growth per pooled idle v2 stream, 10 of them, above
//              the same requests through DIRECT, <= 6 KiB; both daemons
//              first carry a warming round from other sources (through a
//              second entry of their own), so that what a first request
//              sets up once, and the buffers every worker keeps, are not
//              counted as the streams'
//
//   bench-snell [bulk|requests|idle] [--mib N] [--seconds S]
//
// N MiB per transfer (default 256), the two outbounds downloading in
// turn, the verdict the median of the pairs' ratios; S seconds per
// request window (default 2), in pairs of a v2 and a v1 window, the
// verdict the median of the pairs' ratios, printed with their spread.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "head_rate.hpp"
#include "loopback_sockets.hpp"
#include "paired_runs.hpp"
#include "peer_processes.hpp"
#include "relay_clients.hpp"
#include "srv_sockets.hpp"
#include "ss_peers.hpp"
#include "tunnel_clients.hpp"
#include "verdicts.hpp"
#include "support/process.hpp"
#include "support/shadowsocks_server.hpp"
#include "support/snell_server.hpp"

namespace {

using namespace std::chrono_literals;
using vexa::bench::Proxy;
using vexa::bench::str;

constexpr const char* kPsk = "bench-psk";

std::string snell_entry(std::uint16_t port, int version, const char* name = "up") {
  return "  - {name: " + std::string(name) + ", type: snell, server: 127.0.0.1, port: " + str(port) + ", psk: '" +
         kPsk + "', version: " + std::to_string(version) + "}\n";
}

std::string snell_proxies(std::uint16_t port, int version) { return "proxies:\n" + snell_entry(port, version); }

// The sources of the idle section's warming round (127.0.0.192/27), and
// how many tunnels it opens: more than the daemon has workers, so that each
// has carried a request.
constexpr int kWarmSource = 192;
constexpr int kWarmTunnels = 30;
constexpr const char* kWarmSources = "SRC-IP-CIDR,127.0.0.192/27";

// Pairs of request windows, v2 and v1 in turn, the one that goes first
// swapping from pair to pair; the verdict is the median of the pairs'
// ratios.
constexpr int kRequestPairs = 7;
// Between windows: the row is the pool's reuse, so every v2 window finds
// the streams of the last one still within the pool's 15 s idle timeout
// (for windows up to 12 s), and the two windows of a pair run close
// together. TIME-WAIT is not drained in between: its 60 s outlast any
// pause worth taking, and the order swapping from pair to pair gives each
// side the other's backlog as often.
constexpr auto kWindowPause = std::chrono::seconds(1);

// RSS growth of the daemon per stream left in its pool: `count` tunnels
// open at once from 127.0.0.<source> on, each a HEAD answered to its end,
// then all closed.
double pooled_bytes_per_stream(const Proxy& p, std::uint16_t nginx, int count, int source = 2) {
  const long before = vexa::bench::rss_kib(p.pid);
  std::vector<int> fds;
  static constexpr char kHead[] = "HEAD /files/small HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    const int fd = vexa::bench::open_tunnel(p, nginx, source + i);
    if (fd < 0) break;
    fds.push_back(fd);
    if (!vexa::bench::write_all(fd, kHead, sizeof kHead - 1) || !vexa::bench::read_head(fd)) break;
  }
  // nginx closes after its answer: read each tunnel to its end, so each
  // stream has finished its response before it is let go.
  for (int fd : fds) {
    char sink[256];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }
  const bool complete = static_cast<int>(fds.size()) == count;
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(1s);
  const long after = vexa::bench::rss_kib(p.pid);
  if (!complete) {
    std::printf("    (%zu of %d tunnels answered)\n", fds.size(), count);
    return -1;
  }
  // Pages the allocator gave back meanwhile are no growth below none.
  return static_cast<double>(std::max(0L, after - before)) * 1024.0 / count;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = vexa::bench::RelayArgs::parse(argc, argv);
  const auto curl = vexa::bench::relay_bench_start();
  if (!curl) return 0;
  vexa::bench::Peers peers;
  auto nginx = vexa::bench::nginx_with_big_file(args.bytes());
  if (!nginx) return 0;
  nginx->publish("small", "hello\n");
  const std::uint16_t nginx_port = nginx->http_port();
  vexa::bench::SsPeers ss(peers, false);
  vexa::bench::Verdicts verdicts;

  vexa::testing::SnellServer v2_server({2, kPsk});
  const auto v2 = ss.start_vexa("vexa-snell-v2", snell_proxies(v2_server.port(), 2), "MATCH,up");

  if (args.wants("bulk")) {
    vexa::testing::ShadowsocksServer ss_server({"aes-128-gcm", kPsk});
    const auto via_ss =
        ss.start_vexa("vexa-ss",
                      "proxies:\n  - {name: up, type: ss, server: 127.0.0.1, port: " + str(ss_server.port()) +
                          ", cipher: aes-128-gcm, password: '" + kPsk + "'}\n",
                      "MATCH,up");
    vexa::bench::warm_nginx(*curl, nginx_port);
    vexa::bench::PairedRelay p;
    if (v2 && via_ss) p = vexa::bench::relay_paired(*curl, *v2, *via_ss, nginx_port, args.bytes(), peers.dir);
    std::printf(
        "bulk via the in-test servers: snell v2 %.0f MB/s, ss aes-128-gcm %.0f MB/s (CPU s/GiB: vexa snell %.2f, "
        "vexa ss %.2f, both servers %.2f), snell / ss %.3f [%.3f..%.3f] of %zu pairs\n",
        p.a.rate / 1e6, p.b.rate / 1e6, p.a.client_cpu_per_gib, p.b.client_cpu_per_gib, p.here_cpu_per_gib, p.ratio(), p.low(),
        p.high(), p.ratios.size());
    verdicts.check("snell v2 / ss aes-128-gcm, bulk", p.ratio(), 0.95, true);
  }

  if (args.wants("requests")) {
    vexa::testing::SnellServer v1_server({1, kPsk});
    const auto v1 = ss.start_vexa("vexa-snell-v1", snell_proxies(v1_server.port(), 1), "MATCH,up");
    vexa::bench::PairedFigures rates;
    // CPU microseconds per request: the daemon's, and this process's (the
    // Snell server's threads and the clients).
    std::vector<double> vexa_us[2], here_us[2];
    std::size_t fresh_before = 0, requests_before = 0;
    for (int pair = 0; pair < kRequestPairs && v1 && v2; ++pair) {
      double rate[2] = {0, 0};
      for (const bool reuse : {pair % 2 == 0, pair % 2 != 0}) {
        std::this_thread::sleep_for(kWindowPause);
        if (reuse) {
          fresh_before = v2_server.connections();
          requests_before = v2_server.requests().size();
        }
        const double here0 = vexa::bench::srv_cpu_seconds();
        // No drain between windows (see kWindowPause): head_rate's is
        // passed over.
        const auto r = vexa::bench::head_rate(reuse ? *v2 : *v1, nginx_port, std::chrono::seconds(args.seconds),
                                              std::numeric_limits<int>::max() / 2);
        rate[reuse] = std::max(0.0, r.per_second);
        vexa_us[reuse].push_back(r.client_cpu_us);
        if (r.per_second > 0)
          here_us[reuse].push_back((vexa::bench::srv_cpu_seconds() - here0) * 1e6 /
                                   (r.per_second * static_cast<double>(args.seconds)));
      }
      rates.add(rate[1], rate[0]);
      std::printf("    pair %d (%s first): v2 %.0f/s, v1 %.0f/s, ratio %.2f; v2 dialled %zu streams for %zu requests\n",
                  pair + 1, pair % 2 == 0 ? "v2" : "v1", rate[1], rate[0], rates.ratios.back(),
                  v2_server.connections() - fresh_before, v2_server.requests().size() - requests_before);
    }
    std::printf("requests/s through snell: v2 (reuse) %.0f, v1 %.0f\n", rates.ours_median(), rates.theirs_median());
    vexa::bench::print_paired("snell requests/s v2 (reuse)", rates, "v1", "/s");
    std::printf("CPU us per request: vexa v2 %.0f, v1 %.0f; server and clients v2 %.0f, v1 %.0f\n",
                vexa::bench::median_of(vexa_us[1]), vexa::bench::median_of(vexa_us[0]),
                vexa::bench::median_of(here_us[1]), vexa::bench::median_of(here_us[0]));
    // Each v2 connection past the first request of a stream is a stream the
    // pool gave up, and a request that paid a dial, a salt and two Argon2id.
    const std::size_t v2_requests = v2_server.requests().size();
    std::printf("snell v2 streams: %zu connections for %zu requests (%.1f%% fresh)\n", v2_server.connections(),
                v2_requests, v2_requests ? 100.0 * v2_server.connections() / v2_requests : 0.0);
    verdicts.check("snell requests/s v2 (reuse) / v1", rates.ratios.empty() ? -1 : rates.ratio(), 2.0, true);
  }

  if (args.wants("idle") && v2) {
    // Fresh daemons, so that the pool starts empty; the same requests
    // through DIRECT are the floor (what the tunnels themselves leave).
    const auto direct = ss.start_vexa("vexa-direct-idle", "", "MATCH,DIRECT");
    const auto idle = ss.start_vexa("vexa-snell-v2-idle",
                                    snell_proxies(v2_server.port(), 2) + snell_entry(v2_server.port(), 2, "warm"),
                                    std::string(kWarmSources) + ",warm\n  - MATCH,up");
    for (const auto* p : {&direct, &idle})
      if (*p) pooled_bytes_per_stream(**p, nginx_port, kWarmTunnels, kWarmSource);
    const double base = direct ? pooled_bytes_per_stream(*direct, nginx_port, 10) : -1;
    const double per = idle ? pooled_bytes_per_stream(*idle, nginx_port, 10) : -1;
    std::printf("10 requests at once, then idle: vexa DIRECT %.0f bytes of RSS each, snell v2 (pooled) %.0f\n", base,
                per);
    verdicts.check("idle KiB per pooled snell stream above DIRECT",
                   per < 0 || base < 0 ? -1 : std::max(0.0, (per - base) / 1024), 6, false);
  }

  peers.processes.clear();
  nginx.reset();
  verdicts.print_worst();
  return 0;
}
