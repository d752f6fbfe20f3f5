#include "cli/shutdown_signal.hpp"

#include <array>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "io/waker.hpp"
#include "log/stderr.hpp"
#include "rt/rand.hpp"

namespace vexa::cli {

namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

// One signal_set per signal, each re-armed after every arrival, so that
// every registration can say whether its signal came at least once since it
// was last looked at: several arrivals in between count as one.
struct ShutdownSignal::State : std::enable_shared_from_this<State> {
  struct Registration {
    Registration(int s, const boost::asio::any_io_executor& ex) : signo(s), set(ex) {}
    int signo;
    boost::asio::signal_set set;
  };

  std::mutex mutex;
  bool armed = false;
  std::vector<std::unique_ptr<Registration>> registrations;
  std::vector<bool> pending;  // per registration
  bool complete_at_once = false;
  io::WakerPtr waker = io::make_waker();

  ~State() {
    // Once caught, a signal stays caught for the rest of the process: with
    // nobody left waiting, a late stop signal during the runtime's shutdown
    // is ignored instead of killing the process half way.
    std::vector<int> caught;
    for (const auto& reg : registrations) caught.push_back(reg->signo);
    registrations.clear();  // the signal sets put the default action back
    for (int signo : caught) std::signal(signo, SIG_IGN);
  }

  void listen(std::size_t index) {
    auto& reg = *registrations[index];
    reg.set.async_wait([weak = weak_from_this(), index](const boost::system::error_code& ec, int) {
      auto self = weak.lock();
      if (!self || ec) return;
      {
        std::lock_guard lock(self->mutex);
        self->pending[index] = true;
      }
      self->waker->wake();
      self->listen(index);
    });
  }

  // Registers `signals` in order; false when one of them cannot be.
  bool try_register(const boost::asio::any_io_executor& ex, std::span<const int> signals) {
    registrations.clear();
    for (int signo : signals) {
      auto reg = std::make_unique<Registration>(signo, ex);
      boost::system::error_code ec;
      reg->set.add(signo, ec);
      if (ec) {
        registrations.clear();
        return false;
      }
      registrations.push_back(std::move(reg));
    }
    pending.assign(registrations.size(), false);
    for (std::size_t i = 0; i < registrations.size(); ++i) listen(i);
    return true;
  }

  void arm(const boost::asio::any_io_executor& ex) {
    std::lock_guard lock(mutex);
    if (armed) return;
    armed = true;
    if (try_register(ex, kSignals)) return;
    // Without all three, SIGINT alone stops the process; without even that,
    // nothing could, so the stop request is taken as made.
    static constexpr std::array<int, 1> kInterruptOnly = {SIGINT};
    if (!try_register(ex, kInterruptOnly)) complete_at_once = true;
  }

  // The signal of one pending registration, chosen at random among those
  // pending and marked as seen; none when nothing is pending.
  std::optional<int> take_pending() {
    std::lock_guard lock(mutex);
    if (complete_at_once) return SIGINT;
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (pending[i]) ready.push_back(i);
    }
    if (ready.empty()) return std::nullopt;
    rt::SystemRand rand;
    const std::size_t pick = ready[static_cast<std::size_t>(rand.intn(static_cast<std::int64_t>(ready.size())))];
    pending[pick] = false;
    return registrations[pick]->signo;
  }
};

ShutdownSignal::ShutdownSignal() : state_(std::make_shared<State>()) {}
ShutdownSignal::~ShutdownSignal() = default;
ShutdownSignal::ShutdownSignal(ShutdownSignal&&) noexcept = default;
ShutdownSignal& ShutdownSignal::operator=(ShutdownSignal&&) noexcept = default;

io::Task<> ShutdownSignal::arm() { state_->arm(co_await boost::asio::this_coro::executor); }

io::Task<> ShutdownSignal::wait() {
  co_await arm();
  auto state = state_;
  for (;;) {
    if (auto signo = state->take_pending()) {
      if (*signo != SIGHUP) co_return;
      log::write_stderr_line(kSighupNotice);
      continue;
    }
    co_await state->waker->wait();
  }
}

}  // namespace vexa::cli
