// Reading one number out of a JSON text the controller sent, without a JSON
// reader of the tests' own.
#pragma once

#include <cstdint>
#include <regex>
#include <string>

namespace vexa::testing {

// The digits after the first `"key":` in `doc`; -1 where no such number
// stands.
inline std::int64_t number_after(const std::string& doc, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(doc, m, std::regex("\"" + key + "\":([0-9]+)"))) return -1;
  return std::stoll(m[1]);
}

}  // namespace vexa::testing
