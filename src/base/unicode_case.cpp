#include "base/unicode_case.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace vexa::base {

namespace {

struct CaseEntry {
  char32_t from;
  char32_t to[3];
};

#include "base/unicode_case_table.inc"

struct Decoded {
  char32_t cp;
  std::size_t len;
};

// One well-formed UTF-8 sequence at `i`, or none.
std::optional<Decoded> decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return Decoded{b0, 1};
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
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

void encode(std::string& out, char32_t cp) {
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

template <std::size_t N>
const CaseEntry* find(const CaseEntry (&table)[N], char32_t cp) {
  const auto* it = std::lower_bound(std::begin(table), std::end(table), cp,
                                    [](const CaseEntry& e, char32_t c) { return e.from < c; });
  return it != std::end(table) && it->from == cp ? it : nullptr;
}

// Letters that change under either mapping stand in for the Cased property
// in the final-sigma test.
bool is_cased(char32_t cp) { return find(kUpperTable, cp) != nullptr || find(kLowerTable, cp) != nullptr; }

std::optional<char32_t> cp_before(std::string_view s, std::size_t i) {
  if (i == 0) return std::nullopt;
  std::size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const auto d = decode_at(s, start);
  if (!d || start + d->len != i) return std::nullopt;
  return d->cp;
}

enum class Form : std::uint8_t { Upper, Lower, LowerFirst };

template <std::size_t N>
std::string map_text(std::string_view text, const CaseEntry (&table)[N], Form form) {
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
    const auto d = decode_at(text, i);
    if (!d) {
      out += text[i++];
      continue;
    }
    if (form == Form::Lower && d->cp == 0x03A3) {
      // Capital sigma ends a word: the final form.
      const auto before = cp_before(text, i);
      const std::size_t next = i + d->len;
      const auto after = next < text.size() ? decode_at(text, next) : std::nullopt;
      const bool final = before && is_cased(*before) && !(after && is_cased(after->cp));
      encode(out, final ? 0x03C2 : 0x03C3);
      i = next;
      continue;
    }
    if (const auto* e = find(table, d->cp)) {
      if (form == Form::LowerFirst) {
        encode(out, e->to[0]);
      } else {
        for (char32_t to : e->to)
          if (to != 0) encode(out, to);
      }
    } else {
      out.append(text.substr(i, d->len));
    }
    i += d->len;
  }
  return out;
}

}  // namespace

std::string unicode_upper(std::string_view text) { return map_text(text, kUpperTable, Form::Upper); }
std::string unicode_lower(std::string_view text) { return map_text(text, kLowerTable, Form::Lower); }
std::string unicode_lower_first(std::string_view text) { return map_text(text, kLowerTable, Form::LowerFirst); }

}  // namespace vexa::base
