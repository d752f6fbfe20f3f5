// Room in a vector filled as a file's bytes arrive, toward a size the file
// announced but its data may not back.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vexa::routing {

// Makes room for `more` elements past v.size(). A step doubles the
// capacity, but never goes past `final_size` while the data still fits in
// it: a damaged count costs memory in proportion to what did arrive, and an
// honest one ends without slack.
template <class V>
void reserve_arriving(V& v, std::uint64_t more, std::uint64_t final_size) {
  constexpr std::uint64_t kFactor = 2;
  constexpr std::uint64_t kFirst = 4096;
  const std::uint64_t need = static_cast<std::uint64_t>(v.size()) + more;
  if (need <= v.capacity()) return;
  std::uint64_t want = std::max({kFactor * static_cast<std::uint64_t>(v.capacity()), kFirst, need});
  if (final_size >= need) want = std::min(want, final_size);
  if (want <= v.max_size()) v.reserve(static_cast<std::size_t>(want));
}

}  // namespace vexa::routing
