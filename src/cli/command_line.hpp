// The daemon's command line and environment, read as plain values before
// anything starts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexa::cli {

inline constexpr std::string_view kDefaultConfigPath = "config.yaml";

// The arguments after the program name. Only "-f <path>" exists; a later
// "-f" replaces an earlier one. The error is the failure text that the usage
// block carries.
std::expected<std::string, std::string> parse_command_line(std::span<const std::string_view> args);

// "vexa: {failure}\nusage: vexa [-f <config.yaml>]" (the writer adds the
// last line end).
std::string usage_block(std::string_view failure);

// VEXA_WORKER_THREADS: white space around it is ignored, then an optional
// "+" and decimal digits of a value from 1 to 4294967295. None for anything
// else. `text` must be valid UTF-8.
std::optional<std::uint32_t> parse_worker_threads(std::string_view text);

inline constexpr std::string_view kWorkerThreadsNotice = "vexa: VEXA_WORKER_THREADS 非法（须为正整数），使用默认";

struct WorkerThreadChoice {
  std::uint32_t count;
  bool notice;  // the variable was set but unusable
};

// The worker-thread count for the variable's raw value (null when unset).
// A value that is not valid UTF-8 counts as unset.
WorkerThreadChoice choose_worker_threads(const char* env_value, std::uint32_t default_count);

}  // namespace vexa::cli
