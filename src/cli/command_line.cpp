/*
 * Turns the argument list and one environment value into plain results and leaves printing and
 * exiting to the caller, which gets either a failure text or a flag asking for a notice.
 */
#include "cli/command_line.hpp"

#include <cstring>

#include "base/text.hpp"

namespace vexa::cli {

std::expected<std::string, std::string> parse_command_line(std::span<const std::string_view> args) {
  std::string path(kDefaultConfigPath);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "-f") return std::unexpected(std::string("unknown argument: ").append(args[i]));
    if (i + 1 == args.size()) return std::unexpected(std::string(args[i]).append(" requires a <path> argument"));
    // Takes the next argument as it stands, so "-f -f" names a file called "-f".
    path = std::string(args[++i]);
  }
  return path;
}

std::string usage_block(std::string_view failure) {
  return std::string("vexa: ").append(failure).append("\nusage: vexa [-f <config.yaml>]");
}

std::optional<std::uint32_t> parse_worker_threads(std::string_view text) {
  text = base::trim_unicode_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the next multiplication cannot overflow 64 bits; 4294967296 is
    // refused at its tenth digit.
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

WorkerThreadChoice choose_worker_threads(const char* env_value, std::uint32_t default_count) {
  if (env_value == nullptr) return {default_count, false};
  const std::string_view text(env_value, std::strlen(env_value));
  if (!base::is_utf8(text)) return {default_count, false};
  if (auto n = parse_worker_threads(text)) return {*n, false};
  // Set but unusable, such as "0", "abc" or an empty string.
  return {default_count, true};
}

}  // namespace vexa::cli
