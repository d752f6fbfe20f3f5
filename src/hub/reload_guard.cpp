/*
 * Keeps the process-wide state that reloads and shutdown share. Reloads and the shutdown mark are
 * ordered by the apply lock, while the phase record has its own mutex and can be written or read
 * without that lock.
 */
#include "hub/reload_guard.hpp"

namespace vexa::hub {

namespace {

struct PhaseRecord {
  std::mutex mutex;
  ApplyPhase value;
};

PhaseRecord& phase_record() {
  static PhaseRecord* const record = new PhaseRecord;  // outlives static destruction
  return *record;
}

}  // namespace

TunRepairContext& tun_repair_context() {
  static TunRepairContext* const context = new TunRepairContext;  // outlives static destruction
  return *context;
}

io::Task<std::expected<ApplyGuard, ShuttingDown>> begin_reload() {
  ApplyGuard held = co_await apply_lock().lock();
  // The flag is read only after the lock is held, so a shutdown marked during the wait is seen.
  if (tun_repair_context().with([](const TunRepairState& s) { return s.shutting_down; })) {
    co_return std::unexpected(ShuttingDown{});
  }
  co_return std::move(held);
}

void mark_shutting_down(const ApplyGuard&) {
  tun_repair_context().with([](TunRepairState& s) {
    s.shutting_down = true;
    s.context.reset();
  });
}

void record_apply_phase(std::string_view phase) {
  const io::Duration now = io::monotonic_since_start();
  auto& record = phase_record();
  std::lock_guard lock(record.mutex);
  // An empty `last_at` marks the first checkpoint, so this test must come before `last_at` is
  // written.
  if (!record.value.last_at) record.value.first_at = now;
  record.value.last_at = now;
  record.value.phase = phase;
}

ApplyPhase apply_phase_snapshot() {
  auto& record = phase_record();
  std::lock_guard lock(record.mutex);
  return record.value;
}

}  // namespace vexa::hub
