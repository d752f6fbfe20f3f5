// A proxy entry written as a flow mapping: its required keys with a case's
// own flat "key: value" items written over them, since YAML refuses a key
// given twice.
#pragma once

#include <string>
#include <vector>

#include "base/text.hpp"

namespace vexa::outbound::test_entries {

inline std::string entry_over(std::vector<std::string> items, const std::string& keys) {
  for (const auto item : base::split(keys, ',')) {
    const std::string text(base::trim(item));
    if (text.empty()) continue;
    const auto key = text.substr(0, text.find(':'));
    std::erase_if(items, [&](const std::string& i) { return i.substr(0, i.find(':')) == key; });
    items.push_back(text);
  }
  std::string out = "{";
  for (const auto& i : items) out += (out.size() > 1 ? ", " : "") + i;
  return out + "}";
}

}  // namespace vexa::outbound::test_entries
