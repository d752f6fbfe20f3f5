// Byte strings for test tables: leading bytes, then text, then trailing
// bytes, as a length-prefixed name with its port is written:
// concat({0x03, 3}, "abc", {0x00, 0x50}).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace vexa::testing {

inline std::vector<std::uint8_t> concat(std::initializer_list<std::uint8_t> head, std::string_view middle = {},
                                        std::initializer_list<std::uint8_t> tail = {}) {
  std::vector<std::uint8_t> out(head);
  out.insert(out.end(), middle.begin(), middle.end());
  out.insert(out.end(), tail);
  return out;
}

}  // namespace vexa::testing
