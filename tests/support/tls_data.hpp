// Sections of a file under tests/data/tls: "Name = hex" lines under a
// "[Section]" line; the RFC 8448 transcripts and our recordings.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "support/hex.hpp"

namespace vexa::testing {

using TlsDataFields = std::map<std::string, std::vector<std::uint8_t>>;

// Every section of the file, by name.
inline std::map<std::string, TlsDataFields> tls_data_sections(const std::string& relative) {
  std::ifstream in(std::string(build_paths::source_dir) + "/tests/data/tls/" + relative);
  EXPECT_TRUE(in.good()) << relative << " is missing";
  std::map<std::string, TlsDataFields> sections;
  TlsDataFields* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      current = &sections[line.substr(1, line.size() - 2)];
      continue;
    }
    const auto eq = line.find(" = ");
    if (current == nullptr || line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string value = line.substr(eq + 3);  // some entries are in upper case
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    (*current)[line.substr(0, eq)] = hex(value);
  }
  return sections;
}

inline TlsDataFields tls_data_section(const std::string& relative, const std::string& section) {
  auto sections = tls_data_sections(relative);
  TlsDataFields fields = std::move(sections[section]);
  EXPECT_FALSE(fields.empty()) << section << " holds no fields";
  return fields;
}

inline TlsDataFields rfc8448_section(const std::string& section) {
  return tls_data_section("rfc8448/transcripts.vec", section);
}

}  // namespace vexa::testing
