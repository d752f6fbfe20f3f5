/*
 * Shares a set of HTTP/2 connections among many request streams. An open goes through pick(),
 * which drops dead carriers and lets choose_carrier() weigh the open stream counts against the
 * limits; when nothing suits, a new carrier is dialled under a lock. Each carrier counts its own
 * streams, and a ticket given to the stream lowers that count again.
 */
#include "h2/carrier_pool.hpp"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <string>

namespace vexa::h2 {

namespace asio = boost::asio;

// An empty result tells the pool to dial a new carrier. An idle carrier is reused whatever the
// limits are.
std::optional<std::size_t> choose_carrier(std::span<const std::uint64_t> open_streams, const CarrierLimits& limits) {
  if (open_streams.empty()) return std::nullopt;
  const auto least = std::min_element(open_streams.begin(), open_streams.end());
  const auto index = static_cast<std::size_t>(least - open_streams.begin());
  if (*least == 0) return index;
  // The counts compare as signed: a negative limit is as good as none.
  const auto count = static_cast<std::int64_t>(std::min<std::uint64_t>(*least, INT64_MAX));
  // With max_connections 4 and min_streams 5, counts {5, 6} ask for a new carrier, while {4, 6}
  // reuse index 0. Once four carriers exist, the least loaded one is taken however busy it is.
  // max_streams is not consulted in this mode.
  if (limits.max_connections > 0) {
    const bool room = static_cast<std::int64_t>(open_streams.size()) < limits.max_connections;
    if (room && count >= limits.min_streams) return std::nullopt;
    return index;
  }
  // Here only the load per carrier counts: with max_streams 8, counts {8, 9} ask for a new
  // carrier. With no positive limit, a busy carrier is not shared.
  if (limits.max_streams <= 0 || count >= limits.max_streams) return std::nullopt;
  return index;
}

Carrier::Carrier(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

Carrier::~Carrier() { shut_down(); }

void Carrier::shut_down() {
  kept_task_.abort();
  conn_->close();
}

bool Carrier::dead() const { return dead_->load() || !conn_->usable(); }

std::uint64_t Carrier::open_streams() const {
  std::lock_guard lock(mutex_);
  return open_streams_;
}

io::Task<Result<io::StreamConnPtr>> Carrier::open_stream(std::shared_ptr<Carrier> self, std::vector<Field> head,
                                                         const StreamPolicy& policy) {
  Result<StreamPtr> stream;
  {
    // The lock covers just the request call, so requests on one connection are issued one at a
    // time; it is released before the count is touched.
    auto held = co_await request_lock_.lock();
    stream = conn_->request(std::move(head), false);
  }
  if (!stream)
    co_return base::fail(base::message(std::string(policy.prefix) + " send_request: " + stream.error().message()));
  {
    std::lock_guard lock(mutex_);
    ++open_streams_;
  }
  // Counted while the connection object lives; the linger after its close
  // keeps the carrier, not the count.
  const auto release = [](void* owner) {
    // The lambda captures nothing and finds its carrier through the owner pointer, which comes
    // from the self given to the ticket.
    auto& carrier = *static_cast<Carrier*>(owner);
    std::lock_guard lock(carrier.mutex_);
    --carrier.open_streams_;
  };
  StreamLinks links{self, StreamTicket(release, self), conn_->local_addr(), conn_->remote_addr()};
  co_return std::make_unique<RequestStreamConn>(policy, std::move(*stream), std::move(links));
}

CarrierPool::CarrierPool(std::unique_ptr<CarrierDialer> dialer, CarrierLimits limits)
    : dialer_(std::move(dialer)), limits_(limits) {
  // With all limits at zero, every busy carrier would lead to another dial. Setting one connection
  // makes the streams share a single carrier instead.
  if (limits_.max_connections == 0 && limits_.min_streams == 0 && limits_.max_streams == 0) limits_.max_connections = 1;
}

CarrierPool::~CarrierPool() {
  std::lock_guard lock(mutex_);
  for (auto& c : carriers_) c->shut_down();
}

std::size_t CarrierPool::size() const {
  std::lock_guard lock(mutex_);
  return carriers_.size();
}

std::shared_ptr<Carrier> CarrierPool::pick() {
  std::lock_guard lock(mutex_);
  std::erase_if(carriers_, [](const auto& c) { return c->dead(); });
  std::vector<std::uint64_t> counts;
  counts.reserve(carriers_.size());
  // Carrier mutexes are taken while the pool's is held. Code holding a carrier's mutex must
  // therefore not call into the pool, or the two could deadlock.
  for (const auto& c : carriers_) counts.push_back(c->open_streams());
  const auto chosen = choose_carrier(counts, limits_);
  return chosen ? carriers_[*chosen] : nullptr;
}

void CarrierPool::remove(const std::shared_ptr<Carrier>& carrier) {
  std::lock_guard lock(mutex_);
  // This drops only the pool's reference and does not shut the carrier down: streams already open
  // on it hold their own and can go on.
  std::erase(carriers_, carrier);
}

io::Task<Result<io::StreamConnPtr>> CarrierPool::open_stream(std::vector<Field> head, const StreamPolicy& policy) {
  std::optional<base::BaseError> last;
  // Only a failed stream open is retried, once, after its carrier has left the pool. A failed dial
  // returns immediately.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto carrier = pick();
    if (!carrier) {
      // One new carrier at a time; an open abandoned while it waits or
      // dials lets go of the lock with its frame.
      auto held = co_await dial_lock_.lock();
      // Another open may have added a carrier while this one waited for the lock, so the pool is
      // asked again before dialling.
      carrier = pick();
      if (!carrier) {
        auto made = co_await dialer_->dial();
        if (!made) co_return base::fail(made.error());
        carrier = std::move(*made);
        // The pool mutex is taken only now, after the dial, so it is not held across a suspension.
        std::lock_guard lock(mutex_);
        carriers_.push_back(carrier);
      }
    }
    // head is copied rather than moved, because a second attempt needs it again.
    auto conn = co_await carrier->open_stream(carrier, head, policy);
    if (conn) co_return std::move(*conn);
    remove(carrier);
    last = conn.error();
  }
  co_return base::fail(last.value_or(base::message(std::string(policy.prefix) + " pool: dial retries exhausted")));
}

}  // namespace vexa::h2
