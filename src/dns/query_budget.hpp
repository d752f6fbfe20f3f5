// The bound on DNS queries the server has in flight: queries waiting for
// the handler's upstream exchange, over every UDP socket and TCP connection
// of the server. Each such query may hold an upstream socket until the
// exchange ends, so a flood of queries to a silent upstream would otherwise
// take every descriptor of the process, and with them every accept and
// dial. Past the bound a query is dropped, and counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace vexa::dns {

// Queries may hold a quarter of the descriptor budget: the listeners, their
// connections and the proxy's own dials need the rest.
inline constexpr std::int64_t kQueryShareOfDescriptors = 4;
// The bound however few descriptors the process has, so that some queries
// are always served.
inline constexpr std::size_t kQueriesInFlightFloor = 64;
// The most one UDP socket of the server may add to the bound.
inline constexpr std::size_t kQueriesInFlightPerSocket = 1024;

// The bound for a descriptor budget (none: unknown or unlimited) and the
// number of UDP sockets the server listens on.
std::size_t queries_in_flight_limit(std::optional<std::int64_t> descriptor_budget, std::size_t udp_sockets);

class QueryBudget : public std::enable_shared_from_this<QueryBudget> {
 public:
  // One query's place in flight, given back when it ends.
  class Permit {
   public:
    explicit Permit(std::shared_ptr<QueryBudget> budget) : budget_(std::move(budget)) {}
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (budget_) budget_->in_flight_.fetch_sub(1, std::memory_order_relaxed);
    }

   private:
    std::shared_ptr<QueryBudget> budget_;
  };

  explicit QueryBudget(std::size_t limit) : limit_(limit) {}

  // A place for one more query; none past the bound (the query is then
  // dropped, and counted).
  std::optional<Permit> try_take();

  std::size_t limit() const { return limit_; }
  std::size_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }
  // Queries refused so far.
  std::size_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> dropped_{0};
};

using QueryBudgetPtr = std::shared_ptr<QueryBudget>;

}  // namespace vexa::dns
