// Idle tunnels that have carried one HEAD: each opened through a proxy to
// nginx, one request answered, then held quiet. A tunnel at rest after
// real traffic is what a relay keeps most of; one never used hides the
// buffers its first bytes make it take.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_sockets.hpp"
#include "tunnel_clients.hpp"
#include "verdicts.hpp"

namespace vexa::bench {

// One exchange on a freshly opened tunnel. What the client must keep for
// the tunnel to stay up (a TLS session over the socket, say), or null when
// the exchange failed.
using TunnelExchange = std::function<std::shared_ptr<void>(int fd)>;

inline constexpr char kKeepAliveHead[] = "HEAD /files/small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A keep-alive HEAD in plain HTTP, answered 200.
inline std::shared_ptr<void> plain_head(int fd) {
  if (!write_all(fd, kKeepAliveHead, sizeof kKeepAliveHead - 1)) return nullptr;
  const auto head = read_head(fd);
  if (!head || head->find(" 200") == std::string::npos) return nullptr;
  return std::make_shared<int>(0);
}

struct IdleTunnelsOptions {
  int count = 1000;
  // Opened and dropped first, not counted: the first tunnels set up what
  // the process keeps for all later ones (TLS caches, worker buffers).
  int warm_up = 100;
};

// RSS growth of the process `e.pid` per idle tunnel through `e` to
// `origin`, each after `exchange`; -1 when not all of them came up.
inline double idle_rss_after(const Proxy& e, std::uint16_t origin, const TunnelExchange& exchange,
                             IdleTunnelsOptions options = {}) {
  struct Held {
    int fd;
    std::shared_ptr<void> state;
  };
  auto open = [&](int n, std::vector<Held>& held) {
    for (int i = 0; i < n; ++i) {
      const int fd = open_tunnel(e, origin, 2 + i % 250);
      if (fd < 0) return false;
      held.push_back({fd, exchange(fd)});
      if (!held.back().state) return false;
    }
    return true;
  };
  auto drop = [](std::vector<Held>& held) {
    for (Held& h : held) {
      h.state.reset();
      no_linger(h.fd);
      ::close(h.fd);
    }
    held.clear();
  };
  std::vector<Held> held;
  (void)open(options.warm_up, held);
  drop(held);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = rss_kib(e.pid);
  const bool complete = open(options.count, held);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after = rss_kib(e.pid);
  const std::size_t opened = held.size();
  drop(held);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (!complete) {
    std::printf("    (%s: %zu of %d idle tunnels came up, %.0f bytes of RSS each of those)\n", e.name.c_str(), opened,
                options.count, opened > 0 ? static_cast<double>(after - before) * 1024.0 / opened : -1.0);
    return -1;
  }
  return static_cast<double>(after - before) * 1024.0 / options.count;
}

// idle_rss_after through `client` (none: not measured), with a line
// naming the client and its figure.
inline double print_idle_rss(const std::optional<Proxy>& client, std::uint16_t origin, const TunnelExchange& exchange) {
  if (!client) return -1;
  const double each = idle_rss_after(*client, origin, exchange);
  std::printf("idle tunnels after one HEAD via %s: %.0f bytes of RSS each\n", client->name.c_str(), each);
  return each;
}

// The two bounds of an idle row over TLS: `ours` (bytes per tunnel) at
// most `above_kib` above `base`, the `tls: true` socks5 tunnel carrying the
// same (below it counts as nothing above), and `total_kib` in all.
inline void check_idle_over_tls(Verdicts& verdicts, const std::string& what, double ours, double base, double above_kib,
                                double total_kib) {
  verdicts.check("idle KiB per " + what + " tunnel above tls: true socks5",
                 ours < 0 || base < 0 ? -1 : std::max(0.0, ours - base) / 1024, above_kib, false);
  verdicts.check("idle KiB per " + what + " tunnel", ours < 0 ? -1 : ours / 1024, total_kib, false);
}

}  // namespace vexa::bench
