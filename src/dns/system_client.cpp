/*
 * Asks the system's nameservers in turn through plain clients built from a list that is kept
 * between queries. exchange takes a snapshot from current_clients, which rereads the source under
 * the mutex once the list is old enough, and then works on that copy without holding the lock. A
 * refresh during a query therefore affects later queries only, while the shared pointers keep the
 * old clients alive.
 */
#include "dns/system_client.hpp"

#include <limits>

namespace vexa::dns {
namespace {

// Clamps instead of overflowing, which the starting refreshed_at_ of INT64_MIN needs: with now =
// 1000, max + b is -1, 1000 is above it, and the result is INT64_MAX, so the first call counts as
// due.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  if (b < 0 && a > std::numeric_limits<std::int64_t>::max() + b) return std::numeric_limits<std::int64_t>::max();
  if (b > 0 && a < std::numeric_limits<std::int64_t>::min() + b) return std::numeric_limits<std::int64_t>::min();
  return a - b;
}

}  // namespace

SystemClient::SystemClient(rt::DialerPtr dialer, std::shared_ptr<const base::WallClock> clock, NameserverSource source,
                           std::string port)
    : dialer_(std::move(dialer)),
      clock_(std::move(clock)),
      source_(std::move(source)),
      port_(std::move(port)),
      refreshed_at_(std::numeric_limits<std::int64_t>::min()) {}

std::vector<std::shared_ptr<UdpTcpClient>> SystemClient::current_clients() {
  const std::int64_t now = clock_->unix_time_now();
  std::lock_guard lock(mutex_);
  if (saturating_sub(now, refreshed_at_) >= kRefreshSeconds) {
    // A failed read keeps the old list and is tried again next time.
    if (auto addresses = source_()) {
      std::vector<std::shared_ptr<UdpTcpClient>> fresh;
      for (const auto& ip : *addresses) fresh.push_back(std::make_shared<UdpTcpClient>(ip, port_, dialer_, false));
      clients_ = std::move(fresh);
      refreshed_at_ = now;
    }
  }
  return clients_;
}

io::Task<DnsResult<Message>> SystemClient::exchange(const Message& query) {
  const auto clients = current_clients();
  if (clients.empty())
    co_return fail_with(base::BaseError::message("system dns: no nameservers from /etc/resolv.conf"));
  Error first;
  for (const auto& client : clients) {
    auto answer = co_await client->exchange(query);
    if (!answer) {
      if (!first) first = std::move(answer.error());
      continue;
    }
    const std::uint8_t code = answer->header.rcode;
    if (code == rcode::kServFail || code == rcode::kRefused) {
      if (!first) {
        first = box_error(base::BaseError::message(std::string("server failure: ") +
                                                   (code == rcode::kServFail ? "ServFail" : "Refused")));
      }
      continue;
    }
    // Other codes end the search, NXDOMAIN included: that is an answer about the name, not a
    // failure of the server.
    co_return answer;
  }
  co_return fail_with(std::move(first));
}

}  // namespace vexa::dns
