// bench-ss-udp: request/reply datagrams per second through a `tunnels` udp
// forward over the daemon's Shadowsocks outbound, against
// shadowsocks-libev's `ss-tunnel -u`, both to bench-ss-server, in one run;
// 64- and 1200-byte payloads, 16 flows (a client socket each, four
// datagrams in flight per flow) to a loopback echo. The 2022 methods are
// compared with their classic twins through the in-test server, which
// serves both (bench-ss-server serves the classic methods only over UDP).
// Then the resident memory per UDP session at 1000 sessions, above the
// same forward without a proxy.
//
//   vexa / ss-tunnel >= 1.5 per classic method and size; each 2022
//   method / its classic twin >= 0.9; KiB per session above DIRECT <= 4
//
//   bench-ss-udp [--seconds N]   (N seconds per window, default 2;
//                                 medians of three alternating windows)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_sockets.hpp"
#include "peer_processes.hpp"
#include "process_tree.hpp"
#include "ss_peers.hpp"
#include "udp_flows.hpp"
#include "tunnel_clients.hpp"
#include "verdicts.hpp"
#include "support/nginx_peer.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/shadowsocks_server.hpp"

namespace {

using namespace std::chrono_literals;
using vexa::bench::alternating_medians;
using vexa::bench::flow_socket;
using vexa::bench::Rate;
using vexa::bench::reply_rate;
using vexa::bench::str;

// The forwarder's resident bytes per session: `count` sockets, one
// datagram and its reply each, kept open while the size is read.
double bytes_per_session(std::uint16_t forward, pid_t forwarder, int count) {
  const long before = vexa::bench::tree_rss_kib(forwarder);
  std::vector<int> sockets;
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = flow_socket(forward, 500ms);
    sockets.push_back(fd);
    char in[64];
    for (int attempt = 0; attempt < 3; ++attempt) {
      ::send(fd, "ping", 4, 0);
      if (::recv(fd, in, sizeof in, 0) > 0) {
        ++answered;
        break;
      }
    }
  }
  std::this_thread::sleep_for(500ms);
  const long after = vexa::bench::tree_rss_kib(forwarder);
  for (const int fd : sockets) ::close(fd);
  if (answered < count) std::printf("    (%d of %d sessions answered)\n", answered, count);
  return answered == 0 ? -1 : static_cast<double>(after - before) * 1024 / answered;
}

// The daemon in front of `server` with method `m`.
std::optional<vexa::bench::Proxy> vexa_to(vexa::bench::UdpForwarders& forwarders, std::uint16_t server,
                                          const vexa::bench::SsMethod& m) {
  const std::string type = m.classic.empty() ? "ss" : "ss2022";
  return forwarders.vexa("vexa-" + m.name + "-" + str(server),
                         "proxies:\n  - {name: up, type: " + type + ", server: 127.0.0.1, port: " + str(server) +
                             ", cipher: " + m.name + ", password: '" + m.password + "', udp: true}\n");
}

const vexa::bench::SsMethod* method_named(const std::string& name) {
  for (const auto& m : vexa::bench::ss_methods())
    if (m.name == name) return &m;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  long seconds = 2;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1L, std::atol(argv[++i]));
  const std::chrono::milliseconds window(seconds * 1000);
  ::signal(SIGPIPE, SIG_IGN);
  vexa::bench::raise_fd_limit(200000);
  const bool have_libev = vexa::testing::find_program("ss-tunnel").has_value();
  if (!have_libev) std::printf("shadowsocks-libev is not installed: ss-tunnel left out\n");

  vexa::bench::UdpEcho echo;
  vexa::bench::Peers peers;
  vexa::bench::SsPeers servers{peers, false};
  servers.start_servers();
  vexa::bench::UdpForwarders forwarders{peers, echo.port()};
  vexa::bench::Verdicts verdicts;
  constexpr std::size_t kSizes[] = {64, 1200};

  if (const auto plain = forwarders.vexa("vexa-direct", "")) {
    for (const auto size : kSizes) {
      const Rate d = reply_rate(plain->port, plain->pid, size, window);
      std::printf("vexa without a proxy, %zu B: %.0f replies/s (%.1f us CPU each)\n", size, d.per_second, d.cpu_us);
    }
  }

  // Classic methods: the daemon against ss-tunnel, both to bench-ss-server.
  for (const auto& m : vexa::bench::ss_methods()) {
    if (!m.classic.empty()) continue;
    const auto server = servers.servers.find({"bench-ss-server", m.name});
    if (server == servers.servers.end()) continue;
    const auto vexa = vexa_to(forwarders, server->second.port, m);
    const auto local = have_libev ? forwarders.ss_tunnel_to(server->second.port, m.name, m.password) : std::nullopt;
    for (const auto size : kSizes) {
      const auto [v, l] = alternating_medians(vexa, local, size, window);
      std::printf("%s, %zu B: vexa %.0f replies/s (%.1f us CPU each), ss-tunnel %.0f (%.1f us)\n", m.name.c_str(), size,
                  v.per_second, v.cpu_us, l.per_second, l.cpu_us);
      verdicts.check("vexa / ss-tunnel, " + m.name + ", " + str(static_cast<unsigned>(size)) + " B",
                     v.per_second > 0 && l.per_second > 0 ? v.per_second / l.per_second : -1, 1.5, true);
    }
  }

  // 2022 against its classic twin, both through the in-test server.
  for (const auto& m : vexa::bench::ss_methods()) {
    if (m.classic.empty()) continue;
    const auto* twin = method_named(m.classic);
    vexa::testing::ShadowsocksServer server2022({.method = m.name, .password = m.password});
    vexa::testing::ShadowsocksServer classic({.method = twin->name, .password = twin->password});
    const auto v2022 = vexa_to(forwarders, server2022.port(), m);
    const auto vclassic = vexa_to(forwarders, classic.port(), *twin);
    for (const auto size : kSizes) {
      const auto [n, o] = alternating_medians(v2022, vclassic, size, window);
      std::printf("%s / %s via the in-test server, %zu B: %.0f / %.0f replies/s\n", m.name.c_str(), twin->name.c_str(),
                  size, n.per_second, o.per_second);
      verdicts.check(m.name + " / " + twin->name + ", " + str(static_cast<unsigned>(size)) + " B",
                     n.per_second > 0 && o.per_second > 0 ? n.per_second / o.per_second : -1, 0.9, true);
    }
  }

  // Memory per session at 1000 sessions, above the proxy-less forward.
  constexpr int kSessions = 1000;
  const auto direct = forwarders.vexa("vexa-direct-sessions", "");
  const double base = direct ? bytes_per_session(direct->port, direct->pid, kSessions) : -1;
  std::printf("UDP sessions without a proxy: %.0f bytes of RSS each\n", base);
  if (const auto* m = method_named("aes-128-gcm")) {
    const auto server = servers.servers.find({"bench-ss-server", m->name});
    const auto vexa = server == servers.servers.end() ? std::nullopt : vexa_to(forwarders, server->second.port, *m);
    const double v = vexa ? bytes_per_session(vexa->port, vexa->pid, kSessions) : -1;
    std::printf("UDP sessions, %s: %.0f bytes each\n", m->name.c_str(), v);
    verdicts.check("KiB per UDP session above DIRECT, " + m->name, v >= 0 && base >= 0 ? (v - base) / 1024 : -1, 4,
                   false);
  }
  if (const auto* m = method_named("2022-blake3-aes-128-gcm")) {
    vexa::testing::ShadowsocksServer server({.method = m->name, .password = m->password});
    const auto vexa = vexa_to(forwarders, server.port(), *m);
    const double v = vexa ? bytes_per_session(vexa->port, vexa->pid, kSessions) : -1;
    std::printf("UDP sessions, %s: %.0f bytes each\n", m->name.c_str(), v);
    verdicts.check("KiB per UDP session above DIRECT, " + m->name, v >= 0 && base >= 0 ? (v - base) / 1024 : -1, 4,
                   false);
  }
  verdicts.print_worst();
  return 0;
}
