/*
 * Trims, splits, compares, quotes and validates text byte by byte, without a locale. The trimming
 * and splitting functions hand back views, so the caller's text must outlive their results, while
 * the functions that change or build text return new strings. Both Unicode trims and the field
 * splitter rest on one matcher that measures the white space at an end of a text. Case folding
 * touches A to Z alone, so bytes of longer UTF-8 characters pass through unchanged.
 */
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "base/utf8.hpp"

namespace vexa::base {
namespace {

// The characters with the Unicode White_Space property beyond ASCII, UTF-8
// encoded, the two below U+0100 first. UTF-8 is self-synchronising, so
// matching these at either end of a text never splits a longer character,
// even in ill-formed input.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};
// Relies on the table's order: its first two entries must stay the ones below U+0100.
constexpr std::span<const std::string_view> kLatin1WideSpaces = std::span(kWideSpaces).first(2);

bool is_ascii_space(char c) { return kAsciiSpace.find(c) != std::string_view::npos; }

enum class End : bool { Front, Back };

// The length of the white space at that end of `text`, 0 for none. The
// ASCII case needs no table.
std::size_t space_at(std::string_view text, End end, std::span<const std::string_view> wide) {
  if (text.empty()) return 0;
  const char edge = end == End::Front ? text.front() : text.back();
  // Every byte of a multi-byte UTF-8 character is 0x80 or above, so an edge byte below that is a
  // whole character and the table can be skipped.
  if (static_cast<unsigned char>(edge) < 0x80) return is_ascii_space(edge) ? 1 : 0;
  for (const std::string_view space : wide) {
    if (end == End::Front ? text.starts_with(space) : text.ends_with(space)) return space.size();
  }
  return 0;
}

// Takes one character off per step until space_at() gives 0. A text of nothing but white space is
// used up by the front loop, and the back loop then stops at once on the empty text.
std::string_view trim_spaces(std::string_view text, std::span<const std::string_view> wide) {
  while (const std::size_t n = space_at(text, End::Front, wide)) text.remove_prefix(n);
  while (const std::size_t n = space_at(text, End::Back, wide)) text.remove_suffix(n);
  return text;
}

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  // The span argument selects the overload from utf8.hpp; passing the string_view on would make
  // this function call itself.
  return base::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool is_utf8(std::string_view bytes) {
  return utf8_valid_prefix(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) ==
         bytes.size();
}

std::string_view trim(std::string_view text, std::string_view bytes) {
  return trim_back(trim_front(text, bytes), bytes);
}

std::string_view trim_front(std::string_view text, std::string_view bytes) {
  const std::size_t begin = text.find_first_not_of(bytes);
  // When every byte is stripped, the result is a default view, which does not point into the text.
  return begin == std::string_view::npos ? std::string_view() : text.substr(begin);
}

std::string_view trim_back(std::string_view text, std::string_view bytes) {
  const std::size_t last = text.find_last_not_of(bytes);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view trim_unicode_space(std::string_view text) { return trim_spaces(text, kWideSpaces); }

std::string_view trim_latin1_space(std::string_view text) { return trim_spaces(text, kLatin1WideSpaces); }

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Looks for white space at each byte offset, not only at character starts. That is enough
    // because the encoded spaces begin with a lead byte, which cannot occur inside another
    // well-formed character.
    const std::size_t n = space_at(text.substr(i), End::Front, kWideSpaces);
    if (n == 0) {
      ++i;
      continue;
    }
    // Two spaces in a row leave i equal to start, so no empty field is added.
    if (i > start) fields.push_back(text.substr(start, i - start));
    i += n;
    start = i;
  }
  if (i > start) fields.push_back(text.substr(start, i - start));
  return fields;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(sep, start);
    // Without a further separator the rest of the text is the last piece, even when empty: ""
    // gives one piece and "a," gives two.
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare below 0x20 and
    // be escaped as control bytes.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower_char);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Texts of different lengths are unequal, as the ranges must match in full.
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower_char(x) == ascii_lower_char(y); });
}

std::optional<HostPortText> split_host_port(std::string_view text, HostPortForm form) {
  if (form == HostPortForm::Bracketed && text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // The bracket must be followed by a colon, so "[::1]" alone gives nothing. For "[::1]:443"
    // close is 4, the host is the three bytes from 1 and the port starts at 6. The port may be
    // empty and is not checked here.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    return HostPortText{text.substr(1, close - 1), text.substr(close + 2)};
  }
  // An unbracketed IPv6 literal is cut too: "::1" gives host ":" and port "1". SocksAddr::parse
  // looks for a colon in the host to catch this.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (form == HostPortForm::LastColon && host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostPortText{host, text.substr(colon + 1)};
}

std::string join_host_port(std::string_view host, std::string_view port) {
  std::string out;
  const bool bracket = host.find(':') != std::string_view::npos;
  // The 3 covers two brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

bool is_valid_domain(std::string_view name, RootName root) {
  // The loop below would refuse a lone dot as an empty label, so the root name is settled first.
  if (name == ".") return root == RootName::Accepted;
  const bool trailing_dot = !name.empty() && name.back() == '.';
  if (name.empty() || name.size() > (trailing_dot ? 254u : 253u)) return false;
  // The loop checks the end of a label only when it meets a dot, so a hyphen that ends the whole
  // name has to be caught here.
  if (name.back() == '-') return false;

  bool has_non_digit = false;
  std::size_t label_len = 0;
  char prev = '.';  // the start behaves like a preceding dot: no '-' or '.' first
  for (char c : name) {
    if (c == '.') {
      if (prev == '.' || prev == '-') return false;
      label_len = 0;
    } else if (c == '-') {
      if (prev == '.') return false;
      // A hyphen counts as a non-digit, so "1-2" passes although "1.2" does not.
      has_non_digit = true;
      ++label_len;
    } else if (is_ascii_letter(c) || c == '_') {
      has_non_digit = true;
      ++label_len;
    } else if (is_ascii_digit(c)) {
      ++label_len;
    } else {
      return false;
    }
    // Checked after every byte, so the last label is covered without a closing dot.
    if (label_len > 63) return false;
    prev = c;
  }
  return has_non_digit;
}

std::expected<std::uint8_t, std::string_view> parse_prefix_length(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string_view("cannot parse integer from empty string"));
  // Only one sign is removed: "++8" fails at the second plus, and a lone "+" is reported as an
  // invalid digit, not as an empty string.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string_view("invalid digit found in string"));
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string_view("invalid digit found in string"));
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps value at 2559 or less (255 * 10 + 9), so long input cannot
    // overflow it. Leading zeros are accepted: "008" gives 8. Values up to 255 pass, so a limit of
    // 32 or 128 is left to the caller.
    if (value > 255) return std::unexpected(std::string_view("number too large to fit in target type"));
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace vexa::base
