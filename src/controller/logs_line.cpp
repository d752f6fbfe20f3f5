/*
 * Reads a log stream's options from the query string and formats each record as one line of JSON.
 * parse_log_options produces the level threshold and format that format_log_line then applies, and
 * both rely on the same level order in the name tables.
 */
#include "controller/logs_line.hpp"

#include <array>

#include "controller/json.hpp"
#include "controller/stream_query.hpp"

namespace vexa::controller {
namespace {

// The index is the numeric value of log::LogLevel, in both directions, so these tables must keep
// the order of that enum.
constexpr std::array<std::string_view, 5> kPlainNames = {"debug", "info", "warning", "error", "silent"};
constexpr std::array<std::string_view, 5> kStructuredNames = {"debug", "info", "warn", "error", "silent"};

std::string_view level_name(const std::array<std::string_view, 5>& names, log::LogLevel level) {
  const auto i = static_cast<std::size_t>(level);
  // A level beyond the table takes the last name, silent, instead of reading out of bounds.
  return i < names.size() ? names[i] : names.back();
}

// "hh:mm:ss" of the UTC time of day.
void write_time_of_day(std::string& out, std::int64_t unix_seconds) {
  const DateTime t = utc_from_unix(unix_seconds);
  const std::array<std::uint8_t, 3> parts = {t.hour, t.minute, t.second};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out.push_back(':');
    out.push_back(static_cast<char>('0' + parts[i] / 10));
    out.push_back(static_cast<char>('0' + parts[i] % 10));
  }
}

}  // namespace

std::optional<LogStreamOptions> parse_log_options(std::optional<std::string_view> raw_query) {
  LogStreamOptions options;
  if (const auto level = query_param(raw_query, "level")) {
    bool known = false;
    for (std::size_t i = 0; i < kPlainNames.size(); ++i) {
      if (*level == kPlainNames[i]) {
        options.min_level = static_cast<log::LogLevel>(i);
        known = true;
      }
    }
    // An unknown level fails the whole parse, whereas an unknown format below just leaves the
    // default.
    if (!known) return std::nullopt;
  }
  if (query_param(raw_query, "format") == std::optional<std::string_view>("structured")) {
    options.format = LogFormat::Structured;
  }
  return options;
}

std::optional<std::string> format_log_line(const log::LogRecord& record, const LogStreamOptions& options,
                                           std::int64_t now_unix_seconds) {
  // Records below the threshold give no line, which the caller must tell apart from an empty one.
  if (record.level < options.min_level) return std::nullopt;
  std::string out;
  out.reserve(record.message.size() + 64);
  if (options.format == LogFormat::Plain) {
    out.append("{\"type\":");
    write_json_string(out, level_name(kPlainNames, record.level));
    out.append(",\"payload\":");
    write_json_string(out, record.message);
    out.append("}\n");
    return out;
  }
  out.append("{\"time\":\"");
  // The time is the one the caller passes in, not one taken from the record.
  write_time_of_day(out, now_unix_seconds);
  out.append("\",\"level\":");
  write_json_string(out, level_name(kStructuredNames, record.level));
  out.append(",\"message\":");
  write_json_string(out, record.message);
  out.append(",\"fields\":[]}\n");
  return out;
}

}  // namespace vexa::controller
