// The state around configuration applies that outlives any one of them: the
// TUN repair context's flags, the refusal of reloads once shutdown has
// begun, and the record of the last checkpoint an apply reached.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "hub/apply_lock.hpp"
#include "hub/tun_context.hpp"
#include "io/runtime.hpp"

namespace vexa::hub {

// The TUN repair context: the TUN the last apply started (none when it
// started none) and the flags the repair and the health route read.
struct TunRepairState {
  bool shutting_down = false;
  bool repairing = false;
  std::optional<RememberedTun> context;
};

// The process-wide TUN repair context behind its mutex. Lock order: the apply
// lock first, then this mutex; this mutex is never held while waiting for the
// apply lock.
class TunRepairContext {
 public:
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(state_);
  }

 private:
  std::mutex mutex_;
  TunRepairState state_;
};

TunRepairContext& tun_repair_context();

// The refusal of a reload that arrives once shutdown has begun.
class ShuttingDown final : public base::ErrorObject {
 public:
  std::string message() const override { return "reload rejected during shutdown"; }
  std::string debug() const { return "ShuttingDown"; }
};

// What a configuration reload does before it applies: takes the apply lock
// (so a running apply or repair finishes first), then reads the
// shutting-down flag. Returns the held lock, or ShuttingDown with the lock
// already released.
io::Task<std::expected<ApplyGuard, ShuttingDown>> begin_reload();

// Marks the process as shutting down and forgets the TUN a repair would
// restart; the caller holds the apply lock, so every reload and repair
// that starts later is refused.
void mark_shutting_down(const ApplyGuard& held);

// The phase record: the latest checkpoint an apply reached, with the
// monotonic time of the first checkpoint ever and of the latest one.
struct ApplyPhase {
  std::string_view phase;
  io::Duration first_at{};
  std::optional<io::Duration> last_at;
};

// `phase` must be a text with static storage (one of the checkpoint names).
void record_apply_phase(std::string_view phase);
ApplyPhase apply_phase_snapshot();

}  // namespace vexa::hub
