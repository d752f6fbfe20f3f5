// bench-ss-plugin: the daemon's `ss` entry with the v2ray-plugin over
// WebSocket (`mux`) against Debian's ss-local with ss-v2ray-plugin, both to
// one ss-server behind ss-v2ray-plugin's server, all on loopback in one run:
//
//   throughput   curl downloading from nginx via vexa and via ss-local:
//                vexa / ss-local >= 1.5
//   idle memory  RSS growth per idle tunnel, 1000 tunnels: vexa <= 16 KiB;
//                ss-local's printed beside it
//
//   bench-ss-plugin [--mib N]
//
// N MiB per transfer (default 1024). A missing peer ends the run with a
// line saying so.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "loopback_sockets.hpp"
#include "peer_processes.hpp"
#include "process_tree.hpp"
#include "relay_clients.hpp"
#include "ss_peers.hpp"
#include "verdicts.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"

namespace {

using vexa::bench::Kind;
using vexa::bench::Proxy;
using vexa::bench::str;

constexpr const char* kMethod = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "bench-password";
constexpr const char* kPluginOpts = "path=/ws;host=example.test";
constexpr int kTunnels = 1000;

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::uint64_t mib = 1024;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) mib = std::strtoull(argv[++i], nullptr, 10);
  if (mib == 0) mib = 1;
  const std::uint64_t bytes = mib << 20;
  ::signal(SIGPIPE, SIG_IGN);
  vexa::bench::raise_fd_limit(200000);
  const auto curl = vexa::testing::find_program("curl");
  for (const char* program : {"curl", "ss-server", "ss-local", "ss-v2ray-plugin"}) {
    if (!vexa::testing::find_program(program)) {
      std::printf("%s is not installed\nworst ratio: not measured\n", program);
      return 0;
    }
  }

  vexa::bench::Peers peers;
  auto nginx = vexa::bench::nginx_with_big_file(bytes);
  if (!nginx) return 0;
  const std::uint16_t nginx_port = nginx->http_port();

  // The plugin server listens on the port given to ss-server.
  const std::uint16_t server_port = vexa::testing::free_tcp_port();
  const auto server_pid =
      peers.start({"ss-server", "-s", "127.0.0.1", "-p", str(server_port), "-k", kPassword, "-m", kMethod, "--plugin",
                   "ss-v2ray-plugin", "--plugin-opts", std::string("server;") + kPluginOpts},
                  server_port);
  if (!server_pid) {
    std::printf("ss-server with ss-v2ray-plugin did not start\nworst ratio: not measured\n");
    return 0;
  }
  vexa::bench::SsPeers ss{peers};
  const auto vexa = ss.start_vexa("vexa-v2ray-plugin",
                                  "proxies:\n  - {name: up, type: ss, server: 127.0.0.1, port: " + str(server_port) +
                                      ", cipher: " + kMethod + ", password: '" + kPassword +
                                      "', plugin: v2ray-plugin, plugin-opts: {mode: websocket, path: /ws, "
                                      "host: example.test, mux: true}}\n",
                                  "MATCH,up");
  const std::uint16_t local_port = vexa::testing::free_tcp_port();
  const auto local_pid =
      peers.start({"ss-local", "-s", "127.0.0.1", "-p", str(server_port), "-b", "127.0.0.1", "-l", str(local_port),
                   "-k", kPassword, "-m", kMethod, "--plugin", "ss-v2ray-plugin", "--plugin-opts", kPluginOpts},
                  local_port);
  if (!vexa || !local_pid) {
    std::printf("%s did not start\nworst ratio: not measured\n", vexa ? "ss-local" : "vexa");
    return 0;
  }
  const Proxy local{"ss-local", Kind::Socks5, local_port, *local_pid};

  vexa::bench::Verdicts verdicts;
  // CPU seconds per GiB of a client's process tree and the server's (the
  // plugin server and ss-server), which both clients share.
  auto measured = [&](const Proxy& p) {
    const double c0 = vexa::bench::tree_cpu_seconds(p.pid), s0 = vexa::bench::tree_cpu_seconds(*server_pid);
    const double rate = vexa::bench::download_rate(*curl, p, nginx_port, "/files/big", bytes, 1, peers.dir);
    const double gib = static_cast<double>(bytes) / (1u << 30);
    std::printf("  %s: %.0f MB/s (CPU s/GiB: client %.2f, server %.2f)\n", p.name.c_str(), rate / 1e6,
                (vexa::bench::tree_cpu_seconds(p.pid) - c0) / gib,
                (vexa::bench::tree_cpu_seconds(*server_pid) - s0) / gib);
    return rate;
  };
  std::printf("curl via the v2ray-plugin, %llu MiB:\n", static_cast<unsigned long long>(mib));
  const double v = measured(*vexa);
  const double l = measured(local);
  verdicts.check("vexa / ss-local, v2ray-plugin mux", v > 0 && l > 0 ? v / l : -1, 1.5, true);

  const auto origins = vexa::bench::Origins::start();
  const double vi = vexa::bench::idle_bytes_per_tunnel(*vexa, vexa->pid, origins.hold, kTunnels);
  const double li = vexa::bench::idle_bytes_per_tunnel(local, local.pid, origins.hold, kTunnels);
  std::printf("idle tunnels via the v2ray-plugin: vexa %.0f bytes of RSS each, ss-local %.0f (its own process)\n", vi,
              li);
  verdicts.check("idle KiB per tunnel, v2ray-plugin mux", vi < 0 ? -1 : vi / 1024, 16, false);
  origins.stop();

  peers.processes.clear();
  nginx.reset();
  verdicts.print_worst();
  return 0;
}
