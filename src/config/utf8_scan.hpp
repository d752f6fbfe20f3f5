// One-character-at-a-time UTF-8 decoding for the YAML reader and writer,
// which must tell exactly which kind of ill-formed sequence they meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vexa::config {

enum class Utf8Status : std::uint8_t { Ok, BadLead, Incomplete, BadTrailing, Overlong, NotScalarValue };

struct Utf8Char {
  std::uint32_t code = 0;  // the byte itself when not Ok
  std::size_t size = 1;    // bytes taken; 1 when not Ok
  Utf8Status status = Utf8Status::Ok;
  bool ok() const { return status == Utf8Status::Ok; }
};

// The character at byte `i` of `s` (i < s.size()).
Utf8Char next_utf8(std::string_view s, std::size_t i);

}  // namespace vexa::config
