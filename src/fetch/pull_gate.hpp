// The process-wide gate that bounds how many background provider downloads
// run at once (rule and proxy providers share it).
//
// A waiting task sleeps on a timer of its own executor; a release hands its
// permit straight to the oldest waiter and wakes it there. A waiter that is
// aborted gives up its place, or passes on a permit that reached it in the
// same moment, so no permit is ever lost.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace vexa::fetch {

namespace asio = boost::asio;

class PullGate : public std::enable_shared_from_this<PullGate> {
 public:
  static constexpr std::size_t kMaxPermits = 536870911;
  static constexpr std::size_t kDefaultPermits = 4;

  // The permit count a VEXA_PROVIDER_PULL_CONCURRENCY value asks for:
  // decimal with blanks around it; none, unparsable or 0 gives the default,
  // more than the limit gives the limit.
  static std::size_t permits_from(std::optional<std::string_view> value);
  // The one gate of the process, made on first use from the environment.
  static std::shared_ptr<PullGate> global();

  explicit PullGate(std::size_t permits) : available_(permits) {}

  // Gives its permit back when destroyed.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<PullGate> gate) : gate_(std::move(gate)) {}
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        reset();
        gate_ = std::move(other.gate_);
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (auto gate = std::move(gate_)) gate->release();
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    std::shared_ptr<PullGate> gate_;
  };

  // Waits while every permit is out. Aborting the waiting task unwinds it.
  asio::awaitable<Permit> acquire();
  std::size_t available() const;

 private:
  struct Waiter;
  void release();

  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vexa::fetch
