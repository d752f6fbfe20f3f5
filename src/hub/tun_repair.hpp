// Rebuilding a broken TUN inside the running process: the repair routine
// that the controller's repair request and the repair worker share, and
// the worker that watches the TUN after start-up and repairs it, giving up
// when a failure comes back within a minute of the last repair.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "io/runtime.hpp"
#include "rt/runtime_services.hpp"
#include "tun/failure.hpp"
#include "tun/owner.hpp"

namespace vexa::hub {

class TunRepairError final : public base::ErrorObject {
 public:
  enum class Kind : std::uint8_t { ContextUnavailable, ShuttingDown, AlreadyRepairing, Blocked, ReplacementFailed };
  explicit TunRepairError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const override;
  std::string debug() const;
  // The request's answer: 409 for these, 503 for the others.
  bool is_conflict() const { return kind_ == Kind::ShuttingDown || kind_ == Kind::AlreadyRepairing; }

 private:
  Kind kind_;
};

using RepairedGenerations = std::pair<std::uint64_t, std::uint64_t>;

// Blocking: takes the apply lock and waits for the old generation's
// teardown. Call from the blocking pool.
std::expected<RepairedGenerations, TunRepairError> tun_in_process_repair(tun::TunServices& tun);

inline constexpr io::Duration kTunRepairWindow = std::chrono::seconds(60);
inline constexpr io::Duration kTunFailurePoll = std::chrono::milliseconds(200);

struct TunRepairWorkerDeps {
  io::RuntimePtr runtime;  // sleeps and runs the repair on its blocking pool
  std::function<io::Duration()> now;
  std::function<bool()> stop_requested;
  std::function<tun::TunOwnerStatus()> status;
  // Blocking; its error is shown as text.
  std::function<std::expected<RepairedGenerations, base::ErrorPtr>()> repair;
};

// The deps of the running process: the runtime's clock, its TUN.
TunRepairWorkerDeps process_repair_worker_deps(const rt::RuntimeServices& services,
                                               std::function<bool()> stop_requested);

// Until a stop is requested (success) or a failure cannot be repaired (the
// failure). `pending`: a failure seen before the worker started.
io::Task<std::expected<void, tun::TunRuntimeFailure>> tun_repair_worker(TunRepairWorkerDeps deps,
                                                                        std::optional<tun::TunRuntimeFailure> pending);

}  // namespace vexa::hub
