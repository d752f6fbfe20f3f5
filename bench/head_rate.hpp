// Connections per second through a proxy, each a CONNECT to nginx, a HEAD
// answered through the whole chain (a proxy may reply to CONNECT before
// its server is reached) and a close; 8 client threads over
// 127.0.0.2-254. head_rate drains the TIME-WAIT backlog of the previous
// window first; paired_head_rates measures two proxies in short windows
// taken in turn (see there).
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "loopback_sockets.hpp"
#include "machine_share.hpp"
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

// One window of connections through `p`, started at once. With a `cap`
// above zero, a connection whose answer has not come by then is given up
// and counted a stall (HeadRate::stalls).
inline HeadRate head_window(const Proxy& p, std::uint16_t nginx, std::chrono::milliseconds window,
                            std::chrono::milliseconds cap = std::chrono::milliseconds(0)) {
  constexpr int kClients = 8;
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

// A window after the TIME-WAIT backlog of earlier ones has drained to
// within 1000 of `time_wait_floor` (see drain_time_wait).
inline HeadRate head_rate(const Proxy& p, std::uint16_t nginx, std::chrono::milliseconds window, int time_wait_floor,
                          std::chrono::milliseconds cap = std::chrono::milliseconds(0)) {
  drain_time_wait(time_wait_floor);
  return head_window(p, nginx, window, cap);
}

// Two proxies' rates taken in turn, `a` against `b`.
struct PairedHeadRates {
  HeadRate a, b;                  // each side's median window
  std::vector<double> rates;      // a / b, pair by pair, sorted
  std::vector<double> cpus;       // CPU per connection a / b, pair by pair, sorted
  int time_wait = -1;             // TIME-WAIT on the row's own ports before the pairs
  double load = -1, steal = -1;   // the machine over the pairs (machine_share.hpp)
  double rate() const { return at(rates, 2); }
  double cpu() const { return at(cpus, 2); }
  // The per-pair rate ratios' quartiles, 0 the lowest and 4 the highest.
  double rate_quartile(int q) const { return at(rates, q); }

 private:
  static double at(const std::vector<double>& v, int quarter) {
    return v.empty() ? -1 : v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(quarter) / 4)];
  }
};

// How two proxies' set-up rates are compared, both alike:
// - short windows in pairs, the side that goes first swapping from pair to
//   pair (a b, b a, a b, ...): on a shared host the connection rate swings
//   within seconds (steal, neighbours' benches), and the two windows of a
//   pair see the same machine; the verdict is the median of the pairs'
//   ratios, their quartiles the spread;
// - one discarded window per side first: a daemon's first connections pay
//   for its lazy set-up, and the windows bring the TIME-WAIT on the row's
//   own ports to its steady level. Loopback clients that close second
//   leave TIME-WAIT on their server's end, keyed by the client's port: a
//   few seconds of load fill every port the kernel hands out to connects
//   (about 14,000 here), and from then on every SYN meets one and the
//   count holds still. Draining it instead takes its full 60 s a window,
//   and a partial drain leaves each window a different backlog;
// - a short pause between windows for the last one's closes to end.
// `own_ports` are the row's listening ports (nginx, the servers, the
// proxies): their TIME-WAIT count is printed; other work's is not ours.
// `trace` names the pairs for a line each (none when empty).
inline PairedHeadRates paired_head_rates(const Proxy& a, const Proxy& b, std::uint16_t nginx,
                                         std::chrono::milliseconds window, int pairs,
                                         std::span<const std::uint16_t> own_ports, const std::string& trace = "") {
  constexpr auto kPause = std::chrono::milliseconds(100);
  PairedHeadRates out;
  (void)head_window(a, nginx, window);
  std::this_thread::sleep_for(kPause);
  (void)head_window(b, nginx, window);
  out.time_wait = time_wait_on(own_ports);
  std::vector<HeadRate> as, bs;
  const MachineTimes t0 = MachineTimes::now();
  double load = 0;
  for (int i = 0; i < pairs; ++i) {
    HeadRate r[2];
    for (const int side : {i % 2, 1 - i % 2}) {
      std::this_thread::sleep_for(kPause);
      r[side] = head_window(side == 0 ? a : b, nginx, window);
    }
    load += load_average();
    if (r[0].per_second <= 0 || r[1].per_second <= 0) continue;
    as.push_back(r[0]);
    bs.push_back(r[1]);
    out.rates.push_back(r[0].per_second / r[1].per_second);
    out.cpus.push_back(r[0].client_cpu_us / r[1].client_cpu_us);
    if (!trace.empty())
      std::printf("  %s pair %d: %.0f/s (%.0f us CPU each) against %.0f/s (%.0f us): rate %.3f, CPU %.3f\n",
                  trace.c_str(), i + 1, r[0].per_second, r[0].client_cpu_us, r[1].per_second, r[1].client_cpu_us,
                  out.rates.back(), out.cpus.back());
  }
  out.steal = steal_share(t0, MachineTimes::now());
  out.load = pairs > 0 ? load / pairs : -1;
  std::sort(out.rates.begin(), out.rates.end());
  std::sort(out.cpus.begin(), out.cpus.end());
  auto median = [](std::vector<HeadRate> runs) {
    std::sort(runs.begin(), runs.end(), [](const HeadRate& x, const HeadRate& y) { return x.per_second < y.per_second; });
    return runs.empty() ? HeadRate{} : runs[runs.size() / 2];
  };
  out.a = median(std::move(as));
  out.b = median(std::move(bs));
  return out;
}

// The spread and the machine of a paired run, for the end of its line.
inline void print_spread(const PairedHeadRates& p) {
  std::printf("    rate ratios of %zu pairs: quartiles %.3f / %.3f / %.3f, range %.3f..%.3f; "
              "CPU ratio %.3f; TIME-WAIT on the row's ports %d; load %.1f, steal %.1f %%\n",
              p.rates.size(), p.rate_quartile(1), p.rate(), p.rate_quartile(3), p.rate_quartile(0),
              p.rate_quartile(4), p.cpu(), p.time_wait, p.load, p.steal * 100);
}

}  // namespace vexa::bench
