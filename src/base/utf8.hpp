// Text from untrusted bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/buffer.hpp"

namespace vexa::base {

// The bytes as UTF-8 text, each ill-formed sequence (its maximal subpart, as
// Unicode 15 section 3.9 recommends) replaced by U+FFFD.
std::string utf8_lossy(ConstByteSpan bytes);

// How many leading bytes form well-formed UTF-8 (all of them for valid text).
std::size_t utf8_valid_prefix(ConstByteSpan bytes);

struct Utf8Char {
  char32_t cp;
  std::size_t len;
};

// The well-formed UTF-8 sequence at `i` (i < s.size()): its code point and
// length; none when it is cut short, overlong, a surrogate or beyond
// U+10FFFF, or when s[i] is no lead byte.
std::optional<Utf8Char> utf8_decode_at(std::string_view s, std::size_t i);

// The code point (at most U+10FFFF) in UTF-8.
void utf8_append(std::string& out, char32_t cp);

}  // namespace vexa::base
