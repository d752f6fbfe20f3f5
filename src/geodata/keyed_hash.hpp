// String hashing with a key drawn once per process, so that codes read from
// a downloaded file cannot be chosen to collide.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vexa::geodata {

struct KeyedStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept;
};

template <class V>
using KeyedMap = std::unordered_map<std::string, V, KeyedStringHash, std::equal_to<>>;

}  // namespace vexa::geodata
