// One figure of /proc/<pid>/status ("VmRSS:", "VmHWM:", "RssAnon:" ...),
// in KiB; 0 when the line is missing.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace vexa::bench {

inline long status_kib_of(const std::string& status_path, const char* key) {
  std::ifstream in(status_path);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

inline long status_kib(const char* key) { return status_kib_of("/proc/self/status", key); }
inline long status_kib(pid_t pid, const char* key) {
  return status_kib_of("/proc/" + std::to_string(pid) + "/status", key);
}

// Resets the peak resident size (VmHWM) of `pid` to its current size.
inline bool reset_peak_rss(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace vexa::bench
