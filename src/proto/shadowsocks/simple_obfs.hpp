// The simple obfuscation that Shadowsocks (plugin "obfs") and Snell put
// around their stream: an HTTP request or a TLS hello naming a host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::proto::shadowsocks {

enum class ObfsMode : std::uint8_t { Http, Tls };

// How a stream is disguised: the mode and the host its request or hello
// names.
struct ObfsSettings {
  ObfsMode mode = ObfsMode::Http;
  std::string host;

  bool operator==(const ObfsSettings&) const = default;
};

// "http" or "tls", exactly as written (case matters); none otherwise.
std::optional<ObfsMode> obfs_mode_from_name(std::string_view mode);

// The host an obfuscated stream, or a WebSocket plugin, names when the
// entry gives none: an ordinary public web site, so the disguise looks
// like everyday traffic.
inline constexpr std::string_view kDefaultObfsHost = "bing.com";

}  // namespace vexa::proto::shadowsocks
