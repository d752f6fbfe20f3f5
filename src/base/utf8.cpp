/*
 * Checks, repairs, decodes and encodes UTF-8. The prefix check and the lossy conversion judge
 * bytes by classify's lead bytes and second-byte ranges, and the conversion alternates between
 * copying a valid prefix and replacing one broken piece. Decoding a single character works without
 * classify: it assembles the code point first and rejects bad values afterwards. No function keeps
 * state between calls.
 */
#include "base/utf8.hpp"

namespace vexa::base {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed sequence a lead byte announces (0: no lead byte),
// and the range its second byte must fall in (Unicode table 3-7).
struct Lead {
  std::size_t len;
  std::uint8_t lo, hi;
};

// The second-byte ranges also shut out overlong forms: after 0xE0 a byte below 0xA0 would give a
// value under 0x800, which fits two bytes. 0xC0 and 0xC1 could only start overlong forms, so they
// count as no lead byte.
Lead classify(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

}  // namespace

std::size_t utf8_valid_prefix(ConstByteSpan bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const Lead lead = classify(bytes[i]);
    // The length test comes first so that the reads below stay inside the span; a sequence cut off
    // at the end is left out of the prefix.
    if (lead.len == 0 || bytes.size() - i < lead.len) return i;
    if (bytes[i + 1] < lead.lo || bytes[i + 1] > lead.hi) return i;
    for (std::size_t n = 2; n < lead.len; ++n)
      if (bytes[i + n] < 0x80 || bytes[i + n] > 0xBF) return i;
    i += lead.len;
  }
  return i;
}

std::string utf8_lossy(ConstByteSpan bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Well-formed runs, nearly all of most texts, go across whole.
    const std::size_t good = utf8_valid_prefix(bytes.subspan(i));
    out.append(reinterpret_cast<const char*>(bytes.data() + i), good);
    i += good;
    if (i == bytes.size()) break;
    const Lead lead = classify(bytes[i]);
    if (lead.len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Consume the longest prefix that could still start a well-formed
    // sequence; a broken one becomes a single replacement character.
    std::size_t n = 1;
    // E2 82 41 stops at n = 2 and gives one replacement, then 'A' is kept. ED A0 80 stops at n =
    // 1, and the two left-over bytes get a replacement each.
    while (n < lead.len && i + n < bytes.size()) {
      const std::uint8_t b = bytes[i + n];
      const bool ok = n == 1 ? (b >= lead.lo && b <= lead.hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++n;
    }
    out += kReplacement;
    i += n;
  }
  return out;
}

std::optional<Utf8Char> utf8_decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return Utf8Char{b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() - i < len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches overlong forms (C0 80 gives 0, below 0x80), and the upper bound catches the leads
  // 0xF5 to 0xF7, which the mask test above lets through.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Utf8Char{cp, len};
}

// Cuts the value into groups of six bits from the low end and puts what remains into the lead
// byte: 0x20AC becomes E2 82 AC.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace vexa::base
