// Connections per second through a proxy, each a CONNECT to nginx, a HEAD
// answered through the whole chain (a proxy may reply to CONNECT before
// its server is reached) and a close; 8 client threads over
// 127.0.0.2-254, the TIME-WAIT backlog of the previous window drained
// first.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "loopback_sockets.hpp"
#include "process_tree.hpp"
#include "tunnel_clients.hpp"

namespace vexa::bench {

struct HeadRate {
  double per_second = -1;
  double client_cpu_us = -1;  // CPU microseconds of the client per connection
  long stalls = 0;            // connections given up at the cap
};

// A HEAD on an open tunnel and its answer's head; with `keep_alive` the
// origin keeps the connection for another request.
inline bool head_exchange(int fd, bool keep_alive) {
  const std::string head = std::string("HEAD /files/small HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                           (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
  if (!write_all(fd, head.data(), head.size())) return false;
  const auto answer = read_head(fd);
  return answer && answer->find(" 200") != std::string::npos;
}

// One connection: CONNECT, HEAD, the answer's head, close. A `cap` above
// zero bounds the wait for the answer.
inline bool head_through(const Proxy& p, std::uint16_t nginx, int source,
                         std::chrono::milliseconds cap = std::chrono::milliseconds(0)) {
  const int fd = open_tunnel(p, nginx, source);
  if (fd < 0) return false;
  if (cap.count() > 0) {
    const timeval limit{static_cast<time_t>(cap.count() / 1000), static_cast<suseconds_t>(cap.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  const bool ok = head_exchange(fd, false);
  no_linger(fd);
  ::close(fd);
  return ok;
}

// With a `cap` above zero, a connection whose answer has not come by then
// is given up and counted a stall (HeadRate::stalls).
inline HeadRate head_rate(const Proxy& p, std::uint16_t nginx, std::chrono::milliseconds window, int time_wait_floor,
                          std::chrono::milliseconds cap = std::chrono::milliseconds(0)) {
  constexpr int kClients = 8;
  drain_time_wait(time_wait_floor);
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failures{0}, stalls{0};
  const double cpu0 = tree_cpu_seconds(p.pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      int source = 2 + i;
      while (!stop.load(std::memory_order_relaxed)) {
        source = source + kClients > 254 ? 2 + i : source + kClients;
        const auto begun = std::chrono::steady_clock::now();
        if (head_through(p, nginx, source, cap)) {
          done.fetch_add(1);
          continue;
        }
        failures.fetch_add(1);
        if (cap.count() > 0 && std::chrono::steady_clock::now() - begun >= cap) stalls.fetch_add(1);
      }
    });
  std::this_thread::sleep_for(window);
  stop = true;
  for (auto& c : clients) c.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failures > 0) std::printf("    (%ld failed connections through %s)\n", failures.load(), p.name.c_str());
  if (done == 0) return {.stalls = stalls.load()};
  return {static_cast<double>(done) / seconds, (tree_cpu_seconds(p.pid) - cpu0) * 1e6 / static_cast<double>(done),
          stalls.load()};
}

}  // namespace vexa::bench
