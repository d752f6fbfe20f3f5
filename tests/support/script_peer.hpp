// What the script peers (node and python programs beside this file) share:
// their start, which waits for the port file they write once they listen,
// and their logs, one event a line, its fields separated by tabs, the
// first field the event's kind.
#pragma once

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace vexa::testing {

// Starts `argv` with its output in `dir`; none when `port_file` has not
// appeared within 20 s.
inline std::unique_ptr<ChildProcess> start_script_peer(const TempDir& dir, std::vector<std::string> argv,
                                                       const std::string& port_file) {
  auto process = std::make_unique<ChildProcess>(std::move(argv), dir.file("out"), dir.file("err"));
  if (!eventually([&] { return std::filesystem::exists(port_file); }, std::chrono::seconds(20))) return nullptr;
  return process;
}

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

// The second field of every line of `kind`: the text of a one-text event.
inline std::vector<std::string> tab_log_texts(const std::string& path, const std::string& kind) {
  std::vector<std::string> out;
  for (auto& f : tab_log_lines(path, kind)) out.push_back(f.size() > 1 ? f[1] : std::string());
  return out;
}

}  // namespace vexa::testing
