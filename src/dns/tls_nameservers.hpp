// Clients of the nameserver entries that travel over TLS: "tls://"
// (DNS over TLS), "https://" (DNS over HTTPS) and "quic://" (not built:
// such entries are left out with a log line, as are HTTP/3-only DoH ones).
#pragma once

#include <string>
#include <string_view>

#include "dns/client.hpp"
#include "dns/nameserver_params.hpp"
#include "rt/dialer.hpp"
#include "tls/connector.hpp"

namespace vexa::dns {

// The line that leaves out a nameserver needing QUIC (DoQ, or DoH with
// "h3=true"); `entry` is the nameserver text as configured.
std::string quic_skipped_line(std::string_view entry);

// "tls://host[:port]": `host` and `port` already split (port "853" when none
// was written). Parameters: "skip-cert-verify", "disable-reuse" (each on
// only when exactly "true").
DnsClientPtr make_dot_client(std::string host, std::string port, rt::DialerPtr dialer, tls::TlsStreamConnectorPtr tls,
                             const NameserverParams& params);

// "https://...": `url` is "https://" and the rest up to any '#'. HTTP/1.1
// and HTTP/2 are offered ("http/1.1", then "h2"); `prefer-h3` adds nothing
// while no QUIC transport is built. With "h3=true" there is nothing left to
// speak: the entry gets quic_skipped_line (logged at warning level here)
// and no client (null).
DnsClientPtr make_doh_client(std::string_view entry, std::string url, rt::DialerPtr dialer,
                             tls::TlsStreamConnectorPtr tls, const NameserverParams& params);

}  // namespace vexa::dns
