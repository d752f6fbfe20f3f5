/*
 * Builds the DNS over TLS and DNS over HTTPS clients from entries that are already split, passing
 * on the dialer and the TLS connector. The DoH client gets them wrapped in an HTTP connector, and
 * the check for HTTP/3 comes before anything is built.
 */
#include "dns/tls_nameservers.hpp"

#include "dns/doh_client.hpp"
#include "dns/doh_transport.hpp"
#include "dns/dot_client.hpp"
#include "log/log.hpp"

namespace vexa::dns {
namespace {

// The comparison is exact, so a missing name, "1" and "TRUE" all count as off.
bool flag(const NameserverParams& params, std::string_view name) {
  const auto it = params.find(name);
  return it != params.end() && it->second == "true";
}

}  // namespace

std::string quic_skipped_line(std::string_view entry) {
  return "[exec-iii] DNS nameserver '" + std::string(entry) + "' skipped: QUIC transport not built yet";
}

DnsClientPtr make_dot_client(std::string host, std::string port, rt::DialerPtr dialer, tls::TlsStreamConnectorPtr tls,
                             const NameserverParams& params) {
  return std::make_shared<DotClient>(std::move(host), std::move(port), std::move(dialer), std::move(tls),
                                     flag(params, "skip-cert-verify"), flag(params, "disable-reuse"));
}

DnsClientPtr make_doh_client(std::string_view entry, std::string url, rt::DialerPtr dialer,
                             tls::TlsStreamConnectorPtr tls, const NameserverParams& params) {
  if (flag(params, "h3")) {
    log::emit_log(log::LogLevel::Warning, quic_skipped_line(entry));
    // A caller has to test for null before it uses the client or adds it to a list.
    return nullptr;
  }
  auto connector = std::make_shared<DohHttpConnector>(std::vector<std::string>{"http/1.1", "h2"}, std::move(dialer),
                                                      std::move(tls), flag(params, "skip-cert-verify"));
  return std::make_shared<DohClient>(std::move(url), std::move(connector));
}

}  // namespace vexa::dns
