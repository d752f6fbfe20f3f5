// One section of a file under tests/data/tls: "Name = hex" lines under a
// "[Section]" line; the RFC 8448 transcripts and our recordings.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "support/hex.hpp"

namespace vexa::testing {

// Returns the section's fields by name. If a name or a whole section repeats, the later value
// wins.
inline std::map<std::string, std::vector<std::uint8_t>> tls_data_section(const std::string& relative,
                                                                         const std::string& section) {
  std::ifstream in(std::string(build_paths::source_dir) + "/tests/data/tls/" + relative);
  // An EXPECT does not stop the function: a missing file goes on to give an empty map and a second
  // failure at the end.
  EXPECT_TRUE(in.good()) << relative << " is missing";
  std::map<std::string, std::vector<std::uint8_t>> fields;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    // Without this, a file with CRLF line ends would never match a section line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      inside = line == "[" + section + "]";
      continue;
    }
    const auto eq = line.find(" = ");
    if (!inside || line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string value = line.substr(eq + 3);
    // tolower is undefined for negative values, so a char that may be signed goes through unsigned
    // char first.
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fields[line.substr(0, eq)] = hex(value);
  }
  EXPECT_FALSE(fields.empty()) << section << " holds no fields";
  return fields;
}

inline std::map<std::string, std::vector<std::uint8_t>> rfc8448_section(const std::string& section) {
  return tls_data_section("rfc8448/transcripts.vec", section);
}

}  // namespace vexa::testing
