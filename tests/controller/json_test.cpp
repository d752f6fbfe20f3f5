// The JSON text forms every controller answer shares.
#include "controller/json.hpp"

#include <gtest/gtest.h>

#include "controller/render.hpp"

namespace vexa::controller {
namespace {

TEST(Json, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"a<b&", "\"a\\u003cb\\u0026\""},
      {"<br>", "\"\\u003cbr\\u003e\""},
      {"line\nfeed\t\"q\"\\", "\"line\\nfeed\\t\\\"q\\\"\\\\\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"\b\f\r", "\"\\b\\f\\r\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", "\"x\\u2028y\\u2029\""},
      {"", "\"\""},
      // The lead byte of U+2028 alone, cut short, before another escape,
      // or starting a neighbour (U+202A) stays as it is.
      {"\xe2", "\"\xe2\""},
      {"a\xe2\x80", "\"a\xe2\x80\""},
      {"\xe2\x80\n", "\"\xe2\x80\\n\""},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
      {"plain run, then >", "\"plain run, then \\u003e\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Json, ArraysEntriesAndErrors) {
  std::string out;
  write_string_array({}, out);
  EXPECT_EQ(out, "[]");
  out.clear();
  const std::vector<std::string> xy{"x", "y"};
  write_string_array(xy, out);
  EXPECT_EQ(out, "[\"x\",\"y\"]");
  out.clear();
  // The finished text is read from out while w is still alive, so everything must have reached out
  // by end_object.
  JsonWriter w(out);
  w.begin_object();
  write_i64_entry(w, "a", -5);
  write_i64_entry(w, "b", -5);
  w.end_object();
  EXPECT_EQ(out, "{\"a\":-5,\"b\":-5}");

  const auto e = render_error(404, "Resource not found");
  EXPECT_EQ(e.body, "{\"message\":\"Resource not found\"}\n");
  EXPECT_EQ(e.header("content-type"), "application/json");
  EXPECT_EQ(render_error(400, "<tag>").body, "{\"message\":\"\\u003ctag\\u003e\"}\n");
}

TEST(Json, Rfc3339) {
  DateTime t{2024, 2, 29, 23, 59, 59, 0};
  EXPECT_EQ(format_rfc3339(t).value(), "2024-02-29T23:59:59Z");
  t.nanosecond = 120'000'000;
  EXPECT_EQ(format_rfc3339(t).value(), "2024-02-29T23:59:59.12Z");
  // 1230 ns is .000001230 of a second, and the closing zero is dropped, which leaves eight digits.
  t.nanosecond = 1230;
  EXPECT_EQ(format_rfc3339(t).value(), "2024-02-29T23:59:59.00000123Z");
  t.nanosecond = 0;
  t.offset_hour = 5;
  t.offset_minute = 30;
  EXPECT_EQ(format_rfc3339(t).value(), "2024-02-29T23:59:59+05:30");
  t.offset_hour = 0;
  // With an hour of 0 the minus sign has to come from the minutes: 0 and -30 give -00:30.
  t.offset_minute = -30;
  EXPECT_EQ(format_rfc3339(t).value(), "2024-02-29T23:59:59-00:30");
  // The year field has four digits, so 10000 does not fit. The error is the name of the field at
  // fault.
  t.year = 10000;
  EXPECT_EQ(format_rfc3339(t).error(), "year");
  EXPECT_EQ(format_rfc3339(DateTime{2024, 1, 1, 0, 0, 0, 0, 24}).error(), "offset_hour");
  // The tenth value is offset_second. An RFC 3339 offset has hours and minutes alone, so even one
  // second is refused rather than dropped.
  EXPECT_EQ(format_rfc3339(DateTime{2024, 1, 1, 0, 0, 0, 0, 0, 0, 1}).error(), "offset_second");
  // 1714521600 is midnight of 2024-05-01, and the remaining 29350 s are 8 h, 9 min and 10 s.
  EXPECT_EQ(format_rfc3339(utc_from_unix(1714550950)).value(), "2024-05-01T08:09:10Z");
  EXPECT_EQ(format_rfc3339(utc_from_unix(0)).value(), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace vexa::controller
