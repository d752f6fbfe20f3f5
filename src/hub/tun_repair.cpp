/*
 * Replaces a failed TUN while the process keeps running. tun_in_process_repair does one blocking
 * replacement under the apply lock, using the remembered settings, and counts it as done only if
 * the owner reports a healthy, higher generation. tun_repair_worker polls the owner for a failure,
 * runs that repair on the blocking pool and waits for its outcome by polling a shared record. It
 * ends on a stop request, on a failed repair, or when a failure returns too soon after the last
 * repair.
 */
#include "hub/tun_repair.hpp"

#include "hub/apply_lock.hpp"
#include "hub/reload_guard.hpp"
#include "log/log.hpp"
#include "tun/services.hpp"

namespace vexa::hub {

namespace {

struct RepairKindName {
  std::string_view text;
  std::string_view debug;
};

// Indexed by the numeric value of TunRepairError::Kind, so the rows must stay in the enum's order:
// Blocked is 3 and reads the fourth row.
constexpr RepairKindName kRepairKindNames[] = {
    {"TUN repair context is not installed", "ContextUnavailable"},
    {"TUN repair rejected during shutdown", "ShuttingDown"},
    {"TUN repair already in progress", "AlreadyRepairing"},
    {"TUN repair blocked: previous owner teardown did not converge", "Blocked"},
    {"TUN repair replacement failed", "ReplacementFailed"},
};

// Clears the repairing flag however the repair ends.
struct RepairingFlag {
  ~RepairingFlag() {
    tun_repair_context().with([](TunRepairState& s) { s.repairing = false; });
  }
};

}  // namespace

std::string TunRepairError::message() const {
  return std::string(kRepairKindNames[static_cast<std::size_t>(kind_)].text);
}
std::string TunRepairError::debug() const {
  return std::string(kRepairKindNames[static_cast<std::size_t>(kind_)].debug);
}

std::expected<RepairedGenerations, TunRepairError> tun_in_process_repair(tun::TunServices& tun) {
  using K = TunRepairError::Kind;
  // Testing and setting the flag in one locked step lets only one of two simultaneous callers
  // through.
  const auto refused = tun_repair_context().with([](TunRepairState& s) -> std::optional<K> {
    if (s.shutting_down) return K::ShuttingDown;
    if (s.repairing) return K::AlreadyRepairing;
    s.repairing = true;
    return std::nullopt;
  });
  if (refused) return std::unexpected(TunRepairError(*refused));
  // Created only after the refusals above, so a refused call does not clear the flag of the repair
  // that is running.
  RepairingFlag clear_when_done;
  ApplyGuard held = apply_lock().lock_blocking();
  std::optional<RememberedTun> copy;
  // Waiting for the apply lock can take long, so the shutdown flag is read again and the context
  // only now. It is copied so that the mutex is not held during the start.
  const auto unusable = tun_repair_context().with([&](const TunRepairState& s) -> std::optional<K> {
    if (s.shutting_down) return K::ShuttingDown;
    if (!s.context) return K::ContextUnavailable;
    copy = s.context;
    return std::nullopt;
  });
  if (unusable) return std::unexpected(TunRepairError(*unusable));
  const auto old_generation = tun.owner.status().generation;
  auto settings = copy->settings;
  settings.modifiers = inbound::listener_modifiers("DEFAULT-TUN", "", "");
  auto started = tun.owner.start(std::move(settings), copy->start, true);
  // A TUN that did start is closed again if shutdown has been flagged by now.
  if (tun_repair_context().with([](const TunRepairState& s) { return s.shutting_down; })) {
    if (started) (void)tun.owner.close();
    return std::unexpected(TunRepairError(K::ShuttingDown));
  }
  if (!started) {
    // A teardown that did not converge blocks the owner from now on, whether
    // this start met the block or caused it.
    const auto* error = started.error().get();
    const bool blocked = dynamic_cast<const tun::TunRepairBlockedError*>(error) != nullptr ||
                         dynamic_cast<const tun::TunCloseFailed*>(error) != nullptr;
    return std::unexpected(TunRepairError(blocked ? K::Blocked : K::ReplacementFailed));
  }
  const auto now = tun.owner.status();
  // A start that reports success is not enough: with old generation 4, a status still at 4 is a
  // failed replacement, while a healthy 5 returns {4, 5}.
  if (!now.healthy || now.generation <= old_generation) return std::unexpected(TunRepairError(K::ReplacementFailed));
  return RepairedGenerations{old_generation, now.generation};
}

TunRepairWorkerDeps process_repair_worker_deps(const rt::RuntimeServices& services,
                                               std::function<bool()> stop_requested) {
  TunRepairWorkerDeps deps;
  deps.runtime = services.runtime;
  deps.now = [runtime = services.runtime] { return runtime->now(); };
  deps.stop_requested = std::move(stop_requested);
  auto tun = services.tun;
  deps.status = [tun] { return tun ? tun->owner.status() : tun::TunOwnerStatus{}; };
  deps.repair = [tun]() -> std::expected<RepairedGenerations, base::ErrorPtr> {
    // Without a TUN the repair answers with an error instead of dereferencing the empty handle.
    if (!tun) return std::unexpected(std::make_shared<const TunRepairError>(TunRepairError::Kind::ContextUnavailable));
    auto repaired = tun_in_process_repair(*tun);
    if (!repaired) return std::unexpected(std::make_shared<const TunRepairError>(repaired.error()));
    return *repaired;
  };
  return deps;
}

namespace {

// Shared by the worker and the blocking job through a shared_ptr, so the job can still write its
// result after the worker has returned on a stop.
struct RepairOutcome {
  std::mutex mutex;
  bool done = false;
  std::optional<std::expected<RepairedGenerations, base::ErrorPtr>> result;  // none: the job failed
};

// The failure the worker should act on now: the TUN is meant to run, its
// owner is there, and it recorded a failure.
std::optional<tun::TunRuntimeFailure> repairable_failure(const tun::TunOwnerStatus& s) {
  if (!s.enabled || !s.owner_present || !s.failure) return std::nullopt;
  return *s.failure;
}

}  // namespace

io::Task<std::expected<void, tun::TunRuntimeFailure>> tun_repair_worker(TunRepairWorkerDeps deps,
                                                                        std::optional<tun::TunRuntimeFailure> pending) {
  using log::LogLevel;
  std::optional<io::Duration> last_repair;
  for (;;) {
    std::optional<tun::TunRuntimeFailure> failure = std::move(pending);
    // Moving from an optional leaves it engaged, so without the reset the next round would take
    // the moved-from failure for a new one.
    pending.reset();
    while (!failure) {
      if (deps.stop_requested()) co_return std::expected<void, tun::TunRuntimeFailure>{};
      failure = repairable_failure(deps.status());
      if (!failure) co_await deps.runtime->sleep(kTunFailurePoll);
    }
    if (deps.stop_requested()) co_return std::expected<void, tun::TunRuntimeFailure>{};
    const auto now = deps.now();
    // A clock reading before the last repair counts as inside the window. With a repair finished
    // at 100 s, a failure at 159 s ends the worker and one at 160 s is repaired again.
    if (last_repair && (now < *last_repair || now - *last_repair < kTunRepairWindow)) {
      log::emit_log(LogLevel::Error, "[TUN] runtime failure repeated inside repair window: " + failure->text());
      co_return std::unexpected(std::move(*failure));
    }
    auto outcome = std::make_shared<RepairOutcome>();
    std::move_only_function<void()> job = [outcome, repair = deps.repair] {
      std::optional<std::expected<RepairedGenerations, base::ErrorPtr>> result;
      // An exception leaves `result` empty but `done` is still set; otherwise the worker would
      // poll until a stop.
      try {
        result = repair();
      } catch (...) {
      }
      std::lock_guard lock(outcome->mutex);
      outcome->result = std::move(result);
      outcome->done = true;
    };
    // The runtime and the job are parameters, not captures: a coroutine's frame keeps its
    // parameters, while captures would die with the lambda object.
    auto runner = [](io::RuntimePtr runtime, std::move_only_function<void()> j) -> io::Task<void> {
      co_await runtime->spawn_blocking(std::move(j));
    };
    deps.runtime->spawn_detached(runner(deps.runtime, std::move(job)));
    // Polling instead of awaiting the job lets a stop be noticed while the repair still blocks.
    // The mutex is released before each sleep, so the job can store its result.
    for (;;) {
      if (deps.stop_requested()) co_return std::expected<void, tun::TunRuntimeFailure>{};
      {
        std::lock_guard lock(outcome->mutex);
        if (outcome->done) break;
      }
      co_await deps.runtime->sleep(kTunFailurePoll);
    }
    std::lock_guard lock(outcome->mutex);
    if (!outcome->result) {
      log::emit_log_str(LogLevel::Error, "[TUN] in-process repair worker failed");
      co_return std::unexpected(std::move(*failure));
    }
    if (!*outcome->result) {
      log::emit_log(LogLevel::Error, "[TUN] in-process repair failed: " + outcome->result->error()->message());
      co_return std::unexpected(std::move(*failure));
    }
    // Taken after the repair, so its own duration does not use up the window.
    last_repair = deps.now();
    const auto [from, to] = **outcome->result;
    log::emit_log(LogLevel::Info,
                  "[TUN] repaired failed generation " + std::to_string(from) + " as " + std::to_string(to));
  }
}

}  // namespace vexa::hub
