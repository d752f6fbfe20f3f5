/*
 * Maps UTF-8 text to upper or lower case through a pair of sorted tables per direction, one of
 * regular runs and one of characters that expand. The three public functions differ only in the
 * table and form they hand to map_text, which walks the text once, settles ASCII by arithmetic and
 * looks other well-formed characters up with find. Under the full lower-case form a capital sigma
 * is decided by its neighbours in the source text instead. The tables are constant, so calls share
 * no mutable state.
 */
#include "base/unicode_case.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/utf8.hpp"

namespace vexa::base {

namespace {

// Characters `stride` apart from `first` on, `count` of them, each mapped
// to itself plus `delta`.
struct CaseRun {
  // A run {0x100, 1, 3, 2} would cover 0x100, 0x102 and 0x104 and map each to the next code point.
  // find divides by the stride, so it must not be 0.
  char32_t first;
  std::int32_t delta;
  std::uint16_t count;
  std::uint16_t stride;
};

// A character mapped to two or three.
struct CaseSpecial {
  char32_t from;
  char32_t to[3];
};

#include "base/unicode_case_table.inc"

struct CaseTable {
  std::span<const CaseRun> runs;
  std::span<const CaseSpecial> specials;
};

constexpr CaseTable kUpper{kUpperRuns, kUpperSpecials};
constexpr CaseTable kLower{kLowerRuns, kLowerSpecials};

// What a character maps to: one to three characters, the unused ones 0.
using Mapping = std::array<char32_t, 3>;

// Runs are tried before specials. Both lists must be sorted by their first field, since the binary
// searches rely on it. None means the character maps to itself.
std::optional<Mapping> find(const CaseTable& table, char32_t cp) {
  // The last run starting at or before `cp`: runs do not overlap.
  const auto run = std::upper_bound(table.runs.begin(), table.runs.end(), cp,
                                    [](char32_t c, const CaseRun& r) { return c < r.first; });
  if (run != table.runs.begin()) {
    const CaseRun& r = run[-1];
    const char32_t offset = cp - r.first;
    if (offset % r.stride == 0 && offset / r.stride < r.count)
      return Mapping{static_cast<char32_t>(static_cast<std::int32_t>(cp) + r.delta), 0, 0};
  }
  const auto special = std::lower_bound(table.specials.begin(), table.specials.end(), cp,
                                        [](const CaseSpecial& e, char32_t c) { return e.from < c; });
  if (special != table.specials.end() && special->from == cp)
    return Mapping{special->to[0], special->to[1], special->to[2]};
  return std::nullopt;
}

// Letters that change under either mapping stand in for the Cased property
// in the final-sigma test.
bool is_cased(char32_t cp) { return find(kUpper, cp) || find(kLower, cp); }

std::optional<char32_t> cp_before(std::string_view s, std::size_t i) {
  if (i == 0) return std::nullopt;
  // Steps back over continuation bytes, at most to i - 4, as no sequence is longer than four
  // bytes.
  std::size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const auto d = utf8_decode_at(s, start);
  // The sequence must end exactly at i: for 'a' followed by a stray 0x80 the walk stops at 'a',
  // whose length of 1 falls short, so the answer is none.
  if (!d || start + d->len != i) return std::nullopt;
  return d->cp;
}

enum class Form : std::uint8_t { Upper, Lower, LowerFirst };

std::string map_text(std::string_view text, const CaseTable& table, Form form) {
  const bool lower = form != Form::Upper;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (lower && c >= 'A' && c <= 'Z') {
        out += static_cast<char>(c + 32);
      } else if (!lower && c >= 'a' && c <= 'z') {
        out += static_cast<char>(c - 32);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const auto d = utf8_decode_at(text, i);
    if (!d) {
      out += text[i++];
      continue;
    }
    if (form == Form::Lower && d->cp == 0x03A3) {
      // Capital sigma ends a word: the final form.
      const auto before = cp_before(text, i);
      const std::size_t next = i + d->len;
      const auto after = next < text.size() ? utf8_decode_at(text, next) : std::nullopt;
      // With a letter before and nothing after, sigma becomes U+03C2; alone or before another
      // letter it becomes U+03C3. A malformed neighbour counts as no letter.
      const bool final = before && is_cased(*before) && !(after && is_cased(after->cp));
      utf8_append(out, final ? 0x03C2 : 0x03C3);
      i = next;
      continue;
    }
    if (const auto m = find(table, d->cp)) {
      if (form == Form::LowerFirst) {
        utf8_append(out, (*m)[0]);
      } else {
        // NUL takes the ASCII branch, so a 0 here can only be an unused place.
        for (char32_t to : *m)
          if (to != 0) utf8_append(out, to);
      }
    } else {
      out.append(text.substr(i, d->len));
    }
    i += d->len;
  }
  return out;
}

}  // namespace

std::string unicode_upper(std::string_view text) { return map_text(text, kUpper, Form::Upper); }
std::string unicode_lower(std::string_view text) { return map_text(text, kLower, Form::Lower); }
std::string unicode_lower_first(std::string_view text) { return map_text(text, kLower, Form::LowerFirst); }

}  // namespace vexa::base
