/*
 * Checks, trims, splits and case-folds text held as raw bytes, without converting it to code
 * points. The white-space functions share one table of encoded characters, and the case helpers
 * share one ASCII mapping. Functions that return string views point into the caller's text, which
 * must outlive the result.
 */
#include "constant/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "base/utf8.hpp"

namespace vexa::constant {
namespace {

// The characters with the Unicode White_Space property, UTF-8 encoded. UTF-8
// is self-synchronising, so matching these at either end of a text never
// splits a longer character, even in ill-formed input.
constexpr std::array<std::string_view, 25> kUnicodeSpaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Ignores the locale and leaves bytes outside A to Z alone, so multi-byte UTF-8 characters pass
// unchanged.
char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  return base::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Lossy decoding changes exactly the ill-formed bytes.
bool is_utf8(std::string_view bytes) { return utf8_lossy(bytes) == bytes; }

std::string_view trim_unicode_space(std::string_view text) {
  // A pass can strip several characters, but the table order may leave some behind, so passes
  // repeat until one removes nothing. For " \t x" the first pass takes the space, the second the
  // tab and the next space.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (const std::string_view space : kUnicodeSpaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  // The byte length of the white-space character starting at i, or 0 when there is none.
  const auto space_at = [&](std::size_t i) -> std::size_t {
    for (const std::string_view space : kUnicodeSpaces) {
      if (text.substr(i).starts_with(space)) return space.size();
    }
    return 0;
  };
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = space_at(i);
    if (n == 0) {
      ++i;
      continue;
    }
    // Between adjacent spaces i equals start, which is what keeps empty fields out.
    if (i > start) fields.push_back(text.substr(start, i - start));
    i += n;
    start = i;
  }
  // The last run has no white space after it to trigger the push above.
  if (i > start) fields.push_back(text.substr(start, i - start));
  return fields;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(sep, start);
    // Text without a separator is one piece, so "" gives one empty piece and "a," gives "a" and
    // "".
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower_char);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Texts of different length are unequal, and non-ASCII letters must match byte for byte.
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower_char(x) == ascii_lower_char(y); });
}

}  // namespace vexa::constant
