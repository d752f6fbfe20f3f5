// bench-ssr-relay: the daemon's ShadowsocksR outbound (a SOCKS client on
// its mixed port) downloading from nginx, all on loopback in one run:
//
//   stream ciphers   origin over plain, which is the classic Shadowsocks
//                    stream-cipher protocol: vexa against shadowsocks-libev's
//                    ss-local with the same cipher, both to bench-ssr-server
//                    (multi-threaded, on the product's stream ciphers):
//                    aes-128-ctr and chacha20-ietf >= 1.5, aes-256-cfb and
//                    rc4-md5 >= 1.0; both to ss-server (one thread, which
//                    caps both) printed
//   plugins          against the in-test ShadowsocksR server (threads in
//                    this process, its CPU printed): auth_aes128_sha1 and
//                    auth_chain_a / origin >= 0.5 on one cipher,
//                    tls1.2_ticket_auth / plain >= 0.8, each row paired
//                    with origin over plain as the ciphers are with ss-local.
//                    A row weighs the daemon with a plugin against the
//                    daemon without, so the server must not be what holds
//                    either leg: its way down reads and sends 256 KiB at a
//                    time, as a busy daemon reads, with a thread per socket
//                    and per encoding step, and no thread of it nears a
//                    core on any leg. (Read 64 KiB at a time, its reader
//                    thread ran at ~0.9 of a core on origin, as busy as the
//                    daemon, and origin's rate, which every row divides by,
//                    was the server's.)
//   idle memory      RSS growth per idle tunnel, 1000 tunnels, above vexa
//                    DIRECT: origin over plain <= 6 KiB, auth_chain_a over
//                    tls1.2_ticket_auth <= 8 KiB
//
//   emulated         asked for by name only: the MB/s of rc4-md5 +
//                    auth_chain_a (the in-test server) and chacha20-ietf +
//                    origin (bench-ssr-server), meant for the router build
//                    under its emulator (daemon_memory.hpp):
//                      VEXA_BENCH_DAEMON="qemu-mips-static build-mips/bin/vexa"
//                      bench-ssr-relay emulated --mib 32
//
//   bench-ssr-relay [ciphers|plugins|idle|emulated] [--mib N] [--cipher NAME]
//                   [--baseline PATH]
//
// --cipher keeps one stream-cipher row (the others are left out).
// --baseline runs another daemon binary beside this build on every plugins
// leg, origin's included, on the same in-test server, pair after pair: this
// build's rate against it and the CPU per GiB of each.
// N MiB per transfer (default 256; 1024 for the GiB). vexa and ss-local
// take turns, pair after pair, the one that goes first swapping, and a
// cipher's or plugin's verdict is the median of the per-pair ratios (its
// spread printed), so a swing of the machine's load lands on both sides of
// a pair; the other rows are medians of three runs each. A missing peer is
// left out with a line saying so. A cipher row prints the load average and
// the share of CPU time the host stole over its pairs: on a busy host CPU
// per GiB rises for every process alike and the rates follow the scheduler.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "loopback_sockets.hpp"
#include "peer_processes.hpp"
#include "relay_clients.hpp"
#include "ss_peers.hpp"
#include "tunnel_clients.hpp"
#include "verdicts.hpp"
#include "support/process.hpp"
#include "support/ssr_server.hpp"

namespace {

using namespace std::chrono_literals;
using vexa::bench::Kind;
using vexa::bench::PairedRelay;
using vexa::bench::Peers;
using vexa::bench::Proxy;
using vexa::bench::relay_median;
using vexa::bench::relay_paired;
using vexa::bench::RelayRate;
using vexa::bench::str;

constexpr const char* kPassword = "bench-password";

struct CipherRow {
  std::string cipher;
  double bound;  // vexa / ss-local through bench-ssr-server
};

const std::vector<CipherRow> kCipherRows{
    {"aes-128-ctr", 1.5},
    {"chacha20-ietf", 1.5},
    {"aes-256-cfb", 1.0},
    {"rc4-md5", 1.0},
};

// The one cipher under every plugin row.
constexpr const char* kPluginCipher = "aes-128-ctr";

std::string ssr_entry(std::uint16_t port, const std::string& cipher, const std::string& obfs,
                      const std::string& protocol) {
  return "proxies:\n  - {name: up, type: ssr, server: 127.0.0.1, port: " + str(port) + ", cipher: " + cipher +
         ", password: '" + kPassword + "', obfs: " + obfs + ", protocol: " + protocol + "}\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string only_cipher;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cipher") == 0 && i + 1 < argc) {
      only_cipher = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  const auto args = vexa::bench::RelayArgs::parse(static_cast<int>(rest.size()), rest.data());
  const std::uint64_t bytes = args.bytes();
  const auto curl = vexa::bench::relay_bench_start();
  if (!curl) return 0;
  const bool have_libev = vexa::bench::libev_installed();

  Peers peers;
  auto nginx = vexa::bench::nginx_with_big_file(bytes);
  if (!nginx) return 0;
  const std::uint16_t nginx_port = nginx->http_port();
  vexa::bench::SsPeers ss(peers, have_libev);
  vexa::bench::Verdicts verdicts;

  auto start_server = [&](const std::string& program, const std::string& cipher) -> std::optional<Proxy> {
    const std::uint16_t port = vexa::testing::free_tcp_port();
    std::optional<pid_t> pid;
    if (program == "bench-ssr-server") {
      pid = peers.start({vexa::build_paths::bench_ssr_server, cipher, kPassword, str(port)}, port);
    } else if (have_libev) {
      pid = peers.start({"ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", kPassword, "-m", cipher}, port);
    }
    if (!pid) {
      if (program == "bench-ssr-server" || have_libev) std::printf("%s %s did not start\n", program.c_str(), cipher.c_str());
      return std::nullopt;
    }
    return Proxy{program, Kind::Direct, port, *pid};
  };
  auto ss_local_to = [&](const Proxy& server, const std::string& cipher) -> std::optional<Proxy> {
    if (!have_libev) return std::nullopt;
    const std::uint16_t port = vexa::testing::free_tcp_port();
    auto pid = peers.start({"ss-local", "-s", "127.0.0.1", "-p", str(server.port), "-b", "127.0.0.1", "-l", str(port),
                            "-k", kPassword, "-m", cipher},
                           port);
    return pid ? std::optional(Proxy{"ss-local", Kind::Socks5, port, *pid}) : std::nullopt;
  };

  if (args.wants("ciphers")) {
    vexa::bench::warm_nginx(*curl, nginx_port);
    for (const auto& row : kCipherRows) {
      if (!only_cipher.empty() && row.cipher != only_cipher) continue;
      for (const std::string program : {"ss-server", "bench-ssr-server"}) {
        const auto server = start_server(program, row.cipher);
        if (!server) continue;
        const auto vexa = ss.start_vexa("vexa-" + row.cipher + "-" + program,
                                        ssr_entry(server->port, row.cipher, "plain", "origin"), "MATCH,up");
        const auto local = ss_local_to(*server, row.cipher);
        if (!local) {
          const RelayRate v =
              vexa ? relay_median(*curl, *vexa, server->pid, nginx_port, bytes, peers.dir) : RelayRate{};
          std::printf("%s via %s: vexa %.0f MB/s (CPU s/GiB: vexa %.2f, server %.2f), no ss-local\n",
                      row.cipher.c_str(), program.c_str(), v.rate / 1e6, v.client_cpu_per_gib, v.server_cpu_per_gib);
          continue;
        }
        const double server0 = vexa::bench::tree_cpu_seconds(server->pid);
        const PairedRelay p =
            vexa ? relay_paired(*curl, *vexa, *local, nginx_port, bytes, peers.dir) : PairedRelay{};
        const double server_cpu = (vexa::bench::tree_cpu_seconds(server->pid) - server0) / p.gib;
        std::printf(
            "%s via %s: vexa %.0f MB/s, ss-local %.0f MB/s (CPU s/GiB: vexa %.2f, ss-local %.2f, server %.2f), "
            "vexa / ss-local %.3f [%.3f..%.3f] of %zu pairs (load %.1f, host steal %.0f %%)\n",
            row.cipher.c_str(), program.c_str(), p.a.rate / 1e6, p.b.rate / 1e6, p.a.client_cpu_per_gib,
            p.b.client_cpu_per_gib, server_cpu, p.ratio(), p.low(), p.high(), p.ratios.size(), p.load,
            100 * p.steal);
        if (program == "bench-ssr-server")
          verdicts.check("vexa / ss-local via bench-ssr-server, " + row.cipher, p.ratio(), row.bound, true);
      }
    }
  }

  if (args.wants("plugins")) {
    // The in-test server runs in this process: its CPU is this process's
    // own (curl, a child, is counted apart once reaped).
    struct Leg {
      std::string obfs, protocol;
      std::unique_ptr<vexa::testing::SsrServer> server = nullptr;
      std::optional<Proxy> vexa = std::nullopt;
      std::optional<Proxy> baseline = std::nullopt;
    };
    std::vector<Leg> legs;
    for (const auto& [obfs, protocol] : std::vector<std::pair<std::string, std::string>>{
             {"plain", "origin"},
             {"plain", "auth_aes128_sha1"},
             {"plain", "auth_chain_a"},
             {"tls1.2_ticket_auth", "origin"}}) {
      Leg leg{obfs, protocol};
      leg.server = std::make_unique<vexa::testing::SsrServer>(
          vexa::testing::SsrServerOptions{kPluginCipher, kPassword, obfs, protocol});
      const std::string entry = ssr_entry(leg.server->port(), kPluginCipher, obfs, protocol);
      leg.vexa = ss.start_vexa("vexa-" + obfs + "-" + protocol, entry, "MATCH,up");
      if (!args.baseline.empty())
        leg.baseline = ss.start_vexa("vexa-" + obfs + "-" + protocol + "-baseline", entry, "MATCH,up", args.baseline);
      legs.push_back(std::move(leg));
    }
    // Each plugin row against origin over plain in turns, pair after
    // pair: the verdict is the median of the per-pair ratios, so a swing of
    // the machine's load lands on both sides of a pair.
    struct Row {
      std::size_t leg;
      const char* what;
      double bound;
    };
    for (const Row row : {Row{1, "auth_aes128_sha1 / origin via the in-test server", 0.5},
                          Row{2, "auth_chain_a / origin via the in-test server", 0.5},
                          Row{3, "tls1.2_ticket_auth / plain via the in-test server", 0.8}}) {
      const Leg& leg = legs[row.leg];
      const PairedRelay p = leg.vexa && legs[0].vexa
                                ? relay_paired(*curl, *leg.vexa, *legs[0].vexa, nginx_port, bytes, peers.dir)
                                : PairedRelay{};
      std::printf(
          "%s + %s + %s via the in-test server: vexa %.0f MB/s, origin/plain %.0f MB/s (CPU s/GiB: vexa %.2f, "
          "origin/plain %.2f, the server over both %.2f), ratio %.3f [%.3f..%.3f] of %zu pairs\n",
          kPluginCipher, leg.protocol.c_str(), leg.obfs.c_str(), p.a.rate / 1e6, p.b.rate / 1e6,
          p.a.client_cpu_per_gib, p.b.client_cpu_per_gib, p.here_cpu_per_gib, p.ratio(), p.low(), p.high(),
          p.ratios.size());
      verdicts.check(row.what, p.ratio(), row.bound, true);
    }
    if (!args.baseline.empty()) {
      for (const Leg& leg : legs) {
        const PairedRelay p = leg.vexa && leg.baseline
                                  ? relay_paired(*curl, *leg.vexa, *leg.baseline, nginx_port, bytes, peers.dir)
                                  : PairedRelay{};
        std::printf(
            "%s + %s + %s via the in-test server: this build %.0f MB/s, baseline %.0f MB/s (CPU s/GiB: this build "
            "%.2f, baseline %.2f, the server over both %.2f), this build / baseline %.3f [%.3f..%.3f] of %zu pairs "
            "(load %.1f, host steal %.0f %%)\n",
            kPluginCipher, leg.protocol.c_str(), leg.obfs.c_str(), p.a.rate / 1e6, p.b.rate / 1e6,
            p.a.client_cpu_per_gib, p.b.client_cpu_per_gib, p.here_cpu_per_gib, p.ratio(), p.low(), p.high(),
            p.ratios.size(), p.load, 100 * p.steal);
      }
    }
    legs.clear();
  }

  if (args.only == "emulated") {
    const char* daemon = std::getenv("VEXA_BENCH_DAEMON");
    std::printf("daemon: %s\n", daemon != nullptr && *daemon != '\0' ? daemon : vexa::build_paths::vexa_binary);
    auto row = [&](const std::string& what, const std::optional<Proxy>& vexa, pid_t server) {
      const RelayRate v = vexa ? relay_median(*curl, *vexa, server, nginx_port, bytes, peers.dir) : RelayRate{};
      std::printf("%s: vexa %.1f MB/s\n", what.c_str(), v.rate / 1e6);
    };
    {
      vexa::testing::SsrServer server({"rc4-md5", kPassword, "plain", "auth_chain_a"});
      row("rc4-md5 + auth_chain_a + plain via the in-test server",
          ss.start_vexa("vexa-emulated-chain", ssr_entry(server.port(), "rc4-md5", "plain", "auth_chain_a"),
                        "MATCH,up"),
          -1);
    }
    if (const auto server = start_server("bench-ssr-server", "chacha20-ietf")) {
      row("chacha20-ietf + origin + plain via bench-ssr-server",
          ss.start_vexa("vexa-emulated-chacha", ssr_entry(server->port, "chacha20-ietf", "plain", "origin"),
                        "MATCH,up"),
          server->pid);
    }
  }

  if (args.wants("idle")) {
    const auto origins = vexa::bench::Origins::start();
    constexpr int kTunnels = 1000;
    auto idle = [&](const std::optional<Proxy>& p) {
      return p ? vexa::bench::idle_bytes_per_tunnel(*p, p->pid, origins.hold, kTunnels) : -1.0;
    };
    const double base = idle(ss.start_vexa("vexa-direct", "", "MATCH,DIRECT"));
    std::printf("idle tunnels through vexa DIRECT: %.0f bytes of RSS each\n", base);
    auto above = [&](double v) { return v >= 0 && base >= 0 ? (v - base) / 1024 : -1; };
    if (const auto server = start_server("bench-ssr-server", kPluginCipher)) {
      const double v = idle(ss.start_vexa("vexa-idle-origin", ssr_entry(server->port, kPluginCipher, "plain", "origin"),
                                          "MATCH,up"));
      std::printf("idle tunnels, origin over plain via bench-ssr-server: vexa %.0f bytes each\n", v);
      verdicts.check("idle KiB per tunnel above DIRECT, origin/plain", above(v), 6, false);
    }
    {
      vexa::testing::SsrServer server({kPluginCipher, kPassword, "tls1.2_ticket_auth", "auth_chain_a"});
      const double v = idle(ss.start_vexa(
          "vexa-idle-chain", ssr_entry(server.port(), kPluginCipher, "tls1.2_ticket_auth", "auth_chain_a"), "MATCH,up"));
      std::printf("idle tunnels, auth_chain_a over tls1.2_ticket_auth via the in-test server: vexa %.0f bytes each\n",
                  v);
      verdicts.check("idle KiB per tunnel above DIRECT, auth_chain_a/tls1.2", above(v), 8, false);
    }
    origins.stop();
  }

  peers.processes.clear();
  nginx.reset();
  if (!vexa::bench::check_port_range_usable()) std::printf("the loopback port range is exhausted\n");
  verdicts.print_worst();
  return 0;
}
