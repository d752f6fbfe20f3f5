// One figure of /proc/self/status ("VmRSS:", "VmHWM:", "RssAnon:" ...), in
// KiB; 0 when the line is missing.
#pragma once

#include <fstream>
#include <string>

namespace vexa::bench {

inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

}  // namespace vexa::bench
