/*
 * Derives the limit on queries in flight from the descriptor budget and socket count, and admits
 * queries against it with a lock-free counter that a Permit lowers again when destroyed.
 */
#include "dns/query_budget.hpp"

#include <algorithm>

namespace vexa::dns {

std::size_t queries_in_flight_limit(std::optional<std::int64_t> descriptor_budget, std::size_t udp_sockets) {
  const std::size_t ceiling = kQueriesInFlightPerSocket * std::max<std::size_t>(udp_sockets, 1);
  if (!descriptor_budget) return ceiling;
  const std::int64_t share = *descriptor_budget / kQueryShareOfDescriptors;
  if (share >= static_cast<std::int64_t>(ceiling)) return ceiling;
  // With one socket, a budget of 1024 gives 256; a budget of 100 gives 25, raised to 64.
  return std::max(static_cast<std::size_t>(std::max<std::int64_t>(share, 0)), kQueriesInFlightFloor);
}

std::optional<QueryBudget::Permit> QueryBudget::try_take() {
  std::size_t now = in_flight_.load(std::memory_order_relaxed);
  do {
    if (now >= limit_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
  } while (!in_flight_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return Permit(shared_from_this());
}

}  // namespace vexa::dns
