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
#include "tunnel_clients.hpp"
#include "verdicts.hpp"
#include "support/nginx_peer.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/shadowsocks_server.hpp"

namespace {

using namespace std::chrono_literals;
using vexa::bench::str;

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// Every datagram back to its sender, from two threads on one socket.
class Echo {
 public:
  Echo() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const auto sa = loopback_address(0);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~Echo() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }

 private:
  void serve() {
    std::vector<char> buf(65536);
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto r = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (r > 0) ::sendto(fd_, buf.data(), static_cast<std::size_t>(r), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A UDP socket connected to 127.0.0.1:`port`, reads bounded by `timeout`.
int flow_socket(std::uint16_t port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto sa = loopback_address(port);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

struct Rate {
  double per_second = -1;
  double cpu_us = -1;  // CPU microseconds of the forwarder per reply
};

// 16 flows, four datagrams in flight each; a lost datagram is replaced
// after 100 ms without a reply.
Rate reply_rate(std::uint16_t forward, pid_t forwarder, std::size_t payload, std::chrono::milliseconds window) {
  constexpr int kFlows = 16;
  constexpr int kInFlight = 4;
  std::atomic<bool> stop{false};
  std::atomic<long> replies{0};
  const double cpu0 = vexa::bench::tree_cpu_seconds(forwarder);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> flows;
  for (int i = 0; i < kFlows; ++i)
    flows.emplace_back([&] {
      const int fd = flow_socket(forward, 100ms);
      const std::vector<char> out(payload, 'x');
      std::vector<char> in(65536);
      for (int k = 0; k < kInFlight; ++k) ::send(fd, out.data(), out.size(), 0);
      long mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (::recv(fd, in.data(), in.size(), 0) > 0) ++mine;
        ::send(fd, out.data(), out.size(), 0);
      }
      replies.fetch_add(mine);
      ::close(fd);
    });
  std::this_thread::sleep_for(window);
  stop = true;
  for (auto& f : flows) f.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (replies == 0) return {};
  return {static_cast<double>(replies) / seconds,
          (vexa::bench::tree_cpu_seconds(forwarder) - cpu0) * 1e6 / static_cast<double>(replies)};
}

Rate median(std::vector<Rate> runs) {
  std::sort(runs.begin(), runs.end(), [](const Rate& a, const Rate& b) { return a.per_second < b.per_second; });
  return runs[runs.size() / 2];
}

// Medians of three alternating windows through `a` and `b` (the machine's
// load drifts); an absent forwarder is not measured.
std::pair<Rate, Rate> alternating_medians(const std::optional<vexa::bench::Proxy>& a,
                                          const std::optional<vexa::bench::Proxy>& b, std::size_t payload,
                                          std::chrono::milliseconds window) {
  std::vector<Rate> as, bs;
  for (int round = 0; round < 3; ++round) {
    if (a) as.push_back(reply_rate(a->port, a->pid, payload, window));
    if (b) bs.push_back(reply_rate(b->port, b->pid, payload, window));
  }
  return {a ? median(as) : Rate{}, b ? median(bs) : Rate{}};
}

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

struct Forwarders {
  vexa::bench::Peers& peers;
  std::uint16_t echo;

  // The daemon with one `tunnels` forward (TCP too, so that its port can
  // be waited for) through `proxy_lines`' entry `up`, or without a proxy.
  std::optional<vexa::bench::Proxy> vexa(const std::string& name, const std::string& proxy_lines) {
    const std::uint16_t port = vexa::testing::free_dual_loopback_port();
    const std::string config = peers.dir.file(name + ".yaml");
    std::ofstream(config) << "allow-lan: false\nipv6: false\ngeo-auto-update: false\ndns:\n  enable: false\n"
                          << proxy_lines << "tunnels:\n  - tcp/udp,127.0.0.1:" << port << ",127.0.0.1:" << echo
                          << (proxy_lines.empty() ? "" : ",up") << "\nrules:\n  - MATCH,DIRECT\n";
    auto pid = peers.start({vexa::build_paths::vexa_binary, "-f", config}, port);
    if (!pid) std::printf("vexa %s did not start\n", name.c_str());
    return pid ? std::optional(vexa::bench::Proxy{name, vexa::bench::Kind::Direct, port, *pid}) : std::nullopt;
  }

  std::optional<vexa::bench::Proxy> vexa_to(std::uint16_t server, const vexa::bench::SsMethod& m) {
    const std::string type = m.classic.empty() ? "ss" : "ss2022";
    return vexa("vexa-" + m.name + "-" + str(server),
                "proxies:\n  - {name: up, type: " + type + ", server: 127.0.0.1, port: " + str(server) +
                    ", cipher: " + m.name + ", password: '" + m.password + "', udp: true}\n");
  }

  std::optional<vexa::bench::Proxy> ss_tunnel_to(std::uint16_t server, const vexa::bench::SsMethod& m) {
    const std::uint16_t port = vexa::testing::free_dual_loopback_port();
    auto pid = peers.start({"ss-tunnel", "-s", "127.0.0.1", "-p", str(server), "-b", "127.0.0.1", "-l", str(port), "-L",
                            "127.0.0.1:" + str(echo), "-k", m.password, "-m", m.name, "-u"},
                           port);
    return pid ? std::optional(vexa::bench::Proxy{"ss-tunnel", vexa::bench::Kind::Direct, port, *pid}) : std::nullopt;
  }
};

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

  Echo echo;
  vexa::bench::Peers peers;
  vexa::bench::SsPeers servers{peers, false};
  servers.start_servers();
  Forwarders forwarders{peers, echo.port()};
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
    const auto vexa = forwarders.vexa_to(server->second.port, m);
    const auto local = have_libev ? forwarders.ss_tunnel_to(server->second.port, m) : std::nullopt;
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
    const auto v2022 = forwarders.vexa_to(server2022.port(), m);
    const auto vclassic = forwarders.vexa_to(classic.port(), *twin);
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
    const auto vexa = server == servers.servers.end() ? std::nullopt : forwarders.vexa_to(server->second.port, *m);
    const double v = vexa ? bytes_per_session(vexa->port, vexa->pid, kSessions) : -1;
    std::printf("UDP sessions, %s: %.0f bytes each\n", m->name.c_str(), v);
    verdicts.check("KiB per UDP session above DIRECT, " + m->name, v >= 0 && base >= 0 ? (v - base) / 1024 : -1, 4,
                   false);
  }
  if (const auto* m = method_named("2022-blake3-aes-128-gcm")) {
    vexa::testing::ShadowsocksServer server({.method = m->name, .password = m->password});
    const auto vexa = forwarders.vexa_to(server.port(), *m);
    const double v = vexa ? bytes_per_session(vexa->port, vexa->pid, kSessions) : -1;
    std::printf("UDP sessions, %s: %.0f bytes each\n", m->name.c_str(), v);
    verdicts.check("KiB per UDP session above DIRECT, " + m->name, v >= 0 && base >= 0 ? (v - base) / 1024 : -1, 4,
                   false);
  }
  verdicts.print_worst();
  return 0;
}
