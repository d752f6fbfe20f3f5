// The lines of the log stream: which records pass a subscriber's minimum
// level, and their plain or structured JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace vexa::controller {

enum class LogFormat : std::uint8_t { Plain, Structured };

struct LogStreamOptions {
  log::LogLevel min_level = log::LogLevel::Info;
  LogFormat format = LogFormat::Plain;
};

// The options of GET /logs from its raw query. None when "level" is given
// with anything but "debug", "info", "warning", "error" or "silent" (exact
// bytes, an empty value included): the route answers 400 "Body invalid".
std::optional<LogStreamOptions> parse_log_options(std::optional<std::string_view> raw_query);

// The line of `record` for a subscriber, line feed included, or none when
// its level is below the minimum. Structured lines carry `now_unix_seconds`'
// UTC time of day: the time of forwarding, since records carry no time.
//   plain:      {"type":"warning","payload":"…"}
//   structured: {"time":"hh:mm:ss","level":"warn","message":"…","fields":[]}
std::optional<std::string> format_log_line(const log::LogRecord& record, const LogStreamOptions& options,
                                           std::int64_t now_unix_seconds);

}  // namespace vexa::controller
