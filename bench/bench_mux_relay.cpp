// bench-mux-relay: nginx downloads through the daemon's `socks5` entry
// with `smux: {enabled: true, protocol: smux}` against the same entry
// without it, both to one in-process acceptor (threads of this process)
// that runs our sing-mux server behind SOCKS5 for the first and relays a
// plain CONNECT for the second, so that the two sides differ by the
// multiplexer alone:
//
//   curl -> mixed port -> socks5 [+ smux] -> acceptor [+ sing-mux server] -> nginx
//
//   bench-mux-relay [--mib N] [--baseline VEXA]
//
// N MiB per download (default 512), the two daemons downloading in turn,
// the one that goes first swapping from pair to pair; the verdict is the
// median of the pairs' ratios, >= 0.85, printed with their spread, each
// daemon's CPU per GiB and the acceptor's per side. With --baseline, the
// smux entry of that daemon binary is paired with this build's the same
// way first (its ratio and each one's CPU per GiB), for a change measured
// on a loaded machine.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "interop/mux_peers/singmux_door.hpp"
#include "peer_processes.hpp"
#include "relay_clients.hpp"
#include "srv_sockets.hpp"
#include "ss_peers.hpp"
#include "verdicts.hpp"
#include "support/test_runtime.hpp"

namespace {

using vexa::bench::str;

std::string socks5_entry(std::uint16_t port, bool smux) {
  return "proxies:\n  - {name: up, type: socks5, server: 127.0.0.1, port: " + str(port) +
         (smux ? ", smux: {enabled: true, protocol: smux}" : "") + "}\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string baseline;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--baseline") == 0 && i + 1 < argc) {
      baseline = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  const auto args = vexa::bench::RelayArgs::parse(static_cast<int>(rest.size()), rest.data(), 512);
  const auto curl = vexa::bench::relay_bench_start();
  if (!curl) return 0;
  vexa::bench::Peers peers;
  auto nginx = vexa::bench::nginx_with_big_file(args.bytes());
  if (!nginx) return 0;
  const std::uint16_t nginx_port = nginx->http_port();
  vexa::bench::SsPeers daemons(peers, false);
  vexa::bench::Verdicts verdicts;

  vexa::testing::TestRuntime t(2);
  auto door = std::make_shared<vexa::testing::SingMuxDoor>(t, nginx_port);
  door->plain = true;
  // The session on one worker, each stream's relay from nginx on the
  // other: on one thread the acceptor (receiving from nginx, sending into
  // the carrier, each send carrying the loopback's delivery) was the
  // busiest thread of the road and capped the multiplexed side.
  const auto sessions = t.strand();
  door->relays = t.strand();
  door->start(sessions);

  const auto smux = daemons.start_vexa("vexa-socks5-smux", socks5_entry(door->port(), true), "MATCH,up");
  const auto plain = daemons.start_vexa("vexa-socks5", socks5_entry(door->port(), false), "MATCH,up");
  vexa::bench::warm_nginx(*curl, nginx_port);
  if (!baseline.empty() && smux) {
    const auto old = daemons.start_vexa("vexa-socks5-smux-baseline", socks5_entry(door->port(), true), "MATCH,up",
                                        baseline);
    if (old) {
      const auto q = vexa::bench::relay_paired(*curl, *smux, *old, nginx_port, args.bytes(), peers.dir);
      std::printf(
          "socks5 + smux, this build / the baseline %.3f [%.3f..%.3f] (%.0f against %.0f MB/s; CPU s/GiB: this "
          "build %.2f, the baseline %.2f, the acceptor %.2f)\n",
          q.ratio(), q.low(), q.high(), q.a.rate / 1e6, q.b.rate / 1e6, q.a.client_cpu_per_gib,
          q.b.client_cpu_per_gib, q.here_cpu_per_gib);
    }
  }
  vexa::bench::PairedRelay p;
  if (smux && plain) p = vexa::bench::relay_paired(*curl, *smux, *plain, nginx_port, args.bytes(), peers.dir);
  std::printf(
      "downloads of %llu MiB: socks5 + smux %.0f MB/s, socks5 %.0f MB/s (CPU s/GiB: vexa smux %.2f, vexa socks5 "
      "%.2f, the acceptor both sides %.2f; %d sing-mux sessions)\n",
      static_cast<unsigned long long>(args.mib), p.a.rate / 1e6, p.b.rate / 1e6, p.a.client_cpu_per_gib,
      p.b.client_cpu_per_gib, p.here_cpu_per_gib, door->sessions());
  std::printf("socks5 + smux / socks5 %.3f [%.3f..%.3f] of %zu pairs\n", p.ratio(), p.low(), p.high(),
              p.ratios.size());
  verdicts.check("socks5 + smux / socks5, downloads", p.ratio(), 0.85, true);
  // The acceptor serves both sides: one more download of each, apart, for
  // its CPU per side.
  if (smux && plain) {
    const double gib = static_cast<double>(args.bytes()) / vexa::bench::kRelayGiB;
    double cpu[2] = {-1, -1};
    for (int side = 0; side < 2; ++side) {
      const double cpu0 = vexa::bench::srv_cpu_seconds();
      if (vexa::bench::download_rate(*curl, side == 0 ? *smux : *plain, nginx_port, "/files/big", args.bytes(), 1,
                                     peers.dir) > 0)
        cpu[side] = (vexa::bench::srv_cpu_seconds() - cpu0) / gib;
    }
    std::printf("the acceptor's CPU s/GiB: sing-mux server %.2f, plain socks5 %.2f\n", cpu[0], cpu[1]);
  }
  if (door->wrong_marker() + door->wrong_request() > 0)
    std::printf("the acceptor refused %d carriers and %d session requests\n", door->wrong_marker(),
                door->wrong_request());

  door->stop();
  peers.processes.clear();
  nginx.reset();
  verdicts.print_worst();
  return 0;
}
