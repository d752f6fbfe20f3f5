// The daemon a benchmark starts, and the memory figures its idle rows read
// of it from outside.
//
// VEXA_BENCH_DAEMON, when set, is the command that starts the daemon in
// place of this build's (words split at spaces): the router build runs so
// under its user-mode emulator, with every peer and client still native,
//
//   VEXA_BENCH_DAEMON="qemu-mips-static /path/to/build-mips/bin/vexa" bench-trojan idle
//
// The heap figure is the process's anonymous resident memory (RssAnon):
// the pages malloc's arenas have touched. It needs nothing inside the
// daemon, so a static build reads the same way as this one; under the
// emulator the guest's memory is the emulator's anonymous memory, and what
// the emulator adds of its own (translated code) is set up by the tunnels
// opened before the counted ones.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "loopback_sockets.hpp"
#include "proc_status.hpp"

namespace vexa::bench {

// The command line that starts `binary`: VEXA_BENCH_DAEMON's words when
// `binary` is this build's daemon and the variable is set.
inline std::vector<std::string> daemon_argv(const std::string& binary) {
  const char* replaced = std::getenv("VEXA_BENCH_DAEMON");
  if (binary != vexa::build_paths::vexa_binary || replaced == nullptr || *replaced == '\0') return {binary};
  std::vector<std::string> argv;
  std::istringstream words(replaced);
  for (std::string word; words >> word;) argv.push_back(word);
  return argv;
}

// Resident and anonymous resident KiB of one process at one moment.
struct MemoryMark {
  long rss = 0;
  long anon = 0;
};

inline MemoryMark memory_mark(pid_t pid) { return {rss_kib(pid), status_kib(pid, "RssAnon:")}; }

// Bytes per item of the growth from `before` to `after` over `count` items.
struct MemoryGrowth {
  double rss = -1;
  double heap = -1;

  static MemoryGrowth between(const MemoryMark& before, const MemoryMark& after, int count) {
    if (count <= 0) return {};
    return {static_cast<double>(after.rss - before.rss) * 1024.0 / count,
            static_cast<double>(after.anon - before.anon) * 1024.0 / count};
  }
};

}  // namespace vexa::bench
