/*
 * Appends JSON text to a caller's string and formats Unix seconds as UTC text. For strings,
 * escape_of picks the escape at a position and says how many input bytes it replaces, while
 * append_json_string copies the stretches between escapes whole. The array writer reuses that
 * string writer, and both integer writers share one template. Nothing is kept between calls, and
 * the appenders leave what the string already holds in place.
 */
#include "controller/stream_json.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>

namespace vexa::controller {
namespace {

template <class Int>
void append_number(std::string& out, Int value) {
  // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars always fits and
  // its error code needs no check.
  std::array<char, 24> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), r.ptr);
}

// The escape of a character that needs one, or empty for a character to
// copy: the standard escapes first, then the HTML-safe ones.
std::string_view escape_of(std::string_view text, std::size_t i, std::size_t& width) {
  static constexpr std::array<std::string_view, 32> kControl = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  width = 1;
  // Where char is signed, a byte from 0x80 up would be negative, pass the test below 0x20 and
  // index before the table.
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20) return kControl[c];
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '<': return "\\u003c";
    case '>': return "\\u003e";
    case '&': return "\\u0026";
    case 0xE2:
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      if (i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        const auto last = static_cast<unsigned char>(text[i + 2]);
        if (last == 0xA8 || last == 0xA9) {
          width = 3;
          return last == 0xA8 ? "\\u2028" : "\\u2029";
        }
      }
      return {};
    default: return {};
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t width = 1;
    const std::string_view esc = escape_of(text, i, width);
    if (esc.empty()) {
      ++i;
      continue;
    }
    out.append(text.substr(run, i - run)).append(esc);
    i += width;
    run = i;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void append_json_uint(std::string& out, std::uint64_t value) { append_number(out, value); }
void append_json_int(std::string& out, std::int64_t value) { append_number(out, value); }

void append_json_string_array(std::string& out, std::span<const std::string> texts) {
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_json_string(out, texts[i]);
  }
  out.push_back(']');
}

std::string utc_rfc3339_seconds(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  // Floor, not truncation, keeps the time of day non-negative before 1970: -1 falls on day -1 and
  // gives 1969-12-31T23:59:59Z.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return {};
  const hh_mm_ss tod{t - day};
  std::array<char, 32> buf{};
  const int n = std::snprintf(buf.data(), buf.size(), "%04d-%02u-%02uT%02d:%02d:%02dZ", y,
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                              static_cast<int>(tod.seconds().count()));
  return {buf.data(), static_cast<std::size_t>(n)};
}

std::string utc_time_of_day(std::int64_t unix_seconds) {
  constexpr std::int64_t kDay = 86400;
  std::int64_t s = unix_seconds % kDay;
  // The remainder takes the sign of the dividend: -1 stays -1, and adding a day makes it 86399, or
  // 23:59:59.
  if (s < 0) s += kDay;
  std::array<char, 16> buf{};
  const int n = std::snprintf(buf.data(), buf.size(), "%02d:%02d:%02d", static_cast<int>(s / 3600),
                              static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
  return {buf.data(), static_cast<std::size_t>(n)};
}

}  // namespace vexa::controller
