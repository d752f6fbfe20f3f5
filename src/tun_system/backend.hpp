// The control object of a running system stack: the owner's closer.
//
// Closing runs a fixed plan: the routes go first (so no new traffic comes
// in), then the sources, the reader, the ICMP manager, the NAT table, the
// write queue and last the writer with the device. Each entry says what it
// releases; what the plan could not finish within its time is what the
// close reports as still alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tun/handle.hpp"
#include "tun/supervise.hpp"
#include "tun_system/backend_record.hpp"

namespace vexa::tun_system {

inline constexpr std::chrono::seconds kCloseTimeout{5};
inline constexpr std::chrono::milliseconds kCloseGrace{250};

// One step of the close plan with the resources it releases.
struct ClosePlanEntry {
  struct Task {
    tun::SupervisedTask task;
    StopSignalPtr stop;
  };
  std::variant<std::move_only_function<void()>, Task> step;
  tun::TunOwnerSnapshot releases{};
};

struct CloseTimes {
  std::chrono::nanoseconds timeout = kCloseTimeout;
  std::chrono::nanoseconds grace = kCloseGrace;
};

class SystemBackendHandle final : public tun::TunCloser {
 public:
  SystemBackendHandle(BackendRecordPtr record, CloseTimes times = {});

  // Appended in the order they run.
  void add(ClosePlanEntry entry);

  void begin_close() override;
  tun::TunFailurePtr failure() const override;
  // Runs the plan once; later calls return the same outcome. Blocks up to
  // the close time-out and the grace after it.
  std::expected<tun::TunOwnerSnapshot, tun::TunCloseError> close() override;

  // The "[TUN-SYSTEM] stage: error" text of the recorded failure, if any.
  std::optional<std::string> failure_message() const { return record_->failure_message(); }
  const BackendRecord& record() const { return *record_; }

 private:
  BackendRecordPtr record_;
  CloseTimes times_;
  std::mutex mutex_;
  std::vector<ClosePlanEntry> plan_;
  std::optional<std::expected<tun::TunOwnerSnapshot, tun::TunCloseError>> outcome_;
};

}  // namespace vexa::tun_system
