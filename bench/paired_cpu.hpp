// CPU time per GiB moved, taken around each run of a paired comparison.
// Both ends run inside the bench, so it is what the two cost together: the
// steadier figure on a loaded machine, where rates swing with the load.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cpu_time.hpp"
#include "io/conn.hpp"
#include "verdicts.hpp"

namespace vexa::bench {

struct CpuPerGib {
  std::vector<double> ours;
  std::vector<double> theirs;
};

// `run` (a callable giving a Task<double> figure) wrapped so that each call
// also adds the process's CPU seconds per GiB of `gib` GiB to `into`.
template <typename Run>
auto cpu_counted(Run& run, std::vector<double>& into, double gib) {
  return [&run, &into, gib]() -> io::Task<double> {
    const double before = process_cpu_seconds();
    const double figure = co_await run();
    into.push_back((process_cpu_seconds() - before) / gib);
    co_return figure;
  };
}

// `<what> cpu <ours> s/GiB   <name> <theirs> s/GiB`, each the median.
inline void print_cpu_per_gib(const std::string& what, const CpuPerGib& cpu, const char* other_name) {
  std::printf("%-34s cpu %6.3f s/GiB   %s %6.3f s/GiB\n", what.c_str(), median_of(cpu.ours), other_name,
              median_of(cpu.theirs));
}

}  // namespace vexa::bench
