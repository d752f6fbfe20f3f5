// Idle tunnels that have carried one HEAD: each opened through a proxy to
// nginx, one request answered, then held quiet. A tunnel at rest after
// real traffic is what a relay keeps most of; one never used hides the
// buffers its first bytes make it take.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "relay_clients.hpp"
#include "tunnel_clients.hpp"
#include "verdicts.hpp"

namespace vexa::bench {

// RSS growth of `client` per idle tunnel to `origin`, 1000 of them, each
// first used by `use(fd)`; none: not measured. A hundred go first, not
// counted: the first tunnels set up what the process keeps for all later
// ones (TLS caches, worker buffers). A line names the client and its
// figure. Up to `replace_failed` tunnels whose HEAD failed are opened
// again (idle_bytes_per_used_tunnel).
template <class Use>
double print_idle_rss(const std::optional<Proxy>& client, std::uint16_t origin, Use use, int replace_failed = 0) {
  if (!client) return -1;
  (void)idle_bytes_per_used_tunnel(*client, client->pid, origin, 100, use, replace_failed);
  const double each = idle_bytes_per_used_tunnel(*client, client->pid, origin, 1000, use, replace_failed);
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
