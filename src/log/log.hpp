// The program's one log sink.
//
// Every component hands emit_log a level and a finished message. The record
// goes to the live log subscribers (the controller's log stream) whatever its
// level, and the message alone, with no timestamp or level prefix, becomes
// one line on standard error when its level passes the threshold.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "log/broadcast.hpp"

namespace vexa::log {

enum class LogLevel : std::uint8_t {
  Debug = 0,
  Info = 1,
  Warning = 2,
  Error = 3,
  Silent = 4,
};

struct LogRecord {
  std::string message;
  LogLevel level = LogLevel::Info;
};

inline constexpr std::size_t kLogChannelCapacity = 1024;

// The threshold for standard error, a signed byte: info (1) at process start.
// Only the controller's configuration patch stores into it; the configuration
// file does not. Plain loads and stores: a record racing with a change may be
// judged by either value.
std::atomic<std::int8_t>& log_level_cell();
// The controller's configuration patch stores its `log-level` here.
void set_log_level(LogLevel level);

// The threshold a cell value stands for: 0 to 3 as they are, anything else
// silent.
LogLevel effective_threshold(std::int8_t cell_value);

// The process-wide channel of every record, created on first use. Subscribers
// that fall more than kLogChannelCapacity records behind lose the oldest.
Broadcast<LogRecord>& log_channel();

// Callable from any thread, inside or outside the runtime; never blocks on
// subscribers and reports no failure.
void emit_log(LogLevel level, std::string message);
// The same for a text the caller keeps.
void emit_log_str(LogLevel level, std::string_view message);

}  // namespace vexa::log
