// The URL test: one HEAD request for a test URL through an outbound's own
// dial, timed from the dial to the response head (or, with unified delay,
// over a second request on the same connection).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "io/runtime.hpp"
#include "outbound/outbound.hpp"
#include "tls/connector.hpp"

namespace vexa::group {

// Groups are outbounds built on the outbound interface.
using namespace vexa::outbound;

inline constexpr io::Duration kMaxUrlTestLimit = std::chrono::seconds(30);

struct ProbeUrl {
  std::string scheme;       // lowered
  std::string host;         // an IPv6 literal without brackets
  std::string port;         // "80"/"443" when the URL has none
  std::string host_header;  // the authority after any user information, as written
  std::string target;       // path and query, no fragment
  std::optional<std::string> userinfo;
};

// Errors: "<url> scheme not Support".
base::Result<ProbeUrl> parse_probe_url(std::string_view url);
std::string build_probe_request(const ProbeUrl& url);

struct ProbeResult {
  std::uint16_t status = 0;
  std::uint16_t delay = 0;  // milliseconds
};

// One probe through `outbound`, bounded by `limit`; the limit passing first
// is "url_test: probe exceeded timeout ([L-M7-URLTEST-TIMEOUT])". An https
// URL is probed over TLS from `tls` (no ALPN, the certificate checked
// against the URL's host).
io::Task<OutboundResult<ProbeResult>> url_test_probe(OutboundAdapter& outbound, std::string url, io::Duration limit,
                                                     bool unified_delay, io::RuntimePtr runtime,
                                                     tls::TlsStreamConnectorPtr tls);

}  // namespace vexa::group
