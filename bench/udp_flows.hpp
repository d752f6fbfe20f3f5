// The request/reply side of the UDP benchmarks: an echo, flows of
// datagrams with several in flight, their rate in alternating windows, and
// the forwarders in front of the echo (the daemon's `tunnels` udp forward,
// shadowsocks-libev's ss-tunnel -u).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "build_paths.hpp"
#include "daemon_memory.hpp"
#include "peer_processes.hpp"
#include "process_tree.hpp"
#include "tunnel_clients.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace vexa::bench {

inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// Every datagram back to its sender, from two threads on one socket.
class UdpEcho {
 public:
  UdpEcho() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const auto sa = loopback_address(0);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~UdpEcho() {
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
inline int flow_socket(std::uint16_t port, std::chrono::milliseconds timeout) {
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
inline Rate reply_rate(std::uint16_t forward, pid_t forwarder, std::size_t payload, std::chrono::milliseconds window) {
  constexpr int kFlows = 16;
  constexpr int kInFlight = 4;
  std::atomic<bool> stop{false};
  std::atomic<long> replies{0};
  const double cpu0 = vexa::bench::tree_cpu_seconds(forwarder);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> flows;
  for (int i = 0; i < kFlows; ++i)
    flows.emplace_back([&] {
      const int fd = flow_socket(forward, std::chrono::milliseconds(100));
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

inline Rate median(std::vector<Rate> runs) {
  std::sort(runs.begin(), runs.end(), [](const Rate& a, const Rate& b) { return a.per_second < b.per_second; });
  return runs[runs.size() / 2];
}

// Medians of three alternating windows through `a` and `b` (the machine's
// load drifts); an absent forwarder is not measured.
inline std::pair<Rate, Rate> alternating_medians(const std::optional<vexa::bench::Proxy>& a,
                                                 const std::optional<vexa::bench::Proxy>& b, std::size_t payload,
                                                 std::chrono::milliseconds window) {
  std::vector<Rate> as, bs;
  for (int round = 0; round < 3; ++round) {
    if (a) as.push_back(reply_rate(a->port, a->pid, payload, window));
    if (b) bs.push_back(reply_rate(b->port, b->pid, payload, window));
  }
  return {a ? median(as) : Rate{}, b ? median(bs) : Rate{}};
}

// The UDP forwarders the benchmarks compare, in front of the echo.
struct UdpForwarders {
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
    auto argv = daemon_argv(vexa::build_paths::vexa_binary);
    argv.insert(argv.end(), {"-f", config});
    auto pid = peers.start(std::move(argv), port);
    if (!pid) std::printf("vexa %s did not start\n", name.c_str());
    return pid ? std::optional(vexa::bench::Proxy{name, vexa::bench::Kind::Direct, port, *pid}) : std::nullopt;
  }

  // shadowsocks-libev's ss-tunnel -u to `server` with `method`.
  std::optional<vexa::bench::Proxy> ss_tunnel_to(std::uint16_t server, const std::string& method,
                                                 const std::string& password) {
    const std::uint16_t port = vexa::testing::free_dual_loopback_port();
    auto pid = peers.start({"ss-tunnel", "-s", "127.0.0.1", "-p", str(server), "-b", "127.0.0.1", "-l", str(port), "-L",
                            "127.0.0.1:" + str(echo), "-k", password, "-m", method, "-u"},
                           port);
    return pid ? std::optional(vexa::bench::Proxy{"ss-tunnel", vexa::bench::Kind::Direct, port, *pid}) : std::nullopt;
  }
};

}  // namespace vexa::bench
