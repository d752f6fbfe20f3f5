// The HTTP/1.1 and HTTP/2 transport of DNS over HTTPS: a DohConnector whose
// connections dial through the nameserver's dialer, secure the stream with
// the TLS connector (offering the configured ALPN list) and speak HTTP/2
// when the server chose "h2", HTTP/1.1 otherwise.
//
// Each request waits at most five seconds for its response head (dialling
// and the handshake included), then fails as a time-out. Finished
// connections stay pooled for 90 seconds; a request takes one for itself
// (or makes one) and gives it back when the server keeps it open.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dns/doh_client.hpp"
#include "rt/dialer.hpp"
#include "tls/connector.hpp"

namespace vexa::dns {

inline constexpr std::chrono::seconds kDohRequestTimeout{5};
inline constexpr std::chrono::seconds kDohIdleLimit{90};
// The largest body a response may have: far past any DNS message, so that
// a server that pads its answers still gets through, while one that sends
// without end is cut off instead of held in memory.
inline constexpr std::size_t kDohMaxBody = std::size_t{1} << 20;

class DohHttpConnector final : public DohConnector {
 public:
  // `alpn` in order of preference ("h2", "http/1.1").
  DohHttpConnector(std::vector<std::string> alpn, rt::DialerPtr dialer, tls::TlsStreamConnectorPtr tls,
                   bool skip_cert_verify, std::chrono::nanoseconds request_timeout = kDohRequestTimeout);
  // A new connection pool; it dials on its first request.
  io::Task<DnsResult<DohConnectionPtr>> connect() override;

 private:
  std::vector<std::string> alpn_;
  rt::DialerPtr dialer_;
  tls::TlsStreamConnectorPtr tls_;
  bool skip_cert_verify_;
  std::chrono::nanoseconds request_timeout_;
};

}  // namespace vexa::dns
