// The nameserver "system://": the resolvers of /etc/resolv.conf, asked one
// after another over plain UDP (TCP after a truncated answer).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/unix_time.hpp"
#include "dns/client.hpp"
#include "dns/udp_tcp_client.hpp"

namespace vexa::dns {

// Gives the system's nameserver addresses; read anew on every call.
using NameserverSource = std::function<std::expected<std::vector<std::string>, Error>()>;

class SystemClient final : public DnsClient {
 public:
  // The list is read again at most this often.
  static constexpr std::int64_t kRefreshSeconds = 300;

  // `port` is the nameservers' port ("53"; tests point it elsewhere).
  SystemClient(rt::DialerPtr dialer, std::shared_ptr<const base::WallClock> clock, NameserverSource source,
               std::string port = "53");

  // Each nameserver in turn until one answers with a code other than
  // SERVFAIL and REFUSED; otherwise the first error met.
  io::Task<DnsResult<Message>> exchange(const Message& query) override;
  std::string address() const override { return "system://"; }
  void reset_connection() override {}

 private:
  std::vector<std::shared_ptr<UdpTcpClient>> current_clients();

  rt::DialerPtr dialer_;
  std::shared_ptr<const base::WallClock> clock_;
  NameserverSource source_;
  std::string port_;
  std::mutex mutex_;
  std::int64_t refreshed_at_;
  std::vector<std::shared_ptr<UdpTcpClient>> clients_;
};

}  // namespace vexa::dns
