/*
 * Holds at most one TUN generation and starts, replaces, closes and reports on it. start and close
 * are serialized by lifecycle_ and publish an immutable copy of the state, which status reads
 * without taking that lock. start tears the old generation down before it starts the next. A
 * teardown that does not end clean keeps the old owner and sets blocked_, after which start and
 * close return TunRepairBlockedError.
 */
#include "tun/owner.hpp"

#include <limits>

#include "log/log.hpp"

namespace vexa::tun {

struct TunOwnerSlot::Generation {
  TunHandoffTasks tasks;
  TunCloserPtr closer;
  // Set when teardown did not finish clean; the generation then stays in owner_ with whatever it
  // still holds.
  bool failed = false;
};

struct TunOwnerSlot::Published {
  std::uint64_t generation = 0;
  TunFailurePtr last_failure;
  TunCloserPtr closer;  // the running generation's, for its live failure
  bool enabled = false;
  bool owner_present = false;
  bool owner_failed = false;
  bool stopped = false;
};

namespace {

std::string counts_text(const TunOwnerSnapshot& s) {
  return "tasks=" + std::to_string(s.tasks) + " device_handles=" + std::to_string(s.device_handles) +
         " listeners=" + std::to_string(s.listeners) + " nat_sessions=" + std::to_string(s.nat_sessions) +
         " icmp_sessions=" + std::to_string(s.icmp_sessions) + " writer_queued=" + std::to_string(s.writer_queued);
}

base::ErrorPtr close_error(std::string message, TunOwnerSnapshot snapshot) {
  return std::make_shared<const TunCloseFailed>(TunCloseError{std::move(message), snapshot});
}

base::ErrorPtr error_of(const base::BaseError& e) { return std::make_shared<const base::BaseError>(e); }

}  // namespace

std::string TunCloseFailed::message() const {
  return "tun close failed: " + error_.message + " (unowned: " + counts_text(error_.snapshot) + ")";
}

std::string TunCloseFailed::debug() const {
  return "TunCloseError { snapshot: " + snapshot_debug(error_.snapshot) +
         ", message: " + base::debug_quote(error_.message) + " }";
}

std::string short_duration_text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto ns = d.count();
  const auto with_fraction = [](std::int64_t whole, std::int64_t frac, int digits, const char* unit) {
    std::string text = std::to_string(whole);
    if (frac != 0) {
      std::string f = std::to_string(frac);
      // Restores the leading zeros lost in to_string: 1'050'000'000 ns has the fraction 50000000,
      // padded to 050000000 and trimmed to 05, which gives 1.05s.
      f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      text += "." + f;
    }
    return text + unit;
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

TunOwnerSlot::TunOwnerSlot(TunOwnerTimings timings)
    : timings_(timings), published_(std::make_shared<const Published>()) {}

TunOwnerSlot::~TunOwnerSlot() = default;

// Call with lifecycle_ held. The copy is filled completely before it is published, so a reader
// does not see a half-updated state.
void TunOwnerSlot::publish_locked() {
  auto p = std::make_shared<Published>();
  p->generation = generation_;
  p->last_failure = last_failure_;
  p->enabled = remembered_ && remembered_->enable;
  p->owner_present = owner_ != nullptr;
  p->owner_failed = owner_ && owner_->failed;
  p->closer = owner_ ? owner_->closer : nullptr;
  p->stopped = stopped_;
  published_.publish(std::move(p));
}

TunOwnerStatus TunOwnerSlot::status() const {
  const auto p = published_.get();
  TunOwnerStatus s;
  s.generation = p->generation;
  // Asks the running generation directly, so a failure recorded since the last publish shows up at
  // once; the published copy keeps the closer alive meanwhile.
  TunFailurePtr live = p->closer ? p->closer->failure() : nullptr;
  s.failure = live ? live : p->last_failure;
  s.enabled = p->enabled;
  s.owner_present = p->owner_present;
  s.stopped = p->stopped;
  s.healthy = p->owner_present && !p->owner_failed && !s.failure;
  return s;
}

std::expected<void, base::ErrorPtr> TunOwnerSlot::start(TunInboundSettings settings, const TunStartContext& context,
                                                        bool force) {
  std::lock_guard lock(lifecycle_);
  if (blocked_) return std::unexpected(std::make_shared<const TunRepairBlockedError>());
  // An unforced start with the same settings does nothing while the generation works, but a
  // recorded failure lets the same settings restart it.
  if (!force && owner_ && !owner_->failed && !owner_->closer->failure() && remembered_ &&
      remembered_->same_as(settings)) {
    return {};
  }
  // The number is worked out before teardown, so running out of numbers leaves the old generation
  // running. It is assigned to generation_ only once the start has succeeded.
  std::uint64_t next = generation_;
  if (settings.enable) {
    if (generation_ == std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(error_of(base::message("TUN generation exhausted")));
    next = generation_ + 1;
  }
  if (auto closed = close_locked(); !closed) {
    publish_locked();
    return std::unexpected(std::move(closed.error()));
  }
  stopped_ = false;
  // Copied, since the settings are still used below, and stored before the starter runs. If that
  // fails, owner_ is empty, so a repeat with the same settings tries again instead of returning
  // early.
  remembered_ = TunInboundSettings{settings.start, settings.dns_hijack, nullptr, settings.enable};
  if (!settings.enable) {
    stopped_ = true;
    publish_locked();
    return {};
  }
  auto started = context.starter->start(settings.start);
  if (!started) {
    publish_locked();
    return std::unexpected(std::move(started.error()));
  }
  auto handle = std::move(*started);
  auto generation = std::make_unique<Generation>();
  generation->tasks = spawn_tun_handoff(TunHandoffInputs{handle.tcp, handle.udp, context.runtime, context.handler,
                                                         std::move(settings.modifiers), std::move(settings.dns_hijack),
                                                         context.relay, std::move(handle.flow_loops)});
  generation->closer = std::move(handle.closer);
  owner_ = std::move(generation);
  generation_ = next;
  last_failure_ = nullptr;
  publish_locked();
  log::emit_log_str(log::LogLevel::Info, "[TUN] Tun adapter listening");
  return {};
}

std::expected<TunOwnerSnapshot, base::ErrorPtr> TunOwnerSlot::close() {
  std::lock_guard lock(lifecycle_);
  auto result = close_locked();
  publish_locked();
  return result;
}

// Call with lifecycle_ held, and publish afterwards whatever the result.
std::expected<TunOwnerSnapshot, base::ErrorPtr> TunOwnerSlot::close_locked() {
  if (blocked_) return std::unexpected(std::make_shared<const TunRepairBlockedError>());
  auto owner = std::move(owner_);
  if (!owner) {
    stopped_ = true;
    return TunOwnerSnapshot{};
  }
  stopped_ = false;
  // Saved now because status can no longer ask the closer once the generation is gone.
  last_failure_ = owner->closer->failure();
  // Has to come before the aborts and source closes, or the ends they cause could be recorded as
  // runtime failures.
  owner->closer->begin_close();
  owner->tasks.tcp_task.abort();
  owner->tasks.udp_task.abort();
  std::optional<base::BaseError> source_error;
  if (auto e = owner->tasks.tcp->close()) source_error = std::move(*e);
  // Both sources are closed even if the first reports an error, but only the first error is kept.
  if (auto e = owner->tasks.udp->close(); e && !source_error) source_error = std::move(*e);
  // Both deadlines are fixed before the blocking close(), so the time it takes counts against the
  // waits for the hand-off tasks.
  const auto deadline1 = std::chrono::steady_clock::now() + timings_.teardown_timeout;
  const auto deadline2 = deadline1 + timings_.teardown_grace;
  auto closed = owner->closer->close();
  bool tcp_pending = !owner->tasks.tcp_done->wait_until(deadline1);
  // If TCP missed the first deadline, that deadline has passed for UDP too, so UDP goes straight
  // to the grace wait. A task counts as still running only if it misses the second deadline.
  bool udp_pending = tcp_pending || !owner->tasks.udp_done->wait_until(deadline1);
  std::uint64_t still_running = 0;
  if (tcp_pending && !owner->tasks.tcp_done->wait_until(deadline2)) ++still_running;
  if (udp_pending && !owner->tasks.udp_done->wait_until(deadline2)) ++still_running;

  // Only one error is returned; where another one takes precedence, the source error is kept in
  // the log.
  const auto log_source_error = [&] {
    if (source_error) {
      log::emit_log(log::LogLevel::Warning, "[TUN] teardown: handler close also failed: " + source_error->message());
    }
  };
  base::ErrorPtr error;
  if (still_running == 0) {
    // Clean means that both tasks ended, the closer left nothing behind and neither source failed
    // to close.
    if (closed && closed->empty() && !source_error) {
      stopped_ = true;
      return *closed;
    }
    if (closed && !source_error) {
      error = close_error("close returned before owner convergence", *closed);
    } else if (closed) {
      error = error_of(*source_error);
    } else {
      log_source_error();
      error = std::make_shared<const TunCloseFailed>(closed.error());
    }
  } else {
    log_source_error();
    if (closed) {
      auto counts = *closed;
      // Adds the late hand-off tasks to the closer's own count: 1 left by the stack and 2 still
      // running give tasks=3.
      counts.tasks += still_running;
      error = close_error("close wait timeout after " + short_duration_text(timings_.teardown_timeout), counts);
    } else {
      auto counts = closed.error().snapshot;
      counts.tasks += still_running;
      error = close_error(closed.error().message, counts);
    }
  }
  // Something may still hold the device or run, so no new generation is started over it. The owner
  // goes back into owner_, marked failed, and status reports it as present but unhealthy.
  blocked_ = true;
  owner->failed = true;
  owner_ = std::move(owner);
  return std::unexpected(std::move(error));
}

}  // namespace vexa::tun
