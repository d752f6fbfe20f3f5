// Request targets and Host values of HTTP/1: absolute URIs as proxies are
// sent them, and host:port text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vexa::proto::http1 {

// The text without a ":80" port.
std::string strip_default_http_port(std::string_view text);

struct AbsoluteUri {
  std::string scheme;  // lower case
  std::string host;
  std::string port;  // the scheme's default when none is written
  std::string path;  // origin form: path and query, "/" at least
};
std::optional<AbsoluteUri> parse_absolute_uri(std::string_view target);

}  // namespace vexa::proto::http1
