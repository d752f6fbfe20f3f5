// The JSON text forms the stream documents are written with: compact,
// strings escaped and made HTML-safe (no raw <, >, &, U+2028, U+2029), each
// document ended by one line feed. Writers append to one growing string.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vexa::controller {

// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);
void append_json_uint(std::string& out, std::uint64_t value);
void append_json_int(std::string& out, std::int64_t value);
// ["a","b"]; [] for none.
void append_json_string_array(std::string& out, std::span<const std::string> texts);

// The UTC date-time of whole Unix seconds, "2024-05-01T08:09:10Z"; empty
// when its year falls outside 0 to 9999.
std::string utc_rfc3339_seconds(std::int64_t unix_seconds);
// The UTC time of day of whole Unix seconds, "hh:mm:ss" (times before 1970
// counted back from the epoch).
std::string utc_time_of_day(std::int64_t unix_seconds);

}  // namespace vexa::controller
