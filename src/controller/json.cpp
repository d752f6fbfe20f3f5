/*
 * Appends JSON text to a caller's string and converts Unix seconds to calendar fields and RFC 3339
 * text. JsonWriter calls go through one flag, need_comma_, which says whether the next key or
 * value must be preceded by a comma. Strings pass through write_json_string, which copies plain
 * runs whole and stops only at bytes marked in kNeedsCare. The caller must balance begin and end
 * calls and give a key before each member's value, since the writer keeps no stack of open
 * containers.
 */
#include "controller/json.hpp"

#include <array>
#include <charconv>
#include <cstdio>

namespace vexa::controller {

void write_html_safe_fragment(std::string& out, std::string_view fragment) {
  // start marks the first byte not yet copied. Text between two replacements goes out in one
  // append, and the tail follows after the loop.
  std::size_t start = 0;
  for (std::size_t i = 0; i < fragment.size(); ++i) {
    const char c = fragment[i];
    const char* repl = nullptr;
    std::size_t len = 1;
    if (c == '<') {
      repl = "\\u003c";
    } else if (c == '>') {
      repl = "\\u003e";
    } else if (c == '&') {
      repl = "\\u0026";
    } else if (c == '\xE2' && i + 2 < fragment.size() && fragment[i + 1] == '\x80' &&
               (fragment[i + 2] == '\xA8' || fragment[i + 2] == '\xA9')) {
      // U+2028 / U+2029 end a line in JavaScript.
      repl = fragment[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The separator is three bytes in UTF-8, so the loop must skip the two that follow the lead
      // byte.
      len = 3;
    }
    if (!repl) continue;
    out.append(fragment.substr(start, i - start));
    out.append(repl);
    i += len - 1;
    start = i + 1;
  }
  out.append(fragment.substr(start));
}

namespace {

// The bytes write_json_string must look at: those JSON escapes (controls,
// quote, backslash), those the HTML-safe form replaces (<, >, &), and the
// lead byte of U+2028 and U+2029. Every other byte is copied as it is, in
// whole runs.
constexpr std::array<bool, 256> kNeedsCare = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  for (const unsigned char c : std::array<unsigned char, 6>{'"', '\\', '<', '>', '&', 0xE2}) t[c] = true;
  return t;
}();

// The replacement of text[i], or null when it stays (an 0xE2 that does not
// start U+2028 or U+2029); `used` is the count of bytes it replaces.
const char* replacement(std::string_view text, std::size_t i, std::size_t& used) {
  used = 1;
  switch (const auto c = static_cast<unsigned char>(text[i])) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    case '<': return "\\u003c";
    case '>': return "\\u003e";
    case '&': return "\\u0026";
    case 0xE2:
      // U+2028 / U+2029 end a line in JavaScript.
      if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        used = 3;
        return text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      }
      return nullptr;
    // Only control bytes get here, because the caller first filters by kNeedsCare. That keeps c
    // below 32, the size of the table.
    default: {
      static constexpr char kControls[32][7] = {
          "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
          "\\u0008", "\\u0009", "\\u000a", "\\u000b", "\\u000c", "\\u000d", "\\u000e", "\\u000f",
          "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
          "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
      return kControls[c];
    }
  }
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, a byte of 0x80 or more could become a negative char and index outside the
    // table.
    if (!kNeedsCare[static_cast<unsigned char>(text[i])]) continue;
    std::size_t used = 1;
    const char* repl = replacement(text, i, used);
    // run stays where it is, so an 0xE2 that begins some other character is copied with the text
    // around it.
    if (!repl) continue;
    out.append(text.data() + run, i - run);
    out.append(repl);
    i += used - 1;
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void write_string_array(std::span<const std::string> texts, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out.push_back(',');
    write_json_string(out, texts[i]);
  }
  out.push_back(']');
}

// Called before each key or value. It leaves the flag set, and whatever must not be followed by a
// comma (an opening bracket or a key) clears it again. For {"a":1,"b":2} the flag is clear at "a"
// and at 1, set at "b", and clear at 2.
void JsonWriter::separate() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}
JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  // The closed container is itself a finished value, so a sibling after it needs a comma even when
  // the container was empty.
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  write_json_string(out_, k);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}
JsonWriter& JsonWriter::value(std::string_view text) {
  separate();
  write_json_string(out_, text);
  return *this;
}
JsonWriter& JsonWriter::value(bool b) {
  separate();
  out_.append(b ? "true" : "false");
  return *this;
}
namespace {

template <class N>
void append_decimal(std::string& out, N n) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
  // cannot run out of room and its error code needs no check.
  std::array<char, 24> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  out.append(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
}

}  // namespace

JsonWriter& JsonWriter::value(std::int64_t n) {
  separate();
  append_decimal(out_, n);
  return *this;
}
JsonWriter& JsonWriter::value(std::uint64_t n) {
  separate();
  append_decimal(out_, n);
  return *this;
}
JsonWriter& JsonWriter::null() {
  separate();
  out_.append("null");
  return *this;
}
// The text is neither checked nor escaped here, so it must already be one complete JSON value,
// HTML-safe if the document is to be.
JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
  return *this;
}
JsonWriter& JsonWriter::string_array(std::span<const std::string> texts) {
  separate();
  write_string_array(texts, out_);
  return *this;
}

void write_i64_entry(JsonWriter& object, std::string_view key, std::int64_t value) { object.key(key).value(value); }

std::expected<std::string, std::string> format_rfc3339(const DateTime& t) {
  // RFC 3339 has room for exactly four year digits and an offset in hours and minutes, so values
  // outside that are refused before anything is written.
  if (t.year < 0 || t.year > 9999) return std::unexpected(std::string("year"));
  if (t.offset_hour >= 24 || t.offset_hour <= -24) return std::unexpected(std::string("offset_hour"));
  if (t.offset_second != 0) return std::unexpected(std::string("offset_second"));
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", static_cast<int>(t.year), unsigned{t.month},
                        unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second});
  std::string s(buf, static_cast<std::size_t>(n));
  if (t.nanosecond != 0) {
    // Padding to nine digits comes before the trimming, so leading zeros keep their place: 5000000
    // ns becomes 005000000 and then .005.
    n = std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(t.nanosecond));
    std::string frac(buf, static_cast<std::size_t>(n));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  if (t.offset_hour == 0 && t.offset_minute == 0) {
    s += "Z";
  } else {
    // The sign must look at the minutes too: an offset of 0 hours and -30 minutes is written
    // -00:30, which the hour alone would make positive.
    const bool negative = t.offset_hour < 0 || t.offset_minute < 0;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", negative ? '-' : '+',
                      t.offset_hour < 0 ? -t.offset_hour : t.offset_hour,
                      t.offset_minute < 0 ? -t.offset_minute : t.offset_minute);
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

DateTime utc_from_unix(std::int64_t seconds, std::uint32_t nanos) {
  // Days from the civil calendar (proleptic Gregorian), without time_t.
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 second gives day 0 and
  // remainder -1, corrected to day -1 and 86399, which is 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Counts days from 0000-03-01 instead of 1970-01-01. With years starting in March, the leap day
  // falls at the end of the year and does not shift the months before it.
  days += 719468;
  // An era is 400 years, or 146097 days. The adjustment for negative days makes the division round
  // down, so that doe stays within 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // Takes out the leap days before dividing by 365. For 1970-01-01, days is 719468, era 4 and doe
  // 135080, giving yoe 369, doy 306, mp 10, and so day 1 of month 1.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they add one: 369 + 1600 + 1 =
  // 1970.
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  DateTime t;
  t.year = static_cast<std::int32_t>(y);
  t.month = static_cast<std::uint8_t>(m);
  t.day = static_cast<std::uint8_t>(d);
  t.hour = static_cast<std::uint8_t>(rem / 3600);
  t.minute = static_cast<std::uint8_t>(rem / 60 % 60);
  t.second = static_cast<std::uint8_t>(rem % 60);
  t.nanosecond = nanos;
  return t;
}

}  // namespace vexa::controller
