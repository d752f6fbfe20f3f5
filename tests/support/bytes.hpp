// Bytes and texts in test tables and checks: wire bytes written as numbers,
// texts as the byte buffers and views the codecs and connections take, and
// back.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/buffer.hpp"

namespace vexa::testing {

// {5, 1, 0} as the string of those bytes, each value taken modulo 256.
inline std::string byte_string(std::initializer_list<int> values) {
  std::string s;
  for (const int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// A port as its two bytes on the wire, high byte first.
inline std::string port_bytes(std::uint16_t port) { return byte_string({port >> 8, port & 0xFF}); }

// A text's bytes in a buffer of their own.
inline base::Bytes bytes_of(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// A view of a text's bytes, valid as long as the text.
inline base::ConstByteSpan byte_view(std::string_view s) { return base::text_bytes(s); }

inline std::string text_of(base::ConstByteSpan b) { return std::string(b.begin(), b.end()); }

// `n` bytes that differ at every offset within a long stretch, so a lost,
// doubled or moved chunk or record shows.
inline std::string patterned(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace vexa::testing
