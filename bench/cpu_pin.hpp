// Keeps the calling thread on one CPU while alive, then gives it back the
// set it had. A benchmark whose two sides run on one thread, pinned for
// both, sees no migration inside a run nor a different core from one run to
// the next: the last CPU of the allowed set, so that every run of the
// benchmark lands on the same one.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vexa::bench {

class CpuPin {
 public:
  CpuPin() {
    if (::pthread_getaffinity_np(::pthread_self(), sizeof before_, &before_) != 0) return;
    for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
      if (!CPU_ISSET(c, &before_)) continue;
      pin(c);
      return;
    }
  }
  // On `cpu`, when the thread may run there.
  explicit CpuPin(int cpu) {
    if (cpu < 0 || ::pthread_getaffinity_np(::pthread_self(), sizeof before_, &before_) != 0) return;
    if (cpu < CPU_SETSIZE && CPU_ISSET(cpu, &before_)) pin(cpu);
  }
  ~CpuPin() {
    if (cpu_ >= 0) ::pthread_setaffinity_np(::pthread_self(), sizeof before_, &before_);
  }
  CpuPin(const CpuPin&) = delete;
  CpuPin& operator=(const CpuPin&) = delete;

  // -1 when the thread could not be pinned.
  int cpu() const { return cpu_; }

 private:
  void pin(int c) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(c, &one);
    if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0) cpu_ = c;
  }

  cpu_set_t before_{};
  int cpu_ = -1;
};

// Busy and total ticks of each CPU (/proc/stat's cpuN lines), by number.
inline std::vector<std::pair<std::uint64_t, std::uint64_t>> cpu_ticks() {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    std::size_t cpu = 0;
    fields >> cpu;
    std::uint64_t total = 0, idle = 0, v = 0;
    // user nice system idle iowait irq softirq steal: idle and iowait are
    // idle, a stolen tick is not this guest's to use.
    for (int field = 0; field < 8 && fields >> v; ++field) {
      total += v;
      if (field == 3 || field == 4) idle += v;
    }
    if (out.size() <= cpu) out.resize(cpu + 1);
    out[cpu] = {total - idle, total};
  }
  return out;
}

// The `count` CPUs of this thread's allowed set that were least busy over
// `sample`, idlest first; fewer when fewer are allowed.
inline std::vector<int> idlest_cpus(std::size_t count, std::chrono::milliseconds sample) {
  cpu_set_t allowed;
  if (::pthread_getaffinity_np(::pthread_self(), sizeof allowed, &allowed) != 0) return {};
  const auto before = cpu_ticks();
  std::this_thread::sleep_for(sample);
  const auto after = cpu_ticks();
  std::vector<std::pair<double, int>> busy;
  for (std::size_t c = 0; c < after.size() && c < before.size() && c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(static_cast<int>(c), &allowed)) continue;
    const double total = static_cast<double>(after[c].second - before[c].second);
    const double used = static_cast<double>(after[c].first - before[c].first);
    busy.emplace_back(total > 0 ? used / total : 1.0, static_cast<int>(c));
  }
  std::stable_sort(busy.begin(), busy.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<int> out;
  for (std::size_t i = 0; i < busy.size() && out.size() < count; ++i) out.push_back(busy[i].second);
  return out;
}

}  // namespace vexa::bench
