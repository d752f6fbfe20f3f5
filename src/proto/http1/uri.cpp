/*
 * Cuts host and target text into parts by taking views of the input. An absolute URI is cut from
 * the outside in: scheme, authority and tail first, then the authority into host and port. A
 * missing "://", an empty scheme or host, or an unclosed bracket gives no result.
 */
#include "proto/http1/uri.hpp"

#include "base/ip.hpp"
#include "base/text.hpp"

namespace vexa::proto::http1 {

std::string strip_default_http_port(std::string_view text) {
  const auto split = base::split_host_port(text);
  if (!split || split->port != "80") return std::string(text);
  // A v6 host goes back into brackets, so its own colons cannot be read as the start of a port.
  if (base::IpAddr::parse_v6(split->host)) return "[" + std::string(split->host) + "]";
  return std::string(split->host);
}

std::optional<AbsoluteUri> parse_absolute_uri(std::string_view target) {
  const auto sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  AbsoluteUri uri;
  const auto scheme = target.substr(0, sep);
  const auto rest = target.substr(sep + 3);
  // The authority ends at the path, the query or the fragment, whichever
  // comes first: "http://h?q=1" names host h with the query q=1. The
  // fragment is the client's own and never travels.
  const auto end = rest.find_first_of("/?#");
  const auto authority = rest.substr(0, end);
  auto tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  tail = tail.substr(0, tail.find('#'));
  // A tail that is empty or opens with the query gets a slash in front: "?q=1#f" ends as "/?q=1".
  uri.path = tail.starts_with('/') ? std::string(tail) : "/" + std::string(tail);
  const std::string def = scheme == "http" ? "80" : scheme == "https" ? "443" : "";
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    uri.host = authority.substr(1, close - 1);
    // In "[::1]:8080" the bracket closes at index 4, so the port text starts at 6.
    if (close + 1 < authority.size() && authority[close + 1] == ':') uri.port = authority.substr(close + 2);
    else uri.port = def;
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    uri.host = authority.substr(0, colon);
    uri.port = authority.substr(colon + 1);
  } else {
    uri.host = authority;
    uri.port = def;
  }
  if (uri.host.empty()) return std::nullopt;
  uri.scheme = base::ascii_lower(scheme);
  return uri;
}

}  // namespace vexa::proto::http1
