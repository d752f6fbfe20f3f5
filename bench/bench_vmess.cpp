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
//   bench-vmess [--mib N]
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
#include "peer_processes.hpp"
#include "relay_clients.hpp"
#include "ss_peers.hpp"
#include "support/process.hpp"

namespace {

using vexa::bench::Kind;
using vexa::bench::Peers;
using vexa::bench::Proxy;
using vexa::bench::str;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

using vexa::bench::DownloadLeg;
using vexa::bench::start_v2ray;

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::uint64_t mib = 256;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) mib = std::strtoull(argv[++i], nullptr, 10);
  }
  if (mib == 0) mib = 1;
  const std::uint64_t bytes = mib << 20;
  ::signal(SIGPIPE, SIG_IGN);
  const auto curl = vexa::testing::find_program("curl");
  if (!curl || !vexa::testing::find_program("v2ray")) {
    std::printf("curl or v2ray is not installed\nworst ratio: not measured\n");
    return 0;
  }

  Peers peers;
  auto nginx = vexa::bench::nginx_with_big_file(bytes);
  if (!nginx) return 0;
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

  peers.processes.clear();
  nginx.reset();
  verdicts.print_worst();
  return 0;
}
