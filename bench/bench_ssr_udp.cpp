// bench-ssr-udp: request/reply datagrams per second through a `tunnels`
// udp forward over the daemon's ShadowsocksR outbound, against
// shadowsocks-libev's `ss-tunnel -u` with the same stream cipher (origin
// datagrams are its stream-cipher ones), both to bench-ssr-server (its
// relays on threads of their own, so that neither client waits on one
// server thread), in one run; 64- and 1200-byte payloads, 16 flows (four
// datagrams in flight each) to a loopback echo. auth_chain_a, a fresh RC4
// key per datagram, printed against origin, both through the in-test
// ShadowsocksR server (threads in this process), which alone plays the
// plugins.
//
//   origin: vexa / ss-tunnel >= 1.5 per size
//
//   bench-ssr-udp [--seconds N]   (N seconds per window, default 2;
//                                  medians of three alternating windows)
#include <signal.h>

#include <cstdio>
#include <string>

#include "build_paths.hpp"
#include "loopback_sockets.hpp"
#include "peer_processes.hpp"
#include "relay_clients.hpp"
#include "udp_flows.hpp"
#include "verdicts.hpp"
#include "support/process.hpp"
#include "support/ssr_server.hpp"

namespace {

using vexa::bench::str;

constexpr const char* kCipher = "aes-128-ctr";
constexpr const char* kPassword = "bench-password";

std::optional<vexa::bench::Proxy> vexa_to(vexa::bench::UdpForwarders& forwarders, const std::string& server_name,
                                          std::uint16_t server, const std::string& protocol) {
  return forwarders.vexa("vexa-ssr-" + protocol + "-" + server_name,
                         "proxies:\n  - {name: up, type: ssr, server: 127.0.0.1, port: " + str(server) +
                             ", cipher: " + kCipher + ", password: '" + kPassword +
                             "', obfs: plain, protocol: " + protocol + ", udp: true}\n");
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = vexa::bench::RelayArgs::parse(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  vexa::bench::raise_fd_limit(200000);
  const std::chrono::milliseconds window(args.seconds * 1000);
  const bool have_libev = vexa::testing::find_program("ss-tunnel").has_value();
  if (!have_libev) std::printf("shadowsocks-libev is not installed: ss-tunnel left out\n");

  vexa::bench::UdpEcho echo;
  vexa::bench::Peers peers;
  vexa::bench::UdpForwarders forwarders{peers, echo.port()};
  vexa::bench::Verdicts verdicts;
  constexpr std::size_t kSizes[] = {64, 1200};

  const std::uint16_t server_port = vexa::testing::free_tcp_port();
  const auto server =
      peers.start({vexa::build_paths::bench_ssr_server, kCipher, kPassword, str(server_port)}, server_port);
  if (!server) std::printf("bench-ssr-server did not start\n");
  const auto v_server = server ? vexa_to(forwarders, "bench-ssr-server", server_port, "origin") : std::nullopt;
  const auto local = server && have_libev ? forwarders.ss_tunnel_to(server_port, kCipher, kPassword) : std::nullopt;
  vexa::testing::SsrServer origin({kCipher, kPassword, "plain", "origin"});
  vexa::testing::SsrServer chain({kCipher, kPassword, "plain", "auth_chain_a"});
  const auto v_origin = vexa_to(forwarders, "in-test", origin.port(), "origin");
  const auto v_chain = vexa_to(forwarders, "in-test", chain.port(), "auth_chain_a");
  for (const auto size : kSizes) {
    const auto [v, l] = vexa::bench::alternating_medians(v_server, local, size, window);
    std::printf(
        "%s origin via bench-ssr-server, %zu B: vexa %.0f replies/s (%.1f us CPU each), ss-tunnel %.0f (%.1f us)\n",
        kCipher, size, v.per_second, v.cpu_us, l.per_second, l.cpu_us);
    verdicts.check("vexa / ss-tunnel, origin, " + str(static_cast<unsigned>(size)) + " B",
                   v.per_second > 0 && l.per_second > 0 ? v.per_second / l.per_second : -1, 1.5, true);
    const auto [c, o] = vexa::bench::alternating_medians(v_chain, v_origin, size, window);
    std::printf("%s auth_chain_a / origin via the in-test server, %zu B: %.0f / %.0f replies/s (%.3f)\n", kCipher, size,
                c.per_second, o.per_second, c.per_second > 0 && o.per_second > 0 ? c.per_second / o.per_second : -1.0);
  }
  peers.processes.clear();
  verdicts.print_worst();
  return 0;
}
