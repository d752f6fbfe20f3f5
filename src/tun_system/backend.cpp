/*
 * Carries out the close plan of a system stack against one shared deadline and reports what is
 * left. close() starts from the sum of what the entries release and takes off each entry that
 * finished, so the remainder counts what still lives. An entry has to be added before the first
 * close(), since the stored outcome is all that later calls return.
 */
#include "tun_system/backend.hpp"

namespace vexa::tun_system {

namespace {

void add_counts(tun::TunOwnerSnapshot& into, const tun::TunOwnerSnapshot& add) {
  into.tasks += add.tasks;
  into.device_handles += add.device_handles;
  into.listeners += add.listeners;
  into.nat_sessions += add.nat_sessions;
  into.icmp_sessions += add.icmp_sessions;
  into.writer_queued += add.writer_queued;
}

// Stops each count at zero: 2 minus 3 gives 0, where the unsigned wrap would report a huge number
// of live resources.
void subtract_counts(tun::TunOwnerSnapshot& from, const tun::TunOwnerSnapshot& sub) {
  auto minus = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  from.tasks = minus(from.tasks, sub.tasks);
  from.device_handles = minus(from.device_handles, sub.device_handles);
  from.listeners = minus(from.listeners, sub.listeners);
  from.nat_sessions = minus(from.nat_sessions, sub.nat_sessions);
  from.icmp_sessions = minus(from.icmp_sessions, sub.icmp_sessions);
  from.writer_queued = minus(from.writer_queued, sub.writer_queued);
}

// A duration in the short form the close messages use: "5s", "250ms".
std::string duration_text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Not through a string stream: its locale machinery alone is 400 KiB of
  // the router's binary.
  if (d % seconds(1) == nanoseconds(0)) return std::to_string(duration_cast<seconds>(d).count()) + "s";
  // Only whole multiples take the shorter unit: 1500 ms is no whole second and prints as "1500ms".
  if (d % milliseconds(1) == nanoseconds(0)) return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
  return std::to_string(d.count()) + "ns";
}

void stop_task(ClosePlanEntry::Task& task) {
  if (task.stop) task.stop->raise();
  task.task.abort();
}

}  // namespace

SystemBackendHandle::SystemBackendHandle(BackendRecordPtr record, CloseTimes times)
    : record_(std::move(record)), times_(times) {}

void SystemBackendHandle::add(ClosePlanEntry entry) {
  std::lock_guard lock(mutex_);
  plan_.push_back(std::move(entry));
}

void SystemBackendHandle::begin_close() { record_->slot().begin_close(); }

tun::TunFailurePtr SystemBackendHandle::failure() const { return record_->slot().failure(); }

std::expected<tun::TunOwnerSnapshot, tun::TunCloseError> SystemBackendHandle::close() {
  begin_close();
  // Held for the whole plan: a second caller waits here and then gets the stored outcome. A step
  // of the plan must not call add() or close() on this handle, or it would lock the same mutex
  // twice.
  std::lock_guard lock(mutex_);
  if (outcome_) return *outcome_;

  tun::TunOwnerSnapshot remaining;
  for (const auto& entry : plan_) add_counts(remaining, entry.releases);
  // One deadline for all entries together: of 5 s, a first task that takes 4 s leaves 1 s to the
  // next.
  const auto deadline = std::chrono::steady_clock::now() + times_.timeout;

  for (std::size_t i = 0; i < plan_.size(); ++i) {
    ClosePlanEntry& entry = plan_[i];
    if (auto* action = std::get_if<std::move_only_function<void()>>(&entry.step)) {
      // Moved out and run as a temporary, so that what the action captured is destroyed before the
      // next entry starts.
      if (*action) std::exchange(*action, {})();
      subtract_counts(remaining, entry.releases);
      continue;
    }
    auto& task = std::get<ClosePlanEntry::Task>(entry.step);
    stop_task(task);
    if (task.task.done->wait_until(deadline)) {
      subtract_counts(remaining, entry.releases);
      continue;
    }
    // Out of time: stop everything left at once, then give the stragglers
    // a short grace together.
    std::vector<ClosePlanEntry*> pending{&entry};
    for (std::size_t j = i + 1; j < plan_.size(); ++j) {
      ClosePlanEntry& rest = plan_[j];
      if (auto* action = std::get_if<std::move_only_function<void()>>(&rest.step)) {
        if (*action) std::exchange(*action, {})();
        subtract_counts(remaining, rest.releases);
      } else {
        stop_task(std::get<ClosePlanEntry::Task>(rest.step));
        pending.push_back(&rest);
      }
    }
    const auto grace_deadline = std::chrono::steady_clock::now() + times_.grace;
    for (ClosePlanEntry* late : pending) {
      // A task that ends within the grace leaves the snapshot, but the close is still reported as
      // a time-out.
      if (std::get<ClosePlanEntry::Task>(late->step).task.done->wait_until(grace_deadline)) {
        subtract_counts(remaining, late->releases);
      }
    }
    outcome_ = std::unexpected(tun::TunCloseError{
        .message = "close wait timeout after " + duration_text(times_.timeout), .snapshot = remaining});
    return *outcome_;
  }
  outcome_ = remaining;
  return *outcome_;
}

}  // namespace vexa::tun_system
