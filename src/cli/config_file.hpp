// Reading the configuration file whole, before anything else starts.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace vexa::cli {

// Far above any real configuration; keeps "-f /dev/zero" from eating the
// memory of a small router.
inline constexpr std::size_t kMaxConfigFileBytes = 64u << 20;

// The file's text, or the failure line without its "vexa: " prefix:
// "read config {path}: {reason}" when it cannot be read as UTF-8 text,
// "configuration file {path} is empty" for a file of zero bytes.
std::expected<std::string, std::string> read_config_file(const std::string& path);

}  // namespace vexa::cli
