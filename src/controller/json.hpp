// The controller's JSON text forms: compact documents, members in the order
// the writer emits them, strings escaped so that the output is also safe
// inside HTML (no raw <, >, &, U+2028 or U+2029).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vexa::controller {

// Appends `fragment` with the five HTML-sensitive characters replaced by
// their \u escapes; nothing else is touched.
void write_html_safe_fragment(std::string& out, std::string_view fragment);

// Appends `text` as a JSON string: the standard escapes, then the HTML-safe
// replacements over every run that needed none.
void write_json_string(std::string& out, std::string_view text);

// ["a","b"]; an empty list gives [].
void write_string_array(std::span<const std::string> texts, std::string& out);

// A small writer that tracks whether a comma is due. It never fails: every
// document the controller writes is made in memory.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The member's key; the next value written is its value.
  JsonWriter& key(std::string_view k);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(bool b);
  JsonWriter& value(std::int64_t n);
  JsonWriter& value(std::uint64_t n);
  JsonWriter& value(int n) { return value(static_cast<std::int64_t>(n)); }
  JsonWriter& value(unsigned n) { return value(static_cast<std::uint64_t>(n)); }
  JsonWriter& null();
  // Text that is already a JSON value.
  JsonWriter& raw(std::string_view json);
  JsonWriter& string_array(std::span<const std::string> texts);

  template <class V>
  JsonWriter& member(std::string_view k, V&& v) {
    key(k);
    return value(std::forward<V>(v));
  }

  std::string& out() { return out_; }

 private:
  void separate();
  std::string& out_;
  bool need_comma_ = false;
};

// Appends `,"key":value` (no comma as the object's first member).
void write_i64_entry(JsonWriter& object, std::string_view key, std::int64_t value);

// A calendar date-time with nanoseconds and a UTC offset.
struct DateTime {
  std::int32_t year = 1;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  std::int8_t offset_hour = 0;
  std::int8_t offset_minute = 0;
  std::int8_t offset_second = 0;
};

// RFC 3339 with the offset; the error names the component that cannot be
// written ("year", "offset_hour", "offset_second").
std::expected<std::string, std::string> format_rfc3339(const DateTime& t);

// UTC date-time of whole Unix seconds plus nanoseconds.
DateTime utc_from_unix(std::int64_t seconds, std::uint32_t nanos = 0);

}  // namespace vexa::controller
