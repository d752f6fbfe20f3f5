// How busy the machine was around a measurement: the load average and the
// share of CPU time the host took from this guest (steal). On a shared host
// a stolen vCPU runs nobody's code, and a busy one's siblings slow the
// rest: CPU per GiB rises with it, so a figure taken then says more about
// the host than about the code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace vexa::bench {

// The machine's CPU time counters (/proc/stat's first line), in ticks.
struct MachineTimes {
  std::uint64_t total = 0;
  std::uint64_t steal = 0;

  static MachineTimes now() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    MachineTimes t;
    // user nice system idle iowait irq softirq steal (guest time is inside user)
    for (int field = 0; field < 8; ++field) {
      std::uint64_t v = 0;
      if (!(in >> v)) return {};
      t.total += v;
      if (field == 7) t.steal = v;
    }
    return t;
  }
};

// The share of CPU time stolen between two readings; -1 when unknown.
inline double steal_share(const MachineTimes& before, const MachineTimes& after) {
  if (after.total <= before.total) return -1;
  return static_cast<double>(after.steal - before.steal) / static_cast<double>(after.total - before.total);
}

// The one-minute load average; -1 when unknown.
inline double load_average() {
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

}  // namespace vexa::bench
