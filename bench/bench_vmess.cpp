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
//   udp          memory per idle UDP session, 1000 sessions through a
//                `tunnels` udp forward over the VMess entry (plain UDP, a
//                connection each) to a loopback echo, one datagram each
//                way, then quiet: <= 8 KiB above DIRECT's session
//
//   bench-vmess [throughput|idle|udp] [--mib N]
//
// N MiB per transfer (default 256; 1024 for the GiB); the median of three
// rounds, each round running both clients in turn so that the machine's
// drift reaches them alike. A missing peer is left out with a line saying
// so.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "download_legs.hpp"
#include "head_rate.hpp"
#include "idle_heads.hpp"
#include "udp_sessions.hpp"
#include "peer_processes.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  const auto args = vexa::bench::RelayArgs::parse(argc, argv);
  const std::uint64_t bytes = args.bytes();
  const auto curl = vexa::bench::relay_bench_start();
  if (!curl || !vexa::bench::v2ray_installed()) return 0;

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
                      R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + kUuid + R"(","alterId":0}]}})",
                  R"({"protocol":"freedom"})");
  if (!server) {
    std::printf("worst ratio: not measured\n");
    return 0;
  }

  vexa::bench::Verdicts verdicts;
  if (args.wants("throughput")) {
    (void)vexa::testing::run_command(
        {*curl, "-s", "-o", "/dev/null", "http://127.0.0.1:" + str(nginx_port) + "/files/big"},
        std::chrono::seconds(120));
    for (const std::string cipher : {"aes-128-gcm", "chacha20-poly1305"}) {
      const DownloadLeg ours{
          daemons.start_vexa("vexa-" + cipher,
                             "proxies:\n  - {name: up, type: vmess, server: 127.0.0.1, port: " + str(server_port) +
                                 ", uuid: " + kUuid + ", alterId: 0, cipher: " + cipher + "}\n",
                             "MATCH,up")};
      const std::uint16_t client_port = vexa::testing::free_tcp_port();
      const auto v2ray_pid =
          start_v2ray(peers, "client-" + cipher, client_port,
                      R"({"listen":"127.0.0.1","port":)" + str(client_port) +
                          R"(,"protocol":"socks","settings":{"auth":"noauth","udp":false}})",
                      R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" + str(server_port) +
                          R"(,"users":[{"id":")" + kUuid + R"(","alterId":0,"security":")" + cipher + R"("}]}]}})");
      DownloadLeg theirs;
      if (v2ray_pid) theirs.client = Proxy{"v2ray", Kind::Socks5, client_port, *v2ray_pid};
      for (const int transfers : {1, 8}) {
        DownloadLeg legs[] = {{ours.client}, {theirs.client}};
        vexa::bench::download_rounds(*curl, legs, *server, nginx_port, bytes, transfers, 3, peers.dir);
        vexa::bench::report_legs(verdicts, cipher + ", " + str(static_cast<unsigned>(transfers)) + " transfer(s)",
                                 legs[0], "v2ray", legs[1], 1.25, 0.4);
      }
    }
  }
  if (args.wants("idle")) {
    // Fresh clients, so that none reuses what the downloads freed. The
    // server's replay filter stalls some of a burst of handshakes from
    // either client: those tunnels (a few dozen at most, each a timeout)
    // are opened again.
    constexpr int kReplaced = 50;
    auto head = [](int fd) { return vexa::bench::head_exchange(fd, true); };
    const double ours = vexa::bench::print_idle_rss(
        daemons.start_vexa("vexa-idle",
                           "proxies:\n  - {name: up, type: vmess, server: 127.0.0.1, port: " + str(server_port) +
                               ", uuid: " + kUuid + ", alterId: 0, cipher: aes-128-gcm}\n",
                           "MATCH,up"),
        nginx_port, head, kReplaced);
    (void)vexa::bench::print_idle_rss(
        vexa::bench::start_v2ray_client(peers, "v2ray-idle",
                                        R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                                            str(server_port) + R"(,"users":[{"id":")" + kUuid +
                                            R"(","alterId":0,"security":"aes-128-gcm"}]}]}})"),
        nginx_port, head, kReplaced);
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

  peers.processes.clear();
  nginx.reset();
  verdicts.print_worst();
  return 0;
}
