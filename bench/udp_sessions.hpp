// Idle UDP sessions through a forward of the daemon: each a client socket
// of its own that sends one datagram, takes the echo and goes quiet. The
// daemon holds a session for a minute past its last datagram, so an idle
// session is what it keeps most of.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "daemon_memory.hpp"
#include "tunnel_clients.hpp"
#include "udp_flows.hpp"
#include "verdicts.hpp"

namespace vexa::bench {

// Sessions through `forward`, one datagram each way, until `count` were
// answered or `count + spare` were tried; the sockets whose datagram was
// answered are appended to `kept`, the others closed. The number answered.
inline int open_answered_sessions(std::uint16_t forward, int count, int spare, std::vector<int>& kept) {
  int answered = 0;
  for (int tried = 0; answered < count && tried < count + spare; ++tried) {
    // A slow first answer (a dial under an emulator) is waited for, not
    // sent again: a second datagram would be the session's second.
    const int fd = flow_socket(forward, std::chrono::milliseconds(3000));
    char in[64];
    if (::send(fd, "ping", 4, 0) == 4 && ::recv(fd, in, sizeof in, 0) == 4) {
      kept.push_back(fd);
      ++answered;
    } else {
      ::close(fd);
    }
  }
  return answered;
}

// The memory the daemon of `forward` (a UDP forward to an echo) takes per
// idle session, `count` of them. A hundred go first, not counted: the first
// sessions set up what the process keeps for all later ones (the TLS
// library's caches, the workers' buffers, the emulator's translations). A
// line names the forward and its figures. Up to `spare` sessions may go
// unanswered and are replaced (a server that refuses some of a burst, as
// v2ray's replay filter does): the daemon ends those with their carrier.
inline MemoryGrowth print_idle_udp_sessions(const std::optional<Proxy>& forward, int count, int spare = 0) {
  if (!forward) return {};
  std::vector<int> kept;
  (void)open_answered_sessions(forward->port, 100, spare, kept);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const MemoryMark before = memory_mark(forward->pid);
  const std::size_t warm = kept.size();
  const int answered = open_answered_sessions(forward->port, count, spare, kept);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const MemoryMark after = memory_mark(forward->pid);
  for (int fd : kept) ::close(fd);
  if (answered < count || warm == 0) {
    std::printf("    (%s: %d of %d sessions answered, %zu of 100 before them)\n", forward->name.c_str(), answered,
                count, warm);
    return {};
  }
  const MemoryGrowth each = MemoryGrowth::between(before, after, count);
  std::printf("idle UDP sessions via %s: %.0f bytes of RSS, %.0f of heap each\n", forward->name.c_str(), each.rss,
              each.heap);
  return each;
}

// The UDP session row: `ours` (per session through `what`) at most
// `above_kib` above `base` (bytes per idle tunnel of `base_name`, what each
// session rides besides its own), DIRECT's sessions printed for scale.
inline void check_udp_sessions(Verdicts& verdicts, const std::string& what, const MemoryGrowth& ours,
                               const MemoryGrowth& direct, const std::string& base_name, double base,
                               double above_kib) {
  std::printf("idle UDP sessions, bytes of daemon RSS each: %s %.0f (heap %.0f), DIRECT %.0f (heap %.0f); %s %.0f\n",
              what.c_str(), ours.rss, ours.heap, direct.rss, direct.heap, base_name.c_str(), base);
  verdicts.check("idle KiB per " + what + " UDP session above " + base_name,
                 ours.rss >= 0 && base >= 0 ? std::max(0.0, ours.rss - base) / 1024 : -1, above_kib, false);
}

}  // namespace vexa::bench
