// The nameservers "tls://host:port": DNS over TLS (RFC 7858) with the
// stream framing of plain TCP.
//
// Finished TLS streams are kept for the next queries: up to eight idle
// streams, the newest taken first. A reused stream that turns out dead
// (the server closed it, or it stalls past the deadline) is dropped quietly
// and the query goes on the next one, or on a new stream; only a failure on
// a new stream is the query's.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "base/text.hpp"
#include "dns/client.hpp"
#include "dns/udp_tcp_client.hpp"
#include "rt/dialer.hpp"
#include "tls/connector.hpp"

namespace vexa::dns {

inline constexpr std::size_t kDotIdleStreams = 8;

class DotClient final : public DnsClient {
 public:
  // `host` is the TLS server name as well (an address or a name; IPv6
  // without brackets). With `disable_reuse` every query has a stream of
  // its own, closed after it.
  DotClient(std::string host, std::string port, rt::DialerPtr dialer, tls::TlsStreamConnectorPtr tls,
            bool skip_cert_verify, bool disable_reuse, io::Duration timeout = kExchangeTimeout);
  ~DotClient() override;

  io::Task<DnsResult<Message>> exchange(const Message& query) override;
  std::string address() const override { return "tls://" + base::join_host_port(host_, port_); }
  void reset_connection() override;

  std::size_t idle_streams() const;

 private:
  io::StreamConnPtr take_idle();
  void put_idle(io::StreamConnPtr stream);
  io::Task<DnsResult<io::StreamConnPtr>> open_stream();

  std::string host_;
  std::string port_;
  rt::DialerPtr dialer_;
  tls::TlsStreamConnectorPtr tls_;
  bool skip_cert_verify_;
  bool disable_reuse_;
  io::Duration timeout_;
  mutable std::mutex mutex_;
  std::deque<io::StreamConnPtr> idle_;  // oldest at the front
};

}  // namespace vexa::dns
