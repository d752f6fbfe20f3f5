// bench-trojan: the daemon's Trojan outbound (a `type: trojan` entry behind
// its mixed port) against the Trojan clients of the Debian peers, to the
// same server, all on loopback in one run:
//
//   throughput   curl downloading from nginx through Debian's trojan
//                server (one thread: it caps every client), vexa against
//                the trojan client, 1 and 8 transfers at once: >= 1.1x,
//                client CPU seconds per GiB <= 0.6x; through v2ray's
//                trojan inbound over TLS, vexa against v2ray's own trojan
//                outbound: >= 1.25x (its CPU printed)
//   setups       8 client threads, each connection a CONNECT, a HEAD
//                answered by nginx through the trojan server and a close:
//                vexa / the trojan client >= 1.0x
//   idle         RSS growth per idle tunnel, 1000 tunnels each quiet after
//                one HEAD that nginx keeps alive: the trojan entry <= 4 KiB
//                above a `tls: true` socks5 entry (nginx's TLS stream
//                front before microsocks) and <= 24 KiB in all; vexa
//                DIRECT and the trojan client printed
//   udp          memory per idle UDP session, 1000 sessions through a
//                `tunnels` udp forward over the trojan entry to a loopback
//                echo, one datagram each way, then quiet: <= 8 KiB above
//                the idle `tls: true` socks5 tunnel (each session rides a
//                TLS connection of its own); DIRECT printed
//
// The idle rows print the heap each tunnel or session added too
// (daemon_memory.hpp: also for the router build under its emulator).
//
//   bench-trojan [throughput|setups|idle|udp] [--mib N] [--seconds S]
//
// N MiB per transfer (default 1024), S seconds per set-up window (default
// 2); medians of three rounds, each round taking the clients in turn. A
// missing peer is left out with a line saying so.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "download_legs.hpp"
#include "head_rate.hpp"
#include "peer_processes.hpp"
#include "proxy_bench_run.hpp"
#include "proc_status.hpp"
#include "relay_clients.hpp"
#include "ss_peers.hpp"
#include "tls_socks_front.hpp"
#include "tunnel_clients.hpp"
#include "udp_sessions.hpp"
#include "verdicts.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"
#include "support/tls_certs.hpp"

namespace {

using namespace std::chrono_literals;
using vexa::bench::DownloadLeg;
using vexa::bench::Kind;
using vexa::bench::median_of;
using vexa::bench::Peers;
using vexa::bench::Proxy;
using vexa::bench::str;

constexpr const char* kPassword = "bench-password";
// The name the run's certificate carries; no client checks it against a
// root (each is told to skip the check), so every client does the same
// work.
constexpr const char* kServerName = "localhost.test";
constexpr int kIdleTunnels = 1000;

// Debian's trojan in `run_type` on `port`, the rest of its config in
// `fields` (JSON members).
std::optional<pid_t> start_trojan(Peers& peers, const std::string& run_type, std::uint16_t port,
                                  const std::string& fields) {
  const std::string config = peers.dir.file("trojan-" + run_type + ".json");
  vexa::testing::write_file(config, R"({"run_type":")" + run_type + R"(","local_addr":"127.0.0.1","local_port":)" +
                                        str(port) + R"(,"password":[")" + kPassword + R"("],"log_level":3,)" + fields +
                                        "}");
  auto pid = peers.start({"trojan", "-c", config}, port);
  if (!pid) std::printf("trojan %s did not start\n", run_type.c_str());
  return pid;
}

std::string trojan_entry(std::uint16_t port, bool udp = false) {
  return "proxies:\n  - {name: up, type: trojan, server: 127.0.0.1, port: " + str(port) + ", password: '" + kPassword +
         "', sni: " + kServerName + ", skip-cert-verify: true, udp: " + (udp ? "true" : "false") + "}\n";
}

double ratio(double a, double b) { return a >= 0 && b > 0 ? a / b : -1; }

}  // namespace

int main(int argc, char** argv) {
  vexa::bench::ProxyBenchRun run;
  if (!run.start(argc, argv, {.programs = {"trojan"}, .certs = true})) return 0;
  const auto& args = run.args;
  const std::uint64_t bytes = args.bytes();
  const auto& curl = run.curl;
  const auto& certs = run.certs;
  Peers& peers = run.peers;
  const std::uint16_t nginx_port = run.nginx_port;
  auto& daemons = run.daemons;
  auto& verdicts = run.verdicts;

  // The server's fallback is nginx too, so a client that got the password
  // wrong would still be answered: the rows check what comes back.
  const std::uint16_t server_port = vexa::testing::free_tcp_port();
  const auto server = start_trojan(peers, "server", server_port,
                                   R"("remote_addr":"127.0.0.1","remote_port":)" + str(nginx_port) +
                                       R"(,"ssl":{"cert":")" + certs->cert() + R"(","key":")" + certs->key() +
                                       R"(","alpn":["http/1.1"]},"tcp":{"reuse_port":false})");
  if (!server) {
    std::printf("worst ratio: not measured\n");
    return 0;
  }
  // Its config has no thread setting: the figure shows what it runs.
  std::printf("trojan server: %ld thread(s)\n", vexa::bench::status_kib(*server, "Threads:"));
  auto start_client = [&]() -> std::optional<Proxy> {
    const std::uint16_t port = vexa::testing::free_tcp_port();
    const auto pid = start_trojan(peers, "client", port,
                                  R"("remote_addr":"127.0.0.1","remote_port":)" + str(server_port) +
                                      R"(,"ssl":{"verify":false,"verify_hostname":false,"sni":")" + kServerName +
                                      R"("},"tcp":{"reuse_port":false})");
    return pid ? std::optional(Proxy{"trojan client", Kind::Socks5, port, *pid}) : std::nullopt;
  };
  auto vexa_to = [&](const std::string& name, std::uint16_t port) {
    return daemons.start_vexa(name, trojan_entry(port), "MATCH,up");
  };

  if (args.wants("throughput")) {
    vexa::bench::warm_nginx(*curl, nginx_port);
    const DownloadLeg ours{vexa_to("vexa-trojan", server_port)};
    const DownloadLeg theirs{start_client()};
    for (const int transfers : {1, 8}) {
      DownloadLeg legs[] = {{ours.client}, {theirs.client}};
      vexa::bench::download_rounds(*curl, legs, *server, nginx_port, bytes, transfers, 3, peers.dir);
      vexa::bench::report_legs(verdicts, "trojan server, " + str(static_cast<unsigned>(transfers)) + " transfer(s)",
                               legs[0], "trojan", legs[1], 1.1, 0.6);
    }

    const std::uint16_t v2ray_port = vexa::testing::free_tcp_port();
    const auto v2ray_server =
        vexa::testing::find_program("v2ray")
            ? vexa::bench::start_v2ray(
                  peers, "v2ray-server", v2ray_port,
                  R"({"listen":"127.0.0.1","port":)" + str(v2ray_port) +
                      R"(,"protocol":"trojan","settings":{"clients":[{"password":")" + kPassword +
                      R"("}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
                      certs->cert() + R"(","keyFile":")" + certs->key() + R"("}]}}})",
                  R"({"protocol":"freedom"})")
            : std::nullopt;
    if (!v2ray_server) std::printf("v2ray is not installed or did not start: its rows left out\n");
    if (v2ray_server) {
      const DownloadLeg ours_v2{vexa_to("vexa-trojan-v2ray", v2ray_port)};
      const std::uint16_t client_port = vexa::testing::free_tcp_port();
      const auto client_pid = vexa::bench::start_v2ray(
          peers, "v2ray-client", client_port,
          R"({"listen":"127.0.0.1","port":)" + str(client_port) +
              R"(,"protocol":"socks","settings":{"auth":"noauth","udp":false}})",
          R"({"protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":)" + str(v2ray_port) +
              R"(,"password":")" + kPassword +
              R"("}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":")" + kServerName +
              R"(","allowInsecure":true}}})");
      DownloadLeg theirs_v2;
      if (client_pid) theirs_v2.client = Proxy{"v2ray", Kind::Socks5, client_port, *client_pid};
      for (const int transfers : {1, 8}) {
        DownloadLeg legs[] = {{ours_v2.client}, {theirs_v2.client}};
        vexa::bench::download_rounds(*curl, legs, *v2ray_server, nginx_port, bytes, transfers, 3, peers.dir);
        vexa::bench::report_legs(verdicts,
                                 "v2ray trojan inbound, " + str(static_cast<unsigned>(transfers)) + " transfer(s)",
                                 legs[0], "v2ray", legs[1], 1.25, 0);
      }
    }
  }

  const int time_wait_floor = vexa::bench::time_wait_count();
  if (args.wants("setups")) {
    const auto ours = vexa_to("vexa-trojan-setups", server_port);
    const auto theirs = start_client();
    std::vector<double> our_rates, their_rates, our_cpu, their_cpu;
    const std::chrono::milliseconds window(args.seconds * 1000);
    for (int round = 0; round < 3; ++round) {
      if (ours) {
        const auto r = vexa::bench::head_rate(*ours, nginx_port, window, time_wait_floor);
        our_rates.push_back(r.per_second);
        our_cpu.push_back(r.client_cpu_us);
      }
      if (theirs) {
        const auto r = vexa::bench::head_rate(*theirs, nginx_port, window, time_wait_floor);
        their_rates.push_back(r.per_second);
        their_cpu.push_back(r.client_cpu_us);
      }
    }
    std::printf("set-ups through the trojan server: vexa %.0f/s (%.0f us CPU each), trojan client %.0f/s (%.0f us)\n",
                median_of(our_rates), median_of(our_cpu), median_of(their_rates), median_of(their_cpu));
    verdicts.check("set-ups/s vexa / trojan client", ratio(median_of(our_rates), median_of(their_rates)), 1.0, true);
  }

  // The TLS front of the socks5 rows: nginx's stream module on the run's
  // certificate, before microsocks; started once, for the first row that
  // needs it.
  std::unique_ptr<vexa::testing::NginxPeer> front;
  std::uint16_t front_port = 0;
  bool front_tried = false;
  auto tls_socks_front = [&]() -> bool {
    if (std::exchange(front_tried, true)) return front != nullptr;
    if (const auto socks = vexa::bench::start_tls_socks_front(peers, certs->cert(), certs->key())) {
      front_port = socks->port;
      front = vexa::testing::NginxPeer::start(vexa::testing::NginxOptions{.stream_block = socks->stream_block});
      if (!front || !vexa::testing::wait_for_tcp_port(front_port, 10s)) front.reset();
    }
    if (!front) std::printf("microsocks or its TLS front did not start: the socks5 row left out\n");
    return front != nullptr;
  };
  // Fresh daemons for each row, a few tunnels first not counted: the
  // first handshakes fill the TLS library's caches, and a tunnel that
  // carried bytes has had its worker take the buffers it keeps for every
  // later one.
  auto keep_alive_head = [](int fd) { return vexa::bench::head_exchange(fd, true); };
  auto idle = [&](const std::optional<Proxy>& p) {
    if (!p) return -1.0;
    (void)vexa::bench::idle_bytes_per_used_tunnel(*p, p->pid, nginx_port, 200, keep_alive_head);
    return vexa::bench::idle_bytes_per_used_tunnel(*p, p->pid, nginx_port, kIdleTunnels, keep_alive_head);
  };
  auto idle_socks_tls = [&] {
    return tls_socks_front()
               ? idle(daemons.start_vexa(
                     "vexa-socks5-tls-idle",
                     "proxies:\n  - {name: up, type: socks5, server: 127.0.0.1, port: " + str(front_port) +
                         ", tls: true, sni: " + kServerName + ", skip-cert-verify: true}\n",
                     "MATCH,up"))
               : -1.0;
  };

  if (args.wants("idle")) {
    vexa::bench::drain_time_wait(time_wait_floor);
    const double direct = idle(daemons.start_vexa("vexa-direct-idle", "", "MATCH,DIRECT"));
    const double socks_tls = idle_socks_tls();
    const double trojan = idle(vexa_to("vexa-trojan-idle", server_port));
    const double client = idle(start_client());
    std::printf(
        "idle tunnels after one HEAD, RSS each: vexa trojan %.0f bytes, vexa socks5 tls %.0f, vexa DIRECT %.0f, "
        "trojan client %.0f\n",
        trojan, socks_tls, direct, client);
    verdicts.check("idle KiB per tunnel trojan above socks5 tls",
                   trojan >= 0 && socks_tls >= 0 ? std::max(0.0, trojan - socks_tls) / 1024 : -1, 4, false);
    verdicts.check("idle KiB per tunnel trojan in all", trojan >= 0 ? trojan / 1024 : -1, 24, false);
  }

  if (args.wants("udp")) {
    vexa::bench::drain_time_wait(time_wait_floor);
    // Each session over trojan rides a TLS connection of its own: the
    // baseline is an idle `tls: true` socks5 tunnel, a TLS connection and
    // the tunnel around it. DIRECT's sessions printed for scale.
    const double socks_tls = idle_socks_tls();
    vexa::bench::UdpEcho echo;
    vexa::bench::UdpForwarders forwarders{peers, echo.port()};
    const auto direct = vexa::bench::print_idle_udp_sessions(forwarders.vexa("vexa-direct-udp", ""), kIdleTunnels);
    const auto trojan = vexa::bench::print_idle_udp_sessions(
        forwarders.vexa("vexa-trojan-udp", trojan_entry(server_port, true)), kIdleTunnels);
    vexa::bench::check_udp_sessions(verdicts, "trojan", trojan, direct, "socks5 tls tunnel", socks_tls, 8);
  }

  run.stop();
  if (!vexa::bench::check_port_range_usable()) std::printf("the loopback port range is exhausted\n");
  return run.finish();
}
