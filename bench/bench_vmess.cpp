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
//   idle         RSS per idle tunnel after one HEAD, 1000 tunnels:
//                vexa <= 16 KiB (v2ray's client printed)
//
//   bench-vmess [throughput|idle] [--mib N]
//
// N MiB per transfer (default 256; 1024 for the GiB); the median of three
// rounds, each round running both clients in turn so that the machine's
// drift reaches them alike. A missing peer is left out with a line saying
// so.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "idle_heads.hpp"
#include "peer_processes.hpp"
#include "relay_clients.hpp"
#include "ss_peers.hpp"
#include "v2ray_clients.hpp"
#include "verdicts.hpp"
#include "support/process.hpp"

namespace {

using vexa::bench::ClientLeg;
using vexa::bench::kBenchUuid;
using vexa::bench::leg_ratio;
using vexa::bench::Peers;
using vexa::bench::Proxy;
using vexa::bench::start_v2ray;
using vexa::bench::str;

}  // namespace

int main(int argc, char** argv) {
  const auto args = vexa::bench::RelayArgs::parse(argc, argv);
  const auto curl = vexa::bench::relay_bench_start();
  if (!curl) return 0;
  if (!vexa::bench::v2ray_installed()) return 0;
  const std::uint64_t bytes = args.bytes();

  Peers peers;
  auto nginx = vexa::bench::nginx_with_big_file(bytes);
  if (!nginx) return 0;
  nginx->publish("small", "hello\n");
  const std::uint16_t nginx_port = nginx->http_port();
  vexa::bench::SsPeers daemons{peers};

  const std::uint16_t server_port = vexa::testing::free_tcp_port();
  const auto server =
      start_v2ray(peers, "server", server_port,
                  R"({"listen":"127.0.0.1","port":)" + str(server_port) +
                      R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + kBenchUuid + R"(","alterId":0}]}})",
                  R"({"protocol":"freedom"})");
  if (!server) {
    std::printf("worst ratio: not measured\n");
    return 0;
  }
  auto vexa_client = [&](const std::string& name, const std::string& cipher) {
    return daemons.start_vexa(name,
                              "proxies:\n  - {name: up, type: vmess, server: 127.0.0.1, port: " + str(server_port) +
                                  ", uuid: " + kBenchUuid + ", alterId: 0, cipher: " + cipher + "}\n",
                              "MATCH,up");
  };
  auto v2ray_client = [&](const std::string& name, const std::string& cipher) {
    return vexa::bench::start_v2ray_client(
        peers, name,
        R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" + str(server_port) +
            R"(,"users":[{"id":")" + kBenchUuid + R"(","alterId":0,"security":")" + cipher + R"("}]}]}})");
  };

  vexa::bench::Verdicts verdicts;
  if (args.wants("throughput")) {
    vexa::bench::warm_nginx(*curl, nginx_port);
    const std::string url = "http://127.0.0.1:" + str(nginx_port) + "/files/big";
    for (const std::string cipher : {"aes-128-gcm", "chacha20-poly1305"}) {
      const auto ours = vexa_client("vexa-" + cipher, cipher);
      const auto theirs = v2ray_client("v2ray-" + cipher, cipher);
      for (const int transfers : {1, 8}) {
        ClientLeg legs[] = {{ours}, {theirs}};
        vexa::bench::race_legs(*curl, legs, *server, url, {}, bytes, transfers, peers.dir);
        const ClientLeg& v = legs[0];
        const ClientLeg& l = legs[1];
        std::printf(
            "%s, %d transfer(s): vexa %.0f MB/s (CPU s/GiB: vexa %.2f, server %.2f), v2ray %.0f MB/s (CPU s/GiB: "
            "v2ray %.2f, server %.2f)\n",
            cipher.c_str(), transfers, v.median() / 1e6, v.client_per_gib(), v.per_gib(v.server_cpu), l.median() / 1e6,
            l.client_per_gib(), l.per_gib(l.server_cpu));
        const std::string row = cipher + ", " + str(static_cast<unsigned>(transfers)) + " transfer(s)";
        verdicts.check("vexa / v2ray client, " + row, leg_ratio(v.median(), l.median()), 1.25, true);
        verdicts.check("client CPU per GiB vexa / v2ray, " + row, leg_ratio(v.client_per_gib(), l.client_per_gib()),
                       0.4, false);
      }
    }
  }
  if (args.wants("idle")) {
    // Fresh clients, so that none reuses what the downloads freed.
    const auto head = vexa::bench::plain_head;
    const double ours = vexa::bench::print_idle_rss(vexa_client("vexa-idle", "aes-128-gcm"), nginx_port, head);
    (void)vexa::bench::print_idle_rss(v2ray_client("v2ray-idle", "aes-128-gcm"), nginx_port, head);
    verdicts.check("idle KiB per VMess tcp tunnel after one HEAD", ours < 0 ? -1 : ours / 1024, 16, false);
  }

  peers.processes.clear();
  nginx.reset();
  verdicts.print_worst();
  return 0;
}
