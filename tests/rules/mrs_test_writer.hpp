// Our writer of MRS files for tests: the header, a domain set's vectors,
// and zstd around them.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "routing/domain_set.hpp"

namespace vexa::rules::testing {

using Bytes = std::vector<std::uint8_t>;

// Writes the low n bytes with the highest first: 0x0102 with n = 2 gives 01 02. More than 8 would
// shift past the width of v.
inline void be(Bytes& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Count and extra are written as given. A negative extra adds no filler, so a header can declare a
// length that its bytes do not back.
inline Bytes header(std::uint8_t behavior, std::int64_t count, std::int64_t extra, std::uint8_t version = 1) {
  Bytes b = {'M', 'R', 'S', 1, behavior};
  be(b, static_cast<std::uint64_t>(count), 8);
  be(b, static_cast<std::uint64_t>(extra), 8);
  for (std::int64_t i = 0; i < extra; ++i) b.push_back(0xEE);
  b.push_back(version);
  return b;
}

// Each vector is preceded by its element count, not its byte size. The count in the header comes
// from the caller and may differ from the set.
inline Bytes domain_body(const routing::DomainSet& set, std::int64_t count, std::int64_t extra = 0) {
  Bytes b = header(0, count, extra);
  be(b, set.leaves().size(), 8);
  for (auto w : set.leaves()) be(b, w, 8);
  be(b, set.label_bitmap().size(), 8);
  for (auto w : set.label_bitmap()) be(b, w, 8);
  const auto labels = set.labels();
  be(b, labels.size(), 8);
  b.insert(b.end(), labels.begin(), labels.end());
  return b;
}

// Sized for the worst case first, then cut to the length zstd returns.
inline Bytes compress(const Bytes& raw) {
  Bytes out(ZSTD_compressBound(raw.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

}  // namespace vexa::rules::testing
