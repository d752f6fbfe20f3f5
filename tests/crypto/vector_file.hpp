// The "Name = value" files the published vectors come in (NIST CAVP
// responses, the RFC vectors of pyca's collection) and the oracle outputs
// kept beside them: "#" comments, "[Name = value]" group lines whose values
// every later record carries, and a bare word (FAIL) as a flag. Blank lines
// do not delimit records (RFC 5869's files put them inside one); a record
// ends where a field it already has comes again, at a group line, or at
// the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "support/hex.hpp"

namespace vexa::testing {

struct VectorRecord {
  std::map<std::string, std::string> fields;
  bool fail = false;

  bool has(const std::string& name) const { return fields.count(name) != 0; }
  std::string text(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  }
  std::vector<std::uint8_t> bytes(const std::string& name) const { return hex(text(name)); }
};

inline std::string crypto_data_file(const std::string& relative) {
  std::ifstream in(std::string(build_paths::crypto_data_dir) + "/" + relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string trim_vector_text(std::string s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// The records of a file under tests/data/crypto; an unreadable or empty
// file fails the calling test (a vector file that vanished must not pass).
inline std::vector<VectorRecord> read_vector_file(const std::string& relative) {
  const std::string text = crypto_data_file(relative);
  EXPECT_FALSE(text.empty()) << relative << " is missing or empty";
  std::vector<VectorRecord> records;
  std::map<std::string, std::string> group;
  VectorRecord current;
  auto flush = [&] {
    if (!current.fields.empty()) {
      for (const auto& [k, v] : group) current.fields.emplace(k, v);
      records.push_back(std::move(current));
    }
    current = {};
  };
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    line = trim_vector_text(line);
    if (line.empty() || line[0] == '#') continue;
    const bool group_line = line.front() == '[' && line.back() == ']';
    if (group_line) line = line.substr(1, line.size() - 2);
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      if (line == "FAIL") current.fail = true;
      continue;
    }
    const std::string name = trim_vector_text(line.substr(0, eq));
    const std::string value = trim_vector_text(line.substr(eq + 1));
    if (group_line) {
      flush();
      group[name] = value;
    } else {
      if (current.has(name)) flush();
      current.fields[name] = value;
    }
  }
  flush();
  EXPECT_FALSE(records.empty()) << relative << " holds no records";
  return records;
}

}  // namespace vexa::testing
