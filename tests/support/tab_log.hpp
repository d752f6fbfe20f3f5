// The logs the script peers write for their tests: one event a line, its
// fields separated by tabs, the first field the event's kind.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace vexa::testing {

// The fields of every line of `kind` in the log at `path` (none while the
// file does not exist).
inline std::vector<std::vector<std::string>> tab_log_lines(const std::string& path, const std::string& kind) {
  std::vector<std::vector<std::string>> out;
  if (!std::filesystem::exists(path)) return out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
    if (!fields.empty() && fields[0] == kind) out.push_back(std::move(fields));
  }
  return out;
}

}  // namespace vexa::testing
