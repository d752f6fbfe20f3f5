// Memory and CPU time of a peer that forks workers (a process and all its
// descendants), and of a process's threads by name, read from /proc.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "loopback_sockets.hpp"

namespace vexa::bench {

// The parent of every process now running.
inline std::map<pid_t, pid_t> process_parents() {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto close_paren = line.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(line.substr(close_paren + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    ::closedir(d);
  }
  return parent;
}

// Calls f(pid) for `root` and each of its descendants.
template <class F>
void for_each_in_tree(pid_t root, F f) {
  auto parent = process_parents();
  for (const auto& [pid, ppid] : parent) {
    pid_t at = pid;
    while (at > 1 && at != root) at = parent.contains(at) ? parent[at] : 0;
    if (at == root) f(pid);
  }
}

// RSS of a process and all its descendants, in KiB.
inline long tree_rss_kib(pid_t root) {
  long total = 0;
  for_each_in_tree(root, [&](pid_t pid) { total += rss_kib(pid); });
  return total;
}

// The fields of /proc/<pid>/stat numbered as proc(5) does, from 3 (the
// state) to `last`; missing ones read "0".
inline std::vector<std::string> stat_fields(pid_t pid, int last) {
  std::vector<std::string> fields(static_cast<std::size_t>(last + 1), "0");
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos) return fields;
  std::istringstream rest(line.substr(close_paren + 2));
  for (int i = 3; i <= last && rest >> fields[static_cast<std::size_t>(i)]; ++i) {
  }
  return fields;
}

// User and system CPU seconds of one process, with those of the children
// it has reaped.
inline double cpu_seconds(pid_t pid) {
  const auto f = stat_fields(pid, 17);
  double ticks = 0;
  // utime, stime, cutime, cstime.
  for (std::size_t i = 14; i <= 17; ++i) ticks += std::atof(f[i].c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Minor page faults of one process so far.
inline double minor_faults(pid_t pid) { return std::atof(stat_fields(pid, 10)[10].c_str()); }

// CPU seconds of a process and all its descendants.
inline double tree_cpu_seconds(pid_t root) {
  double total = 0;
  for_each_in_tree(root, [&](pid_t pid) { total += cpu_seconds(pid); });
  return total;
}

// Calls f(dir) for each thread of `pid`, dir its /proc/<pid>/task/<tid>.
template <class F>
void for_each_thread(pid_t pid, F f) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') f(tasks + "/" + e->d_name);
    }
    ::closedir(d);
  }
}

// A thread's seconds on a CPU and waiting for one so far, from its
// schedstat: nanoseconds, where stat counts clock ticks, which blur a few
// seconds of a thread's work.
struct ThreadTimes {
  double run = 0;
  double wait = 0;
};

inline ThreadTimes thread_times(const std::string& dir) {
  double run_ns = 0, wait_ns = 0;
  std::ifstream(dir + "/schedstat") >> run_ns >> wait_ns;
  return {run_ns / 1e9, wait_ns / 1e9};
}

// Context switches so far, voluntary (a wait) and not (a preemption), of
// every live thread of `root` and its descendants.
struct ContextSwitches {
  double voluntary = 0;
  double involuntary = 0;
};

inline ContextSwitches tree_context_switches(pid_t root) {
  ContextSwitches total;
  for_each_in_tree(root, [&](pid_t pid) {
    for_each_thread(pid, [&](const std::string& dir) {
      std::ifstream status(dir + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total.voluntary += std::atof(line.c_str() + 24);
        if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) total.involuntary += std::atof(line.c_str() + 27);
      }
    });
  });
  return total;
}

// Seconds the threads of `pid` named `name` have run so far.
inline double threads_run_seconds(pid_t pid, const std::string& name) {
  double total = 0;
  for_each_thread(pid, [&](const std::string& dir) {
    std::string comm;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm == name) total += thread_times(dir).run;
  });
  return total;
}

// ThreadTimes of every thread of `root` and its descendants, by thread
// directory.
inline std::map<std::string, ThreadTimes> tree_thread_times(pid_t root) {
  std::map<std::string, ThreadTimes> times;
  for_each_in_tree(root, [&](pid_t pid) {
    for_each_thread(pid, [&](const std::string& dir) { times[dir] = thread_times(dir); });
  });
  return times;
}

}  // namespace vexa::bench
