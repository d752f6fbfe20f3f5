// What the group benchmarks measure a choice of a member against: the
// time of one call, a loopback connect + accept + close, destinations
// spread over many sites and sources, and choices per second from several
// threads.
#pragma once

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "constant/metadata.hpp"
#include "cpu_time.hpp"
#include "group/group.hpp"
#include "loopback_sockets.hpp"

namespace vexa::bench {

// Nanoseconds per call of `f`, the median of three runs of about 0.3 s.
inline double ns_per_call(const std::function<void(std::uint32_t)>& f) {
  double runs[3];
  for (double& r : runs) {
    std::uint32_t n = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto until = t0 + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until)
      for (int i = 0; i < 256; ++i) f(n++);
    r = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
  }
  std::sort(runs, runs + 3);
  return runs[1];
}

// One loopback connect + accept + close, in nanoseconds.
inline double loopback_connection_ns() {
  std::uint16_t port = 0;
  const int lfd = listen_loopback(port);
  const double ns = ns_per_call([&](std::uint32_t i) {
    const int c = connect_from(2 + static_cast<int>(i % 250), port);
    const int a = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    // Reset rather than TIME-WAIT: the run opens hundreds of thousands.
    no_linger(c);
    ::close(c);
    ::close(a);
  });
  ::close(lfd);
  return ns;
}

// Destinations that spread over the members: names under 256 registrable
// domains, and source addresses for the sticky sessions.
inline std::vector<constant::Metadata> destinations() {
  std::vector<constant::Metadata> out;
  for (int i = 0; i < 1024; ++i) {
    constant::Metadata m;
    m.host = "www" + std::to_string(i) + ".site" + std::to_string(i % 256) + ".example";
    m.destination_port = 443;
    m.source_ip = base::IpAddr::parse("192.168.1." + std::to_string(i % 200 + 2));
    out.push_back(std::move(m));
  }
  return out;
}

struct ChoiceRate {
  double per_second = 0;      // wall clock
  double per_cpu_second = 0;  // over the CPU time the choosing threads got
};

// Choices from `threads` threads choosing for about a second. On a loaded
// machine the threads get less than a core each, and the wall-clock rate
// says so as much as it says anything of contention; the rate per CPU
// second counts only the time they ran.
inline ChoiceRate choices_per_second(group::Group& g, unsigned threads, const std::vector<constant::Metadata>& dests) {
  std::atomic<bool> go{false}, stop{false};
  struct alignas(64) Slot {
    std::uint64_t count = 0;
    double cpu = 0;
  };
  std::vector<Slot> slots(threads);
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < threads; ++w)
    workers.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      const double cpu0 = thread_cpu_seconds();
      std::uint64_t n = 0;
      std::uint32_t i = w * 97;
      while (!stop.load(std::memory_order_relaxed))
        for (int k = 0; k < 64; ++k, ++n) (void)g.choose(dests[i++ % dests.size()], true);
      slots[w].cpu = thread_cpu_seconds() - cpu0;
      slots[w].count = n;
    });
  const auto t0 = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  for (auto& w : workers) w.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::uint64_t total = 0;
  double cpu = 0;
  for (const Slot& slot : slots) {
    total += slot.count;
    cpu += slot.cpu;
  }
  return {static_cast<double>(total) / s, cpu > 0 ? static_cast<double>(total) / cpu : 0};
}

}  // namespace vexa::bench
