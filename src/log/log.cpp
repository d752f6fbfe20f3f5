/*
 * Hands each record to the channel's subscribers, then writes its message to standard error if its
 * level reaches the threshold kept in one atomic cell.
 */
#include "log/log.hpp"

#include "log/stderr.hpp"

namespace vexa::log {

std::atomic<std::int8_t>& log_level_cell() {
  static std::atomic<std::int8_t> cell{static_cast<std::int8_t>(LogLevel::Info)};
  return cell;
}

void set_log_level(LogLevel level) {
  log_level_cell().store(static_cast<std::int8_t>(level), std::memory_order_relaxed);
}

// The range is checked before the cast: -1 and 7 both give Silent, as does 4.
LogLevel effective_threshold(std::int8_t cell_value) {
  if (cell_value < 0 || cell_value > static_cast<std::int8_t>(LogLevel::Error)) return LogLevel::Silent;
  return static_cast<LogLevel>(cell_value);
}

Broadcast<LogRecord>& log_channel() {
  // Leaked on purpose: threads may still log while the process exits.
  static const auto* const owner =
      new std::shared_ptr<Broadcast<LogRecord>>(Broadcast<LogRecord>::create(kLogChannelCapacity));
  return **owner;
}

void emit_log_str(LogLevel level, std::string_view message) {
  // The text is copied only if somebody subscribes. The lambda runs under the channel's lock, so
  // it must not log.
  log_channel().send_with([&] { return LogRecord{std::string(message), level}; });
  const LogLevel threshold = effective_threshold(log_level_cell().load(std::memory_order_relaxed));
  if (static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(threshold)) write_stderr_line(message);
}

void emit_log(LogLevel level, std::string message) { emit_log_str(level, message); }

}  // namespace vexa::log
