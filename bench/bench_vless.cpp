// bench-vless: the daemon's VLESS outbound (a SOCKS client on its mixed
// port) to Debian's v2ray as the VLESS server (`decryption: none`, freedom
// out), against v2ray's own VLESS client and, over TLS, against trojan's
// client to a trojan server; all on loopback in one run:
//
//   throughput   curl downloading from nginx, 1 and 8 transfers at once:
//                over TLS vexa / trojan >= 1.2 and vexa / v2ray >= 1.25;
//                over tcp vexa / v2ray >= 1.25; every client's CPU
//                seconds per GiB printed
//
//   idle         RSS per idle tunnel after one HEAD, 1000 tunnels: VLESS
//                over TLS <= 4 KiB above a `tls: true` socks5 entry (to
//                microsocks behind nginx's TLS front), <= 24 KiB in all
//
//   udp          memory per idle UDP session over TLS, 1000 sessions
//                through a `tunnels` udp forward to a loopback echo, one
//                datagram each way, then quiet: <= 8 KiB above the idle
//                `tls: true` socks5 tunnel (each session rides a TLS
//                connection of its own)
//
//   xhttp        RSS per idle XHTTP stream after one HEAD, 100 streams on
//                one connection (the tests' python3-h2 double before the
//                tcp inbound), each mode: <= 8 KiB; the median of three
//                batches of 100 held on top of a first 100
//
//   bench-vless [throughput|idle|udp|xhttp] [--mib N]
//
// N MiB per transfer (default 1024); the median of three rounds, each
// round running the clients in turn so that the machine's drift reaches
// them alike. A missing peer is left out with a line saying so.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "head_rate.hpp"
#include "idle_heads.hpp"
#include "peer_processes.hpp"
#include "proxy_bench_run.hpp"
#include "relay_clients.hpp"
#include "ss_peers.hpp"
#include "tls_socks_front.hpp"
#include "udp_sessions.hpp"
#include "v2ray_clients.hpp"
#include "verdicts.hpp"
#include "support/process.hpp"
#include "support/tls_certs.hpp"
#include "support/v2ray_peer.hpp"
#include "support/xhttp_bridge.hpp"

namespace {

using vexa::bench::DownloadLeg;
using vexa::bench::kBenchUuid;
using vexa::bench::leg_ratio;
using vexa::bench::Peers;
using vexa::bench::Proxy;
using vexa::bench::str;
constexpr const char* kTrojanPassword = "bench-password";
constexpr int kXhttpStreams = 100;

// trojan's server on `port` over the run's certificate, its fallback the
// origin; its client as a SOCKS5 proxy in front of it.
std::optional<Proxy> start_trojan_pair(Peers& peers, const vexa::testing::TestCerts& certs, std::uint16_t fallback) {
  const std::uint16_t server = vexa::testing::free_tcp_port();
  const std::string server_config = peers.dir.file("trojan-server.json");
  std::ofstream(server_config) << R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" << server
                               << R"(,"remote_addr":"127.0.0.1","remote_port":)" << fallback << R"(,"password":[")"
                               << kTrojanPassword << R"("],"log_level":2,"ssl":{"cert":")" << certs.cert()
                               << R"(","key":")" << certs.key() << R"(","alpn":["http/1.1"]}})";
  if (!peers.start({"trojan", "-c", server_config}, server)) {
    std::printf("trojan is not installed or its server did not start: trojan left out\n");
    return std::nullopt;
  }
  const std::uint16_t client = vexa::testing::free_tcp_port();
  const std::string client_config = peers.dir.file("trojan-client.json");
  std::ofstream(client_config)
      << R"({"run_type":"client","local_addr":"127.0.0.1","local_port":)" << client
      << R"(,"remote_addr":"127.0.0.1","remote_port":)" << server << R"(,"password":[")" << kTrojanPassword
      << R"("],"log_level":2,"ssl":{"verify":false,"verify_hostname":false,"alpn":["http/1.1"]}})";
  const auto pid = peers.start({"trojan", "-c", client_config}, client);
  if (!pid) std::printf("trojan's client did not start: trojan left out\n");
  return pid ? std::optional(Proxy{"trojan", vexa::bench::Kind::Socks5, client, *pid}) : std::nullopt;
}

struct Carrier {
  const char* name;
  std::string v2ray_stream;  // v2ray's streamSettings, both ends
  std::string vexa_keys;     // the entry's keys beyond server and uuid
};

}  // namespace

int main(int argc, char** argv) {
  vexa::bench::ProxyBenchRun run;
  if (!run.start(argc, argv,
                 {.programs = {"v2ray"}, .tls_run = [](const vexa::bench::TlsRelayRun&) { return std::string(); }}))
    return 0;
  const auto& args = run.args;
  const auto& curl = run.curl;
  const std::uint64_t bytes = args.bytes();
  Peers& peers = run.peers;
  const auto& certs = run.certs;
  const auto& front = run.front;
  const std::uint16_t nginx_port = run.nginx_port;
  auto& daemons = run.daemons;

  const Carrier tls{"tls", R"({"network":"tcp",)" + vexa::testing::v2ray_tls_settings(*certs) + "}",
                    ", tls: true, skip-cert-verify: true"};
  const Carrier tcp{"tcp", R"({"network":"tcp"})", ""};
  struct Server {
    std::uint16_t port = 0;
    pid_t pid = -1;
  };
  auto start_server = [&](const Carrier& c) -> std::optional<Server> {
    const std::uint16_t port = vexa::testing::free_tcp_port();
    const auto pid = vexa::bench::start_v2ray(
        peers, std::string("server-") + c.name, port,
        R"({"listen":"127.0.0.1","port":)" + str(port) + R"(,"protocol":"vless","settings":{"clients":[{"id":")" +
            kBenchUuid + R"("}],"decryption":"none"},"streamSettings":)" + c.v2ray_stream + "}",
        R"({"protocol":"freedom"})");
    return pid ? std::optional(Server{port, *pid}) : std::nullopt;
  };
  auto vexa_client = [&](const std::string& name, const Carrier& c, std::uint16_t port) {
    return daemons.start_vexa(name,
                              "proxies:\n  - {name: up, type: vless, server: 127.0.0.1, port: " + str(port) +
                                  ", uuid: " + kBenchUuid + c.vexa_keys + "}\n",
                              "MATCH,up");
  };
  // v2ray's client says nothing of the certificate's name: trust it blindly
  // as the daemon's entry does.
  auto v2ray_client = [&](const std::string& name, const Carrier& c, std::uint16_t port) {
    std::string stream = c.v2ray_stream;
    if (&c == &tls) stream = R"({"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":true}})";
    return vexa::bench::start_v2ray_client(
        peers, name,
        R"({"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" + str(port) +
            R"(,"users":[{"id":")" + kBenchUuid + R"(","encryption":"none"}]}]},"streamSettings":)" + stream + "}");
  };
  const auto tls_server = start_server(tls);
  const auto tcp_server = start_server(tcp);

  auto& verdicts = run.verdicts;
  if (args.wants("throughput")) {
    vexa::bench::warm_nginx(*curl, nginx_port);
    const std::string url = "http://127.0.0.1:" + str(nginx_port) + "/files/big";
    const auto trojan = start_trojan_pair(peers, *certs, nginx_port);
    for (const Carrier* c : {&tls, &tcp}) {
      const auto& server = c == &tls ? tls_server : tcp_server;
      if (!server) continue;
      const auto ours = vexa_client(std::string("vexa-") + c->name, *c, server->port);
      const auto theirs = v2ray_client(std::string("v2ray-") + c->name, *c, server->port);
      for (const int transfers : {1, 8}) {
        DownloadLeg legs[] = {{ours}, {theirs}, {c == &tls ? trojan : std::nullopt}};
        vexa::bench::download_rounds_of(*curl, legs, server->pid, url, {}, bytes, transfers, 3, peers.dir);
        const DownloadLeg &v = legs[0], &l = legs[1], &t = legs[2];
        std::printf("VLESS over %s, %d transfer(s): vexa %.0f MB/s (%.2f CPU s/GiB), v2ray %.0f MB/s (%.2f)", c->name,
                    transfers, v.median() / 1e6, v.per_gib(v.client_cpu), l.median() / 1e6, l.per_gib(l.client_cpu));
        if (t.client) std::printf(", trojan %.0f MB/s (%.2f)", t.median() / 1e6, t.per_gib(t.client_cpu));
        // The server's cost per client shows when it, not the client, is
        // the limit.
        std::printf("; v2ray server CPU s/GiB under vexa %.2f, under v2ray %.2f\n", v.per_gib(v.server_cpu),
                    l.per_gib(l.server_cpu));
        const std::string row = std::string(c->name) + ", " + str(static_cast<unsigned>(transfers)) + " transfer(s)";
        verdicts.check("vexa / v2ray client, " + row, leg_ratio(v.median(), l.median()), 1.25, true);
        if (c == &tls) verdicts.check("vexa / trojan client, " + row, leg_ratio(v.median(), t.median()), 1.2, true);
      }
    }
  }
  if (args.wants("idle") && tls_server) {
    // Fresh daemons, so that none reuses what the downloads freed.
    auto idle = [&](const std::optional<Proxy>& client) {
      return vexa::bench::print_idle_rss(client, nginx_port,
                                         [](int fd) { return vexa::bench::head_exchange(fd, true); });
    };
    const double base = front ? idle(daemons.start_vexa("vexa-socks5-tls", front->entry(), "MATCH,up")) : -1;
    const double ours = idle(vexa_client("vexa-vless-tls-idle", tls, tls_server->port));
    (void)idle(v2ray_client("v2ray-vless-tls-idle", tls, tls_server->port));
    vexa::bench::check_idle_over_tls(verdicts, "VLESS+TLS", ours, base, 4, 24);
  }
  if (args.wants("udp") && tls_server) {
    // Each session over VLESS+TLS rides a TLS connection of its own: the
    // baseline is the idle `tls: true` socks5 tunnel. v2ray leaves the
    // first datagram of a few sessions in a hundred unanswered: those are
    // replaced.
    constexpr int kSessions = 1000;
    constexpr int kUnanswered = 100;
    const double base =
        front ? vexa::bench::print_idle_rss(daemons.start_vexa("vexa-socks5-tls-udp-base", front->entry(), "MATCH,up"),
                                            nginx_port, [](int fd) { return vexa::bench::head_exchange(fd, true); })
              : -1;
    vexa::bench::UdpEcho echo;
    vexa::bench::UdpForwarders forwarders{peers, echo.port()};
    const auto direct = vexa::bench::print_idle_udp_sessions(forwarders.vexa("vexa-direct-udp", ""), kSessions);
    const auto ours = vexa::bench::print_idle_udp_sessions(
        forwarders.vexa("vexa-vless-tls-udp",
                        "proxies:\n  - {name: up, type: vless, server: 127.0.0.1, port: " + str(tls_server->port) +
                            ", uuid: " + kBenchUuid + tls.vexa_keys + ", udp: true}\n"),
        kSessions, kUnanswered);
    vexa::bench::check_udp_sessions(verdicts, "VLESS+TLS", ours, direct, "socks5 tls tunnel", base, 8);
  }

  if (args.wants("xhttp") && tcp_server) {
    // The XHTTP double of the tests before the same server: each XHTTP
    // stream becomes a connection to its tcp inbound.
    const auto bridge = vexa::testing::XhttpBridge::start({.target_port = tcp_server->port});
    if (!bridge) std::printf("python3-h2 is missing or the XHTTP double did not start: the xhttp row left out\n");
    double worst = bridge ? 0 : -1;
    auto head = [](int fd) { return vexa::bench::head_exchange(fd, true); };
    // What one more idle stream costs. A few tunnels opened and dropped
    // dial the connection the rest share; then batches of 100 are opened
    // and held, one on top of the other. The first brings every worker's
    // buffer caches to what this many tunnels fill them to (its figure,
    // printed too, carries them); the figure is the median of the later
    // batches: memory freed by closed tunnels, which would hide part of the
    // counted ones' cost, is none but the few, and one batch that meets a
    // trim of malloc's arenas or a cache still filling is outvoted.
    auto idle_on_top = [&](const Proxy& p, const std::string& what) {
      constexpr int kCountedBatches = 3;
      (void)vexa::bench::idle_bytes_per_used_tunnel(p, p.pid, nginx_port, 20, head);
      std::vector<int> held;
      std::vector<double> counted;
      std::string line;
      for (int batch = 0; batch <= kCountedBatches; ++batch) {
        const vexa::bench::MemoryMark before = vexa::bench::memory_mark(p.pid);
        std::vector<int> fds = vexa::bench::open_used_tunnels(p, nginx_port, kXhttpStreams, head);
        const bool complete = static_cast<int>(fds.size()) == kXhttpStreams;
        held.insert(held.end(), fds.begin(), fds.end());
        if (!complete) {
          std::printf("%s: %zu of a batch of %d tunnels opened\n", what.c_str(), fds.size(), kXhttpStreams);
          vexa::bench::close_tunnels(held);
          return -1.0;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto each = vexa::bench::MemoryGrowth::between(before, vexa::bench::memory_mark(p.pid), kXhttpStreams);
        char figure[64];
        std::snprintf(figure, sizeof figure, "%s%.0f (heap %.0f)", batch == 0 ? "" : ", ", each.rss, each.heap);
        line += figure;
        if (batch == 0) line += "; on top:";
        if (batch > 0) counted.push_back(each.rss);
      }
      vexa::bench::close_tunnels(held);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::printf("    (%s, RSS bytes per idle tunnel, batches of %d held: first %s)\n", what.c_str(), kXhttpStreams,
                  line.c_str());
      return vexa::bench::median_of(counted);
    };
    // What a tunnel costs with no outbound protocol at all, for scale.
    if (const auto direct = daemons.start_vexa("vexa-xhttp-direct", "", "MATCH,DIRECT")) {
      const double each = idle_on_top(*direct, "DIRECT");
      std::printf("idle DIRECT tunnels after one HEAD, %d at a time on top of the first: %.0f bytes of RSS each\n",
                  kXhttpStreams, each);
    }
    for (const char* mode : {"stream-one", "stream-up", "packet-up"}) {
      if (!bridge) break;
      const std::size_t connections = bridge->connections();
      const auto client =
          daemons.start_vexa(std::string("vexa-xhttp-") + mode,
                             "proxies:\n  - {name: up, type: vless, server: 127.0.0.1, port: " + str(bridge->port()) +
                                 ", uuid: " + kBenchUuid + ", network: xhttp, xhttp-opts: {mode: " + mode +
                                 ", host: x.test, path: /xp, reuse-settings: {max-connections: '1'}}}\n",
                             "MATCH,up");
      const double each = client ? idle_on_top(*client, std::string("XHTTP ") + mode) : -1;
      std::printf(
          "idle XHTTP %s streams after one HEAD, %d at a time on top of the first, on %zu connection(s): %.0f bytes of "
          "RSS each\n",
          mode, kXhttpStreams, bridge->connections() - connections, each);
      worst = each < 0 || worst < 0 ? -1 : std::max(worst, each);
    }
    verdicts.check("idle KiB per XHTTP stream, 100 on one connection", worst < 0 ? -1 : worst / 1024, 8, false);
  }

  return run.finish();
}
