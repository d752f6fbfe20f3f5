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

// One Wycheproof test case: the text of a flat object that starts with
// "tcId", read by its fields. (The text runs to the next case, so the last
// case of a group also holds the next group's header; no header field
// shares a name with a case field.)
struct WycheproofRecord {
  std::string id;
  std::string text;

  // The string value of `"name": "..."`; a missing field fails the test.
  std::string field(const std::string& name) const {
    const std::size_t at = text.find("\"" + name + "\"");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << name << " in case " << id;
      return {};
    }
    const std::size_t open = text.find('"', text.find(':', at) + 1);
    return text.substr(open + 1, text.find('"', open + 1) - open - 1);
  }
  std::vector<std::uint8_t> bytes(const std::string& name) const { return hex(field(name)); }
  bool has_flag(const std::string& flag) const { return text.find("\"" + flag + "\"") != std::string::npos; }
};

inline std::vector<WycheproofRecord> read_wycheproof_file(const std::string& relative) {
  const std::string json = crypto_data_file(relative);
  EXPECT_FALSE(json.empty()) << relative << " is missing or empty";
  std::vector<WycheproofRecord> records;
  for (std::size_t at = json.find("\"tcId\""); at != std::string::npos;) {
    const std::size_t next = json.find("\"tcId\"", at + 1);
    const std::size_t end = next == std::string::npos ? json.size() : next;
    const std::size_t colon = json.find(':', at);
    records.push_back(
        {trim_vector_text(json.substr(colon + 1, json.find(',', colon) - colon - 1)), json.substr(at, end - at)});
    at = next;
  }
  EXPECT_FALSE(records.empty()) << relative << " holds no cases";
  return records;
}

}  // namespace vexa::testing
