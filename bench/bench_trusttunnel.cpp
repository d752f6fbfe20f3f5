// bench-trusttunnel: the daemon's TrustTunnel outbound (a SOCKS client on
// its mixed port) against curl's own HTTPS proxy client, both through one
// nghttpx (HTTP/2 and HTTP/1.1 in TLS, forward proxy mode) in front of
// tinyproxy with Basic credentials, to nginx, all on loopback in one run:
//
//   throughput   curl downloading via vexa (every transfer one CONNECT
//                stream, all of them on one carrier) and via
//                `curl -p -x https://u:p@...` (HTTP/1.1 CONNECT in TLS, a
//                connection each), 1 and 8 transfers at once:
//                vexa / curl >= 0.8; the CPU seconds per GiB of vexa and
//                of nghttpx (the side that differs) printed
//   idle memory  RSS growth of vexa per idle tunnel, 1000 tunnels opened
//                after one HEAD (the carrier up), above vexa DIRECT (whose
//                inbound connection and relay every tunnel has): <= 8 KiB
//                per stream; the whole growth printed
//
//   bench-trusttunnel [throughput|idle] [--mib N]
//
// N MiB per transfer (default 256; 1024 for the GiB); medians of three
// rounds, each round running both clients in turn so that the machine's
// drift reaches them alike. A missing peer is left out with a line saying
// so.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "download_legs.hpp"
#include "peer_processes.hpp"
#include "process_tree.hpp"
#include "relay_clients.hpp"
#include "ss_peers.hpp"
#include "verdicts.hpp"
#include "support/process.hpp"
#include "support/tls_certs.hpp"

namespace {

using vexa::bench::Kind;
using vexa::bench::DownloadLeg;
using vexa::bench::Peers;
using vexa::bench::Proxy;
using vexa::bench::str;

constexpr double kThroughputBound = 0.8;
constexpr double kIdleKiBBound = 8;
constexpr int kIdleTunnels = 1000;

// nghttpx on TLS before tinyproxy (Basic u:p); its HTTP/2 side takes
// every idle stream of one carrier. Every tunnel here goes to one origin,
// and nghttpx holds at most 8 backend connections per origin by default;
// it passes a CONNECT stream's END_STREAM on to no HTTP/1 backend, so a
// stream whose client has gone (a FIN, relayed as END_STREAM) keeps its
// backend connection until the daemon's half-closed limit (a minute) ends
// it, and the next rounds' streams would queue behind those of the rounds
// before. curl's connections end whole and never meet the cap, so it is
// lifted: the rows compare the data paths.
struct ProxyPair {
  pid_t nghttpx = -1;
  std::uint16_t port = 0;

  static std::optional<ProxyPair> start(Peers& peers, const vexa::testing::TestCerts& certs) {
    ProxyPair p;
    const std::uint16_t tiny_port = vexa::testing::free_tcp_port();
    const std::string config = peers.dir.file("tinyproxy.conf");
    std::ofstream(config) << vexa::bench::tinyproxy_config(tiny_port) << "BasicAuth u p\n";
    const auto tiny = peers.start({"tinyproxy", "-d", "-c", config}, tiny_port);
    p.port = vexa::testing::free_tcp_port();
    const auto ng =
        tiny ? peers.start(
                   {"nghttpx", "--conf=/dev/null", "-s", "-f127.0.0.1," + str(p.port), "-b127.0.0.1," + str(tiny_port),
                    "--no-ocsp", "--frontend-http2-max-concurrent-streams=" + str(2 * kIdleTunnels),
                    "--backend-connections-per-host=" + str(2 * kIdleTunnels), "--errorlog-file=/dev/null",
                    "--accesslog-file=/dev/null", certs.key(), certs.cert()},
                   p.port)
             : std::nullopt;
    if (!tiny || !ng) {
      std::printf("tinyproxy or nghttpx did not start\n");
      return std::nullopt;
    }
    p.nghttpx = *ng;
    return p;
  }
};

std::string trusttunnel_entry(std::uint16_t port) {
  return "proxies:\n  - {name: up, type: trusttunnel, server: 127.0.0.1, port: " + str(port) +
         ", username: u, password: p, skip-cert-verify: true}\n";
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = vexa::bench::RelayArgs::parse(argc, argv);
  const std::uint64_t bytes = args.bytes();
  const auto curl = vexa::bench::relay_bench_start();
  if (!curl) return 0;
  if (!vexa::testing::find_program("nghttpx") || !vexa::testing::find_program("tinyproxy")) {
    std::printf("nghttpx or tinyproxy is not installed\nworst ratio: not measured\n");
    return 0;
  }
  const auto certs = vexa::testing::TestCerts::make();
  if (!certs) {
    std::printf("openssl did not make the certificates\nworst ratio: not measured\n");
    return 0;
  }

  Peers peers;
  auto nginx = vexa::bench::nginx_with_big_file(bytes);
  if (!nginx) return 0;
  const std::uint16_t nginx_port = nginx->http_port();
  const auto proxies = ProxyPair::start(peers, *certs);
  if (!proxies) {
    std::printf("worst ratio: not measured\n");
    return 0;
  }
  vexa::bench::SsPeers daemons{peers};
  vexa::bench::Verdicts verdicts;

  if (args.wants("throughput")) {
    vexa::bench::warm_nginx(*curl, nginx_port);
    const auto ours = daemons.start_vexa("vexa-trusttunnel", trusttunnel_entry(proxies->port), "MATCH,up");
    // curl itself is the client: its CPU is counted once it is reaped, so
    // only the proxies' is printed for it.
    const Proxy theirs{"curl https proxy",
                       Kind::HttpConnect,
                       proxies->port,
                       -1,
                       {"-p", "--proxy-insecure", "-x", "https://u:p@127.0.0.1:" + str(proxies->port)}};
    for (const int transfers : {1, 8}) {
      DownloadLeg legs[] = {{ours}, {theirs}};
      vexa::bench::download_rounds(*curl, legs, proxies->nghttpx, nginx_port, bytes, transfers, 3, peers.dir);
      const DownloadLeg& v = legs[0];
      const DownloadLeg& c = legs[1];
      std::printf(
          "%d transfer(s): vexa %.0f MB/s (CPU s/GiB: vexa %.2f, nghttpx %.2f), curl https proxy "
          "%.0f MB/s (CPU s/GiB: nghttpx %.2f)\n",
          transfers, v.median() / 1e6, v.per_gib(v.client_cpu), v.per_gib(v.server_cpu), c.median() / 1e6,
          c.per_gib(c.server_cpu));
      verdicts.check("vexa / curl https proxy, " + str(static_cast<unsigned>(transfers)) + " transfer(s)",
                     v.median() > 0 && c.median() > 0 ? v.median() / c.median() : -1, kThroughputBound, true);
    }
  }

  if (args.wants("idle")) {
    const auto origins = vexa::bench::Origins::start();
    auto idle = [&](const std::optional<Proxy>& p) {
      return p ? vexa::bench::idle_bytes_per_tunnel(*p, p->pid, origins.hold, kIdleTunnels) : -1.0;
    };
    const double base = idle(daemons.start_vexa("vexa-direct", "", "MATCH,DIRECT"));
    std::printf("idle tunnels through vexa DIRECT: %.0f bytes of RSS each\n", base);
    if (const auto v = daemons.start_vexa("vexa-idle", trusttunnel_entry(proxies->port), "MATCH,up")) {
      // One HEAD first: the carrier's TLS and HTTP/2 set-up is no idle
      // stream's cost.
      const auto head = vexa::testing::run_command(
          {*curl, "-sS", "-I", "-o", "/dev/null", "-x", "socks5h://127.0.0.1:" + str(v->port),
           "http://127.0.0.1:" + str(nginx_port) + "/files/big"},
          std::chrono::seconds(60));
      if (head.status != 0) std::printf("    (the HEAD through vexa failed: %s)\n", head.err.c_str());
      const double per = idle(v);
      std::printf("idle tunnels through vexa's trusttunnel entry: %.0f bytes of RSS each (%.0f above DIRECT)\n", per,
                  per >= 0 && base >= 0 ? per - base : -1);
      // The stream's own cost: the inbound connection and its relay are
      // DIRECT's as well.
      verdicts.check("idle KiB per trusttunnel stream above DIRECT", per >= 0 && base >= 0 ? (per - base) / 1024 : -1,
                     kIdleKiBBound, false);
    }
    origins.stop();
  }

  peers.processes.clear();
  nginx.reset();
  if (!vexa::bench::check_port_range_usable()) std::printf("the loopback port range is exhausted\n");
  verdicts.print_worst();
  return 0;
}
